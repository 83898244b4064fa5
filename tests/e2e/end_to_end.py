#!/usr/bin/env python3
"""Runs the shipped torvane.exe on a real registry, under Wine or on Windows.

Each case sets the registry state it needs through registry_fixture.exe,
runs the program through token_launcher.exe, with an elevated or a limited
token as the case names, whatever token this machine starts programs with
(Wine 8 starts them elevated, Wine 10 limited, a Windows console either),
compares standard output byte for byte, expects
standard error to stay empty, checks the exit status and reads every
registry view back with reg. The access-denied cases take rights away from
one key for the run and give them back afterwards.

Where it runs:
  --prefix DIR   under Wine, in a prefix made anew for the run (with
                 --template, as a copy of a booted one): a 64-bit Windows
                 with both views, or with --windows 32 a 32-bit Windows,
                 which has one view and no WOW6432Node key.
  --native       on the Windows this runs on: Windows programs start
                 directly and reg is Windows' own. This changes the machine's
                 registry, so it also needs --change-this-machine; use it on
                 a throwaway machine only.
  --native --through-wine DIR
                 the native run, with every Windows program started by wine
                 in the existing prefix DIR: how this repository tests the
                 native run on Linux.

Either way the run first saves what it will touch (both views' platform
keys with their values and DACLs, or where one is missing its first missing
parent, ProductName and ReleaseId of both views' version keys, and those
keys' DACLs) to the file --snapshot names, which it prints before changing
anything. It puts that back when it ends, after a failure or Ctrl+C as well,
then checks that the registry is as it was; only then is the file removed.
From that line on, Ctrl+C (or SIGTERM, Ctrl+Break, a hang-up), once or
many times, never cuts the run short: the case under way ends, no other
starts, the registry is put back and checked, and the run fails with the
line "FAIL interrupted by SIGINT: K of N cases run", counted as one failure.
Should the restore or the check fail, or the run be killed, the file stays:
  --native --change-this-machine --restore-from FILE
puts the machine back from it and checks it the same way. A run refuses to
start while the file of an earlier run is still there.

Cases leave the machine's own platform keys in place, changing only the
value, unless a case needs a key missing; Windows' programs started here get
a process group of their own, and the launcher and the fixture ignore
Ctrl+C and Ctrl+Break, which reach every process on a console.

A case that cannot run on the machine (the launcher cannot get the token it
needs) is reported as skipped, with why, and counted in the closing line.
In a Wine prefix of the run's own every case can run, so a skip fails it.
"""

import argparse
import contextlib
import dataclasses
import functools
import os
import sys
from typing import Dict, Optional, Tuple

from harness import native_run, registry
from harness.host import STALL_TIMEOUT, Host, launcher_skipped
from harness.registry import (DELETE, MISSING_KEY, NO_VALUE, NO_RIGHTS_DACL,
                              READ_ONLY_DACL, both, reg_binary, reg_dword,
                              reg_sz)

# The program's texts, written out here on their own so that a slip in the
# program's constants shows up as a difference.
USAGE = ("\nError: Incorrect input parameters.\n\nUsage:\n\n"
         "d - Disable Frame Server\ne - Enable Frame Server\n")
NOT_ADMIN = "\nError: Run this utility as administrtor\n"
TURNED_ON = "\nFrame Server is turned on!\n\nRestart Windows!!!\n"
TURNED_OFF = "\nFrame Server is turned off!\n\nRestart Windows!!!\n"
OPEN_64 = ("\nError: Cannot open Registry key: "
           "HKLM\\SOFTWARE\\Microsoft\\Windows Media Foundation\\Platform\n")
OPEN_32 = ("\nError: Cannot open Registry key: "
           "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows Media Foundation\\Platform\n")
DELETE_64 = ("\nError: Cannot delete EnableFrameServerMode from  "
             "HKLM\\SOFTWARE\\Microsoft\\Windows Media Foundation\\Platform\n")
DELETE_32 = ("\nError: Cannot delete EnableFrameServerMode from  "
             "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows Media Foundation\\Platform\n")
