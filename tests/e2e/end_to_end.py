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
import dataclasses
import os
import shutil
import signal
import subprocess
import sys
import tempfile
from typing import Callable, Dict, List, Optional, Tuple

from harness import wine

# Sub-keys of HKEY_LOCAL_MACHINE, as the program opens them, per view.
PLATFORM_64 = r"SOFTWARE\Microsoft\Windows Media Foundation\Platform"
PLATFORM_32 = r"SOFTWARE\WOW6432Node\Microsoft\Windows Media Foundation\Platform"
VERSION = r"SOFTWARE\Microsoft\Windows NT\CurrentVersion"
VERSION_VALUES = ("ProductName", "ReleaseId")
WOW6432NODE = r"HKLM\SOFTWARE\WOW6432Node"
# The platform key as reg names it with /reg:64 or /reg:32.
PLATFORM = r"HKLM\SOFTWARE\Microsoft\Windows Media Foundation\Platform"
VALUE = "EnableFrameServerMode"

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


MISSING_KEY = "missing key"  # the platform key does not exist
NO_VALUE = "no value"        # the key exists without the value
DELETE = None                # a version value that is removed

# Registry data as (type, bytes).
REG_SZ, REG_BINARY, REG_DWORD = 1, 3, 4


def sz(text: str) -> Tuple[int, bytes]:
    return REG_SZ, (text + "\0").encode("utf-16-le")


def binary(data: bytes) -> Tuple[int, bytes]:
    return REG_BINARY, data


def dword(number: int) -> Tuple[int, bytes]:
    return REG_DWORD, number.to_bytes(4, "little")


# The DACL that a case sets on the key it takes rights away from: the
# platform key may only be read, the version key not even that.
DENIED_DACL = {"platform": "D:(A;;KR;;;WD)", "version": "D:"}
# What the control tries, and must be refused, before the program runs.
DENIED_PROBE = {"platform": "write", "version": "read"}


@dataclasses.dataclass
class Case:
    name: str
    args: List[str]
    stdout: str
    status: int
    # State before the run, per view. Platform: MISSING_KEY, NO_VALUE or a
    # dword. Version: values written over Windows 10 Pro, release 2009.
    platform: Dict[int, object] = dataclasses.field(
        default_factory=lambda: {64: NO_VALUE, 32: NO_VALUE})
    version: Dict[int, Dict[str, Optional[Tuple[int, bytes]]]] = \
        dataclasses.field(default_factory=dict)
    elevated: bool = True
    # ("platform" or "version", view): that key's rights are taken away for
    # the run; see DENIED_DACL.
    denied: Optional[Tuple[str, int]] = None
    # State after the run, per view, where it differs from the state before.
    after: Dict[int, object] = dataclasses.field(default_factory=dict)


def both(state) -> Dict[int, object]:
    return {64: state, 32: state}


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
         version=own_view(ReleaseId=sz("1607")), after=both(0)),
    Case("release 1606 is refused", ["d"], too_old(1606), 1,
         version=own_view(ReleaseId=sz("1606"))),
    Case("a negative release is refused with its number", ["d"], too_old(-5),
         1, version=own_view(ReleaseId=sz("-5"))),
    Case("blanks before the release", ["d"], TURNED_OFF, 0,
         version=own_view(ReleaseId=sz("  1703")), after=both(0)),
    Case("letters after the release", ["d"], TURNED_OFF, 0,
         version=own_view(ReleaseId=sz("1607a")), after=both(0)),
    Case("an empty release", ["d"], NO_NUMBER, 1,
         version=own_view(ReleaseId=sz(""))),
    Case("a release that is not a number", ["d"], NO_NUMBER, 1,
         version=own_view(ReleaseId=sz("abc"))),
    Case("a release beyond 32 bits", ["d"], NO_NUMBER, 1,
         version=own_view(ReleaseId=sz("2147483648"))),
    Case("a release stored as a DWORD", ["d"], NO_NUMBER, 1,
         version=own_view(ReleaseId=dword(0x647))),
    Case("no release", ["d"], NO_RELEASE, 1,
         version=own_view(ReleaseId=DELETE)),
    Case("lower-case product", ["d"], NOT_WINDOWS_10, 1,
         version=own_view(ProductName=sz("windows 10 pro"))),
    Case("another Windows", ["e"], NOT_WINDOWS_10, 1, platform=both(0),
         version=own_view(ProductName=sz("Windows 8.1 Pro"))),
    Case("an empty product", ["d"], EMPTY_PRODUCT, 1,
         version=own_view(ProductName=sz(""))),
    Case("no product", ["d"], NO_PRODUCT, 1,
         version=own_view(ProductName=DELETE)),
    Case("a product too large for the buffer", ["d"], NO_PRODUCT, 1,
         version=own_view(ProductName=sz("Windows 10 " + "x" * 300))),
    Case("a product filling the buffer without a terminator", ["d"],
         NO_PRODUCT, 1,
         version=own_view(ProductName=binary(
             ("Windows 10" + "x" * 250).encode("utf-16-le")))),
    Case("the 32-bit view's version key is the one read", ["d"], TURNED_OFF,
         0, version={64: {"ProductName": sz("Windows 8.1 Pro"),
                          "ReleaseId": sz("1511")}},
         after=both(0)),
    Case("the 64-bit view's version key is not read", ["d"], NOT_WINDOWS_10,
         1, version={32: {"ProductName": sz("Windows 8.1 Pro")}}),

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


