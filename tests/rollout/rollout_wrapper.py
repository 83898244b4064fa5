#!/usr/bin/env python3
"""Runs rollout/frame-server.cmd, the desired-state wrapper, on a real
registry, under Wine or on Windows, as a table of cases: the state of each
view before, the state wanted, then the exit status, the output, the state
of each view after and the line added to the log.

  rollout_wrapper.py --wrapper CMD --exe EXE --launcher EXE --fixture EXE
                   --stand-in EXE
                   (--prefix DIR [--template DIR] --icacls EXE |
                    --native --change-this-machine)
                   [--windows 64|32] [--only NAME]... [--shard K/N]

Each case lays out a package of its own, as the zip does (torvane.exe, and
the wrapper in rollout/) or as the case names it, sets the registry through
registry_fixture.exe, and starts the wrapper through token_launcher.exe with
the token the case names. --stand-in is a program that exits 0 and changes
nothing, for the case of a torvane.exe that claims a change it did not make.
The package's folder has blanks, "(x86)" and "&" in its path, as cmd reads
each of them wrong where a path is not quoted. Under Wine, whose icacls is a
stub, --icacls (icacls_stand_in.exe) takes its place in the prefix.

As end_to_end.py does, through the same harness.native_run, the run saves
what it touches (the registry, and %SystemRoot%\\Torvane natively) and puts
it back when it ends; a kept snapshot is put back with end_to_end.py
--restore-from.
"""

import argparse
import contextlib
import os
import re
import shutil
import stat
import sys
from typing import Dict, Iterator, List, Optional, Tuple

from harness import native_run, registry
from harness.expected_texts import AFTER, BEFORE, NO_LOG
from harness.host import Host, launcher_skipped
from harness.registry import MISSING_KEY, MISSING_PARENT, NO_VALUE
from rollout.wrapper_cases import CASES_BY_WINDOWS, UNREADABLE, Case

# How each view's state is named in the output and the log.
NAMES = {MISSING_KEY: "no-key", MISSING_PARENT: "no-key", NO_VALUE: "absent",
         UNREADABLE: "unreadable"}

# Why a case is skipped on Windows itself.
NATIVE_PARENT = ("it changes Windows Media Foundation itself, which only a Wine "
                 "prefix of the run's own may")


def name(state) -> str:
    return NAMES.get(state, "0" if state == 0 else "other")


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
    if case.status == 0 or case.exe in ("missing", "both"):
        after = before
    before_text, before_log = views_text(before)
    after_text, after_log = views_text(after)
    stdout = case.stdout.format(before=BEFORE.format(before_text),
                                after=AFTER.format(after_text),
                                package=package, log_dir="{log_dir}")
    wanted = case.args[0].lower() if case.args else ""
    log = (f"frame-server {wanted} before {before_log} after {after_log} "
           f"exit {case.status}")
    return stdout, log


# What cmd reads as more than text outside quotes: & ^ ( ) !, which a
# computer name may hold, and > | to make the harm plain. Not %: Wine's cmd
# expands again what an expansion gave, so %x% in a name would be lost
# there, though Windows' cmd keeps it.
ODD_NAME = "PC&echo INJECTED>injected.txt^|(x)!y!"


def log_line(line: str, host_name: str, zone: str, wanted: str) -> bool:
    """Whether a line of the log is the one wanted: the host, the states
    and the exit, then the time zone's key and a time in the machine's own
    form, quoted."""
    head = f"host \"{host_name}\" {wanted} zone \"{zone}\" time \""
    return (line.startswith(head) and line.endswith('"') and '"' not in line[len(head):-1]
            and len(line) > len(head) + 1)


class Package:
    """A folder laid out as the zip is, with the wrapper in rollout/."""

    def __init__(self, root: str, wrapper: str, exe: str, stand_in: str):
        self.root = root
        self.wrapper = os.path.join(root, "rollout", "frame-server.cmd")
        self.without_system_root = os.path.join(root, "rollout", "without-SystemRoot.cmd")
        self.odd_name = os.path.join(root, "rollout", "odd-name.cmd")
        self.sources = {"package": (exe, os.path.join(root, "torvane.exe")),
                        "beside": (exe, os.path.join(root, "rollout", "torvane.exe")),
                        "stand-in": (stand_in, os.path.join(root, "torvane.exe"))}
        os.makedirs(os.path.dirname(self.wrapper), exist_ok=True)
        shutil.copyfile(wrapper, self.wrapper)
        with open(self.without_system_root, "w", encoding="ascii", newline="\r\n") as out:
            out.write('@echo off\nset "SystemRoot="\n"%~dp0frame-server.cmd" %*\n')
        # Read from a file, as a line in a script would be expanded first.
        with open(os.path.join(root, "rollout", "odd-name.txt"), "w", encoding="ascii",
                  newline="\r\n") as out:
            out.write(ODD_NAME + "\n")
        with open(self.odd_name, "w", encoding="ascii", newline="\r\n") as out:
            out.write('@echo off\nset /p COMPUTERNAME=<"%~dp0odd-name.txt"\n'
                      '"%~dp0frame-server.cmd" %*\n')

    def lay_out(self, exe: str) -> None:
        for _, path in self.sources.values():
            if os.path.exists(path):
                os.remove(path)
        for source, path in ([self.sources["package"], self.sources["beside"]]
                             if exe == "both" else [self.sources[exe]] if exe in self.sources
                             else []):
            shutil.copyfile(source, path)


