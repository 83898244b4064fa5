#!/usr/bin/env python3
"""Runs rollout/frame-server.cmd, the desired-state wrapper, on a real
registry, under Wine or on Windows, as a table of cases: the state of each
view before, the state wanted, then the exit status, the output, the state
of each view after and the line added to the log.

  check_rollout.py --wrapper CMD --exe EXE --launcher EXE --fixture EXE
                   --stand-in EXE
                   (--prefix DIR [--template DIR] | --native --change-this-machine)
                   [--windows 64|32] [--only NAME]... [--shard K/N]

Each case lays out a package of its own, as the zip does (torvane.exe, and
the wrapper in rollout/) or as the case names it, sets the registry through
registry_fixture.exe, and starts the wrapper through token_launcher.exe with
the token the case names. --stand-in is a program that exits 0 and changes
nothing, for the case of a torvane.exe that claims a change it did not make.

Like end_to_end.py, whose helpers this uses, the run saves what it touches
(the registry, and %ProgramData%\\Torvane natively) and puts it back when it
ends.
"""

import argparse
import dataclasses
import os
import re
import shutil
import sys
import tempfile
from typing import Dict, List, Optional, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import end_to_end  # noqa: E402
from end_to_end import (DELETE_32, MISSING_KEY, NO_VALUE, NOT_ADMIN,  # noqa: E402
                        OPEN_32, OPEN_64, TURNED_OFF, TURNED_ON)

# The wrapper's texts, written out here on their own.
USAGE = ("usage: frame-server.cmd off|on\n"
         "  off  turn the Media Foundation Frame Server off: "
         "EnableFrameServerMode 0 in every registry view\n"
         "  on   turn it on: no EnableFrameServerMode in any registry view\n"
         "exit status: 0 nothing to change, 3010 changed (restart Windows), "
         "1 failed, 2 usage\n")
BEFORE = "frame-server: before: {}\n"
AFTER = "frame-server: after: {}\n"
NO_CHANGE = "frame-server: no change: the Frame Server is already {}\n"
CHANGED = "frame-server: changed: restart Windows\n"
FAILED = "frame-server: failed: the Frame Server is not {} in every view\n"
FINISH_32 = ("frame-server: only the 32-bit view still has "
             "EnableFrameServerMode: deleting it there with reg\n")
NOT_FOUND = ("frame-server: torvane.exe not found: looked for "
             "{package}\\rollout\\torvane.exe and {package}\\torvane.exe\n")
NO_LOG = ("frame-server: could not write the log "
          "C:\\ProgramData\\Torvane\\rollout.log\n")

# How each view's state is named in the output and the log.
UNREADABLE = "unreadable"
NAMES = {MISSING_KEY: "no-key", NO_VALUE: "absent", UNREADABLE: "unreadable"}

# A key everyone may read and no one change. Windows' own DACL lets only
# administrators change the platform keys, but Wine's limited token may still
# change a key that only administrators may: refusing every token is what
# shows the same failure on both.
READ_ONLY_DACL = "D:(A;;KR;;;WD)"
NO_RIGHTS_DACL = "D:"


def name(state) -> str:
    return NAMES.get(state, "0" if state == 0 else "other")


@dataclasses.dataclass
class Case:
    name: str
    args: List[str]
    # Per view, as end_to_end.Case has it: MISSING_KEY, NO_VALUE or a dword.
    platform: Dict[int, object]
    status: int
    # The output, with {before} and {after} standing for the wrapper's
    # lines naming the views, and {package} for the package's folder.
    stdout: str
    after: Dict[int, object] = dataclasses.field(default_factory=dict)
    elevated: bool = True
    # Where torvane.exe is: "package" (the zip's layout), "beside" (in
    # rollout/ with the wrapper), "missing", or "stand-in" (--stand-in).
    exe: str = "package"
    log_writable: bool = True
    # (view, SDDL) given to that view's platform key for the run.
    dacl: Optional[Tuple[int, str]] = None
    # Per view, the state as the wrapper names it before and after, where
    # its rights are taken away and the harness reads it back with them.
    shown: Dict[int, str] = dataclasses.field(default_factory=dict)

    # What end_to_end.state_script reads besides the platform.
    version: Dict = dataclasses.field(default_factory=dict)