@dataclasses.dataclass(frozen=True)
class Machine:
    arch: str  # WINEARCH
    # Per registry view, the sub-keys as the program opens them.
    platform_keys: Dict[int, str]
    version_keys: Dict[int, str]
    cases: List[Case]

    @property
    def views(self) -> Tuple[int, ...]:
        return tuple(self.platform_keys)


MACHINES = {
    "64": Machine("win64", {64: PLATFORM_64, 32: PLATFORM_32},
                  {64: VERSION, 32: VERSION}, CASES),
    "32": Machine("win32", {32: PLATFORM_64}, {32: VERSION},
                  CASES_32BIT_WINDOWS),
}


# How long a Windows program may run before it is killed, with the launcher
# that started it. The registry fixture's runs that put the registry back
# have no limit of their own: killed half-way, one could leave a key
# deleted, or owned by Administrators; CTest's own limit is the last guard.
TIMEOUT = 120
# The limit of a fixture's run that --stall-setting-up makes never end.
STALL_TIMEOUT = 5


class Host:
    """Starts Windows programs: directly on Windows, or through wine; with
    the token this machine gives them, or through the launcher with the kind
    of token asked for."""

    def __init__(self, wine_prefix: Optional[str], arch: str,
                 launcher: Optional[str] = None):
        self.wine_prefix = wine_prefix
        self.launcher = launcher
        self.env = dict(os.environ)
        if wine_prefix is not None:
            self.env.update(WINEPREFIX=wine_prefix, WINEARCH=arch,
                            WINEDEBUG="-all",
                            WINEDLLOVERRIDES="mscoree,mshtml=")

    def path(self, path: str) -> str:
        """A file of this machine's as the Windows programs name it."""
        path = os.path.abspath(path)
        if self.wine_prefix is None:
            return path
        return "Z:" + path.replace("/", "\\")

    def run(self, args: List[str],
            timeout: Optional[float] = TIMEOUT) -> subprocess.CompletedProcess:
        command = args if self.wine_prefix is None else ["wine"] + args
        # Ctrl+C on a Windows console reaches every process on it; a group
        # of their own keeps it from Windows' programs started here, from
        # their first instruction on, when no handler could yet ignore it.
        # Under Wine, where a terminal's SIGINT reaches its process group and
        # becomes a Ctrl+C, a session of their own does the same. It is made
        # by os.setsid in the child rather than by start_new_session, which
        # may vfork: a vforked child sets every signal back to its default
        # before it leaves the group, and a SIGINT to the group in between
        # would kill it.
        group = (getattr(subprocess, "CREATE_NEW_PROCESS_GROUP", 0)
                 if self.wine_prefix is None else 0)
        session = os.setsid if self.wine_prefix is not None else None
        return subprocess.run(command, env=self.env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout, check=False,
                              creationflags=group, preexec_fn=session)

    def run_as(self, kind: str, args: List[str], as_if: Optional[str] = None,
               timeout: Optional[float] = TIMEOUT) -> subprocess.CompletedProcess:
        """Runs with an "elevated" or a "limited" token; the launcher exits
        with 77, saying why, when it cannot get one."""
        options = [f"--{kind}"] + ([f"--as-if-{as_if}"] if as_if else [])
        return self.run([self.path(self.launcher), *options, *args], timeout)

    def reg(self, args: List[str]) -> subprocess.CompletedProcess:
        return self.run(["reg"] + args)

    def make_prefix(self, template: Optional[str]) -> None:
        """A fresh Wine prefix for a run that owns its machine: a copy of the
        template, or booted here."""
        if template is None and os.path.isdir(self.wine_prefix):
            self.stop()
            shutil.rmtree(self.wine_prefix)
        wine.start_prefix(self.wine_prefix, template)

    def stop(self) -> None:
        if self.wine_prefix is not None:
            subprocess.run(["wineserver", "-k"], env=self.env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=False)


