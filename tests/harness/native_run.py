"""A run that changes a machine's registry, and gives it back: the refusals
before it starts, the snapshot saved first, Ctrl+C and the like held until
the case under way has ended, the cases run through one loop, the restore
and the check that the registry is as it was, the snapshot kept or removed,
and the closing line. The end-to-end table and the rollout wrapper's table
run through it, natively or in a Wine prefix of their own, and so does the
console-event check around its restores."""

import argparse
import contextlib
import dataclasses
import os
import signal
import subprocess
import sys
import tempfile
from typing import Callable, Iterator, List, Optional

from harness.check import Report
from harness.host import NOT_A_SNAPSHOT, Fixture, FixtureTimedOut, Host
from harness.registry import (NO_VALUE, SetUpFailed, WindowsKind, both,
                              failed_call, machine_line)

DEFAULT_SNAPSHOT = "torvane-registry.snapshot"
RESTORED = "registry put back as it was"


@dataclasses.dataclass
class Case:
    """What every table's case has; a table adds what its runs need."""
    name: str
    args: List[str]
    # The output, byte for byte, each line feed arriving as CR LF.
    stdout: str
    status: int
    # State before the run, per view: MISSING_KEY, MISSING_PARENT, NO_VALUE
    # or a dword.
    platform: dict = dataclasses.field(default_factory=lambda: both(NO_VALUE))
    # State after the run, per view, where it differs from the state before.
    after: dict = dataclasses.field(default_factory=dict)
    elevated: bool = True


def add_options(parser: argparse.ArgumentParser, windows) -> None:
    """The options of a run of a table on a machine, natively or not."""
    parser.add_argument("--launcher", required=True, help="token_launcher.exe")
    parser.add_argument("--fixture", required=True, help="registry_fixture.exe")
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--prefix", help="a Wine prefix to make for the run")
    parser.add_argument("--template", help="with --prefix: make it as a copy "
                        "of this booted prefix (scripts/lib/wine.py)")
    where.add_argument("--native", action="store_true",
                       help="run on this machine, changing its registry")
    parser.add_argument("--change-this-machine", action="store_true",
                        help="with --native: yes, change this machine")
    parser.add_argument("--snapshot", metavar="FILE",
                        help="where to keep what the run saves first (default: "
                             f"{DEFAULT_SNAPSHOT} in the current directory, "
                             "or in the prefix with --prefix)")
    parser.add_argument("--windows", choices=sorted(windows), default="64",
                        help="the machine: 64-bit (default) or 32-bit Windows")
    parser.add_argument("--only", metavar="NAME", action="append",
                        help="run only the case of this name (repeatable)")
    parser.add_argument("--shard", metavar="K/N", default="1/1",
                        help="run only every Nth case, from the Kth on")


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


def cases_to_run(program: str, options, changes: str, cases_by_windows,
                 parser: argparse.ArgumentParser):
    """The cases of the table for --windows that --only names (all by
    default), then every Nth of them from the Kth on for --shard K/N; None,
    having said why, for --native without --change-this-machine, or where
    --only names a case there is not."""
    if refused_without_consent(program, options, changes):
        return None
    only = options.only
    chosen = [case for case in cases_by_windows[options.windows]
              if only is None or case.name in only]
    if not chosen or (only and len(chosen) != len(set(only))):
        print(f"no case named as in {only!r}", file=sys.stderr)
        return None
    shard, shards = (int(part) for part in options.shard.split("/"))
    if not 1 <= shard <= shards:
        parser.error("--shard K/N needs 1 <= K <= N")
    return chosen[shard - 1::shards]


def set_the_machine_up(host: Host, native: bool,
                       template: Optional[str]) -> None:
    """A Wine prefix is made for a run that is not native; a machine the
    run was let change is named first, as it says it is."""
    if native:
        print(machine_line(host), flush=True)
    else:
        host.make_prefix(template)


def snapshot_path(given: Optional[str], host: Host) -> str:
    """--snapshot, or by default in the run's own prefix, or in the current
    directory on a machine the run was let change."""
    place = host.wine_prefix if host.own_prefix else os.getcwd()
    return os.path.abspath(given or os.path.join(place, DEFAULT_SNAPSHOT))


SIGNALS = ("SIGINT", "SIGTERM", "SIGBREAK", "SIGHUP")


