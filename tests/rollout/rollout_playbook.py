#!/usr/bin/env python3
"""Checks rollout/ansible/frame-server.yml without a Windows host.

  rollout_playbook.py --source DIR --scratch DIR

- ansible-playbook --syntax-check passes, which also needs every module it
  names resolved (ansible.windows comes with Debian's ansible package);
- ansible-lint passes;
- each check fails on a copy with a fault planted for it, so that a check
  that has stopped looking shows up too;
- the playbook's conditions, evaluated by ansible itself on this machine,
  give for each state of the registry what the wrapper's own table of cases
  (tests/rollout/wrapper_cases.py) says the wrapper does there: it runs the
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

from harness.check import Report
from harness.registry import MISSING_KEY, MISSING_PARENT, NO_RIGHTS_DACL, NO_VALUE
from rollout.wrapper_cases import CASES_BY_WINDOWS

PLAYBOOK = os.path.join("rollout", "ansible", "frame-server.yml")
RUN_TASK = "Run the wrapper where a view is not as wanted"
WOULD_TASK = "Report where the wrapper would change something (check mode)"
CHECK_TASK = "Check the variables"
REPORT_TASK = "List the hosts that need a restart, and those left out"
HANDLER = "ansible.windows.win_reboot"

# What win_reg_stat returns (ansible.windows, with name given) for each
# state of a view, as its source builds the result.
REG_STAT = {
    MISSING_KEY: {"changed": False, "exists": False},
    MISSING_PARENT: {"changed": False, "exists": False},
    NO_VALUE: {"changed": False, "exists": False},
}
SKIPPED = {"changed": False, "skipped": True,
           "skip_reason": "Conditional result was False"}


def reg_stat(state):
    if state in REG_STAT:
        return REG_STAT[state]
    if isinstance(state, tuple):
        text = state[1].decode("utf-16-le").rstrip("\0")
        return {"changed": False, "exists": True, "type": "REG_SZ",
                "value": text, "raw_value": text}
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


def check_syntax_and_lint(report, text, scratch, env):
    good = copy_with(text, scratch, "as-is")
    for name, run in CHECKS.items():
        result = run(good, env)
        report.check(result.returncode == 0, f"{name} passes",
                     result.stdout + result.stderr)
    for old, new, name in PLANTED:
        bad = copy_with(text, scratch, "planted-" + name, old, new)
        result = CHECKS[name](bad, env)
        report.check(result.returncode != 0, f"{name} finds {new!r} planted for {old!r}",
                     result.stdout + result.stderr)


def recorded_cases():
    """(name, wanted, architecture2, view_64, view_32, wrapper would change)
    from the wrapper's table: every case with a valid argument whose views
    SYSTEM can read."""
    found = []
    for windows, cases in CASES_BY_WINDOWS.items():
        for case in cases:
            if case.status == 2 or any(dacl.sddl == NO_RIGHTS_DACL for dacl in case.dacls):
                continue
            # check's 1 is the wrapper's "would change".
            args = case.args[1:] if case.args[0].lower() == "check" else case.args
            if windows == "32":
                views = (reg_stat(case.platform[32]), SKIPPED, "i386")
            else:
                views = (reg_stat(case.platform[64]), reg_stat(case.platform[32]),
                         "x86_64")
            found.append((case.name, args[0].lower(), views[2], views[0],
                          views[1], case.status != 0))
    # Beyond the wrapper's table: another type, and an Arm64 host.
    found.append(("a REG_SZ 0 is not off", "off", "x86_64", STRING_ZERO,
                  reg_stat(0), True))
    found.append(("Arm64 has both views", "off", "arm64", reg_stat(0),
                  reg_stat(NO_VALUE), True))
    return found


def task_named(tasks, name):
    """The task of that name, also inside a block; with the block's."""
    for task in tasks:
        if task.get("name") == name:
            return task, None
        for inner in task.get("block", []):
            if inner.get("name") == name:
                return inner, task
    raise KeyError(name)


def when_of(task):
    """A task's condition as one expression."""
    when = task.get("when", "true")
    return " and ".join(f"({part})" for part in ([when] if isinstance(when, str) else when))


# The kinds of Windows that ansible.windows' setup names in os_product_type,
# and whether each is one torvane.exe works on.
PRODUCT_TYPES = {"workstation": True, "server": False, "domain_controller": False}


def collect(name, expression):
    """A task that adds expression's value to the list fact name."""
    return {"ansible.builtin.set_fact": {
        name: "{{ %s | default([]) + [%s] }}" % (name, expression)}}