def both(state) -> Dict[int, object]:
    return {64: state, 32: state}


def before_after(status_text: str, *middle: str) -> str:
    return "{before}" + "".join(middle) + "{after}" + status_text


CASES = [
    # Off and on, from each state of the two views.
    Case("off from on changes both views", ["off"], both(NO_VALUE), 3010,
         before_after(CHANGED, TURNED_OFF), after=both(0)),
    Case("off when already off changes nothing", ["OFF"], both(0), 0,
         "{before}" + NO_CHANGE.format("off")),
    Case("off over other values", ["off"], {64: 1, 32: 7}, 3010,
         before_after(CHANGED, TURNED_OFF), after=both(0)),
    Case("on from off changes both views", ["on"], both(0), 3010,
         before_after(CHANGED, TURNED_ON), after=both(NO_VALUE)),
    Case("on when already on changes nothing", ["on"], both(NO_VALUE), 0,
         "{before}" + NO_CHANGE.format("on")),
    Case("on without platform keys changes nothing", ["On"],
         both(MISSING_KEY), 0, "{before}" + NO_CHANGE.format("on")),

    # Half-way states, as a failure in the 32-bit view leaves them.
    Case("on with only the 32-bit value left finishes it with reg", ["on"],
         {64: NO_VALUE, 32: 0}, 3010,
         before_after(CHANGED, FINISH_32), after=both(NO_VALUE)),
    Case("on with only the 64-bit value left", ["on"], {64: 0, 32: NO_VALUE},
         3010, before_after(CHANGED, DELETE_32), after=both(NO_VALUE)),
    Case("off with only the 64-bit view off", ["off"], {64: 0, 32: NO_VALUE},
         3010, before_after(CHANGED, TURNED_OFF), after=both(0)),

    # Failures keep the state of both views in view.
    Case("a failure in the 32-bit view is reported with both views", ["off"],
         {64: NO_VALUE, 32: MISSING_KEY}, 1,
         before_after(FAILED.format("off"), OPEN_32), after={64: 0}),
    Case("an unreadable 64-bit key never counts as on", ["on"],
         {64: 0, 32: NO_VALUE}, 1, before_after(FAILED.format("on"), OPEN_64),
         dacl=(64, NO_RIGHTS_DACL), shown={64: UNREADABLE}),
    Case("not elevated, off", ["off"], both(NO_VALUE), 1,
         before_after(FAILED.format("off"), NOT_ADMIN), elevated=False),
    Case("not elevated, reg is refused the 32-bit view", ["on"],
         {64: NO_VALUE, 32: 0}, 1, before_after(FAILED.format("on"), FINISH_32),
         elevated=False, dacl=(32, READ_ONLY_DACL)),
    Case("not elevated, already as wanted", ["off"], both(0), 0,
         "{before}" + NO_CHANGE.format("off"), elevated=False),

    # Where torvane.exe is, and what it does.
    Case("torvane.exe beside the wrapper", ["off"], both(NO_VALUE), 3010,
         before_after(CHANGED, TURNED_OFF), after=both(0), exe="beside"),
    Case("torvane.exe missing", ["off"], both(NO_VALUE), 1,
         "{before}" + NOT_FOUND, exe="missing"),
    Case("torvane.exe missing, nothing to change", ["on"], both(NO_VALUE), 0,
         "{before}" + NO_CHANGE.format("on"), exe="missing"),
    Case("a torvane.exe that claims a change it did not make", ["off"],
         both(NO_VALUE), 1, before_after(FAILED.format("off"), "6\n"),
         exe="stand-in"),

    # The log.
    Case("a log that cannot be written keeps the exit status", ["off"],
         both(NO_VALUE), 3010, before_after(CHANGED + NO_LOG, TURNED_OFF),
         after=both(0), log_writable=False),

    # Usage: nothing runs, nothing is logged.
    Case("no argument", [], both(0), 2, USAGE),
    Case("two arguments", ["off", "on"], both(NO_VALUE), 2, USAGE),
    Case("an argument torvane.exe would take", ["d"], both(NO_VALUE), 2,
         USAGE),
]

