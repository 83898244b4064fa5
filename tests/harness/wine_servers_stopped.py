"""A plain run of one test, `ctest -R '^unit_tests$'` as a developer types
it, leaves no Wine process of the build tree behind: the cleanup of the
fixtures it pulls in stops every prefix their suites started.

  wine_servers_stopped.py --ctest CTEST --tests DIR --build DIR

The run's wineservers leave their parents as they start, so this check
adopts its orphans (a child subreaper) and looks only at those: what other
build trees, or other runs on this machine, keep running does not count.
CTest runs it alone (RUN_SERIAL), because the cleanup it runs stops every
64-bit prefix of the build tree, those of suites running beside it too."""

import argparse
import ctypes
import os
import subprocess
import sys
import time

import psutil

from harness.check import Report

PR_SET_CHILD_SUBREAPER = 36
# How long a process that a cleanup killed may take to end.
GRACE_SECONDS = 10
# Within CTest's limit for this check, so that the verdict is this one's.
CTEST_SECONDS = 240


def adopt_orphans() -> None:
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        error = ctypes.get_errno()
        raise OSError(error, "prctl(PR_SET_CHILD_SUBREAPER): " + os.strerror(error))


def reap() -> None:
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def in_build_tree(process: psutil.Process, build: str) -> bool:
    try:
        if process.status() == psutil.STATUS_ZOMBIE:
            return False
        prefix = process.environ().get("WINEPREFIX", "")
    except (psutil.NoSuchProcess, psutil.AccessDenied):
        return False
    return bool(prefix) and os.path.abspath(prefix).startswith(build + os.sep)


def left_behind(build: str) -> list:
    """What still runs under this process in a prefix of the build tree
    once those a cleanup stopped have had their time to end."""
    deadline = time.monotonic() + GRACE_SECONDS
    while True:
        reap()
        left = [process for process in psutil.Process().children(recursive=True)
                if in_build_tree(process, build)]
        if not left or time.monotonic() > deadline:
            return left
        time.sleep(0.2)


def describe(process: psutil.Process) -> str:
    try:
        return (f"{process.pid} {' '.join(process.cmdline())} "
                f"WINEPREFIX={process.environ().get('WINEPREFIX')}")
    except (psutil.NoSuchProcess, psutil.AccessDenied):
        return f"{process.pid} (ended while being read)"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ctest", required=True)
    parser.add_argument("--tests", required=True,
                        help="the build tree's tests folder, whose CTest file "
                        "the run reads and whose Testing folder it writes")
    parser.add_argument("--build", required=True)
    options = parser.parse_args()
    report = Report()
    adopt_orphans()
    try:
        run = subprocess.run([options.ctest, "--test-dir", options.tests,
                              "-R", "^unit_tests$"],
                             stdin=subprocess.DEVNULL, capture_output=True,
                             text=True, timeout=CTEST_SECONDS, check=False)
        report.check(run.returncode == 0, "ctest -R '^unit_tests$' passes",
                     run.stdout + run.stderr)
    except subprocess.TimeoutExpired:
        report.fail("ctest -R '^unit_tests$' passes",
                    [f"killed after {CTEST_SECONDS} s"])
    left = left_behind(os.path.abspath(options.build))
    report.check(not left, "no Wine process of the build tree is left "
                 "running after it", "\n".join(describe(p) for p in left))
    return report.close()


if __name__ == "__main__":
    sys.exit(main())