NO_PRODUCT = "\nError: Cannot read Product Name value\n"
EMPTY_PRODUCT = "\nError: Cannot read Product Name value (Null)\n"
NOT_WINDOWS_10 = "\nError: This utility works only under Windows 10\n"
NO_RELEASE = "\nError: Cannot define the current version of  Windows 10\n"
NO_NUMBER = "\nError: No version number\n"
OPEN_VERSION = ("\nError: Cannot open  Registry key: "
                "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\n")


def too_old(number: int) -> str:
    return f"\nError: Version number must be more than 1607: {number}\n"


# The DACL that a case gives the key it takes rights away from: the
# platform key may only be read, the version key not even that.
DENIED_DACL = {"platform": READ_ONLY_DACL, "version": NO_RIGHTS_DACL}


@dataclasses.dataclass
class Case(native_run.Case):
    # Version values written over the stock machine's, per view.
    version: Dict[int, Dict[str, Optional[Tuple[int, bytes]]]] = \
        dataclasses.field(default_factory=dict)
    # ("platform" or "version", view): that key's rights are taken away for
    # the run; see DENIED_DACL.
    denied: Optional[Tuple[str, int]] = None


def own_view(**values) -> Dict[int, Dict[str, Optional[Tuple[int, bytes]]]]:
    """Version values for the 32-bit view, the one the program reads."""
    return {32: dict(values)}