# One view and no WOW6432Node key: torvane.exe changes the view, then ends
# with status 1 and the WOW6432Node "Cannot open" message.
CASES_32BIT_WINDOWS = [
    Case("32-bit Windows: off", ["off"], {32: NO_VALUE}, 3010,
         before_after(CHANGED, OPEN_32),
         after={32: 0}),
    Case("32-bit Windows: on", ["on"], {32: 0}, 3010,
         before_after(CHANGED, OPEN_32), after={32: NO_VALUE}),
    Case("32-bit Windows: off when already off", ["off"], {32: 0}, 0,
         "{before}" + NO_CHANGE.format("off")),
    Case("32-bit Windows: not elevated", ["on"], {32: 0}, 1,
         before_after(FAILED.format("on"), NOT_ADMIN), elevated=False),
]

CASES_BY_WINDOWS = {"64": CASES, "32": CASES_32BIT_WINDOWS}


def views_text(states: Dict[int, str]) -> Tuple[str, str]:
    """The views as the output and the log name them."""
    if list(states) == [32]:
        return (f"one view (32-bit Windows) {states[32]}",
                f"one-view={states[32]}")
    return (f"64-bit view {states[64]}, 32-bit view {states[32]}",
            f"64-bit={states[64]} 32-bit={states[32]}")


def expected_output(case: Case, views, package: str) -> Tuple[str, str]:
    """(standard output, log line after the date and time) the case wants."""
    before = {view: case.shown.get(view, name(case.platform[view]))
              for view in views}
    after = {view: case.shown.get(view, name(case.after.get(view, case.platform[view])))
             for view in views}
    if case.status == 0 or case.exe == "missing":
        after = before
    before_text, before_log = views_text(before)
    after_text, after_log = views_text(after)
    stdout = case.stdout.format(before=BEFORE.format(before_text),
                                after=AFTER.format(after_text),
                                package=package)
    wanted = case.args[0].lower() if case.args else ""
    log = (f"frame-server {wanted} before {before_log} after {after_log} "
           f"exit {case.status}")
    return stdout, log


class Package:
    """A folder laid out as the zip is, with the wrapper in rollout/."""

    def __init__(self, root: str, wrapper: str, exe: str, stand_in: str):
        self.root = root
        self.wrapper = os.path.join(root, "rollout", "frame-server.cmd")
        self.sources = {"package": (exe, os.path.join(root, "torvane.exe")),
                        "beside": (exe, os.path.join(root, "rollout", "torvane.exe")),
                        "stand-in": (stand_in, os.path.join(root, "torvane.exe"))}
        os.makedirs(os.path.dirname(self.wrapper), exist_ok=True)
        shutil.copyfile(wrapper, self.wrapper)

    def lay_out(self, exe: str) -> None:
        for _, path in self.sources.values():
            if os.path.exists(path):
                os.remove(path)
        if exe in self.sources:
            source, path = self.sources[exe]
            shutil.copyfile(source, path)


