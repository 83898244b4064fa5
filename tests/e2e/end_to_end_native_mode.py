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
as passed. It also checks that the first case meets the machine's own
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

from e2e import end_to_end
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


def children(pid):
    """The processes whose parent is pid: the harness's, each the first of a
    session of its own, where a Windows program runs."""
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8",
                      errors="replace") as stat:
                # pid (comm) state ppid ...; comm may hold anything.
                fields = stat.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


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
            report.check("Windows Server 2022 Datacenter" in before and "Other" in before
                         and "Before" in before
                         and "(A;;KR;;;BU)" in before and f"O:{OTHER_OWNER}" in before
                         and f"[32 {MEDIA_FOUNDATION_32}] 1" in before
                         and "(AU;SA;KA;;;WD)" in before and ";;;LW)" in before
                         and "[classes of the platform key and its Child] "
                             "Media Foundation | Made by Setup" in before,
                         "the machine has its own state, a SACL, a label and a "
                         "class among it", before)
            for part in options.part or sorted(PARTS):
                PARTS[part](report, options, machine, before)
        finally:
            host.stop()
    return report.close()


def check_refusal_and_run(report, options, machine, before):
    refused = subprocess.run(e2e_run(options), capture_output=True, text=True,
                             stdin=subprocess.DEVNULL, timeout=300)
    report.check(refused.returncode == 2 and "--change-this-machine" in refused.stderr
                 and not refused.stdout, "without --change-this-machine it refuses",
                 f"status {refused.returncode}\n{refused.stdout}{refused.stderr}")
    compare(report, machine, before, "a refused run changed nothing")

    only = [argument for name in SOME_CASES for argument in ("--only", name)]
    ran = subprocess.run(e2e_run(options, "--change-this-machine", *only),
                         capture_output=True, text=True,
                         stdin=subprocess.DEVNULL, timeout=600)
    last = ran.stdout.strip().splitlines()[-1:] or [""]
    report.check(ran.returncode == 0
                 # The cases, and the restore.
                 and last[0] == f"{len(SOME_CASES) + 1} passed, 0 failed, 0 skipped"
                 and "ok   the version key may not be read" in ran.stdout,
                 "a native run passes, access-denied cases included",
                 f"status {ran.returncode}\n{ran.stdout}{ran.stderr}")
    report.check("machine: ProductName Windows Server 2022 Datacenter" in ran.stdout,
                 "the run names the machine before changing it", ran.stdout)
    report.check(ran.stdout.startswith("machine: ") and
                 ran.stdout.splitlines()[1] == f"snapshot: {options.snapshot}"
                 and not os.path.exists(options.snapshot),
                 "the run names its snapshot before changing anything, and removes "
                 "it once the registry is back", ran.stdout)
    compare(report, machine, before, "a run to its end leaves the registry as it "
            "was, the parent keys it made removed, the platform key that a "
            "case deleted back with its values, SACL, label and classes")

    # A fixture's run that never ends, outside the restore, once its case's
    # set-up has deleted the platform key: it is killed at its limit, and
    # the run keeps the snapshot for --restore-from rather than restore
    # beside a step that may still be ending.
    stalled = "enable without a 64-bit platform key changes nothing"
    cut = subprocess.run(e2e_run(options, "--change-this-machine", "--only",
                                 stalled, "--stall-setting-up", stalled),
                         capture_output=True, text=True,
                         stdin=subprocess.DEVNULL, timeout=300)
    report.check(cut.returncode == 1
                 and "FAIL registry_fixture apply was killed after 5 s" in cut.stdout
                 and f"the snapshot is kept: {options.snapshot}\n" in cut.stdout
                 and f"--restore-from {options.snapshot} " in cut.stdout
                 and "registry put back" not in cut.stdout
                 and os.path.isfile(options.snapshot)
                 and f"[64 {PLATFORM_64}] 1" in machine.state(),
                 "a fixture's run killed at its limit, the platform key deleted, "
                 "keeps the snapshot and names the --restore-from line",
                 f"status {cut.returncode}\n{cut.stdout}{cut.stderr}")
    put_back = subprocess.run(
        e2e_run(options, "--change-this-machine", "--restore-from",
                options.snapshot),
        capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=300)
    report.check(put_back.returncode == 0 and not os.path.exists(options.snapshot),
                 "--restore-from then puts the machine back",
                 f"status {put_back.returncode}\n{put_back.stdout}{put_back.stderr}")
    compare(report, machine, before, "after the kill, --restore-from leaves the "
            "registry as it was, SACL, label and class included")