CASES = [
    # Turning off and on.
    Case("disable creates the value in both views", ["d"], TURNED_OFF, 0,
         after=both(0)),
    Case("disable again keeps it", ["d"], TURNED_OFF, 0, platform=both(0)),
    Case("disable overwrites another value", ["d"], TURNED_OFF, 0,
         platform={64: 1, 32: 7}, after=both(0)),
    Case("enable deletes the value in both views", ["e"], TURNED_ON, 0,
         platform=both(0), after=both(NO_VALUE)),
    Case("enable with the value absent fails on the 64-bit view", ["e"],
         DELETE_64, 1),
    Case("enable with the value only in the 32-bit view leaves it", ["e"],
         DELETE_64, 1, platform={64: NO_VALUE, 32: 0}),
    Case("enable with the value only in the 64-bit view keeps that change",
         ["e"], DELETE_32, 1, platform={64: 0, 32: NO_VALUE},
         after={64: NO_VALUE}),
    Case("disable without a 32-bit platform key changes the 64-bit view",
         ["d"], OPEN_32, 1, platform={64: NO_VALUE, 32: MISSING_KEY},
         after={64: 0}),
    Case("disable without a 64-bit platform key changes nothing", ["d"],
         OPEN_64, 1, platform={64: MISSING_KEY, 32: NO_VALUE}),
    Case("enable without a 64-bit platform key changes nothing", ["e"],
         OPEN_64, 1, platform={64: MISSING_KEY, 32: 0}),

    # The argument.
    Case("no argument", [], USAGE, 1),
    Case("two arguments", ["e", "x"], USAGE, 1, platform=both(0)),
    Case("an empty argument", [""], USAGE, 1),
    Case("another letter", ["x"], USAGE, 1),
    Case("a digit", ["1"], USAGE, 1),
    Case("upper-case D", ["D"], TURNED_OFF, 0, after=both(0)),
    Case("a word starting with d", ["disable"], TURNED_OFF, 0, after=both(0)),
    Case("Enable", ["Enable"], TURNED_ON, 0, platform=both(0),
         after=both(NO_VALUE)),
    Case("e2", ["e2"], TURNED_ON, 0, platform=both(0), after=both(NO_VALUE)),

    # The elevation gate.
    Case("unelevated disable", ["d"], NOT_ADMIN, 1, elevated=False),
    Case("unelevated enable", ["e"], NOT_ADMIN, 1, platform=both(0),
         elevated=False),
    Case("unelevated with a bad argument still gets the usage", ["x"], USAGE,
         1, elevated=False),

    # The release gate.
    Case("release 1607 passes", ["d"], TURNED_OFF, 0,
         version=own_view(ReleaseId=reg_sz("1607")), after=both(0)),
    Case("release 1606 is refused", ["d"], too_old(1606), 1,
         version=own_view(ReleaseId=reg_sz("1606"))),
    Case("a negative release is refused with its number", ["d"], too_old(-5),
         1, version=own_view(ReleaseId=reg_sz("-5"))),
    Case("blanks before the release", ["d"], TURNED_OFF, 0,
         version=own_view(ReleaseId=reg_sz("  1703")), after=both(0)),
    Case("letters after the release", ["d"], TURNED_OFF, 0,
         version=own_view(ReleaseId=reg_sz("1607a")), after=both(0)),
    Case("an empty release", ["d"], NO_NUMBER, 1,
         version=own_view(ReleaseId=reg_sz(""))),
    Case("a release that is not a number", ["d"], NO_NUMBER, 1,
         version=own_view(ReleaseId=reg_sz("abc"))),
    Case("a release beyond 32 bits", ["d"], NO_NUMBER, 1,
         version=own_view(ReleaseId=reg_sz("2147483648"))),
    Case("a release stored as a DWORD", ["d"], NO_NUMBER, 1,
         version=own_view(ReleaseId=reg_dword(0x647))),
    Case("no release", ["d"], NO_RELEASE, 1,
         version=own_view(ReleaseId=DELETE)),
    Case("lower-case product", ["d"], NOT_WINDOWS_10, 1,
         version=own_view(ProductName=reg_sz("windows 10 pro"))),
    Case("another Windows", ["e"], NOT_WINDOWS_10, 1, platform=both(0),
         version=own_view(ProductName=reg_sz("Windows 8.1 Pro"))),
    Case("an empty product", ["d"], EMPTY_PRODUCT, 1,
         version=own_view(ProductName=reg_sz(""))),
    Case("no product", ["d"], NO_PRODUCT, 1,
         version=own_view(ProductName=DELETE)),
    Case("a product too large for the buffer", ["d"], NO_PRODUCT, 1,
         version=own_view(ProductName=reg_sz("Windows 10 " + "x" * 300))),
    Case("a product filling the buffer without a terminator", ["d"],
         NO_PRODUCT, 1,
         version=own_view(ProductName=reg_binary(
             ("Windows 10" + "x" * 250).encode("utf-16-le")))),
    Case("the 32-bit view's version key is the one read", ["d"], TURNED_OFF,
         0, version={64: {"ProductName": reg_sz("Windows 8.1 Pro"),
                          "ReleaseId": reg_sz("1511")}},
         after=both(0)),
    Case("the 64-bit view's version key is not read", ["d"], NOT_WINDOWS_10,
         1, version={32: {"ProductName": reg_sz("Windows 8.1 Pro")}}),

    # Rights taken away through the key's DACL.
    Case("disable where the 64-bit platform key may not be changed", ["d"],
         OPEN_64, 1, denied=("platform", 64)),
    Case("enable where the 64-bit platform key may not be changed", ["e"],
         OPEN_64, 1, platform=both(0), denied=("platform", 64)),
    Case("disable where the 32-bit platform key may not be changed", ["d"],
         OPEN_32, 1, denied=("platform", 32), after={64: 0}),
    Case("enable where the 32-bit platform key may not be changed", ["e"],
         OPEN_32, 1, platform=both(0), denied=("platform", 32),
         after={64: NO_VALUE}),
    Case("the version key may not be read", ["d"], OPEN_VERSION, 1,
         platform={64: 1, 32: 1}, denied=("version", 32)),
]

# On 32-bit Windows the one view is changed, and then the WOW6432Node path,
# which does not exist there, cannot be opened: status 1 after the change.
CASES_32BIT_WINDOWS = [
    Case("32-bit Windows: disable changes the one view", ["d"], OPEN_32, 1,
         platform={32: NO_VALUE}, after={32: 0}),
    Case("32-bit Windows: enable changes the one view", ["e"], OPEN_32, 1,
         platform={32: 0}, after={32: NO_VALUE}),
]


CASES_BY_WINDOWS = {"64": CASES, "32": CASES_32BIT_WINDOWS}