class Log:
    """%ProgramData%\\Torvane as the machine has it; what was there before
    the run is kept aside and put back."""

    def __init__(self, host: end_to_end.Host, scratch: str):
        if host.wine_prefix is None:
            program_data = os.environ.get("ProgramData", r"C:\ProgramData")
        else:
            program_data = os.path.join(host.wine_prefix, "drive_c", "ProgramData")
        self.folder = os.path.join(program_data, "Torvane")
        self.path = os.path.join(self.folder, "rollout.log")
        self.kept = os.path.join(scratch, "Torvane-before")
        if os.path.exists(self.folder):
            shutil.move(self.folder, self.kept)

    def reset(self, writable: bool) -> None:
        if os.path.isdir(self.folder):
            shutil.rmtree(self.folder)
        os.makedirs(self.folder)
        if not writable:
            # A folder where the file should be: no append can succeed, on
            # Windows or under Wine, whatever the token.
            os.makedirs(self.path)

    def lines(self) -> List[str]:
        if not os.path.isfile(self.path):
            return []
        with open(self.path, "rb") as log:
            return log.read().decode("utf-8", "replace").split("\r\n")

    def put_back(self) -> None:
        if os.path.isdir(self.folder):
            shutil.rmtree(self.folder)
        if os.path.exists(self.kept):
            shutil.move(self.kept, self.folder)


STATUS_LINE = re.compile(rb"token_launcher: exit status (\d+)\r?\n\Z")


def run_case(host, fixture, machine, case, options, package, log) -> end_to_end.Outcome:
    outcome = end_to_end.Outcome()
    problems = outcome.problems
    applied = fixture.apply(end_to_end.state_script(machine, case))
    if applied.returncode != 0:
        problems.append(end_to_end.failed_call("setting the registry", applied))
        return outcome
    for view in machine.views:
        if end_to_end.read_platform(host, view) != case.platform[view]:
            problems.append(f"could not set the {view}-bit platform key")
            return outcome
    package.lay_out(case.exe)
    log.reset(case.log_writable)

    given_back = None
    try:
        if case.dacl:
            view, sddl = case.dacl
            key = machine.platform_keys[view]
            got = fixture.get_dacl(view, key)
            if got.returncode != 0:
                problems.append(end_to_end.failed_call("reading the DACL", got))
                return outcome
            given_back = (view, key, got.stdout.decode("utf-8").strip())
            given = fixture.set_dacl(view, key, sddl)
            if given.returncode != 0:
                problems.append(end_to_end.failed_call("setting the DACL", given))
                return outcome
        kind = "elevated" if case.elevated else "limited"
        result = host.run_as(kind, ["--print-status", host.path(package.wrapper),
                                    *case.args])
    finally:
        if given_back:
            view, key, sddl = given_back
            fixture.set_dacl(view, key, sddl)
            if fixture.get_dacl(view, key).stdout.decode("utf-8").strip() != sddl:
                problems.append(f"could not give back the DACL {sddl} of {key}")

    if (result.returncode == 77 and not result.stdout
            and result.stderr.startswith(b"token_launcher: skip:")):
        outcome.skipped = result.stderr.decode("utf-8", "replace").strip()
        return outcome
    stdout, log_tail = expected_output(case, machine.views,
                                       host.path(package.root))
    expected = stdout.replace("\n", "\r\n").encode("ascii")
    if result.stdout != expected:
        problems.append(f"stdout {result.stdout!r}, expected {expected!r}")
    # The wrapper's own status, in full, as the launcher saw it; Linux sees
    # only its low 8 bits under Wine, Windows all of it.
    reported = STATUS_LINE.search(result.stderr)
    stderr = result.stderr[:reported.start()] if reported else result.stderr
    if stderr:
        problems.append(f"stderr {stderr!r}, expected nothing")
    if reported is None or int(reported.group(1)) != case.status:
        problems.append(f"exit status {reported and int(reported.group(1))}, "
                        f"expected {case.status}")
    low_bits_only = host.wine_prefix is not None
    if result.returncode != (case.status & 0xFF if low_bits_only else case.status):
        problems.append(f"the launcher's exit status {result.returncode} is not "
                        f"the wrapper's {case.status}")
    for view in machine.views:
        want = case.after.get(view, case.platform[view])
        got = end_to_end.read_platform(host, view)
        if got != want:
            problems.append(f"{view}-bit view: {got!r}, expected {want!r}")
    lines = [line for line in log.lines() if line]
    if case.status == 2 or not case.log_writable:
        if lines:
            problems.append(f"log {lines!r}, expected none")
    elif (len(lines) != 1 or not lines[0].endswith(" " + log_tail)
          or len(lines[0]) <= len(log_tail) + 1):
        problems.append(f"log {lines!r}, expected one line of a time and "
                        f"{log_tail!r}")
    return outcome