# The fixture's exit status for a file that is not a whole snapshot.
NOT_A_SNAPSHOT = 3


class FixtureTimedOut(Exception):
    """A fixture's run killed at its limit, maybe half-way through a step,
    and maybe still ending: the registry is not to be put back from here."""


class Fixture:
    """registry_fixture.exe, with its files in a scratch directory."""

    def __init__(self, host: Host, exe: str, scratch: str,
                 as_if_windows_backup_open: bool = False,
                 waits_in: Optional[str] = None):
        self.host = host
        self.exe = host.path(exe)
        self.scratch = scratch
        # Windows' backup open carries no WRITE_DAC; under Wine it may.
        self.options = (["--as-if-windows-backup-open"]
                        if as_if_windows_backup_open else [])
        # For the checks that send each run a console event: where it says
        # it waits for one, in a file named by the run's number and command.
        self.waits_in = waits_in
        self.runs = 0

    def _wait(self, command: str) -> List[str]:
        if self.waits_in is None:
            return []
        self.runs += 1
        announce = os.path.join(self.waits_in, f"{self.runs:03}-{command}")
        return ["--wait-for-console-event", self.host.path(announce)]

    def _file(self, name: str, lines: List[List[str]]) -> str:
        path = os.path.join(self.scratch, name)
        with open(path, "w", encoding="utf-8", newline="\n") as out:
            out.writelines("\t".join(fields) + "\n" for fields in lines)
        return self.host.path(path)

    def _run(self, args: List[str],
             timeout: Optional[float] = TIMEOUT) -> subprocess.CompletedProcess:
        # It needs SeBackupPrivilege and SeRestorePrivilege, which only an
        # elevated token holds.
        try:
            return self.host.run_as("elevated", [self.exe, *self._wait(args[0]),
                                                 *self.options, *args],
                                    timeout=timeout)
        except subprocess.TimeoutExpired:
            raise FixtureTimedOut(f"registry_fixture {args[0]} was killed after "
                                  f"{timeout} s") from None

    def apply(self, lines: List[List[str]],
              stall: bool = False) -> subprocess.CompletedProcess:
        if stall:
            return self._run(["apply", self._file("script.txt", lines + [["stall"]])],
                             STALL_TIMEOUT)
        return self._run(["apply", self._file("script.txt", lines)])

    def save(self, machine: Machine, path: str,
             timeout: Optional[float] = TIMEOUT) -> subprocess.CompletedProcess:
        targets = [["tree", str(view), key]
                   for view, key in machine.platform_keys.items()]
        targets += [["values", str(view), key, *VERSION_VALUES]
                    for view, key in machine.version_keys.items()]
        return self._run(["save", self._file("targets.txt", targets),
                          self.host.path(path)], timeout)

    def restore(self, path: str) -> subprocess.CompletedProcess:
        return self._run(["restore", self.host.path(path)], timeout=None)

    def get_dacl(self, view: int, key: str) -> subprocess.CompletedProcess:
        return self._run(["get-dacl", str(view), key])

    def set_dacl(self, view: int, key: str, sddl: str) -> subprocess.CompletedProcess:
        return self._run(["set-dacl", str(view), key, sddl])

    def probe(self, view: int, key: str, access: str) -> subprocess.CompletedProcess:
        return self._run(["probe", str(view), key, access])


def state_script(machine: Machine, case: Case) -> List[List[str]]:
    """The fixture's script that sets the case's state before the run."""
    # Only a case that needs the key missing deletes it: any other meets
    # the machine's own key, with its owner and DACL, as the program will.
    lines = []
    for view, key in machine.platform_keys.items():
        state = case.platform[view]
        if state == MISSING_KEY:
            lines.append(["delete-tree", str(view), key])
        elif state == NO_VALUE:
            lines.append(["create", str(view), key])
            lines.append(["delete-value", str(view), key, VALUE])
        else:
            kind, data = dword(state)
            lines.append(["set", str(view), key, VALUE, str(kind), data.hex()])
    for view, key in machine.version_keys.items():
        values = {"ProductName": sz("Windows 10 Pro"), "ReleaseId": sz("2009")}
        values.update(case.version.get(view, {}))
        for name, value in values.items():
            if value is DELETE:
                lines.append(["delete-value", str(view), key, name])
            else:
                lines.append(["set", str(view), key, name, str(value[0]),
                              value[1].hex()])
    return lines