def evaluation_play(play, cases, statuses, results):
    run_task, block = task_named(play["tasks"], RUN_TASK)
    would_task, _ = task_named(play["tasks"], WOULD_TASK)
    check_task, _ = task_named(play["tasks"], CHECK_TASK)
    handler = play["handlers"][0]
    views = {"frame_server": "{{ item[0] }}",
             "ansible_facts": {"architecture2": "{{ item[1] }}"},
             "torvane_view_64": "{{ item[2] }}", "torvane_view_32": "{{ item[3] }}"}
    return {
        "name": "Evaluate the playbook's conditions on recorded results",
        "hosts": "localhost",
        "gather_facts": False,
        "vars_files": ["playbook-vars.yml"],
        "tasks": [
            {"name": "Runs the wrapper", **collect("runs", "(%s)" % when_of(run_task)),
             "loop": [list(case[1:5]) for case in cases], "vars": views},
            {"name": "Reports a change in check mode",
             **collect("would", "(%s)" % when_of(would_task)),
             "loop": [list(case[1:5]) for case in cases], "vars": views},
            {"name": "Needs a restart",
             **collect("needs", "(torvane_needs_restart | bool)"),
             "loop": [list(case[1:5]) + [case[5]] for case in cases],
             "vars": dict(views, torvane_wrapper=(
                 "{{ {'rc': 3010} if item[4] and "
                 "not ansible_check_mode else {'skipped': true} }}"))},
            {"name": "Leaves out the kind of Windows",
             **collect("kept", "(%s)" % when_of(block)),
             "loop": list(PRODUCT_TYPES),
             "vars": {"ansible_facts": {"os_product_type": "{{ item }}"}}},
            {"name": "Counts the wrapper's status",
             **collect("counted", "[%s, %s]" % (run_task["changed_when"],
                                                run_task["failed_when"])),
             "loop": statuses, "vars": {"torvane_wrapper": {"rc": "{{ item }}"}}},
            {"name": "Restarts",
             **collect("restarts", "(%s)" % when_of(handler)),
             "loop": [False, True], "vars": {"torvane_restart": "{{ item }}"}},
            {"name": "Takes the variables",
             **collect("accepted", "(%s)" % " and ".join(
                 f"({that})" for that in check_task["ansible.builtin.assert"]["that"])),
             "loop": [["off", False, {}], ["on", True, {"delay": 900, "message": "m"}],
                      ["on", True, {"delay": 900}], ["d", False, {}]],
             "vars": {"frame_server": "{{ item[0] }}", "torvane_restart": "{{ item[1] }}",
                      "torvane_restart_delay": "{{ item[2].delay }}",
                      "torvane_restart_message": "{{ item[2].message }}"}},
            {"name": "The restart's notice",
             "ansible.builtin.set_fact": {
                 "notice": {key: value for key, value in handler[HANDLER].items()}},
             "vars": {"torvane_restart_delay": 900, "torvane_restart_message": "Save your work"}},
            {"name": "Keep the results",
             "ansible.builtin.copy": {
                 "content": "{{ {'runs': runs, 'would': would, 'needs': needs, 'kept': kept, "
                            "'counted': counted, 'restarts': restarts, 'accepted': accepted, "
                            "'notice': notice} | to_json }}",
                 "dest": results, "mode": "0644"},
             "check_mode": False},
        ],
    }


# Hosts of a recorded run, for the last task's lists: what each noted.
REPORT_HOSTS = {"server-1": {"torvane_server": True},
                "changed-1": {"torvane_server": False, "torvane_restart_needed": True},
                "as-wanted-1": {"torvane_server": False, "torvane_restart_needed": False}}


def report_play(play, results):
    report, _ = task_named(play["tasks"], REPORT_TASK)
    return {
        "name": "Evaluate the last task's lists on recorded hosts",
        "hosts": ",".join(REPORT_HOSTS),
        "gather_facts": False,
        "vars_files": ["playbook-vars.yml"],
        "tasks": [
            {"name": "Note what each host noted",
             "ansible.builtin.set_fact": {
                 "torvane_server": "{{ recorded[inventory_hostname].torvane_server }}"},
             "vars": {"recorded": REPORT_HOSTS}},
            {"name": "Note the restart",
             "ansible.builtin.set_fact": {
                 "torvane_restart_needed":
                     "{{ recorded[inventory_hostname].torvane_restart_needed }}"},
             "when": "'torvane_restart_needed' in recorded[inventory_hostname]",
             "vars": {"recorded": REPORT_HOSTS}},
            {"name": "Keep the lists",
             "ansible.builtin.copy": {
                 "content": "{{ listed | to_json }}",
                 "dest": results, "mode": "0644"},
             "check_mode": False, "when": when_of(report),
             "vars": dict(report["vars"], torvane_restart="{{ restart_on }}",
                          listed=report["ansible.builtin.debug"]["msg"])},
        ],
    }


