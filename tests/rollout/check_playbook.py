#!/usr/bin/env python3
"""Checks rollout/ansible/frame-server.yml without a Windows host.

  check_playbook.py --source DIR --scratch DIR

- ansible-playbook --syntax-check passes, which also needs every module it
  names resolved (ansible.windows comes with Debian's ansible package);
- ansible-lint passes;
- each check fails on a copy with a fault planted for it, so that a check
  that has stopped looking shows up too;
- the playbook's conditions, evaluated by ansible itself on this machine,
  give for each state of the registry what the wrapper's own table of cases
  (tests/e2e/check_rollout.py) says the wrapper does there: it runs the
  wrapper exactly where the wrapper would change something, counts 3010 as
  changed (which notifies the restart), 0 as unchanged and every other
  status as failed.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import check_rollout  # noqa: E402
from end_to_end import MISSING_KEY, NO_VALUE  # noqa: E402

PLAYBOOK = os.path.join("rollout", "ansible", "frame-server.yml")
RUN_TASK = "Run the wrapper where a view is not as wanted"

# What win_reg_stat returns (ansible.windows, with name given) for each
# state of a view, as its source builds the result.
REG_STAT = {
    MISSING_KEY: {"changed": False, "exists": False},
    NO_VALUE: {"changed": False, "exists": False},
}
SKIPPED = {"changed": False, "skipped": True,
           "skip_reason": "Conditional result was False"}


def reg_stat(state):
    if state in REG_STAT:
        return REG_STAT[state]
    return {"changed": False, "exists": True, "type": "REG_DWORD",
            "value": state, "raw_value": state}


# A REG_SZ "0" is not the DWORD 0 that turns the Frame Server off.
STRING_ZERO = {"changed": False, "exists": True, "type": "REG_SZ",
               "value": "0", "raw_value": "0"}

# Faults a check must find: (what is replaced, by what, the check).
PLANTED = [
    ("ansible.windows.win_reg_stat:", "ansible.windows.win_reg_stats:",
     "syntax-check"),
    ("ansible.windows.win_command:", "win_command:", "ansible-lint"),
]

failures = []


def check(condition, what, detail=""):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)
        if detail:
            print("     " + detail.strip().replace("\n", "\n     "))
    return condition


def ansible_env(scratch):
    # Its own home: ansible and ansible-lint keep temporary files and caches
    # there.
    home = os.path.join(scratch, "home")
    os.makedirs(home, exist_ok=True)
    return dict(os.environ, HOME=home, ANSIBLE_NOCOLOR="1", NO_COLOR="1",
                ANSIBLE_RETRY_FILES_ENABLED="0")


def syntax_check(folder, env):
    return subprocess.run(["ansible-playbook", "--syntax-check", "-i", "localhost,",
                           "frame-server.yml"], cwd=folder, env=env,
                          stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=300)


def lint(folder, env):
    # Named relative to the folder it runs in: given a path elsewhere,
    # ansible-lint 6 lints no file and passes.
    return subprocess.run(["ansible-lint", "--offline", "frame-server.yml"],
                          cwd=folder, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=300)


def copy_with(text, scratch, name, old=None, new=None):
    folder = os.path.join(scratch, name)
    os.makedirs(folder, exist_ok=True)
    if old is not None:
        assert old in text, old
        text = text.replace(old, new, 1)
    with open(os.path.join(folder, "frame-server.yml"), "w", encoding="utf-8") as out:
        out.write(text)
    return folder


CHECKS = {"syntax-check": syntax_check, "ansible-lint": lint}


def check_syntax_and_lint(text, scratch, env):
    good = copy_with(text, scratch, "as-is")
    for name, run in CHECKS.items():
        result = run(good, env)
        check(result.returncode == 0, f"{name} passes",
              result.stdout + result.stderr)
    for old, new, name in PLANTED:
        bad = copy_with(text, scratch, "planted-" + name, old, new)
        result = CHECKS[name](bad, env)
        check(result.returncode != 0, f"{name} finds {new!r} planted for {old!r}",
              result.stdout + result.stderr)


def recorded_cases():
    """(name, wanted, architecture2, view_64, view_32, wrapper would change)
    from the wrapper's table: every case with a valid argument whose views
    SYSTEM can read."""
    found = []
    for windows, cases in check_rollout.CASES_BY_WINDOWS.items():
        for case in cases:
            if case.status == 2 or (case.dacl and case.dacl[1] == check_rollout.NO_RIGHTS_DACL):
                continue
            if windows == "32":
                views = (reg_stat(case.platform[32]), SKIPPED, "i386")
            else:
                views = (reg_stat(case.platform[64]), reg_stat(case.platform[32]),
                         "x86_64")
            found.append((case.name, case.args[0].lower(), views[2], views[0],
                          views[1], case.status != 0))
    # Beyond the wrapper's table: another type, and an Arm64 host.
    found.append(("a REG_SZ 0 is not off", "off", "x86_64", STRING_ZERO,
                  reg_stat(0), True))
    found.append(("Arm64 has both views", "off", "arm64", reg_stat(0),
                  reg_stat(NO_VALUE), True))
    return found


def check_conditions(text, scratch, env):
    play = yaml.safe_load(text)[0]
    run_task = next(task for task in play["tasks"] if task["name"] == RUN_TASK)
    folder = os.path.join(scratch, "conditions")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "playbook-vars.yml"), "w", encoding="utf-8") as out:
        yaml.safe_dump(play["vars"], out)
    cases = recorded_cases()
    statuses = [0, 1, 2, 194, 3010]
    results = os.path.join(folder, "results.json")
    evaluate = [{
        "name": "Evaluate the playbook's conditions on recorded registry reads",
        "hosts": "localhost",
        "gather_facts": False,
        "vars_files": ["playbook-vars.yml"],
        "tasks": [
            {"name": "Runs the wrapper",
             "ansible.builtin.set_fact": {
                 "runs": "{{ runs | default([]) + [(%s)] }}" % run_task["when"]},
             "loop": [list(case[1:5]) for case in cases],
             "vars": {"frame_server": "{{ item[0] }}",
                      "ansible_facts": {"architecture2": "{{ item[1] }}"},
                      "torvane_view_64": "{{ item[2] }}",
                      "torvane_view_32": "{{ item[3] }}"}},
            {"name": "Counts the wrapper's status",
             "ansible.builtin.set_fact": {
                 "counted": "{{ counted | default([]) + [[%s, %s]] }}" % (
                     run_task["changed_when"], run_task["failed_when"])},
             "loop": statuses,
             "vars": {"torvane_wrapper": {"rc": "{{ item }}"}}},
            {"name": "Keep the results",
             "ansible.builtin.copy": {
                 "content": "{{ {'runs': runs, 'counted': counted} | to_json }}",
                 "dest": results, "mode": "0644"}},
        ],
    }]
    with open(os.path.join(folder, "evaluate.yml"), "w", encoding="utf-8") as out:
        yaml.safe_dump(evaluate, out, sort_keys=False)
    ran = subprocess.run(["ansible-playbook", "-i", "localhost,", "-c", "local",
                          "evaluate.yml"], cwd=folder, env=env,
                         stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         timeout=300)
    if not check(ran.returncode == 0 and os.path.isfile(results),
                 "ansible evaluates the playbook's conditions", ran.stdout + ran.stderr):
        return
    with open(results, encoding="utf-8") as file:
        got = json.load(file)
    if not check(len(got["runs"]) == len(cases) and len(got["counted"]) == len(statuses),
                 "every recorded case was evaluated", repr(got)):
        return
    for case, runs in zip(cases, got["runs"]):
        name, wanted, architecture, _, _, changes = case
        check(runs == changes,
              f"{name} ({wanted}, {architecture}): the wrapper "
              f"{'runs' if changes else 'does not run'}",
              f"the playbook's condition says {runs}")
    want = {0: [False, False], 1: [False, True], 2: [False, True],
            194: [False, True], 3010: [True, False]}
    for status, counted in zip(statuses, got["counted"]):
        check(counted == want[status],
              f"status {status}: changed {want[status][0]}, failed {want[status][1]}",
              f"the playbook says changed, failed = {counted}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--scratch", required=True)
    options = parser.parse_args()
    for program in ("ansible-playbook", "ansible-lint"):
        if shutil.which(program) is None:
            sys.exit(f"check_playbook: {program} is missing: apt-get install ansible ansible-lint")
    if os.path.isdir(options.scratch):
        shutil.rmtree(options.scratch)
    os.makedirs(options.scratch)
    with open(os.path.join(options.source, PLAYBOOK), encoding="utf-8") as file:
        text = file.read()
    env = ansible_env(options.scratch)
    check_syntax_and_lint(text, options.scratch, env)
    check_conditions(text, options.scratch, env)
    print(f"{len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