def read_platform(host: Host, view: int):
    """The platform key's state in one view, in the form Case uses."""
    result = host.reg(["query", PLATFORM, f"/reg:{view}"])
    if result.returncode != 0:
        return MISSING_KEY
    for line in result.stdout.decode("utf-8", "replace").splitlines():
        fields = line.split()
        if fields[:1] == [VALUE]:
            if fields[1] != "REG_DWORD":
                return f"{fields[1]} {' '.join(fields[2:])}"
            return int(fields[2], 16)
    return NO_VALUE


def failed_call(what: str, result: subprocess.CompletedProcess) -> str:
    return (f"{what}: exit status {result.returncode}, "
            f"{result.stderr.decode('utf-8', 'replace').strip()!r}")


@dataclasses.dataclass
class Outcome:
    problems: List[str] = dataclasses.field(default_factory=list)
    skipped: Optional[str] = None  # why the case could not run here


def run_program(host: Host, case: Case, exe: str,
                as_if: Optional[str]) -> subprocess.CompletedProcess:
    kind = "elevated" if case.elevated else "limited"
    return host.run_as(kind, [host.path(exe)] + case.args, as_if)


def run_case(host: Host, fixture: Fixture, machine: Machine, case: Case,
             exe: str, as_if: Optional[str], stall: bool = False) -> Outcome:
    outcome = Outcome()
    problems = outcome.problems
    applied = fixture.apply(state_script(machine, case), stall)
    if applied.returncode != 0:
        problems.append(failed_call("setting the registry", applied))
        return outcome
    for view in machine.views:
        if read_platform(host, view) != case.platform[view]:
            problems.append(f"could not set the {view}-bit platform key")
            return outcome

    taken_back = None
    if case.denied:
        kind, view = case.denied
        key = (machine.platform_keys if kind == "platform"
               else machine.version_keys)[view]
        got = fixture.get_dacl(view, key)
        if got.returncode != 0:
            problems.append(failed_call("reading the DACL", got))
            return outcome
        taken_back = (view, key, got.stdout.decode("utf-8").strip())
    try:
        if taken_back:
            view, key, _ = taken_back
            denied = fixture.set_dacl(view, key, DENIED_DACL[kind])
            if denied.returncode != 0:
                problems.append(failed_call("setting the DACL", denied))
                return outcome
            # The control: unless the DACL holds, the case shows nothing.
            probe = fixture.probe(view, key, DENIED_PROBE[kind])
            if probe.returncode != 0:
                problems.append(
                    f"control: a {DENIED_PROBE[kind]} that the DACL "
                    f"{DENIED_DACL[kind]} forbids was not refused "
                    f"({failed_call('probe', probe)})")
                return outcome
        result = run_program(host, case, exe, as_if)
    finally:
        if taken_back:
            view, key, sddl = taken_back
            given = fixture.set_dacl(view, key, sddl)
            now = fixture.get_dacl(view, key)
            if given.returncode != 0 or now.stdout.decode("utf-8").strip() != sddl:
                problems.append(f"could not give back the DACL {sddl} of {key}")

    if (result.returncode == 77 and not result.stdout
            and result.stderr.startswith(b"token_launcher: skip:")):
        outcome.skipped = result.stderr.decode("utf-8", "replace").strip()
        return outcome
    expected = case.stdout.replace("\n", "\r\n").encode("ascii")
    if result.stdout != expected:
        problems.append(f"stdout {result.stdout!r}, expected {expected!r}")
    if result.stderr:
        problems.append(f"stderr {result.stderr!r}, expected nothing")
    if result.returncode != case.status:
        problems.append(f"exit status {result.returncode}, expected {case.status}")
    for view in machine.views:
        want = case.after.get(view, case.platform[view])
        got = read_platform(host, view)
        if got != want:
            problems.append(f"{view}-bit view: {got!r}, expected {want!r}")
    if len(machine.views) == 1 and host.reg(["query", WOW6432NODE]).returncode == 0:
        problems.append("a WOW6432Node key exists on a machine with one view")
    return outcome