def check_interrupt_and_skip(report, options, machine, before):
    # What a run promises on Ctrl+C, which may come at any moment and many
    # times: the case under way ends, no other starts, the registry is put
    # back and checked, and the run fails, saying so in one line. Here
    # Ctrl+C reaches the harness first while the first case sets the
    # registry, then as each later fixture run waits, mid-restore too, and
    # so does every process of that run each time.
    total = len(end_to_end.CASES)
    first = end_to_end.CASES[0].name
    status, output, waited = run_with_waiting_fixture(
        options, machine.scratch, interrupt_from("apply"))
    lines = output.splitlines()
    reported = [line for line in lines
                if line.startswith(("ok   ", "FAIL ", "skip "))]
    report.check(status == 1
                 and reported == [f"ok   {first}",
                                  f"FAIL interrupted by SIGINT: 1 of {total} cases run",
                                  PUT_BACK]
                 and waited == ["save", "apply", "restore", "save"]
                 and lines[-1:] == ["2 passed, 1 failed, 0 skipped"]
                 and not os.path.exists(options.snapshot),
                 "Ctrl+C during the first case, then to every process of the run as "
                 "each step waits, the restore too: that case ends, no other starts, "
                 "the registry is put back and checked, and the run fails saying so",
                 f"status {status}, fixture runs {waited}\n{output}")
    compare(report, machine, before, "a run cut short leaves the registry as it was")

    # Ctrl+C that comes only once every case has run, as the restore waits:
    # the run is still not taken for a pass.
    cases = end_to_end.CASES[:2]
    status, output, waited = run_with_waiting_fixture(
        options, machine.scratch, interrupt_from("restore"),
        *[argument for case in cases for argument in ("--only", case.name)])
    lines = output.splitlines()
    report.check(status == 1
                 and [line for line in lines if line.startswith(("ok   ", "FAIL "))]
                 == [f"ok   {case.name}" for case in cases]
                 + [PUT_BACK, "FAIL interrupted by SIGINT: 2 of 2 cases run"]
                 and waited == ["save", "apply", "apply", "restore", "save"]
                 and lines[-1:] == ["3 passed, 1 failed, 0 skipped"]
                 and not os.path.exists(options.snapshot),
                 "Ctrl+C only as the restore waits, to every process of the run: the "
                 "restore goes on, and the run fails saying so",
                 f"status {status}, fixture runs {waited}\n{output}")
    compare(report, machine, before, "a run interrupted in its restore leaves the "
            "registry as it was")

    # Where Windows gives no usable linked token, a run can get only the
    # kind of token it started with (Wine's stand-ins for a limited token
    # are still elevated): the cases that need the other kind must say so
    # rather than pass or fail, and the rest still run.
    which = machine.host.run([machine.host.path(options.launcher), "--which",
                              "--elevated"])
    default_elevated = b"own token" in which.stdout
    kind = "limited" if default_elevated else "elevated"
    token = ("a " if default_elevated else "an ") + kind + " token"
    # Each case with the kind of token it needs.
    needs = {"unelevated disable": "limited", "no argument": "elevated",
             "disable creates the value in both views": "elevated"}
    skipped = [name for name, need in needs.items() if need == kind]
    ran = [name for name, need in needs.items() if need != kind]
    for as_if, why in (
            ("no-linked-token", "the linked token: there is none"),
            ("linked-token-identifies-only",
             "the linked token: it is for identification only")):
        only = [argument for name in needs for argument in ("--only", name)]
        skipping = subprocess.run(
            e2e_run(options, "--change-this-machine", "--launcher-as-if", as_if,
                    *only),
            capture_output=True, text=True, stdin=subprocess.DEVNULL,
            timeout=300)
        lines = skipping.stdout.splitlines()
        report.check(skipping.returncode == 0
                     and all(any(line.startswith(f"skip {name} (torvane")
                                 and f": token_launcher: skip: no {kind} token: " in line
                                 and why in line for line in lines)
                             for name in skipped)
                     and all(f"ok   {name}" in lines for name in ran)
                     and PUT_BACK in lines
                     and f"{len(ran) + 1} passed, 0 failed, {len(skipped)} skipped" in lines,
                     f"started {'elevated' if default_elevated else 'limited'}, as if "
                     f"{as_if.replace('-', ' ')}: the cases that need {token} are "
                     "skipped, with why, and counted; the others run",
                     f"status {skipping.returncode}\n{skipping.stdout}{skipping.stderr}")
    compare(report, machine, before, "runs with a skipped case leave the registry as it was")

    # Python sets its handlers back to the defaults as it ends, so a Ctrl+C
    # then would end a run by the signal, its status lost. No signal can be
    # sent at that point without racing the run's end: a run made here, in
    # this process, is asked for its handlers once it is over instead.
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


