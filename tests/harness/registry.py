"""The registry as the end-to-end harnesses set it and read it back: the
keys the program touches, the kinds of Windows they lie in, value
encodings, the registry fixture's script for a case's state, reading the
platform key's state in a view, and a DACL taken away for one run."""

import contextlib
import dataclasses
import os
import re
import subprocess
from typing import Dict, Iterator, List, Optional, Tuple

# Sub-keys of HKEY_LOCAL_MACHINE, as the program opens them, per view.
PLATFORM_64 = r"SOFTWARE\Microsoft\Windows Media Foundation\Platform"
PLATFORM_32 = r"SOFTWARE\WOW6432Node\Microsoft\Windows Media Foundation\Platform"
VERSION = r"SOFTWARE\Microsoft\Windows NT\CurrentVersion"
VERSION_VALUES = ("ProductName", "ReleaseId")
WOW6432NODE = r"SOFTWARE\WOW6432Node"
VALUE = "EnableFrameServerMode"


def hklm(key: str) -> str:
    """A sub-key as reg names it; with /reg:64 or /reg:32, in that view."""
    return "HKLM\\" + key


# A view's state, besides a dword or a value of another type as (type,
# bytes): the platform key does not exist, or it exists without the value;
# not even its parent, Windows Media Foundation, exists, as on Server Core
# and N editions.
MISSING_KEY = "missing key"
NO_VALUE = "no value"
MISSING_PARENT = "missing parent"
# A version value that a case removes.
DELETE = None


def both(state) -> Dict[int, object]:
    return {64: state, 32: state}


def parent_of(key: str) -> str:
    return key.rsplit("\\", 1)[0]


# Registry data as (type, bytes).
REG_SZ, REG_BINARY, REG_DWORD = 1, 3, 4


def reg_sz(text: str) -> Tuple[int, bytes]:
    return REG_SZ, (text + "\0").encode("utf-16-le")


def reg_binary(data: bytes) -> Tuple[int, bytes]:
    return REG_BINARY, data


def reg_dword(number: int) -> Tuple[int, bytes]:
    return REG_DWORD, number.to_bytes(4, "little")


def as_fields(value: Tuple[int, bytes]) -> List[str]:
    """(type, bytes) as the fixture's set line spells them."""
    kind, data = value
    return [str(kind), data.hex()]


@dataclasses.dataclass(frozen=True)
class WindowsKind:
    arch: str  # WINEARCH
    # Per registry view, the sub-keys as the program opens them.
    platform_keys: Dict[int, str]
    version_keys: Dict[int, str]

    @property
    def views(self) -> Tuple[int, ...]:
        return tuple(self.platform_keys)


# On 32-bit Windows the one view is the program's 32-bit one, and the
# WOW6432Node path does not exist.
WINDOWS = {
    "64": WindowsKind("win64", {64: PLATFORM_64, 32: PLATFORM_32},
                      {64: VERSION, 32: VERSION}),
    "32": WindowsKind("win32", {32: PLATFORM_64}, {32: VERSION}),
}


def stock_version_values() -> Dict[str, Tuple[int, bytes]]:
    """The version values of the stock machine, which scripts/run gives
    its sandbox too: the values of the version key in stock_machine.reg."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir,
                        os.pardir, "scripts", "lib", "stock_machine.reg")
    values, key = {}, None
    with open(path, encoding="ascii") as reg_file:
        for line in reg_file.read().splitlines():
            if line.startswith("["):
                key = line.strip("[]")
            elif key == r"HKEY_LOCAL_MACHINE" + "\\" + VERSION:
                found = re.fullmatch(r'"([^"]+)"="([^"]*)"', line)
                if found:
                    values[found.group(1)] = reg_sz(found.group(2))
    return values


def state_script(windows: WindowsKind, platform: Dict[int, object],
                 version: Optional[Dict[int, Dict[str, object]]] = None
                 ) -> List[List[str]]:
    """The fixture's script that sets a case's state before the run: per
    view, the platform key's state; the version values of the stock
    machine, with version's per view written over them."""
    # Only a case that needs the key missing deletes it: any other meets
    # the machine's own key, with its owner and DACL, as the program will.
    lines = []
    for view, key in windows.platform_keys.items():
        state = platform[view]
        if state == MISSING_KEY:
            # Its parent made again, where a case before deleted it.
            lines.append(["create", str(view), parent_of(key)])
            lines.append(["delete-tree", str(view), key])
        elif state == MISSING_PARENT:
            lines.append(["delete-tree", str(view), parent_of(key)])
        elif state == NO_VALUE:
            lines.append(["create", str(view), key])
            lines.append(["delete-value", str(view), key, VALUE])
        else:
            typed = state if isinstance(state, tuple) else reg_dword(state)
            lines.append(["set", str(view), key, VALUE, *as_fields(typed)])
    stock = stock_version_values()
    for view, key in windows.version_keys.items():
        values = dict(stock, **(version or {}).get(view, {}))
        for name, value in values.items():
            if value is DELETE:
                lines.append(["delete-value", str(view), key, name])
            else:
                lines.append(["set", str(view), key, name, *as_fields(value)])
    return lines


def failed_call(what: str, result: subprocess.CompletedProcess) -> str:
    return (f"{what}: exit status {result.returncode}, "
            f"{result.stderr.decode('utf-8', 'replace').strip()!r}")


class SetUpFailed(Exception):
    """A case's registry could not be made as it needs: the case shows
    nothing, and its program is not run."""