def main() -> int:
    parser = argparse.ArgumentParser(
        description=__doc__.splitlines()[0],
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="\n".join(__doc__.splitlines()[2:]))
    for option in ("--wrapper", "--exe", "--launcher", "--fixture", "--stand-in"):
        parser.add_argument(option, required=True)
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--prefix", help="a Wine prefix to make for the run")
    parser.add_argument("--template", help="with --prefix: a booted prefix to copy")
    where.add_argument("--native", action="store_true",
                       help="run on this machine, changing its registry")
    parser.add_argument("--change-this-machine", action="store_true")
    parser.add_argument("--snapshot", metavar="FILE",
                        help="where to keep what the run saves; by default "
                             f"{end_to_end.DEFAULT_SNAPSHOT} in the current "
                             "directory (natively) or in the prefix")
    parser.add_argument("--windows", choices=sorted(CASES_BY_WINDOWS), default="64")
    parser.add_argument("--only", metavar="NAME", action="append")
    parser.add_argument("--shard", metavar="K/N", default="1/1",
                        help="run only every Nth case, from the Kth on")
    options = parser.parse_args()

    if options.native and not options.change_this_machine:
        print("check_rollout: --native changes this machine's registry and "
              "%ProgramData%\\Torvane; run it on a throwaway machine, with "
              "--change-this-machine. Nothing was changed.", file=sys.stderr)
        return 2
    machine = end_to_end.MACHINES[options.windows]
    cases = end_to_end.select_cases(CASES_BY_WINDOWS[options.windows],
                                    options.only, options.shard, parser)
    if cases is None:
        return 2

    host = end_to_end.Host(None if options.native else os.path.abspath(options.prefix),
                           machine.arch, options.launcher)
    if not options.native:
        host.make_prefix(os.path.dirname(HERE), options.template)
        default_place = host.wine_prefix
    else:
        default_place = os.getcwd()
        end_to_end.print_machine(host)
    # Kept, as end_to_end keeps it, unless the registry is put back and
    # checked: it may be the only record of this machine's registry.
    snapshot = os.path.abspath(options.snapshot or os.path.join(
        default_place, end_to_end.DEFAULT_SNAPSHOT))
    if os.path.exists(snapshot):
        print(f"check_rollout: {snapshot} is the snapshot of an earlier run: "
              "put it back with end_to_end.py --restore-from, or remove it. "
              "Nothing was changed.", file=sys.stderr)
        if not options.native:
            host.stop()
        return 2

    stop = end_to_end.StopRequests()
    passed = failed = skipped = 0
    restored = False
    with tempfile.TemporaryDirectory() as scratch:
        fixture = end_to_end.Fixture(host, options.fixture, scratch)
        print(f"snapshot: {snapshot}", flush=True)
        if not end_to_end.save_first(fixture, machine, snapshot):
            host.stop()
            return 1
        package = Package(os.path.join(scratch, "package"), options.wrapper,
                          options.exe, options.stand_in)
        log = Log(host, scratch)
        cut_short = None
        try:
            passed, failed, skipped = end_to_end.run_cases(
                cases, lambda case: run_case(host, fixture, machine, case,
                                             options, package, log),
                "frame-server.cmd", stop)
        except end_to_end.FixtureTimedOut as error:
            cut_short = error
        finally:
            log.put_back()
            restored = end_to_end.put_back_or_keep(fixture, machine, snapshot,
                                                   options, cut_short)
            if not options.native:
                host.stop()
    if cut_short is not None:
        return 1
    print(f"{passed} passed, {failed} failed, {skipped} skipped", flush=True)
    if skipped and not options.native:
        print("FAIL cases were skipped in a Wine prefix of the run's own",
              flush=True)
        return 1
    return 0 if restored and failed == 0 and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