def remove(path: str) -> None:
    """Removes a file, a folder or a link to one, read-only or not."""
    if os.path.islink(path):
        os.remove(path)
    elif os.path.isfile(path):
        os.chmod(path, stat.S_IWRITE)
        os.remove(path)
    elif os.path.isdir(path):
        # A junction: removed as a link, never followed.
        if hasattr(os.path, "isjunction") and os.path.isjunction(path):
            os.rmdir(path)
            return
        for entry in os.listdir(path):
            remove(os.path.join(path, entry))
        os.rmdir(path)


class Log:
    """%SystemRoot%\\Torvane as the machine has it; what was there before
    the run is kept aside and put back."""

    def __init__(self, host: Host, scratch: str):
        self.host = host
        if host.wine_prefix is None:
            self.system_root = os.environ.get("SystemRoot", r"C:\Windows")
            system_root = self.system_root
            self.kept_dacls = []
        else:
            # What %SystemRoot% is in Wine's own spelling.
            self.system_root = "C:\\windows"
            system_root = os.path.join(host.wine_prefix, "drive_c", "windows")
            self.kept_dacls = [os.path.join(system_root, folder, "icacls-stand-in.d")
                               for folder in ("system32", "syswow64")]
        self.windows_folder = self.system_root + "\\Torvane"
        self.folder = os.path.join(system_root, "Torvane")
        self.path = os.path.join(self.folder, "rollout.log")
        self.elsewhere = os.path.join(scratch, "log-link-target")
        self.kept = os.path.join(scratch, "Torvane-before")
        if os.path.lexists(self.folder):
            shutil.move(self.folder, self.kept)

    def clear(self) -> None:
        for path in [self.folder, self.elsewhere] + self.kept_dacls:
            if os.path.lexists(path):
                remove(path)

    def lay_out(self, kind: str) -> None:
        """The folder as a case names it, before the run; "read-only" and
        "in-the-way" once the wrapper has made it."""
        self.clear()
        if kind == "link":
            os.makedirs(self.elsewhere)
            if os.name == "nt":
                # A junction, which any administrator may make.
                import _winapi  # pylint: disable=import-outside-toplevel
                _winapi.CreateJunction(self.elsewhere, self.folder)
            else:
                os.symlink(self.elsewhere, self.folder)
        elif kind == "foreign":
            os.makedirs(self.folder)
        elif kind == "null-dacl":
            os.makedirs(self.folder)
            self.give_null_dacl()
        elif kind == "users-too":
            # Protected, with the wrapper's two entries and one more.
            os.makedirs(self.folder)
            icacls = self.host.run([self.system_root + r"\System32\icacls.exe",
                                    self.windows_folder, "/inheritance:r", "/grant:r",
                                    "*S-1-5-18:(OI)(CI)F", "*S-1-5-32-544:(OI)(CI)F",
                                    "*S-1-5-32-545:(OI)(CI)F"])
            if icacls.returncode != 0:
                raise RuntimeError(f"icacls: {icacls.stdout!r} {icacls.stderr!r}")

    def give_null_dacl(self) -> None:
        """No DACL at all, protected from what %SystemRoot% passes on,
        which icacls cannot give: under Wine, kept where
        the stand-in keeps what it is given, a file named by the hex digits
        of the folder's full path in upper case."""
        if self.host.wine_prefix is None:
            import ctypes  # pylint: disable=import-outside-toplevel
            file_object, protected_dacl = 1, 0x80000004
            error = ctypes.windll.advapi32.SetNamedSecurityInfoW(
                self.folder, file_object, ctypes.c_uint(protected_dacl), None, None, None, None)
            if error:
                raise RuntimeError(f"SetNamedSecurityInfoW: error {error}")
            return
        name = "".join(f"{ord(c):04x}" for c in self.windows_folder.upper())
        for kept in self.kept_dacls:
            os.makedirs(kept, exist_ok=True)
            with open(os.path.join(kept, name), "w", encoding="ascii") as out:
                out.write("D:PNO_ACCESS_CONTROL")

    def spoil(self, kind: str) -> None:
        if kind == "read-only":
            os.chmod(self.path, stat.S_IREAD)
        elif kind == "in-the-way":
            # A folder where the file should be: no append can succeed, on
            # Windows or under Wine, whatever the token.
            os.remove(self.path)
            os.makedirs(self.path)

    def lines(self) -> List[str]:
        if not os.path.isfile(self.path):
            return []
        with open(self.path, "rb") as log:
            return [line for line in
                    log.read().decode("utf-8", "replace").split("\r\n") if line]

    def written_elsewhere(self) -> List[str]:
        """What a run left in the folder that the log folder links to, or in
        a folder the harness made in its place."""
        found = os.listdir(self.elsewhere) if os.path.isdir(self.elsewhere) else []
        if os.path.isdir(self.folder) and not os.path.islink(self.folder) \
                and not os.path.exists(self.path) and not found:
            found = os.listdir(self.folder)
        return found

    def put_back(self) -> None:
        self.clear()
        if os.path.lexists(self.kept):
            shutil.move(self.kept, self.folder)