def check_conditions(report, text, scratch, env):
    play = yaml.safe_load(text)[0]
    folder = os.path.join(scratch, "conditions")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "playbook-vars.yml"), "w", encoding="utf-8") as out:
        yaml.safe_dump(play["vars"], out)
    with open(os.path.join(folder, "hosts"), "w", encoding="utf-8") as out:
        out.write("".join(f"{name} ansible_connection=local\n" for name in REPORT_HOSTS))
    cases = recorded_cases()
    statuses = [0, 1, 2, 194, 3010]
    for mode, options in (("run", []), ("check", ["--check"])):
        results = os.path.join(folder, f"results-{mode}.json")
        lists = os.path.join(folder, f"lists-{mode}.json")
        with open(os.path.join(folder, "evaluate.yml"), "w", encoding="utf-8") as out:
            yaml.safe_dump([evaluation_play(play, cases, statuses, results),
                            report_play(play, lists)], out, sort_keys=False)
        ran = subprocess.run(["ansible-playbook", "-i", "hosts", "-i", "localhost,",
                              "-c", "local", "-e", f"restart_on={mode == 'check'}",
                              *options, "evaluate.yml"], cwd=folder, env=env,
                             stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=300)
        evaluated = ran.returncode == 0 and os.path.isfile(results) and os.path.isfile(lists)
        if not report.check(evaluated,
                            f"ansible evaluates the playbook's conditions ({mode})",
                            ran.stdout + ran.stderr):
            continue
        with open(results, encoding="utf-8") as file:
            got = json.load(file)
        with open(lists, encoding="utf-8") as file:
            listed = json.load(file)
        check_results(report, mode, cases, statuses, got, listed)


def check_results(report, mode, cases, statuses, got, listed):
    checking = mode == "check"
    if not report.check(all(len(got[key]) == len(cases) for key in ("runs", "would", "needs")),
                        f"every recorded case was evaluated ({mode})", repr(got)):
        return
    for case, runs, would, needs in zip(cases, got["runs"], got["would"], got["needs"]):
        name, wanted, architecture, _, _, changes = case
        report.check(runs == (changes and not checking),
                     f"{mode}: {name} ({wanted}, {architecture}): the wrapper "
                     f"{'runs' if changes and not checking else 'does not run'}",
                     f"the playbook's condition says {runs}")
        report.check(would == (changes and checking),
                     f"{mode}: {name}: "
                     f"{'reported as changed' if changes and checking else 'no check-mode report'}",
                     f"the playbook's condition says {would}")
        report.check(needs == changes, f"{mode}: {name}: needs a restart: {changes}",
                     f"the playbook says {needs}")
    report.check(got["kept"] == list(PRODUCT_TYPES.values()),
                 f"{mode}: only workstations get the files and the wrapper",
                 f"for {list(PRODUCT_TYPES)} the playbook says {got['kept']}")
    want = {0: [False, False], 1: [False, True], 2: [False, True],
            194: [False, True], 3010: [True, False]}
    for status, counted in zip(statuses, got["counted"]):
        report.check(counted == want[status],
                     f"{mode}: status {status}: changed {want[status][0]}, "
                     f"failed {want[status][1]}",
                     f"the playbook says changed, failed = {counted}")
    report.check(got["restarts"] == [False, True],
                 f"{mode}: no restart unless torvane_restart is true",
                 f"the handler's condition says {got['restarts']}")
    report.check(got["accepted"] == [True, True, False, False],
                 f"{mode}: restarts need a delay and a message; the state is off or on",
                 f"the playbook's assertion says {got['accepted']}")
    notice = got["notice"]
    report.check(notice.get("pre_reboot_delay") == "900" or notice.get("pre_reboot_delay") == 900,
                 f"{mode}: the restart waits the delay asked for", repr(notice))
    report.check(notice.get("msg") == "Save your work",
                 f"{mode}: the restart gives the message asked for", repr(notice))
    report.check(int(notice.get("reboot_timeout", 0)) > 900,
                 f"{mode}: the restart's wait outlasts the delay", repr(notice))
    restart_on = checking  # as evaluate.yml is run
    want_lists = {"restart_needed": [] if restart_on else ["changed-1"],
                  "restarting": ["changed-1"] if restart_on else [],
                  "left_out_as_windows_server": ["server-1"]}
    report.check(listed == want_lists, f"{mode}: the last task lists {want_lists}", repr(listed))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--scratch", required=True)
    options = parser.parse_args()
    for program in ("ansible-playbook", "ansible-lint"):
        if shutil.which(program) is None:
            sys.exit(f"rollout_playbook: {program} is missing: "
                     "apt-get install ansible ansible-lint")
    if os.path.isdir(options.scratch):
        shutil.rmtree(options.scratch)
    os.makedirs(options.scratch)
    with open(os.path.join(options.source, PLAYBOOK), encoding="utf-8") as file:
        text = file.read()
    env = ansible_env(options.scratch)
    report = Report()
    check_syntax_and_lint(report, text, options.scratch, env)
    check_conditions(report, text, options.scratch, env)
    return report.close()


if __name__ == "__main__":
    sys.exit(main())
