#!/usr/bin/env python3
"""Shows, under Wine, what end_to_end.py --native does to the machine it runs
on: its Windows programs are started through wine in a prefix that stands
for that machine, which is given a state of its own first.

  end_to_end_native_mode.py --exe EXE --launcher EXE --fixture EXE --prefix DIR
                       [--template BOOTED_PREFIX] [--part run|interrupt|keep]...

Checks that without --change-this-machine it refuses and changes nothing;
that a run to its end, runs that get Ctrl+C, and a run with a skipped
case all leave the registry as it was, as Wine's reg and the keys' owners
and DACLs tell, parent keys the run had to create removed again; and that a
case needing a token the machine cannot give (as on Windows with UAC off, or
from a console of the other kind) is reported and counted as skipped, never
as passed, while a run whose every case is skipped fails, and so does a
skip in a Wine prefix of the run's own. It also checks that the first case meets the machine's own
platform key, and that a restore that fails keeps the snapshot, names it,
and that --restore-from puts the machine back from it, while it refuses a
file that is missing, cut short or not a snapshot.

The fixture sets security as it must on Windows, where a backup open
carries no WRITE_DAC, so that the owner path runs here too.

Where a check needs something to happen at a given point of the run, each
of the run's fixture runs waits for a console event first, having said so
in a file: the check does what it has to, then sends Ctrl+C to that fixture
run's processes, the launcher and the fixture, which must ignore it and go
on. Nothing is left to when a signal happens to land.
"""

import argparse
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

import psutil

from e2e.end_to_end_cases import CASES
from harness import native_run
from harness.check import Report
from harness.host import Fixture, Host
from harness.registry import (PLATFORM_64, VERSION, WINDOWS, as_fields, hklm,
                              reg_sz)

END_TO_END = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                          "end_to_end.py")
# The restore's line in the end-to-end run's output.
PUT_BACK = "ok   registry put back as it was"


def sz_fields(text):
    """A REG_SZ as a set line of the fixture's script spells it."""
    return as_fields(reg_sz(text))


# Where Windows has no Media Foundation (Server Core, N editions), the
# platform key's parent is missing too; here, in the 32-bit view.
MEDIA_FOUNDATION_32 = r"SOFTWARE\WOW6432Node\Microsoft\Windows Media Foundation"

# The machine as it is before the harness runs: nothing like the state a
# case sets, so that whatever the harness leaves behind shows. The platform
# key holds a value written before EnableFrameServerMode and one written
# after it: Windows may list a value written again at another index.
# The Child's class is longer than a first guess at its size.
MACHINE_STATE = [
    ["delete-tree", "64", PLATFORM_64],
    ["create", "64", PLATFORM_64, "Media Foundation"],
    ["create", "64", PLATFORM_64 + r"\Child", "Made by Setup" + ", again" * 40],
    ["set", "64", PLATFORM_64, "Before", *sz_fields("written first")],
    ["set", "64", PLATFORM_64, "EnableFrameServerMode", "4", "01000000"],
    ["set", "64", PLATFORM_64, "Other", *sz_fields("keep me")],
    ["set", "64", PLATFORM_64 + r"\Child", "Inner", "4", "2a000000"],
    ["delete-tree", "32", MEDIA_FOUNDATION_32],
    ["set", "64", VERSION, "ProductName", *sz_fields("Windows Server 2022 Datacenter")],
    ["delete-value", "64", VERSION, "ReleaseId"],
    ["set", "32", VERSION, "ProductName", *sz_fields("Windows 10 Enterprise")],
    ["set", "32", VERSION, "ReleaseId", *sz_fields("1809")],
]
# A TrustedInstaller-style owner: an account the run is not.
OTHER_OWNER = "S-1-5-80-956008885-3418522649-1831038044-1850343922-2271400562"
# Wine does not let SeTakeOwnershipPrivilege open a key for WRITE_OWNER, as
# Windows does; where a key's DACL keeps Administrators out, it grants them
# WRITE_OWNER (WO) in its place, so that taking ownership can run here.
MACHINE_SECURITY = [
    # The platform key is the machine's own: another owner, its own DACL.
    ("64", PLATFORM_64,
     f"O:{OTHER_OWNER}G:SYD:P(A;;KA;;;{OTHER_OWNER})(A;;KA;;;BA)(A;;KR;;;BU)"),
    ("32", VERSION, "O:BAG:SYD:(A;;KA;;;BA)(A;;KA;;;SY)(A;;KR;;;WD)"),
    # Administrators may not set its values, as on Windows' own version key:
    # each change takes ownership, opens the DACL and gives both back.
    ("64", VERSION,
     f"O:{OTHER_OWNER}G:SYD:P(A;;KA;;;{OTHER_OWNER})(A;;KA;;;SY)(A;;KR;;;BA)"
     "(A;;WO;;;BA)(A;;KR;;;WD)"),
]
# The platform key's audit entry and low mandatory label, which a key made
# anew would not have. Wine keeps the label among the SACL's entries, shows
# it as "(;;CC;;;LW)", and sets a key's SACL with the control flags of its
# DACL: it is set before the DACL, as the restore does.
PLATFORM_SACL = "S:(AU;SA;KA;;;WD)(ML;;NW;;;LW)"
# The platform key as Windows might have it: Administrators may only read
# it, so the program, which opens it to change it, must be refused.
READ_ONLY_PLATFORM = (f"O:{OTHER_OWNER}G:SYD:P(A;;KA;;;{OTHER_OWNER})"
                      "(A;;KR;;;BA)(A;;WO;;;BA)(A;;KR;;;BU)")