def print_machine(host: Host) -> None:
    """What the machine says it is, before anything is changed."""
    result = host.reg(["query", "HKLM\\" + VERSION, "/reg:64"])
    names = ("ProductName", "DisplayVersion", "ReleaseId", "CurrentBuild")
    found = {}
    for line in result.stdout.decode("utf-8", "replace").splitlines():
        fields = line.split(None, 2)
        if len(fields) == 3 and fields[0] in names:
            found[fields[0]] = fields[2].strip()
    print("machine: " + ", ".join(f"{name} {found[name]}" for name in names
                                  if name in found), flush=True)


class StopRequests:
    """Ctrl+C and the like, held until the case under way has ended.

    An interrupt raised at any other point could leave a program started but
    never waited for (Python cannot kill a child that it was still starting),
    and that program's changes could land after the restore.
    """

    def __init__(self):
        self.signal: Optional[str] = None
        self.reported = False
        for name in ("SIGINT", "SIGTERM", "SIGBREAK", "SIGHUP"):
            if hasattr(signal, name):
                signal.signal(getattr(signal, name), self._note)

    @staticmethod
    def ignore_from_now_on() -> None:
        """For the run's last steps: Python sets its own handlers back to the
        defaults as it ends, so a Ctrl+C then would end it by the signal,
        with the run's status lost. Ignored signals stay ignored."""
        for name in ("SIGINT", "SIGTERM", "SIGBREAK", "SIGHUP"):
            if hasattr(signal, name):
                signal.signal(getattr(signal, name), signal.SIG_IGN)

    def _note(self, signum, _frame) -> None:
        # Straight to the file descriptor: the handler may run while a
        # print is in the middle of writing, and sys.stdout is not
        # reentrant.
        if self.signal is None:
            os.write(sys.stdout.fileno(), f"{signal.Signals(signum).name}: "
                     "stopping after the case under way, once the registry "
                     "is put back\n".encode())
        self.signal = signal.Signals(signum).name

    def report(self, cases_run: int, cases: int) -> bool:
        """Says, once, that the run was asked to stop, however late: a run
        that was is never taken for a pass. True when it says so now."""
        if self.signal is None or self.reported:
            return False
        self.reported = True
        print(f"FAIL interrupted by {self.signal}: {cases_run} of {cases} "
              "cases run", flush=True)
        return True


def select_cases(cases, only: Optional[List[str]], shard_text: str,
                 parser: argparse.ArgumentParser):
    """The cases --only names (all by default), then every Nth of them from
    the Kth on for --shard K/N; None, having said why, where --only names a
    case there is not."""
    chosen = [case for case in cases if only is None or case.name in only]
    if not chosen or (only and len(chosen) != len(set(only))):
        print(f"no case named as in {only!r}", file=sys.stderr)
        return None
    shard, shards = (int(part) for part in shard_text.split("/"))
    if not 1 <= shard <= shards:
        parser.error("--shard K/N needs 1 <= K <= N")
    return chosen[shard - 1::shards]


def run_cases(cases, run_one: Callable[[object], "Outcome"], program: str,
              stop: StopRequests) -> Tuple[int, int, int]:
    """Runs each case with run_one and reports it in one line, with its
    problems under it; a held Ctrl+C ends the run after the case under way.
    Returns (passed, failed, skipped)."""
    passed = failed = skipped = 0
    for case in cases:
        if stop.signal is not None:
            break
        try:
            outcome = run_one(case)
        except subprocess.TimeoutExpired as error:
            # The launcher is killed, and with it, by its job, what it
            # started: the restore after the last case may go ahead.
            outcome = Outcome([f"killed after {error.timeout:g} s: "
                               f"{subprocess.list2cmdline(error.cmd)}"])
        label = f"{case.name} ({program} {' '.join(case.args)})"
        if outcome.problems:
            failed += 1
            print(f"FAIL {label}")
            for problem in outcome.problems:
                print(f"     {problem}")
        elif outcome.skipped:
            skipped += 1
            print(f"skip {label}: {outcome.skipped}")
        else:
            passed += 1
            print(f"ok   {case.name}")
        sys.stdout.flush()
    if stop.report(passed + failed + skipped, len(cases)):
        failed += 1
    return passed, failed, skipped


DEFAULT_SNAPSHOT = "torvane-registry.snapshot"


