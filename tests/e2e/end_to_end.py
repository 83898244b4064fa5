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
import os
import sys
from typing import List, Optional

from e2e.end_to_end_cases import CASES_BY_WINDOWS, DENIED_DACL, Case
from harness import native_run, registry
from harness.host import STALL_TIMEOUT, Host, launcher_skipped


class EndToEnd(native_run.Runner):
    """Sets each case's registry state, runs torvane.exe with its token,
    and compares what it printed, returned and left behind."""

    label = "torvane"

    def __init__(self, host: Host, windows: registry.WindowsKind, exe: str,
                 as_if: Optional[str], stall_setting_up: Optional[str]):
        super().__init__(host, windows)
        self.exe = exe
        self.as_if = as_if
        self.stall_setting_up = stall_setting_up

    def denied_key(self, case: Case):
        """(view, key, DACL) for the run, where the case takes rights away."""
        if not case.denied:
            return None
        kind, view = case.denied
        keys = (self.windows.platform_keys if kind == "platform"
                else self.windows.version_keys)
        return (view, keys[view], DENIED_DACL[kind])

    def note(self, case: Case, outcome: native_run.Outcome) -> None:
        host, windows = self.host, self.windows
        registry.set_state(host, self.fixture, windows, case.platform,
                           case.version, stall=case.name == self.stall_setting_up)
        with registry.dacl_for_the_run(self.fixture, self.denied_key(case),
                                       outcome.problems):
            result = host.run_as("elevated" if case.elevated else "limited",
                                 [host.path(self.exe)] + case.args, self.as_if)
        outcome.skipped = launcher_skipped(result)
        if not outcome.skipped:
            outcome.problems += self.differences(case, result)

    def differences(self, case: Case, result) -> List[str]:
        problems = []
        expected = case.stdout.replace("\n", "\r\n").encode("ascii")
        if result.stdout != expected:
            problems.append(f"stdout {result.stdout!r}, expected {expected!r}")
        if result.stderr:
            problems.append(f"stderr {result.stderr!r}, expected nothing")
        if result.returncode != case.status:
            problems.append(f"exit status {result.returncode}, "
                            f"expected {case.status}")
        problems += registry.views_differ(self.host, self.windows,
                                          case.platform, case.after)
        if (len(self.windows.views) == 1 and self.host.reg(
                ["query", registry.hklm(registry.WOW6432NODE)]).returncode == 0):
            problems.append("a WOW6432Node key exists on a machine with one view")
        return problems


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
    runner = EndToEnd(host, windows, options.exe, options.launcher_as_if,
                      options.stall_setting_up)
    return native_run.run_table(
        "end_to_end", options, runner, cases,
        as_if_windows_backup_open=backup_open,
        waits_in=options.fixture_waits_for_console_events)


if __name__ == "__main__":
    sys.exit(main())
