#!/usr/bin/env python3
"""Runs the shipped torvane.exe under Wine on a real registry.

Each case writes the registry state it needs with Wine's reg, runs the
program (directly, or through the launcher that uses the limited token),
compares standard output byte for byte, expects standard error to stay
empty, checks the exit status and reads both registry views back.

The prefix given with --prefix is made anew for every run: a 64-bit
Windows with both registry views, or with --windows 32 a 32-bit Windows,
which has one view and no WOW6432Node key.
"""

import argparse
import dataclasses
import os
import shutil
import subprocess
import sys
import tempfile
from typing import Dict, List, Optional, Tuple

PLATFORM_64 = r"HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows Media Foundation\Platform"
PLATFORM_32 = r"HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node\Microsoft\Windows Media Foundation\Platform"
VERSION_64 = r"HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows NT\CurrentVersion"
VERSION_32 = r"HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node\Microsoft\Windows NT\CurrentVersion"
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


def too_old(number: int) -> str:
    return f"\nError: Version number must be more than 1607: {number}\n"


MISSING_KEY = "missing key"  # the platform key does not exist
NO_VALUE = "no value"        # the key exists without the value
DELETE = "-"                 # a version value that is removed


def sz(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def utf16_hex(text: str) -> str:
    return "hex:" + ",".join(f"{b:02x}" for b in text.encode("utf-16-le"))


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
    version: Dict[int, Dict[str, str]] = dataclasses.field(default_factory=dict)
    elevated: bool = True
    # State after the run, per view, where it differs from the state before.
    after: Dict[int, object] = dataclasses.field(default_factory=dict)


def both(state) -> Dict[int, object]:
    return {64: state, 32: state}


def own_view(**values: str) -> Dict[int, Dict[str, str]]:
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
         version=own_view(ReleaseId="dword:00000647")),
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
         version=own_view(ProductName=utf16_hex("Windows 10" + "x" * 250))),
    Case("the 32-bit view's version key is the one read", ["d"], TURNED_OFF,
         0, version={64: {"ProductName": sz("Windows 8.1 Pro"),
                          "ReleaseId": sz("1511")}},
         after=both(0)),
    Case("the 64-bit view's version key is not read", ["d"], NOT_WINDOWS_10,
         1, version={32: {"ProductName": sz("Windows 8.1 Pro")}}),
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
    # Per registry view, the key paths as reg import names them.
    platform_keys: Dict[int, str]
    version_keys: Dict[int, str]
    cases: List[Case]

    @property
    def views(self) -> Tuple[int, ...]:
        return tuple(self.platform_keys)


MACHINES = {
    "64": Machine("win64", {64: PLATFORM_64, 32: PLATFORM_32},
                  {64: VERSION_64, 32: VERSION_32}, CASES),
    "32": Machine("win32", {32: PLATFORM_64}, {32: VERSION_64},
                  CASES_32BIT_WINDOWS),
}