class StandInMachine:
    """The Wine prefix that stands for the machine, started as end_to_end
    starts Windows programs there."""

    def __init__(self, host: Host, fixture, scratch):
        self.host = host
        self.fixture = Fixture(host, fixture, scratch,
                               as_if_windows_backup_open=True)
        self.scratch = scratch
        self.left_by_failed_restore = None

    def wine(self, args):
        return self.host.run(args)

    def fixture_run(self, step):
        return self.fixture.run(step)

    def apply(self, lines):
        self.must_have_passed("apply", self.fixture.apply(lines))

    def must(self, step):
        self.must_have_passed(step[0], self.fixture_run(step))

    @staticmethod
    def must_have_passed(command, result):
        if result.returncode != 0:
            sys.exit(f"setting the machine up: {command}: {result.stderr!r}")

    def set_up(self):
        self.apply(MACHINE_STATE)
        self.must(["set-security", "64", PLATFORM_64, PLATFORM_SACL])
        for view, key, sddl in MACHINE_SECURITY:
            self.must(["set-security", view, key, sddl])

    def state(self):
        """The registry as Wine's own reg and the keys' DACLs show it."""
        parts = []
        parent = self.wine(["reg", "query", hklm(MEDIA_FOUNDATION_32)])
        parts.append(f"[32 {MEDIA_FOUNDATION_32}] {parent.returncode}")
        for key in (PLATFORM_64, VERSION):
            for view in ("64", "32"):
                shown = self.wine(["reg", "query", hklm(key), "/s",
                                   f"/reg:{view}"])
                text = shown.stdout.decode("utf-8", "replace")
                if key == VERSION:
                    text = "\n".join(line for line in text.splitlines()
                                     if line.split()[:1] in (["ProductName"],
                                                             ["ReleaseId"]))
                parts.append(f"[{view} {key}] {shown.returncode}\n{text}")
        for view, key in (("64", PLATFORM_64), ("64", PLATFORM_64 + r"\Child"),
                          ("32", VERSION), ("64", VERSION)):
            shown = self.fixture_run(["get-security", view, key])
            parts.append(f"[security {view} {key}] {shown.stdout.decode().strip()}")
        shown = self.fixture_run(["get-class", "64", PLATFORM_64,
                                  PLATFORM_64 + r"\Child"])
        parts.append("[classes of the platform key and its Child] "
                     + " | ".join(shown.stdout.decode().splitlines()))
        return "\n".join(parts)