def read_platform(host, view: int):
    """The platform key's state in one view, as a case names it."""
    result = host.reg(["query", hklm(PLATFORM_64), f"/reg:{view}"])
    if result.returncode != 0:
        parent = host.reg(["query", hklm(parent_of(PLATFORM_64)), f"/reg:{view}"])
        return MISSING_KEY if parent.returncode == 0 else MISSING_PARENT
    for line in result.stdout.decode("utf-8", "replace").splitlines():
        fields = line.split()
        if fields[:1] == [VALUE]:
            if fields[1] == "REG_SZ":
                return reg_sz(" ".join(fields[2:]))
            if fields[1] != "REG_DWORD":
                return f"{fields[1]} {' '.join(fields[2:])}"
            return int(fields[2], 16)
    return NO_VALUE


def set_state(host, fixture, windows: WindowsKind, platform: Dict[int, object],
              version=None, stall: bool = False) -> None:
    """Sets a case's state and reads it back with reg; raises SetUpFailed."""
    applied = fixture.apply(state_script(windows, platform, version), stall)
    if applied.returncode != 0:
        raise SetUpFailed(failed_call("setting the registry", applied))
    for view in windows.views:
        if read_platform(host, view) != platform[view]:
            raise SetUpFailed(f"could not set the {view}-bit platform key")


def views_differ(host, windows: WindowsKind, before: Dict[int, object],
                 after: Dict[int, object]) -> List[str]:
    """Each view whose state after the run is not the one wanted: after's,
    or where it names none, the one before."""
    problems = []
    for view in windows.views:
        want = after.get(view, before[view])
        got = read_platform(host, view)
        if got != want:
            problems.append(f"{view}-bit view: {got!r}, expected {want!r}")
    return problems


# DACLs a case gives a key for its run: everyone may read the key and no
# one change it, or no one may even read it. Windows' own DACL lets only
# administrators change the platform keys, but Wine's limited token may
# still change a key that only administrators may: refusing every token
# is what shows the same failure on both.
READ_ONLY_DACL = "D:(A;;KR;;;WD)"
NO_RIGHTS_DACL = "D:"
# What the control tries, and must be refused, under each.
FORBIDDEN = {READ_ONLY_DACL: "write", NO_RIGHTS_DACL: "read"}


@dataclasses.dataclass(frozen=True)
class KeyDacl:
    """A DACL that a case gives a view's platform key for its run, or with
    parent, that key's parent."""
    view: int
    sddl: str
    parent: bool = False

    def key(self, windows: WindowsKind) -> str:
        key = windows.platform_keys[self.view]
        return parent_of(key) if self.parent else key


def changes_the_parent(platform: Dict[int, object], dacls: List[KeyDacl]) -> bool:
    """Whether a case deletes or locks the platform keys' parent, Windows
    Media Foundation. Only a Wine prefix of the run's own may: a snapshot
    holds the platform keys alone, and on Windows that parent holds much
    more, not all of it an administrator's to delete or give back."""
    return MISSING_PARENT in platform.values() or any(dacl.parent for dacl in dacls)


@contextlib.contextmanager
def dacls_for_the_run(fixture, windows: WindowsKind, dacls: List[KeyDacl],
                      problems: List[str]) -> Iterator[None]:
    """dacl_for_the_run for each of dacls, given in their order and given
    back in the reverse one."""
    with contextlib.ExitStack() as stack:
        for dacl in dacls:
            stack.enter_context(dacl_for_the_run(
                fixture, (dacl.view, dacl.key(windows), dacl.sddl), problems))
        yield


@contextlib.contextmanager
def dacl_for_the_run(fixture, target: Optional[Tuple[int, str, str]],
                     problems: List[str]) -> Iterator[None]:
    """With target (view, key, SDDL), that key has that DACL for the body,
    and its own again afterwards, whatever happened; a give-back that fails
    or leaves another DACL is added to problems. Raises SetUpFailed where
    the DACL cannot be read or set, or does not hold."""
    if target is None:
        yield
        return
    view, key, sddl = target
    got = fixture.get_dacl(view, key)
    if got.returncode != 0:
        raise SetUpFailed(failed_call("reading the DACL", got))
    own = got.stdout.decode("utf-8").strip()
    try:
        given = fixture.set_dacl(view, key, sddl)
        if given.returncode != 0:
            raise SetUpFailed(failed_call("setting the DACL", given))
        # The control: unless the DACL holds, the case shows nothing.
        access = FORBIDDEN[sddl]
        probe = fixture.probe(view, key, access)
        if probe.returncode != 0:
            raise SetUpFailed(f"control: a {access} that the DACL {sddl} "
                              f"forbids was not refused "
                              f"({failed_call('probe', probe)})")
        yield
    finally:
        back = fixture.set_dacl(view, key, own)
        now = fixture.get_dacl(view, key)
        if back.returncode != 0 or now.stdout.decode("utf-8").strip() != own:
            problems.append(f"could not give back the DACL {own} of {key}")


def machine_line(host) -> str:
    """What the machine says it is, before anything is changed."""
    result = host.reg(["query", hklm(VERSION), "/reg:64"])
    names = ("ProductName", "DisplayVersion", "ReleaseId", "CurrentBuild")
    found = {}
    for line in result.stdout.decode("utf-8", "replace").splitlines():
        fields = line.split(None, 2)
        if len(fields) == 3 and fields[0] in names:
            found[fields[0]] = fields[2].strip()
    return "machine: " + ", ".join(f"{name} {found[name]}" for name in names
                                   if name in found)