class Wine:
    def __init__(self, prefix: str, scripts: str, arch: str):
        self.env = dict(os.environ, WINEPREFIX=prefix, WINEARCH=arch,
                        WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        self.prefix = prefix
        self.scripts = scripts

    def start_fresh(self) -> None:
        if os.path.isdir(self.prefix):
            subprocess.run(["wineserver", "-k"], env=self.env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=False)
            shutil.rmtree(self.prefix)
        subprocess.run([os.path.join(self.scripts, "wine_prefix.sh"), self.prefix],
                       env=self.env, stdin=subprocess.DEVNULL, check=True,
                       timeout=600)

    def stop(self) -> None:
        subprocess.run(["wineserver", "-k"], env=self.env,
                       stdin=subprocess.DEVNULL, check=False)

    def run(self, args: List[str]) -> subprocess.CompletedProcess:
        return subprocess.run(["wine"] + args, env=self.env,
                              stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=120, check=False)

    def reg(self, args: List[str]) -> subprocess.CompletedProcess:
        return self.run(["reg"] + args)


def reg_file(machine: Machine, case: Case) -> str:
    """The case's state, for reg import in the machine's widest view over
    freshly removed platform keys."""
    lines = ["Windows Registry Editor Version 5.00", ""]
    for view, key in machine.platform_keys.items():
        state = case.platform[view]
        if state != MISSING_KEY:
            lines.append(f"[{key}]")
            if state != NO_VALUE:
                lines.append(f'"{VALUE}"=dword:{state:08x}')
    for view, key in machine.version_keys.items():
        values = {"ProductName": sz("Windows 10 Pro"), "ReleaseId": sz("2009")}
        values.update(case.version.get(view, {}))
        lines.append(f"[{key}]")
        lines.extend(f'"{name}"={data}' for name, data in values.items())
    return "\r\n".join(lines) + "\r\n"


def read_platform(wine: Wine, view: int):
    """The platform key's state in one view, in the form Case uses."""
    result = wine.reg(["query", PLATFORM, f"/reg:{view}"])
    if result.returncode != 0:
        return MISSING_KEY
    for line in result.stdout.decode("utf-8", "replace").splitlines():
        fields = line.split()
        if fields[:1] == [VALUE]:
            if fields[1] != "REG_DWORD":
                return f"{fields[1]} {' '.join(fields[2:])}"
            return int(fields[2], 16)
    return NO_VALUE


def windows_path(path: str) -> str:
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run_case(wine: Wine, machine: Machine, case: Case, exe: str,
             launcher: str, scratch: str) -> List[str]:
    problems = []
    reg_path = os.path.join(scratch, "state.reg")
    with open(reg_path, "w", encoding="ascii", newline="") as out:
        out.write(reg_file(machine, case))
    # Wine's reg import removes keys in the 32-bit view whatever view it is
    # given, so each view's platform key is removed on its own first.
    for view in machine.views:
        wine.reg(["delete", PLATFORM, "/f", f"/reg:{view}"])
        if read_platform(wine, view) != MISSING_KEY:
            return [f"could not remove the {view}-bit platform key"]
    imported = wine.reg(["import", reg_path, f"/reg:{max(machine.views)}"])
    if imported.returncode != 0:
        return [f"could not set the registry: {imported.stdout!r} {imported.stderr!r}"]

    if case.elevated:
        result = wine.run([exe] + case.args)
    else:
        result = wine.run([launcher, windows_path(exe)] + case.args)

    expected = case.stdout.replace("\n", "\r\n").encode("ascii")
    if result.stdout != expected:
        problems.append(f"stdout {result.stdout!r}, expected {expected!r}")
    if result.stderr:
        problems.append(f"stderr {result.stderr!r}, expected nothing")
    if result.returncode != case.status:
        problems.append(f"exit status {result.returncode}, expected {case.status}")
    for view in machine.views:
        want = case.after.get(view, case.platform[view])
        got = read_platform(wine, view)
        if got != want:
            problems.append(f"{view}-bit view: {got!r}, expected {want!r}")
    if len(machine.views) == 1 and wine.reg(["query", WOW6432NODE]).returncode == 0:
        problems.append("a WOW6432Node key exists on a machine with one view")
    return problems


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", required=True)
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--windows", choices=sorted(MACHINES), default="64",
                        help="the machine: 64-bit (default) or 32-bit Windows")
    parser.add_argument("--only", metavar="NAME",
                        help="run only the case of this name")
    options = parser.parse_args()

    machine = MACHINES[options.windows]
    cases = [case for case in machine.cases
             if options.only in (None, case.name)]
    if not cases:
        print(f"no case named {options.only!r}", file=sys.stderr)
        return 2
    wine = Wine(os.path.abspath(options.prefix),
                os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                machine.arch)
    wine.start_fresh()
    passed = failed = 0
    try:
        with tempfile.TemporaryDirectory() as scratch:
            for case in cases:
                problems = run_case(wine, machine, case, options.exe,
                                    options.launcher, scratch)
                if problems:
                    failed += 1
                    print(f"FAIL {case.name} (torvane {' '.join(case.args)})")
                    for problem in problems:
                        print(f"     {problem}")
                else:
                    passed += 1
                    print(f"ok   {case.name}")
    finally:
        wine.stop()
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