# Enough cases to touch everything the run saves: values written and
# deleted in both views, a platform key deleted, version values replaced and
# deleted, and DACLs taken away from a platform key and the version key.
# The whole table runs natively on Windows, and under Wine in end_to_end.
SOME_CASES = ["disable creates the value in both views",
              "enable without a 64-bit platform key changes nothing",
              "no release",
              "disable where the 32-bit platform key may not be changed",
              "the version key may not be read",
              "unelevated disable"]


def e2e_run(options, *extra):
    return [sys.executable, END_TO_END, "--exe", options.exe,
            "--launcher", options.launcher, "--fixture", options.fixture,
            "--native", "--through-wine", options.prefix,
            "--snapshot", options.snapshot,
            "--fixture-as-if-windows-backup-open", *extra]


def e2e(options, *extra, timeout=300):
    """The end-to-end run of e2e_run, to its end, its output captured."""
    return subprocess.run(e2e_run(options, *extra), capture_output=True,
                          text=True, stdin=subprocess.DEVNULL, timeout=timeout)


def shown(result):
    return f"status {result.returncode}\n{result.stdout}{result.stderr}"


def only(names):
    return [argument for name in names for argument in ("--only", name)]


def children(pid):
    """The processes whose parent is pid: the harness's, each the first of a
    session of its own, where a Windows program runs. A process that has
    ended, pid's or a child's, is none."""
    try:
        return [child.pid for child in psutil.Process(pid).children()]
    except psutil.NoSuchProcess:
        return []


def run_with_waiting_fixture(options, scratch, on_wait, *extra):
    """Runs the harness with each fixture run waiting for a console event:
    on_wait(harness's pid, name) is called as each says it waits (the name
    is its number and command, such as 003-restore), then Ctrl+C goes to
    that run's launcher and fixture. Returns the harness's status, its
    output, and the names in order."""
    waits = tempfile.mkdtemp(dir=scratch)
    run = subprocess.Popen(
        e2e_run(options, "--change-this-machine",
                "--fixture-waits-for-console-events", waits, *extra),
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        stdin=subprocess.DEVNULL, text=True, start_new_session=True)
    seen = []
    reader = threading.Thread(target=lambda: seen.extend(run.stdout))
    reader.start()
    waited = []
    # Only against a hang: the fixture waits for us, so nothing is late.
    deadline = time.monotonic() + 600
    while run.poll() is None and time.monotonic() < deadline:
        for name in sorted(set(os.listdir(waits)) - set(waited)):
            waited.append(name)
            on_wait(run.pid, name)
            for session in children(run.pid):
                os.killpg(session, signal.SIGINT)
        time.sleep(0.01)
    if run.poll() is None:
        run.kill()
        seen.append("(killed: no end after 600 s)\n")
    status = run.wait()
    reader.join()
    return status, "".join(seen), [name.split("-", 1)[1] for name in waited]


def interrupt_from(command):
    """An on_wait that sends Ctrl+C to the harness too, as the first fixture
    run of that command waits and as each one after it does."""
    started = []

    def on_wait(pid, name):
        if started or name.endswith("-" + command):
            started.append(name)
            os.kill(pid, signal.SIGINT)
    return on_wait