def run_case(host: Host, fixture, windows: registry.WindowsKind, exe: str,
             as_if: Optional[str], stall_setting_up: Optional[str],
             case: Case, outcome: native_run.Outcome) -> None:
    registry.set_state(host, fixture, windows, case.platform, case.version,
                       stall=case.name == stall_setting_up)
    denied = None
    if case.denied:
        kind, view = case.denied
        keys = windows.platform_keys if kind == "platform" else windows.version_keys
        denied = (view, keys[view], DENIED_DACL[kind])
    with registry.dacl_for_the_run(fixture, denied, outcome.problems):
        result = host.run_as("elevated" if case.elevated else "limited",
                             [host.path(exe)] + case.args, as_if)
    outcome.skipped = launcher_skipped(result)
    if outcome.skipped:
        return
    problems = outcome.problems
    expected = case.stdout.replace("\n", "\r\n").encode("ascii")
    if result.stdout != expected:
        problems.append(f"stdout {result.stdout!r}, expected {expected!r}")
    if result.stderr:
        problems.append(f"stderr {result.stderr!r}, expected nothing")
    if result.returncode != case.status:
        problems.append(f"exit status {result.returncode}, expected {case.status}")
    problems += registry.views_differ(host, windows, case.platform, case.after)
    if (len(windows.views) == 1
            and host.reg(["query", registry.hklm(registry.WOW6432NODE)]).returncode == 0):
        problems.append("a WOW6432Node key exists on a machine with one view")


def main() -> int:
    parser = argparse.ArgumentParser(
        description=__doc__.splitlines()[0],
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="\n".join(__doc__.splitlines()[2:]))
    parser.add_argument("--exe", help="torvane.exe (all but --restore-from)")
    native_run.add_options(parser, CASES_BY_WINDOWS)
    parser.add_argument("--through-wine", metavar="PREFIX",
                        help="with --native: start Windows programs with wine "
                             "in this existing prefix")
    parser.add_argument("--restore-from", metavar="FILE",
                        help="with --native: put the registry back from the "
                             "snapshot of a run that could not, check it, "
                             "and run no case")
    parser.add_argument("--launcher-as-if", choices=(
                            "no-linked-token", "linked-token-identifies-only"),
                        help="for the program's runs, have the launcher treat "
                             "the linked token as Windows would where UAC is "
                             "off, or from an elevated console")
    parser.add_argument("--fixture-as-if-windows-backup-open",
                        action="store_true",
                        help="have the fixture set security as it must on "
                             "Windows, where a backup open has no WRITE_DAC")
    parser.add_argument("--fixture-waits-for-console-events", metavar="DIR",
                        help="for checks: each fixture run first makes a file "
                             "in DIR, named by its number and command, and "
                             "waits until a Ctrl+C or Ctrl+Break has reached it")
    parser.add_argument("--stall-setting-up", metavar="NAME",
                        help="for tests: the fixture's run that sets up this "
                             "case never ends, as one stuck would, and is "
                             f"killed after {STALL_TIMEOUT} s")
    options = parser.parse_args()

    cases = native_run.cases_to_run(
        "end_to_end", options,
        "registry (the Media Foundation platform keys and the version keys)",
        CASES_BY_WINDOWS, parser)
    if cases is None:
        return 2
    if options.through_wine and not options.native:
        parser.error("--through-wine goes with --native")
    if options.restore_from and not options.native:
        parser.error("--restore-from goes with --native")
    if (options.fixture_waits_for_console_events and options.native
            and not options.through_wine):
        # A new process group, as Host.run starts each launcher in, has
        # Ctrl+C turned off for it and all it starts.
        parser.error("--fixture-waits-for-console-events cannot reach a "
                     "fixture on Windows: its runs ignore Ctrl+C")
    if not options.restore_from and not options.exe:
        parser.error("--exe is needed to run the cases")

    windows = registry.WINDOWS[options.windows]
    if options.native:
        wine_prefix = (os.path.abspath(options.through_wine)
                       if options.through_wine else None)
    else:
        wine_prefix = os.path.abspath(options.prefix)
    host = Host(wine_prefix, windows.arch, options.launcher)
    backup_open = options.fixture_as_if_windows_backup_open
    if options.restore_from:
        return native_run.restore_from("end_to_end", host, windows,
                                       options.restore_from, options.fixture,
                                       as_if_windows_backup_open=backup_open)
    return native_run.run_table(
        "end_to_end", options, host, windows, cases,
        lambda fixture, _scratch: contextlib.nullcontext(functools.partial(
            run_case, host, fixture, windows, options.exe,
            options.launcher_as_if, options.stall_setting_up)),
        "torvane", as_if_windows_backup_open=backup_open,
        waits_in=options.fixture_waits_for_console_events)


if __name__ == "__main__":
    sys.exit(main())