class StopRequests:
    """Ctrl+C and the like, held until the case under way has ended.

    An interrupt raised at any other point could leave a program started but
    never waited for (Python cannot kill a child that it was still starting),
    and that program's changes could land after the restore.
    """

    def __init__(self):
        self.signal: Optional[str] = None
        self.reported = False

    def hold(self) -> None:
        for name in SIGNALS:
            if hasattr(signal, name):
                signal.signal(getattr(signal, name), self._note)

    @staticmethod
    def ignore_from_now_on() -> None:
        """For the run's last steps: Python sets its own handlers back to the
        defaults as it ends, so a Ctrl+C then would end it by the signal,
        with the run's status lost. Ignored signals stay ignored."""
        for name in SIGNALS:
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

    def report(self, cases_run: int, cases: int, report: Report) -> None:
        """Says, once, that the run was asked to stop, however late: a run
        that was is never taken for a pass."""
        if self.signal is None or self.reported:
            return
        self.reported = True
        report.fail(f"interrupted by {self.signal}: {cases_run} of {cases} "
                    "cases run")


@dataclasses.dataclass
class Outcome:
    problems: List[str] = dataclasses.field(default_factory=list)
    skipped: Optional[str] = None  # why the case could not run here


class Runner:
    """A table's runner: run(case) gives the case's Outcome. set_up, around
    all the table's cases, is given the fixture the run saves and restores
    with and a scratch folder; a table that lays out more for its cases,
    and takes it away after them, does that there."""

    label = ""  # the program the cases' lines name

    def __init__(self, host: Host, windows: WindowsKind):
        self.host = host
        self.windows = windows
        self.fixture: Optional[Fixture] = None

    @contextlib.contextmanager
    def set_up(self, fixture: Fixture, scratch: str) -> Iterator[None]:
        del scratch
        self.fixture = fixture
        yield

    def run(self, case: Case) -> Outcome:
        """What note found, with a set-up that failed or a run killed at
        its limit among the problems, and what was noted before either."""
        outcome = Outcome()
        try:
            self.note(case, outcome)
        except SetUpFailed as error:
            outcome.problems.insert(0, str(error))
        except subprocess.TimeoutExpired as error:
            # The launcher is killed, and with it, by its job, what it
            # started: the restore after the last case may go ahead.
            outcome.problems.append(f"killed after {error.timeout:g} s: "
                                    f"{subprocess.list2cmdline(error.cmd)}")
        return outcome

    def note(self, case: Case, outcome: Outcome) -> None:
        """Runs the case, noting its problems, or why it could not run
        here, in outcome as they are found."""
        raise NotImplementedError


def run_cases(cases, runner: Runner, stop: StopRequests,
              report: Report) -> int:
    """Reports each case in one line, with its problems under it; a held
    Ctrl+C ends the run after the case under way. Returns how many ran."""
    run = 0
    for case in cases:
        if stop.signal is not None:
            break
        outcome = runner.run(case)
        run += 1
        label = f"{case.name} ({runner.label} {' '.join(case.args)})"
        if outcome.problems:
            report.fail(label, outcome.problems)
        elif outcome.skipped:
            report.skip(label, outcome.skipped)
        else:
            report.ok(case.name)
    stop.report(run, len(cases), report)
    return run


def save_first(fixture: Fixture, windows: WindowsKind, snapshot: str,
               report: Report) -> bool:
    """Saves what the run will change; False, having said why, if it could
    not, with nothing changed."""
    try:
        saved = fixture.save(windows, snapshot)
    except FixtureTimedOut as error:
        # Nothing was changed yet: what it may have written is no record.
        if os.path.exists(snapshot):
            os.remove(snapshot)
        report.fail(f"saving the registry: {error}. Nothing was changed.")
        return False
    if saved.returncode != 0:
        report.fail(failed_call("saving the registry", saved))
        return False
    return True


def check_restored(fixture: Fixture, windows: WindowsKind, snapshot: str,
                   result: subprocess.CompletedProcess) -> Optional[str]:
    """After the fixture's restore, with its result: None when the registry
    is as the snapshot has it, else what is wrong."""
    if result.returncode != 0:
        return failed_call("putting the registry back", result)
    after = os.path.join(fixture.scratch, "after.snapshot")
    again = fixture.save(windows, after, timeout=None)
    if again.returncode != 0:
        return failed_call("saving the registry again", again)
    # A fixture killed as it started may still report success under Wine.
    if not os.path.isfile(after):
        return "saving the registry again wrote no snapshot"
    with open(snapshot, "rb") as before_file, open(after, "rb") as after_file:
        if before_file.read() != after_file.read():
            return "the registry is not as it was before the run"
    return None


def report_restored(problem: Optional[str], report: Report) -> bool:
    if problem is not None:
        report.fail(problem)
        return False
    report.ok(RESTORED)
    return True