def main() -> int:
    parser = argparse.ArgumentParser(
        description=__doc__.splitlines()[0],
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="\n".join(__doc__.splitlines()[2:]))
    parser.add_argument("--exe", help="torvane.exe (all but --restore-from)")
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--fixture", required=True,
                        help="registry_fixture.exe")
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--prefix", help="a Wine prefix to make for the run")
    parser.add_argument("--template", help="with --prefix: make it as a copy "
                        "of this booted prefix (tests/wine_template.py)")
    where.add_argument("--native", action="store_true",
                       help="run on this machine, changing its registry")
    parser.add_argument("--change-this-machine", action="store_true",
                        help="with --native: yes, change this machine's registry")
    parser.add_argument("--through-wine", metavar="PREFIX",
                        help="with --native: start Windows programs with wine "
                             "in this existing prefix")
    parser.add_argument("--snapshot", metavar="FILE",
                        help="where to keep what the run saves first (default: "
                             f"{DEFAULT_SNAPSHOT} in the current directory, "
                             "or in the prefix with --prefix)")
    parser.add_argument("--restore-from", metavar="FILE",
                        help="with --native: put the registry back from the "
                             "snapshot of a run that could not, check it, "
                             "and run no case")
    parser.add_argument("--windows", choices=sorted(MACHINES), default="64",
                        help="the machine: 64-bit (default) or 32-bit Windows")
    parser.add_argument("--only", metavar="NAME", action="append",
                        help="run only the case of this name (repeatable)")
    parser.add_argument("--shard", metavar="K/N", default="1/1",
                        help="run only every Nth case, from the Kth on")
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

    if refused_without_consent("end_to_end", options,
                               "registry (the Media Foundation platform keys "
                               "and the version keys)"):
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

    machine = MACHINES[options.windows]
    cases = select_cases(machine.cases, options.only, options.shard, parser)
    if cases is None:
        return 2

    if options.native:
        wine_prefix = (os.path.abspath(options.through_wine)
                       if options.through_wine else None)
    else:
        wine_prefix = os.path.abspath(options.prefix)
    host = Host(wine_prefix, machine.arch, options.launcher)
    if options.restore_from:
        return restore_from(host, machine, options)

    if not options.native:
        host.make_prefix(options.template)
        default_place = wine_prefix
    else:
        default_place = os.getcwd()
        print_machine(host)
    snapshot = os.path.abspath(options.snapshot or
                               os.path.join(default_place, DEFAULT_SNAPSHOT))
    if earlier_snapshot("end_to_end", snapshot):
        if not options.native:
            host.stop()
        return 2

    stop = StopRequests()
    passed = failed = skipped = 0
    restored = False
    with tempfile.TemporaryDirectory() as scratch:
        fixture = Fixture(host, options.fixture, scratch,
                          options.fixture_as_if_windows_backup_open,
                          options.fixture_waits_for_console_events)
        print(f"snapshot: {snapshot}", flush=True)
        if not save_first(fixture, machine, snapshot):
            host.stop()
            return 1
        cut_short = None
        try:
            passed, failed, skipped = run_cases(
                cases, lambda case: run_case(host, fixture, machine, case,
                                             options.exe, options.launcher_as_if,
                                             case.name == options.stall_setting_up),
                "torvane", stop)
        except FixtureTimedOut as error:
            cut_short = error
        finally:
            # Signals stay held, so a second Ctrl+C cannot cut this short.
            restored = put_back_or_keep(fixture, machine, snapshot, options,
                                        cut_short)
            if not options.native:
                host.stop()
    stop.ignore_from_now_on()
    if cut_short is not None:
        return 1  # its count of cases is lost with the case under way
    # A signal that came during the restore, which it did not cut short.
    if stop.report(passed + failed + skipped, len(cases)):
        failed += 1
    print(f"{passed} passed, {failed} failed, {skipped} skipped", flush=True)
    # A Wine prefix of our own can give every case the token it needs: a
    # skip there means the launcher has stopped working, not a machine that
    # cannot run the case.
    if skipped and not options.native:
        print("FAIL cases were skipped in a Wine prefix of the run's own",
              flush=True)
        return 1
    return 0 if restored and failed == 0 and passed > 0 else 1