def put_icacls_in_place(host: Host, stand_in: str) -> None:
    """Wine's icacls, a stub, gives way to the stand-in, which Wine would
    pass over for its own but for the override. The prefix's file is a
    link to the template's, so it is unlinked, never written over."""
    host.env["WINEDLLOVERRIDES"] += ";icacls.exe=n"
    for folder in ("system32", "syswow64"):
        path = os.path.join(host.wine_prefix, "drive_c", "windows", folder, "icacls.exe")
        if os.path.exists(path):
            os.remove(path)
            shutil.copyfile(stand_in, path)


def machine_identity(host: Host) -> Tuple[str, str]:
    """(computer name, time zone key) as Windows gives them."""
    named = host.run(["cmd", "/c", "echo %COMPUTERNAME%"])
    zone = host.reg(["query", r"HKLM\SYSTEM\CurrentControlSet\Control\TimeZoneInformation",
                     "/v", "TimeZoneKeyName"])
    found = re.search(rb"TimeZoneKeyName\s+REG_SZ\s+([^\r\n]*)", zone.stdout)
    return (named.stdout.decode("ascii", "replace").strip(),
            found.group(1).decode("ascii", "replace").strip() if found else "unknown")


STATUS_LINE = re.compile(
    rb"token_launcher: exit status (\d+), started with [^\r\n]+\r?\n\Z")


# The log's folder as the case lays it out, where the wrapper must refuse it.
REFUSED_LOG = ("link", "foreign", "users-too", "null-dacl", "read-only", "in-the-way")


def logs(case: Case) -> bool:
    """Whether the wrapper tries to log at all: not on a usage error, not
    on a check."""
    return (case.status != 2 and case.args[0].lower() != "check"
            and not case.without_system_root)