def keep_or_remove(snapshot: str, restored: bool, fixture: Fixture) -> None:
    if restored:
        os.remove(snapshot)
        return
    launcher = os.path.abspath(fixture.host.launcher)
    print(f"the snapshot is kept: {snapshot}\n"
          "     put the registry back from it with: end_to_end.py --native "
          f"--change-this-machine --restore-from {snapshot} "
          f"--launcher {launcher} --fixture {fixture.program}", flush=True)


def put_back_or_keep(fixture: Fixture, windows: WindowsKind, snapshot: str,
                     cut_short: Optional[FixtureTimedOut],
                     report: Report) -> bool:
    """At the run's end: puts the registry back and checks it, unless a
    fixture's run was killed, which may have stopped half-way through a
    step and still be ending; either way, the snapshot is removed only once
    the registry is as it was."""
    if cut_short is None:
        restored = report_restored(
            check_restored(fixture, windows, snapshot,
                           fixture.restore(snapshot)), report)
    else:
        report.fail(f"{cut_short}: the registry is not put back, as that step "
                    "may still be ending")
        restored = False
    keep_or_remove(snapshot, restored, fixture)
    return restored


def changing_the_registry(program: str, host: Host, windows: WindowsKind,
                          snapshot: str, fixture_exe: str, report: Report,
                          work: Callable[[Fixture, str], None],
                          stop: Optional[StopRequests] = None,
                          **fixture_options) -> Optional[int]:
    """Saves what the run changes, has work(fixture, scratch) change it,
    then puts it back and checks it, whatever happened; the snapshot is
    printed before anything is changed. Refuses with status 2, and no
    closing line, where an earlier run's snapshot is still there. With
    stop, signals are held from the save on, and ignored once it is over."""
    if earlier_snapshot(program, snapshot):
        host.stop()
        return 2
    if stop is not None:
        stop.hold()
    with tempfile.TemporaryDirectory() as scratch:
        fixture = Fixture(host, fixture_exe, scratch, **fixture_options)
        print(f"snapshot: {snapshot}", flush=True)
        if not save_first(fixture, windows, snapshot, report):
            host.stop()
            return None
        cut_short = None
        try:
            work(fixture, scratch)
        except FixtureTimedOut as error:
            cut_short = error
        finally:
            # Signals stay held, so a second Ctrl+C cannot cut this short.
            put_back_or_keep(fixture, windows, snapshot, cut_short, report)
            host.stop()
    if stop is not None:
        stop.ignore_from_now_on()
    return None


def run_table(program: str, options, runner: Runner, cases,
              **fixture_options) -> int:
    """Runs a table's cases through its runner between the save and the
    restore, and ends with the closing line; returns the exit status. The
    options are add_options's."""
    host = runner.host
    set_the_machine_up(host, options.native, options.template)
    snapshot = snapshot_path(options.snapshot, host)
    report = Report()
    stop = StopRequests()
    cases_run = 0

    def work(fixture: Fixture, scratch: str) -> None:
        nonlocal cases_run
        with runner.set_up(fixture, scratch):
            cases_run = run_cases(cases, runner, stop, report)
    refused = changing_the_registry(program, host, runner.windows, snapshot,
                                    options.fixture, report, work, stop,
                                    **fixture_options)
    if refused is not None:
        return refused
    # A signal that came during the restore, which it did not cut short.
    stop.report(cases_run, len(cases), report)
    # Only cases skip. A Wine prefix of our own can give every case the
    # token it needs: a skip there means the launcher has stopped working,
    # not a machine that cannot run the case.
    if report.skipped and host.own_prefix:
        report.fail("cases were skipped in a Wine prefix of the run's own")
    if not report.failed and report.skipped == cases_run:
        report.fail("no case passed")
    return report.close()


def restore_from(program: str, host: Host, windows: WindowsKind,
                 snapshot: str, fixture_exe: str, **fixture_options) -> int:
    """Puts the registry back from a kept snapshot, and checks it."""
    snapshot = os.path.abspath(snapshot)
    if not os.path.isfile(snapshot):
        print(f"{program}: no snapshot at {snapshot}. Nothing was changed.",
              file=sys.stderr)
        return 2
    stop = StopRequests()
    stop.hold()
    report = Report()
    with tempfile.TemporaryDirectory() as scratch:
        fixture = Fixture(host, fixture_exe, scratch, **fixture_options)
        put_back = fixture.restore(snapshot)
        if put_back.returncode == NOT_A_SNAPSHOT:
            print(f"{program}: {snapshot} is not a whole snapshot of this "
                  "suite's. Nothing was changed.", file=sys.stderr)
            return 2
        restored = report_restored(
            check_restored(fixture, windows, snapshot, put_back), report)
        keep_or_remove(snapshot, restored, fixture)
    stop.ignore_from_now_on()
    return report.close()