def restore_from(host: Host, machine: Machine, options) -> int:
    """Puts the registry back from a kept snapshot, and checks it."""
    snapshot = os.path.abspath(options.restore_from)
    if not os.path.isfile(snapshot):
        print(f"end_to_end: no snapshot at {snapshot}. Nothing was changed.",
              file=sys.stderr)
        return 2
    StopRequests()
    with tempfile.TemporaryDirectory() as scratch:
        fixture = Fixture(host, options.fixture, scratch,
                          options.fixture_as_if_windows_backup_open)
        put_back = fixture.restore(snapshot)
        if put_back.returncode == NOT_A_SNAPSHOT:
            print(f"end_to_end: {snapshot} is not a whole snapshot of this "
                  "suite's. Nothing was changed.", file=sys.stderr)
            return 2
        restored = check_restored(fixture, machine, snapshot, put_back)
        keep_or_remove(snapshot, restored, options)
    StopRequests.ignore_from_now_on()
    return 0 if restored else 1


def refused_without_consent(program: str, options, changes: str) -> bool:
    """True, having said so, for --native without --change-this-machine."""
    if not options.native or options.change_this_machine:
        return False
    print(f"{program}: --native changes this machine's {changes}; run it on a "
          "throwaway machine, with --change-this-machine. Nothing was changed.",
          file=sys.stderr)
    return True


def earlier_snapshot(program: str, snapshot: str) -> bool:
    """True, having said so, when a run's snapshot is already where this
    run would save its own: it may be the only record of the registry."""
    if not os.path.exists(snapshot):
        return False
    print(f"{program}: {snapshot} is the snapshot of an earlier run, "
          "maybe the only record of this machine's registry: put it back "
          f"with end_to_end.py --restore-from {snapshot}, or remove it. "
          "Nothing was changed.", file=sys.stderr)
    return True


def save_first(fixture: Fixture, machine: Machine, snapshot: str) -> bool:
    """Saves what the run will change; False, having said why, if it could
    not, with nothing changed."""
    try:
        saved = fixture.save(machine, snapshot)
    except FixtureTimedOut as error:
        # Nothing was changed yet: what it may have written is no record.
        if os.path.exists(snapshot):
            os.remove(snapshot)
        print(f"FAIL saving the registry: {error}. Nothing was changed.")
        return False
    if saved.returncode != 0:
        print(failed_call("saving the registry", saved))
        return False
    return True


def put_back_or_keep(fixture: Fixture, machine: Machine, snapshot: str,
                     options, cut_short: Optional[FixtureTimedOut]) -> bool:
    """At the run's end: puts the registry back and checks it, unless a
    fixture's run was killed, which may have stopped half-way through a
    step and still be ending; either way, the snapshot is removed only once
    the registry is as it was."""
    if cut_short is None:
        restored = restore(fixture, machine, snapshot)
    else:
        print(f"FAIL {cut_short}: the registry is not put back, as that step "
              "may still be ending", flush=True)
        restored = False
    keep_or_remove(snapshot, restored, options)
    return restored


def keep_or_remove(snapshot: str, restored: bool, options) -> None:
    if restored:
        os.remove(snapshot)
        return
    launcher = os.path.abspath(options.launcher)
    fixture = os.path.abspath(options.fixture)
    print(f"the snapshot is kept: {snapshot}\n"
          "     put the registry back from it with: end_to_end.py --native "
          f"--change-this-machine --restore-from {snapshot} "
          f"--launcher {launcher} --fixture {fixture}", flush=True)


def restore(fixture: Fixture, machine: Machine, snapshot: str) -> bool:
    """Puts back what was saved, and checks that it is as it was."""
    return check_restored(fixture, machine, snapshot, fixture.restore(snapshot))


def check_restored(fixture: Fixture, machine: Machine, snapshot: str,
                   result: subprocess.CompletedProcess) -> bool:
    if result.returncode != 0:
        print("FAIL " + failed_call("putting the registry back", result))
        return False
    after = os.path.join(fixture.scratch, "after.snapshot")
    again = fixture.save(machine, after, timeout=None)
    if again.returncode != 0:
        print("FAIL " + failed_call("saving the registry again", again))
        return False
    # A fixture killed as it started may still report success under Wine.
    if not os.path.isfile(after):
        print("FAIL saving the registry again wrote no snapshot")
        return False
    with open(snapshot, "rb") as before_file, open(after, "rb") as after_file:
        if before_file.read() != after_file.read():
            print("FAIL the registry is not as it was before the run")
            return False
    print("registry put back as it was", flush=True)
    return True


if __name__ == "__main__":
    sys.exit(main())