class Wrapper(native_run.Runner):
    """Runs each case's package and log folder through the wrapper, with
    the token the case names, and compares what it printed, returned, left
    in the registry and logged."""

    label = "frame-server.cmd"

    def __init__(self, host: Host, windows: registry.WindowsKind, options):
        super().__init__(host, windows)
        self.options = options
        self.package: Optional[Package] = None
        self.log: Optional[Log] = None
        self.identity = ("", "")

    @contextlib.contextmanager
    def set_up(self, fixture, scratch: str) -> Iterator[None]:
        """What the cases share: the package, the log folder, which is put
        back as it was after them, and in a Wine prefix the stand-in for
        icacls."""
        self.fixture = fixture
        options = self.options
        if self.host.own_prefix:
            put_icacls_in_place(self.host, options.icacls)
        self.package = Package(os.path.join(scratch, "Program Files (x86)", "Tor & vane"),
                               options.wrapper, options.exe, options.stand_in)
        self.log = Log(self.host, scratch)
        self.identity = machine_identity(self.host)
        try:
            yield
        finally:
            # Windows refuses to move or remove what another handle holds
            # open (a virus scanner, the indexer): the registry still goes
            # back, and the snapshot is still kept or removed, as that is
            # done after this.
            self.log.put_back()

    def note(self, case: Case, outcome: native_run.Outcome) -> None:
        if not self.host.own_prefix and registry.changes_the_parent(case.platform, case.dacls):
            outcome.skipped = NATIVE_PARENT
            return
        problem = self.lay_out(case)
        if problem:
            outcome.problems.append(problem)
            return
        result = self.start(case, outcome.problems)
        outcome.skipped = launcher_skipped(result)
        if not outcome.skipped:
            outcome.problems += self.differences(case, result)

    def lay_out(self, case: Case) -> Optional[str]:
        """The registry, the package and the log folder as the case has
        them; what went wrong, if anything did."""
        registry.set_state(self.host, self.fixture, self.windows, case.platform,
                           case.version)
        self.package.lay_out(case.exe)
        self.log.lay_out(case.log)
        if case.log not in ("read-only", "in-the-way"):
            return None
        # The wrapper's own folder and first line, from a run that finds
        # nothing to change: the case's state is on.
        first = self.host.run_as("elevated", [self.host.path(self.package.wrapper), "on"])
        if first.returncode != 0 or len(self.log.lines()) != 1:
            return (f"a first run of \"on\" did not log: {first.stdout!r}, "
                    f"log {self.log.lines()!r}")
        self.log.spoil(case.log)
        return None

    def start(self, case: Case, problems: List[str]):
        """The wrapper's run, through the script the case names, with its
        rights taken away from the keys it names."""
        package = self.package
        with registry.dacls_for_the_run(self.fixture, self.windows, case.dacls, problems):
            kind = "elevated" if case.elevated else "limited"
            script = (package.without_system_root if case.without_system_root
                      else package.odd_name if case.odd_name else package.wrapper)
            return self.host.run_as(kind, ["--print-status", self.host.path(script),
                                           *case.args])

    def differences(self, case: Case, result) -> List[str]:
        stdout, log_tail = expected_output(case, self.windows.views,
                                           self.host.path(self.package.root))
        # A limited token may write into %SystemRoot% under Wine, not on
        # Windows.
        refused = case.log in REFUSED_LOG
        if case.log == "read-only" and self.host.wine_prefix is not None \
                and os.geteuid() == 0:
            # Wine leaves the read-only attribute to the Unix mode, which
            # root passes by: the line is appended. Windows refuses even
            # SYSTEM.
            refused = False
            stdout = stdout.replace(NO_LOG, "")
        if logs(case) and not case.elevated and self.host.wine_prefix is None:
            stdout += NO_LOG
            refused = True
        stdout = stdout.replace("{log_dir}", self.log.windows_folder)
        return (self.output_differences(case, result, stdout)
                + registry.views_differ(self.host, self.windows, case.platform,
                                        case.after)
                + self.log_differences(case, refused, log_tail))

    def output_differences(self, case: Case, result, stdout: str) -> List[str]:
        problems = []
        expected = stdout.replace("\n", "\r\n").encode("ascii")
        if result.stdout != expected:
            problems.append(f"stdout {result.stdout!r}, expected {expected!r}")
        # The wrapper's own status, in full, as the launcher saw it; Linux
        # sees only its low 8 bits under Wine, Windows all of it.
        reported = STATUS_LINE.search(result.stderr)
        stderr = result.stderr[:reported.start()] if reported else result.stderr
        if stderr:
            problems.append(f"stderr {stderr!r}, expected nothing")
        if reported is None or int(reported.group(1)) != case.status:
            problems.append(f"exit status {reported and int(reported.group(1))}, "
                            f"expected {case.status}")
        low_bits_only = self.host.wine_prefix is not None
        if result.returncode != (case.status & 0xFF if low_bits_only else case.status):
            problems.append(f"the launcher's exit status {result.returncode} is not "
                            f"the wrapper's {case.status}")
        return problems

    def log_differences(self, case: Case, refused: bool, log_tail: str) -> List[str]:
        log = self.log
        lines = log.lines()
        if not logs(case) or refused:
            # What was there stays: the first run's line, or nothing.
            want = 1 if case.log == "read-only" else 0
            if len(lines) != want or log.written_elsewhere():
                return [f"log {lines!r} (and through the link "
                        f"{log.written_elsewhere()!r}), expected {want} lines"]
            return []
        host_name = ODD_NAME if case.odd_name else self.identity[0]
        if not lines or not log_line(lines[-1], host_name, self.identity[1], log_tail) \
                or len(lines) != (2 if case.log == "read-only" else 1):
            return [f"log {lines!r}, expected one line of the host "
                    f"{host_name}, {log_tail!r}, the zone {self.identity[1]} "
                    "and a time"]
        return []


def main() -> int:
    parser = argparse.ArgumentParser(
        description=__doc__.splitlines()[0],
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="\n".join(__doc__.splitlines()[2:]))
    for option in ("--wrapper", "--exe", "--stand-in"):
        parser.add_argument(option, required=True)
    native_run.add_options(parser, CASES_BY_WINDOWS)
    parser.add_argument("--icacls", help="with --prefix: icacls_stand_in.exe")
    options = parser.parse_args()

    cases = native_run.cases_to_run("rollout_wrapper", options,
                                    "registry and %SystemRoot%\\Torvane",
                                    CASES_BY_WINDOWS, parser)
    if cases is None:
        return 2
    if options.prefix and options.icacls is None:
        parser.error("--prefix needs --icacls")
    windows = registry.WINDOWS[options.windows]
    host = Host(None if options.native else os.path.abspath(options.prefix),
                windows.arch, options.launcher)
    return native_run.run_table("rollout_wrapper", options,
                                Wrapper(host, windows, options), cases)


if __name__ == "__main__":
    sys.exit(main())
