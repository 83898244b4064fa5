"""Starting Windows programs: directly on Windows, or through wine; with
the token the machine gives them, or through the token launcher with the
kind asked for; and the registry fixture, which sets, saves and restores
the registry for the end-to-end harnesses."""

import os
import shutil
import subprocess
from typing import List, Optional

import wine
from harness.registry import VERSION_VALUES, WindowsKind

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
        # Made for this run by make_prefix, and so stopped by stop.
        self.own_prefix = False
        self.env = (dict(os.environ) if wine_prefix is None
                    else wine.environment(wine_prefix, arch))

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
            wine.stop_server(self.wine_prefix)
            shutil.rmtree(self.wine_prefix)
        wine.start_prefix(self.wine_prefix, template)
        self.own_prefix = True

    def stop(self) -> None:
        """Stops the Wine server of a prefix made for this run; one that
        stands for a machine keeps what it holds only in memory."""
        if self.own_prefix:
            wine.stop_server(self.wine_prefix)


def launcher_skipped(result: subprocess.CompletedProcess) -> Optional[str]:
    """Why the launcher could not start the program with the token asked
    for, or None when it did."""
    if (result.returncode == 77 and not result.stdout
            and result.stderr.startswith(b"token_launcher: skip:")):
        return result.stderr.decode("utf-8", "replace").strip()
    return None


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
        self.program = os.path.abspath(exe)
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

    def run(self, args: List[str],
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
            return self.run(["apply", self._file("script.txt", lines + [["stall"]])],
                            STALL_TIMEOUT)
        return self.run(["apply", self._file("script.txt", lines)])

    def save(self, windows: WindowsKind, path: str,
             timeout: Optional[float] = TIMEOUT) -> subprocess.CompletedProcess:
        targets = [["tree", str(view), key]
                   for view, key in windows.platform_keys.items()]
        targets += [["values", str(view), key, *VERSION_VALUES]
                    for view, key in windows.version_keys.items()]
        return self.run(["save", self._file("targets.txt", targets),
                         self.host.path(path)], timeout)

    def restore(self, path: str) -> subprocess.CompletedProcess:
        return self.run(["restore", self.host.path(path)], timeout=None)

    def get_dacl(self, view: int, key: str) -> subprocess.CompletedProcess:
        return self.run(["get-dacl", str(view), key])

    def set_dacl(self, view: int, key: str, sddl: str) -> subprocess.CompletedProcess:
        return self.run(["set-dacl", str(view), key, sddl])

    def probe(self, view: int, key: str, access: str) -> subprocess.CompletedProcess:
        return self.run(["probe", str(view), key, access])