def compare(report, machine, before, what):
    after = machine.state()
    report.check(after == before, what, f"before:\n{before}\nafter:\n{after}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for name in ("--exe", "--launcher", "--fixture", "--prefix"):
        parser.add_argument(name, required=True)
    parser.add_argument("--template")
    parser.add_argument("--part", choices=sorted(PARTS), action="append",
                        help="run only these checks (repeatable; all by "
                             "default), so that parts can run side by side")
    options = parser.parse_args()
    options.prefix = os.path.abspath(options.prefix)

    host = Host(options.prefix, WINDOWS["64"].arch, options.launcher)
    try:
        host.make_prefix(options.template)
    except RuntimeError as error:
        sys.exit(f"could not make the Wine prefix: {error}")
    report = Report()
    with tempfile.TemporaryDirectory() as scratch:
        options.snapshot = os.path.join(scratch, "before.snapshot")
        machine = StandInMachine(host, options.fixture, scratch)
        try:
            machine.set_up()
            before = machine.state()
            check_machine_of_its_own(report, before)
            for part in options.part or sorted(PARTS):
                for step in PARTS[part]:
                    step(report, options, machine, before)
        finally:
            host.stop()
    return report.close()


def check_machine_of_its_own(report, before):
    report.check_each({
        "a ProductName of its own": "Windows Server 2022 Datacenter" in before,
        "values beside EnableFrameServerMode":
            "Other" in before and "Before" in before,
        "a DACL of its own": "(A;;KR;;;BU)" in before,
        "another owner": f"O:{OTHER_OWNER}" in before,
        "no 32-bit Media Foundation key":
            f"[32 {MEDIA_FOUNDATION_32}] 1" in before,
        "an audit entry": "(AU;SA;KA;;;WD)" in before,
        "a label": ";;;LW)" in before,
        "classes": "[classes of the platform key and its Child] "
                   "Media Foundation | Made by Setup" in before,
    }, "the machine has its own state, a SACL, a label and a class among it",
        before)


# The run part: refusal without its flag, a run to its end, a fixture
# killed at its limit.

def check_refusal(report, options, machine, before):
    refused = e2e(options)
    report.check_each({
        "status 2": refused.returncode == 2,
        "names --change-this-machine": "--change-this-machine" in refused.stderr,
        "nothing on standard output": not refused.stdout,
    }, "without --change-this-machine it refuses", shown(refused))
    compare(report, machine, before, "a refused run changed nothing")


def check_run_to_its_end(report, options, machine, before):
    ran = e2e(options, "--change-this-machine", *only(SOME_CASES), timeout=600)
    lines = ran.stdout.splitlines()
    report.check_each({
        "status 0": ran.returncode == 0,
        # The cases, and the restore.
        "every case and the restore passed": (
            lines[-1:] == [f"{len(SOME_CASES) + 1} passed, 0 failed, 0 skipped"]),
        "the access-denied case ran": "ok   the version key may not be read" in lines,
    }, "a native run passes, access-denied cases included", shown(ran))
    report.check("machine: ProductName Windows Server 2022 Datacenter" in ran.stdout,
                 "the run names the machine before changing it", ran.stdout)
    report.check_each({
        "the machine first": lines[:1] != [] and lines[0].startswith("machine: "),
        "then the snapshot": lines[1:2] == [f"snapshot: {options.snapshot}"],
        "the snapshot removed": not os.path.exists(options.snapshot),
    }, "the run names its snapshot before changing anything, and removes "
        "it once the registry is back", ran.stdout)
    compare(report, machine, before, "a run to its end leaves the registry as it "
            "was, the parent keys it made removed, the platform key that a "
            "case deleted back with its values, SACL, label and classes")


def check_killed_fixture(report, options, machine, before):
    # A fixture's run that never ends, outside the restore, once its case's
    # set-up has deleted the platform key: it is killed at its limit, and
    # the run keeps the snapshot for --restore-from rather than restore
    # beside a step that may still be ending.
    stalled = "enable without a 64-bit platform key changes nothing"
    cut = e2e(options, "--change-this-machine", "--only", stalled,
              "--stall-setting-up", stalled)
    report.check_each({
        "status 1": cut.returncode == 1,
        "the kill reported":
            "FAIL registry_fixture apply was killed after 5 s" in cut.stdout,
        "the snapshot named as kept":
            f"the snapshot is kept: {options.snapshot}\n" in cut.stdout,
        "the --restore-from line": f"--restore-from {options.snapshot} " in cut.stdout,
        "no restore": "registry put back" not in cut.stdout,
        "the snapshot kept": os.path.isfile(options.snapshot),
        "the platform key still deleted": f"[64 {PLATFORM_64}] 1" in machine.state(),
    }, "a fixture's run killed at its limit, the platform key deleted, "
        "keeps the snapshot and names the --restore-from line", shown(cut))
    put_back = e2e(options, "--change-this-machine", "--restore-from",
                   options.snapshot)
    report.check(put_back.returncode == 0 and not os.path.exists(options.snapshot),
                 "--restore-from then puts the machine back", shown(put_back))
    compare(report, machine, before, "after the kill, --restore-from leaves the "
            "registry as it was, SACL, label and class included")


# The interrupt part: Ctrl+C at any point, and skipped cases.

def case_lines(output):
    return [line for line in output.splitlines()
            if line.startswith(("ok   ", "FAIL ", "skip "))]


def check_interrupt_in_first_case(report, options, machine, before):
    # What a run promises on Ctrl+C, which may come at any moment and many
    # times: the case under way ends, no other starts, the registry is put
    # back and checked, and the run fails, saying so in one line. Here
    # Ctrl+C reaches the harness first while the first case sets the
    # registry, then as each later fixture run waits, mid-restore too, and
    # so does every process of that run each time.
    status, output, waited = run_with_waiting_fixture(
        options, machine.scratch, interrupt_from("apply"))
    report.check_each({
        "status 1": status == 1,
        "the first case, the interruption, the restore": case_lines(output) == [
            f"ok   {CASES[0].name}",
            f"FAIL interrupted by SIGINT: 1 of {len(CASES)} cases run",
            PUT_BACK],
        "fixture runs save, apply, restore, save":
            waited == ["save", "apply", "restore", "save"],
        "the closing line": output.splitlines()[-1:] == ["2 passed, 1 failed, 0 skipped"],
        "the snapshot removed": not os.path.exists(options.snapshot),
    }, "Ctrl+C during the first case, then to every process of the run as "
        "each step waits, the restore too: that case ends, no other starts, "
        "the registry is put back and checked, and the run fails saying so",
        f"status {status}, fixture runs {waited}\n{output}")
    compare(report, machine, before, "a run cut short leaves the registry as it was")


def check_interrupt_in_restore(report, options, machine, before):
    # Ctrl+C that comes only once every case has run, as the restore waits:
    # the run is still not taken for a pass.
    cases = [case.name for case in CASES[:2]]
    status, output, waited = run_with_waiting_fixture(
        options, machine.scratch, interrupt_from("restore"), *only(cases))
    report.check_each({
        "status 1": status == 1,
        "the cases, the restore, the interruption": case_lines(output) == (
            [f"ok   {name}" for name in cases]
            + [PUT_BACK, "FAIL interrupted by SIGINT: 2 of 2 cases run"]),
        "fixture runs save, apply, apply, restore, save":
            waited == ["save", "apply", "apply", "restore", "save"],
        "the closing line": output.splitlines()[-1:] == ["3 passed, 1 failed, 0 skipped"],
        "the snapshot removed": not os.path.exists(options.snapshot),
    }, "Ctrl+C only as the restore waits, to every process of the run: the "
        "restore goes on, and the run fails saying so",
        f"status {status}, fixture runs {waited}\n{output}")
    compare(report, machine, before, "a run interrupted in its restore leaves the "
            "registry as it was")


# Each case with the kind of token it needs.
NEEDS = {"unelevated disable": "limited", "no argument": "elevated",
         "disable creates the value in both views": "elevated"}
AS_IF = {"no-linked-token": "the linked token: there is none",
         "linked-token-identifies-only":
             "the linked token: it is for identification only"}


def token_skipped(machine, options):
    """Where Windows gives no usable linked token, a run can get only the
    kind of token it started with (Wine's stand-ins for a limited token are
    still elevated): the kind it cannot get, and the cases of NEEDS that
    need it and those that do not."""
    which = machine.host.run([machine.host.path(options.launcher), "--which",
                              "--elevated"])
    kind = "limited" if b"own token" in which.stdout else "elevated"
    return (kind, [name for name, need in NEEDS.items() if need == kind],
            [name for name, need in NEEDS.items() if need != kind])


def check_skips_counted(report, options, machine, before):
    # The cases that need the other kind must say so rather than pass or
    # fail, and the rest still run.
    kind, skipped, ran = token_skipped(machine, options)
    started = "limited" if kind == "elevated" else "elevated"
    for as_if, why in AS_IF.items():
        skipping = e2e(options, "--change-this-machine", "--launcher-as-if",
                       as_if, *only(NEEDS))
        lines = skipping.stdout.splitlines()
        facts = {"status 0": skipping.returncode == 0,
                 "the restore passed": PUT_BACK in lines,
                 "the closing line": f"{len(ran) + 1} passed, 0 failed, "
                                     f"{len(skipped)} skipped" in lines}
        for name in skipped:
            facts[f"{name} skipped, with why"] = any(
                line.startswith(f"skip {name} (torvane")
                and f": token_launcher: skip: no {kind} token: " in line
                and why in line for line in lines)
        for name in ran:
            facts[f"{name} passed"] = f"ok   {name}" in lines
        token = ("an " if kind == "elevated" else "a ") + kind + " token"
        report.check_each(facts, f"started {started}, as if "
                          f"{as_if.replace('-', ' ')}: the cases that need "
                          f"{token} are skipped, with why, and counted; "
                          "the others run", shown(skipping))
    compare(report, machine, before, "runs with a skipped case leave the registry as it was")


def check_all_skipped_fails(report, options, machine, before):
    # A run that could run none of its cases has shown nothing.
    _, skipped, _ = token_skipped(machine, options)
    run = e2e(options, "--change-this-machine", "--launcher-as-if",
              "no-linked-token", *only(skipped))
    lines = run.stdout.splitlines()
    report.check_each({
        "status 1": run.returncode == 1,
        "FAIL no case passed": "FAIL no case passed" in lines,
        "the closing line": lines[-1:] == [f"1 passed, 1 failed, {len(skipped)} skipped"],
    }, "a run whose every case is skipped fails", shown(run))
    compare(report, machine, before, "a run of skipped cases leaves the registry as it was")


def check_skip_in_own_prefix_fails(report, options, machine, before):
    # In a prefix of the run's own the launcher can give every case its
    # token; told to act as if it could not, its skips fail the run.
    del before
    _, skipped, ran = token_skipped(machine, options)
    own = os.path.join(machine.scratch, "own-prefix")
    command = [sys.executable, END_TO_END, "--exe", options.exe,
               "--launcher", options.launcher, "--fixture", options.fixture,
               "--prefix", own, "--launcher-as-if", "no-linked-token",
               *only(skipped[:1] + ran[:1])]
    if options.template:
        command += ["--template", options.template]
    run = subprocess.run(command, capture_output=True, text=True,
                         stdin=subprocess.DEVNULL, timeout=600)
    lines = run.stdout.splitlines()
    report.check_each({
        "status 1": run.returncode == 1,
        "the case skipped": any(line.startswith(f"skip {skipped[0]} (torvane")
                                for line in lines),
        "the other case passed": f"ok   {ran[0]}" in lines,
        "FAIL for the skip":
            "FAIL cases were skipped in a Wine prefix of the run's own" in lines,
    }, "a skip in a Wine prefix of the run's own fails the run", shown(run))


def check_last_steps_ignore_signals(report, options, machine, before):
    # Python sets its handlers back to the defaults as it ends, so a Ctrl+C
    # then would end a run by the signal, its status lost. No signal can be
    # sent at that point without racing the run's end: a run made here, in
    # this process, is asked for its handlers once it is over instead.
    del before
    native_run.changing_the_registry(
        "end_to_end_native_mode", Host(options.prefix, WINDOWS["64"].arch,
                                       options.launcher),
        WINDOWS["64"], os.path.join(machine.scratch, "in-process.snapshot"),
        options.fixture, report, lambda _fixture, _scratch: None,
        native_run.StopRequests(), as_if_windows_backup_open=True)
    handlers = {name: signal.getsignal(getattr(signal, name))
                for name in ("SIGINT", "SIGTERM", "SIGHUP")}
    report.check(all(handler is signal.SIG_IGN for handler in handlers.values()),
                 "once the registry is put back, a run ignores Ctrl+C and the "
                 "like for its last steps", repr(handlers))


# The keep part: a restore that fails keeps its snapshot, and --restore-from.

def check_own_platform_key(report, options, machine, before):
    # The first case must meet the machine's own key, which here the
    # program may not change: a case that made the key anew would pass.
    del before
    machine.must(["set-security", "64", PLATFORM_64, READ_ONLY_PLATFORM])
    own = machine.state()
    first = "disable creates the value in both views"
    ran = e2e(options, "--change-this-machine", "--only", first)
    report.check_each({
        "status 1": ran.returncode == 1,
        "the case failed": f"FAIL {first} (torvane d)" in ran.stdout,
        "the program was refused": "Error: Cannot open Registry key: HKLM" in ran.stdout,
        "the restore passed": PUT_BACK in ran.stdout.splitlines(),
    }, "the first case meets the machine's own platform key, which "
        "Administrators may only read, and the program is refused", shown(ran))
    compare(report, machine, own, "a run on a key owned by another account, with a "
            "DACL of its own, leaves both as they were")
    view, key, sddl = MACHINE_SECURITY[0]
    machine.must(["set-security", view, key, sddl])


def check_failed_restore_keeps(report, options, machine, before):
    # Half-way through the run the 64-bit platform key becomes volatile, as
    # something else on the machine might make it, of the class it had: no
    # key that lasts may be made below it, so the restore cannot put its
    # Child back. That happens as the restore waits to begin.
    del before

    def make_volatile(_pid, name):
        if name.endswith("-restore"):
            machine.apply([["delete-tree", "64", PLATFORM_64],
                           ["create-volatile", "64", PLATFORM_64,
                            "Media Foundation"]])
    status, output, _ = run_with_waiting_fixture(
        options, machine.scratch, make_volatile,
        *only(["enable without a 64-bit platform key changes nothing",
               "no argument"]))
    snapshot = options.snapshot
    child = "restore key 64 " + PLATFORM_64.replace("\\", "\\\\") + "\\\\Child"
    report.check_each({
        "status 1": status == 1,
        "the snapshot kept": os.path.isfile(snapshot),
        "the failing key named": any(
            line.startswith("FAIL putting the registry back: ")
            and child + " failed (1021)" in line for line in output.splitlines()),
        "the snapshot named": f"the snapshot is kept: {snapshot}\n" in output,
        "no restore passed": PUT_BACK not in output,
    }, "a restore that fails says at which key, and keeps the snapshot "
        "and names it", f"status {status}\n{output}")
    # What the steps after this one must leave as it is.
    machine.left_by_failed_restore = machine.state()


def read_bytes(path):
    if not os.path.isfile(path):
        return None
    with open(path, "rb") as kept:
        return kept.read()


def check_kept_snapshot_refuses_a_run(report, options, machine, before):
    # While it is kept, a new run refuses to start, and changes neither the
    # file nor the machine.
    del before
    broken = machine.left_by_failed_restore
    kept = read_bytes(options.snapshot)
    again = e2e(options, "--change-this-machine")
    report.check_each({
        "status 2": again.returncode == 2,
        "no snapshot line": "snapshot:" not in again.stdout,
        "the earlier snapshot named":
            f"{options.snapshot} is the snapshot of an earlier run" in again.stderr,
        "nothing was changed, it says": "Nothing was changed." in again.stderr,
        "the snapshot as it was":
            kept is not None and read_bytes(options.snapshot) == kept,
        "the machine as it was": machine.state() == broken,
    }, "while the snapshot is kept, a new run refuses to start and "
        "changes neither it nor the machine", shown(again))


def check_restore_from_refuses(report, options, machine, before):
    # Each refused without a word on standard output, in one line, with the
    # machine left as the failed restore left it.
    del before
    broken = machine.left_by_failed_restore
    whole = read_bytes(options.snapshot) or b""
    cut_short = os.path.join(machine.scratch, "cut-short.snapshot")
    with open(cut_short, "wb") as out:
        out.write(whole[:len(whole) // 2])
    foreign = os.path.join(machine.scratch, "foreign.snapshot")
    with open(foreign, "w", encoding="utf-8") as out:
        out.write("tree\t64\tSOFTWARE\nend\t1\n")
    for what, path in (("a missing file", options.snapshot + ".missing"),
                       ("a snapshot cut short", cut_short),
                       ("a file that is not a snapshot", foreign)):
        refused = e2e(options, "--change-this-machine", "--restore-from", path)
        report.check_each({
            "status 2": refused.returncode == 2,
            "nothing on standard output": not refused.stdout,
            "one line": len(refused.stderr.splitlines()) == 1,
            "nothing was changed, it says": "Nothing was changed." in refused.stderr,
            "the machine as it was": machine.state() == broken,
        }, f"--restore-from refuses {what} in one line and changes nothing",
            shown(refused))


def check_restore_from_sees_a_difference(report, options, machine, before):
    # The administrator takes away what stood in the way, but first makes
    # the key again by hand, of its class, with one value's name in
    # capitals: to the registry the same value, which a restore leaves as
    # it is. The check must find it.
    del before
    machine.apply([["delete-tree", "64", PLATFORM_64],
                   ["create", "64", PLATFORM_64, "Media Foundation"],
                   ["set", "64", PLATFORM_64, "OTHER", *sz_fields("keep me")]])
    differs = e2e(options, "--change-this-machine", "--restore-from",
                  options.snapshot)
    report.check_each({
        "status 1": differs.returncode == 1,
        "the difference reported": "FAIL the registry is not as it was before "
                                   "the run" in differs.stdout,
        "the snapshot named":
            f"the snapshot is kept: {options.snapshot}\n" in differs.stdout,
        "the snapshot kept": os.path.isfile(options.snapshot),
    }, "--restore-from that cannot make the registry as it was says so "
        "and keeps the snapshot", shown(differs))


RESTORED_LINES = [PUT_BACK, "1 passed, 0 failed, 0 skipped"]


def check_restore_from_puts_back(report, options, machine, before):
    # Then removes that key too, and restores.
    machine.apply([["delete-tree", "64", PLATFORM_64]])
    put_back = e2e(options, "--change-this-machine", "--restore-from",
                   options.snapshot)
    report.check_each({
        "status 0": put_back.returncode == 0,
        "the restore and the closing line":
            put_back.stdout.splitlines()[-2:] == RESTORED_LINES,
        "the snapshot removed": not os.path.exists(options.snapshot),
    }, "--restore-from puts the machine back from the kept snapshot and "
        "removes it", shown(put_back))
    compare(report, machine, before, "--restore-from leaves the registry as it was")


def check_restore_from_as_it_is(report, options, machine, before):
    # A snapshot of the registry as it already is: nothing differs, nothing
    # is written, and the check still finds it as it was.
    del before
    saved = machine.fixture.save(WINDOWS["64"], options.snapshot)
    as_is = e2e(options, "--change-this-machine", "--restore-from",
                options.snapshot)
    report.check_each({
        "saved": saved.returncode == 0,
        "status 0": as_is.returncode == 0,
        "the restore and the closing line":
            as_is.stdout.splitlines()[-2:] == RESTORED_LINES,
        "the snapshot removed": not os.path.exists(options.snapshot),
    }, "--restore-from passes where every value already is as saved", shown(as_is))


def check_value_edit_gives_back(report, options, machine, before):
    # A value edit that the key's DACL refuses takes ownership and opens
    # the DACL for that edit alone; both must be as they were after it,
    # not only once a restore has put them back.
    del options

    def version_64(state):
        return [line for line in state.splitlines()
                if line.startswith(f"[security 64 {VERSION}]")]
    machine.apply([["set", "64", VERSION, "ProductName", *sz_fields("edited")]])
    edited = machine.state()
    machine.apply([["set", "64", VERSION, "ProductName",
                    *sz_fields("Windows Server 2022 Datacenter")]])
    report.check("edited" in edited and version_64(edited) == version_64(before),
                 "a value edit on a key whose DACL refuses it gives back its owner "
                 "and DACL", "\n".join(version_64(before) + version_64(edited)))


# Each part's steps, in order: a step may leave what the next one needs.
PARTS = {
    "run": (check_refusal, check_run_to_its_end, check_killed_fixture),
    "interrupt": (check_interrupt_in_first_case, check_interrupt_in_restore,
                  check_skips_counted, check_all_skipped_fails,
                  check_skip_in_own_prefix_fails,
                  check_last_steps_ignore_signals),
    "keep": (check_own_platform_key, check_failed_restore_keeps,
             check_kept_snapshot_refuses_a_run, check_restore_from_refuses,
             check_restore_from_sees_a_difference,
             check_restore_from_puts_back, check_restore_from_as_it_is,
             check_value_edit_gives_back),
}


if __name__ == "__main__":
    sys.exit(main())
