#!/usr/bin/env python3
"""What scripts/rehearse-ci promises of a container job, seen without a
Debian tree: the workspace laid out in a scratch folder belongs to the
runner's user, so that git run as root refuses it as GitHub's does; the
steps get GitHub's HOME and variables and its shell; the upload emulation
lays an artifact out from its paths' least common ancestor, and fails when
if-no-files-found: error finds nothing; and the namespace that it and
try-on-debian run in reaps the processes orphaned to it.

  rehearsal_promises.py
"""

import json
import os
import subprocess
import sys
import tempfile

import ci_rehearsal as rehearsal
from harness.check import Report

LEG = {"job": "linux", "label": "linux", "workflow_name": "CI", "env": {"FROM_JOB": "1"},
       "timeout_minutes": 60}
# What a container job's step sees, as GitHub documents it.
STEP_ENVIRONMENT = {"HOME": "/github/home", "CI": "true", "GITHUB_ACTIONS": "true",
                    "GITHUB_WORKSPACE": "/__w/torvane/torvane",
                    "RUNNER_TEMP": "/__w/_temp", "FROM_JOB": "1", "FROM_STEP": "2"}
# Run by debian_tree.enter_namespace as the work of a namespace: each sh
# leaves behind an orphan that ends at once. Prints the sh's statuses (the
# work's own children, which subprocess must get) and the zombies the
# namespace still holds once the first process had its time to reap.
ORPHANS = 20
NAMESPACE_WORK = f"""#!/usr/bin/python3
import json, os, subprocess, time
import debian_tree
debian_tree.enter_namespace(__file__)
statuses = [subprocess.run(["sh", "-c", "(exit 0) & exit 7"]).returncode
            for _ in range({ORPHANS})]
mine = os.readlink("/proc/self/ns/pid")


def zombies():
    found = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{{pid}}/ns/pid") == mine:
                found += open(f"/proc/{{pid}}/stat").read().rsplit(")", 1)[1].split()[0] == "Z"
        except OSError:
            pass
    return found


deadline = time.monotonic() + 10
while zombies() and time.monotonic() < deadline:
    time.sleep(0.05)
print(json.dumps({{"statuses": statuses, "zombies": zombies()}}))
raise SystemExit(5)
"""


def check_ownership(report, tree):
    workspace = os.path.join(tree, "__w/torvane/torvane")
    for path in ("__w", "__w/torvane/torvane", "__w/_temp", "github/home"):
        owner = os.stat(os.path.join(tree, path)).st_uid
        report.check(owner == 1001, f"the laid-out /{path} belongs to uid 1001",
                     f"its owner is uid {owner}")
    # As actions/checkout leaves it: a clone made by root in the workspace,
    # which git then refuses without a safe.directory of its own.
    home = os.path.join(tree, "root-home")
    os.mkdir(home)
    env = {"HOME": home, "PATH": os.environ["PATH"], "GIT_CONFIG_NOSYSTEM": "1"}
    subprocess.run(["git", "init", "-q", workspace], check=True, env=env)
    refused = subprocess.run(["git", "-C", workspace, "status"], capture_output=True,
                             text=True, env=env)
    report.check(refused.returncode != 0 and "dubious ownership" in refused.stderr,
                 "git run as root refuses the laid-out workspace as of dubious ownership",
                 f"exit {refused.returncode}: {refused.stderr.strip()}")


def check_environment(report, tree):
    leg = rehearsal.Leg(LEG, tree, "0" * 40, "refs/heads/main")
    env = leg.environment({"env": {"FROM_STEP": 2}}, 1)
    for name, value in STEP_ENVIRONMENT.items():
        report.check(env.get(name) == value, f"a step gets {name}={value}",
                     f"it gets {env.get(name)!r}")
    output = os.path.join(tree, env["GITHUB_OUTPUT"].lstrip("/"))
    report.check(os.path.isfile(output), "a step's GITHUB_OUTPUT names a file that is there")
    argv = rehearsal.step_argv("/__w/_temp/s.sh")
    report.check(argv == ["bash", "-e", "/__w/_temp/s.sh"],
                 "a run: step runs as bash -e FILE", f"it runs as {argv}")


def check_upload(report, scratch):
    workspace, artifacts = os.path.join(scratch, "ws"), os.path.join(scratch, "artifacts")
    for path in ("build/release/torvane.exe", "build/release/tests/floor.exe"):
        os.makedirs(os.path.dirname(os.path.join(workspace, path)), exist_ok=True)
        open(os.path.join(workspace, path), "w").close()
    failure, lines = rehearsal.upload(workspace, {
        "name": "suite", "if-no-files-found": "error",
        "path": "build/release/torvane.exe\nbuild/release/tests/floor.exe\n"}, artifacts)
    report.check(failure is None and sorted(lines) == ["suite/tests/floor.exe", "suite/torvane.exe"]
                 and os.path.isfile(os.path.join(artifacts, "suite/tests/floor.exe")),
                 "an upload lays its files out from their least common ancestor",
                 f"failure {failure!r}, lines {lines}")
    for found, want in (("error", "fails"), ("warn", "passes")):
        failure, _ = rehearsal.upload(workspace, {"name": f"none-{found}", "path": "missing/",
                                                  "if-no-files-found": found}, artifacts)
        report.check((failure is not None) == (want == "fails"),
                     f"an upload that finds no file {want} with if-no-files-found: {found}",
                     f"failure {failure!r}")


def check_reaping(report, scratch):
    program = os.path.join(scratch, "namespace_work")
    with open(program, "w") as file:
        file.write(NAMESPACE_WORK)
    os.chmod(program, 0o755)
    done = subprocess.run([program], capture_output=True, text=True, timeout=60,
                          stdin=subprocess.DEVNULL)
    if "unshare failed" in done.stderr:
        report.skip("the namespace's first process reaps orphans", done.stderr.strip())
        return
    report.check(done.returncode == 5, "the namespace's work sets the exit status",
                 f"exit {done.returncode}, stderr {done.stderr.strip()!r}")
    try:
        seen = json.loads(done.stdout)
    except ValueError:
        seen = {"statuses": [], "zombies": None}
    report.check(seen["statuses"] == [7] * ORPHANS,
                 "subprocess gets the status of each child in the namespace",
                 f"it got {seen['statuses']}")
    report.check(seen["zombies"] == 0,
                 f"the namespace's first process reaps the {ORPHANS} orphans",
                 f"{seen['zombies']} zombies left; stdout {done.stdout.strip()!r}")


def main() -> int:
    report = Report()
    with tempfile.TemporaryDirectory() as scratch:
        tree = os.path.join(scratch, "tree")
        if os.geteuid() == 0:
            rehearsal.lay_out(tree, "0" * 40, "refs/heads/main")
            check_ownership(report, tree)
            check_environment(report, tree)
            check_reaping(report, scratch)
        else:
            report.skip("the workspace's owner, git's refusal, the step's environment "
                        "and the namespace's reaping",
                        "laying the workspace out for the runner's user and a namespace need root")
        check_upload(report, scratch)
    return report.close()


if __name__ == "__main__":
    sys.exit(main())