def check_kept_snapshot(report, options, machine, before):
    # The first case must meet the machine's own key, which here the
    # program may not change: a case that made the key anew would pass.
    machine.must(["set-security", "64", PLATFORM_64, READ_ONLY_PLATFORM])
    own = machine.state()
    first = "disable creates the value in both views"
    ran = subprocess.run(e2e_run(options, "--change-this-machine",
                                 "--only", first),
                         capture_output=True, text=True,
                         stdin=subprocess.DEVNULL, timeout=300)
    report.check(ran.returncode == 1 and f"FAIL {first} (torvane d)" in ran.stdout
                 and "Error: Cannot open Registry key: HKLM" in ran.stdout
                 and PUT_BACK in ran.stdout.splitlines(),
                 "the first case meets the machine's own platform key, which "
                 "Administrators may only read, and the program is refused",
                 f"status {ran.returncode}\n{ran.stdout}{ran.stderr}")
    compare(report, machine, own, "a run on a key owned by another account, with a "
            "DACL of its own, leaves both as they were")
    view, key, sddl = MACHINE_SECURITY[0]
    machine.must(["set-security", view, key, sddl])

    # Half-way through the run the 64-bit platform key becomes volatile, as
    # something else on the machine might make it, of the class it had: no
    # key that lasts may be made below it, so the restore cannot put its
    # Child back. That happens as the restore waits to begin.
    cases = ["enable without a 64-bit platform key changes nothing",
             "no argument"]

    def make_volatile(_pid, name):
        if name.endswith("-restore"):
            machine.apply([["delete-tree", "64", PLATFORM_64],
                           ["create-volatile", "64", PLATFORM_64,
                            "Media Foundation"]])
    status, output, _ = run_with_waiting_fixture(
        options, machine.scratch, make_volatile,
        *[argument for name in cases for argument in ("--only", name)])
    seen = output.splitlines(keepends=True)
    snapshot = options.snapshot
    report.check(status == 1 and os.path.isfile(snapshot)
                 and any(line.startswith("FAIL putting the registry back: ")
                         and "restore key 64 " + PLATFORM_64.replace("\\", "\\\\")
                         + "\\\\Child failed (1021)" in line
                         for line in seen)
                 and f"the snapshot is kept: {snapshot}\n" in output
                 and PUT_BACK not in output,
                 "a restore that fails says at which key, and keeps the snapshot "
                 "and names it", f"status {status}\n{output}")
    broken = machine.state()

    # While it is kept, a new run refuses to start, and changes neither the
    # file nor the machine.
    def kept_bytes():
        if not os.path.isfile(snapshot):
            return None
        with open(snapshot, "rb") as kept:
            return kept.read()
    kept = kept_bytes()
    again = subprocess.run(e2e_run(options, "--change-this-machine"),
                           capture_output=True, text=True,
                           stdin=subprocess.DEVNULL, timeout=300)
    report.check(again.returncode == 2 and "snapshot:" not in again.stdout
                 and f"{snapshot} is the snapshot of an earlier run" in again.stderr
                 and "Nothing was changed." in again.stderr
                 and kept is not None and kept_bytes() == kept
                 and machine.state() == broken,
                 "while the snapshot is kept, a new run refuses to start and "
                 "changes neither it nor the machine",
                 f"status {again.returncode}\n{again.stdout}{again.stderr}")

    # Each refused without a word on standard output, in one line, with the
    # machine left as the failed restore left it.
    whole = b""
    if os.path.isfile(snapshot):
        with open(snapshot, "rb") as kept:
            whole = kept.read()
    cut_short = os.path.join(machine.scratch, "cut-short.snapshot")
    with open(cut_short, "wb") as out:
        out.write(whole[:len(whole) // 2])
    foreign = os.path.join(machine.scratch, "foreign.snapshot")
    with open(foreign, "w", encoding="utf-8") as out:
        out.write("tree\t64\tSOFTWARE\nend\t1\n")
    for what, path in (("a missing file", snapshot + ".missing"),
                       ("a snapshot cut short", cut_short),
                       ("a file that is not a snapshot", foreign)):
        refused = subprocess.run(
            e2e_run(options, "--change-this-machine", "--restore-from", path),
            capture_output=True, text=True, stdin=subprocess.DEVNULL,
            timeout=300)
        report.check(refused.returncode == 2 and not refused.stdout
                     and len(refused.stderr.splitlines()) == 1
                     and "Nothing was changed." in refused.stderr
                     and machine.state() == broken,
                     f"--restore-from refuses {what} in one line and changes nothing",
                     f"status {refused.returncode}\n{refused.stdout}{refused.stderr}")

    # The administrator takes away what stood in the way, but first makes
    # the key again by hand, of its class, with one value's name in
    # capitals: to the registry the same value, which a restore leaves as
    # it is. The check must find it.
    machine.apply([["delete-tree", "64", PLATFORM_64],
                   ["create", "64", PLATFORM_64, "Media Foundation"],
                   ["set", "64", PLATFORM_64, "OTHER", *sz_fields("keep me")]])
    differs = subprocess.run(
        e2e_run(options, "--change-this-machine", "--restore-from", snapshot),
        capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=300)
    report.check(differs.returncode == 1
                 and "FAIL the registry is not as it was before the run" in differs.stdout
                 and f"the snapshot is kept: {snapshot}\n" in differs.stdout
                 and os.path.isfile(snapshot),
                 "--restore-from that cannot make the registry as it was says so "
                 "and keeps the snapshot",
                 f"status {differs.returncode}\n{differs.stdout}{differs.stderr}")

    # Then removes that key too, and restores.
    machine.apply([["delete-tree", "64", PLATFORM_64]])
    put_back = subprocess.run(
        e2e_run(options, "--change-this-machine", "--restore-from", snapshot),
        capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=300)
    report.check(put_back.returncode == 0
                 and put_back.stdout.splitlines()[-2:]
                 == [PUT_BACK, "1 passed, 0 failed, 0 skipped"]
                 and not os.path.exists(snapshot),
                 "--restore-from puts the machine back from the kept snapshot and "
                 "removes it", f"status {put_back.returncode}\n"
                 f"{put_back.stdout}{put_back.stderr}")
    compare(report, machine, before, "--restore-from leaves the registry as it was")

    # A snapshot of the registry as it already is: nothing differs, nothing
    # is written, and the check still finds it as it was.
    saved = machine.fixture.save(WINDOWS["64"], snapshot)
    as_is = subprocess.run(
        e2e_run(options, "--change-this-machine", "--restore-from", snapshot),
        capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=300)
    report.check(saved.returncode == 0 and as_is.returncode == 0
                 and as_is.stdout.splitlines()[-2:] == [PUT_BACK, "1 passed, 0 failed, 0 skipped"]
                 and not os.path.exists(snapshot),
                 "--restore-from passes where every value already is as saved",
                 f"status {as_is.returncode}\n{as_is.stdout}{as_is.stderr}")

    # A value edit that the key's DACL refuses takes ownership and opens
    # the DACL for that edit alone; both must be as they were after it,
    # not only once a restore has put them back.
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


PARTS = {"run": check_refusal_and_run, "interrupt": check_interrupt_and_skip,
         "keep": check_kept_snapshot}


if __name__ == "__main__":
    sys.exit(main())
