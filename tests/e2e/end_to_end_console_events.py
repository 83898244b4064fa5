#!/usr/bin/env python3
"""Shows that the suite's two Windows helpers live through the console
events that reach every process on a console: the token launcher, and the
registry fixture started by it to put the registry back from a snapshot.
Each is sent the event while it waits for one, at the point it announces,
and must go on; the restore must then be whole.

  end_to_end_console_events.py --launcher EXE --fixture EXE --prefix DIR
                          [--template BOOTED_PREFIX]
      under Wine: Ctrl+C, as a SIGINT to the launcher's process group,
      which Wine hands on to each program as CTRL_C_EVENT. No handler ever
      gets a Ctrl+Break under Wine (Wine 8's GenerateConsoleCtrlEvent
      refuses it; Wine 10's makes it a SIGQUIT, which ends a Wine process
      without calling its handlers), so only Windows shows that one.
  end_to_end_console_events.py --native --change-this-machine --launcher EXE
                          --fixture EXE
      on Windows, in a console of its own: Ctrl+C to every process on it
      and Ctrl+Break to the launcher's process group, through
      GenerateConsoleCtrlEvent. It deletes the 64-bit platform key and
      restores it, as end_to_end.py --native does: a throwaway machine only.
"""

import argparse
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

from harness import native_run
from harness.check import Report
from harness.host import Host
from harness.registry import (MISSING_KEY, NO_VALUE, WINDOWS, failed_call,
                              state_script)

# What each restore has to undo: the 64-bit platform key deleted.
CHANGED = {64: MISSING_KEY, 32: NO_VALUE}
# The helpers' own words once the event has come and they live on.
WENT_ON = "{program}: {event} came as it waited, and it goes on"
# Where each waits.
WAITING = {"token_launcher": "the launcher waits to start the fixture",
           "registry_fixture": "the fixture waits in its restore"}


class Delivery:
    """How an event reaches the launcher's run, here."""

    def __init__(self, platform, event, how, start_flags, send):
        self.platform, self.event, self.how = platform, event, how
        self.start_flags = start_flags
        self.send = send


def deliveries(native):
    if not native:
        return [Delivery("Wine", "Ctrl+C",
                         "a SIGINT to the launcher's process group", 0,
                         lambda run: os.killpg(run.pid, signal.SIGINT))]
    return [
        # Ctrl+C cannot be sent to one group: to every process on this
        # console, which is the check's own, all of which take Ctrl+C.
        Delivery("Windows", "Ctrl+C",
                 "GenerateConsoleCtrlEvent to every process on the console",
                 0, lambda run: os.kill(0, signal.CTRL_C_EVENT)),
        Delivery("Windows", "Ctrl+Break",
                 "GenerateConsoleCtrlEvent to the launcher's process group",
                 subprocess.CREATE_NEW_PROCESS_GROUP,
                 lambda run: os.kill(run.pid, signal.CTRL_BREAK_EVENT)),
    ]


def restore_waiting(host, options, snapshot, scratch, delivery):
    """The launcher starts the fixture's restore; each waits for the event,
    which is sent as each says it waits. Returns the run's result and the
    helpers that waited and were sent it."""
    waits = tempfile.mkdtemp(dir=scratch)
    announce = {program: os.path.join(waits, program)
                for program in ("token_launcher", "registry_fixture")}
    command = [host.path(options.launcher),
               "--wait-for-console-event", host.path(announce["token_launcher"]),
               "--elevated", host.path(options.fixture),
               "--wait-for-console-event", host.path(announce["registry_fixture"]),
               "restore", host.path(snapshot)]
    if host.wine_prefix is not None:
        command = ["wine"] + command
    run = subprocess.Popen(command, env=host.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           creationflags=delivery.start_flags,
                           start_new_session=host.wine_prefix is not None)
    streams = {}
    readers = [threading.Thread(target=lambda name=name: streams.__setitem__(
                   name, getattr(run, name).read())) for name in ("stdout", "stderr")]
    for reader in readers:
        reader.start()
    sent = []
    # Only against a hang: each helper waits for the check, never the
    # other way round.
    deadline = time.monotonic() + 300
    for program in ("token_launcher", "registry_fixture"):
        while (not os.path.exists(announce[program]) and run.poll() is None
               and time.monotonic() < deadline):
            time.sleep(0.01)
        if not os.path.exists(announce[program]):
            break
        delivery.send(run)
        sent.append(program)
    try:
        status = run.wait(timeout=max(1.0, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        run.kill()
        status = run.wait()
    for reader in readers:
        reader.join()
    return subprocess.CompletedProcess(command, status, streams["stdout"],
                                       streams["stderr"]), sent


def in_a_console_of_its_own():
    """Runs this check again in a new console, whose every process may be
    sent Ctrl+C without reaching anything of the runner's, and hands on its
    output and status."""
    inner = subprocess.run(
        [sys.executable, os.path.abspath(__file__), *sys.argv[1:],
         "--in-own-console"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT, creationflags=subprocess.CREATE_NEW_CONSOLE,
        check=False, timeout=900)
    sys.stdout.buffer.write(inner.stdout)
    sys.stdout.flush()
    return inner.returncode


def take_ctrl_c():
    """Ctrl+C on this console is ignored here but handled as usual by the
    helpers this starts, which inherit the console's Ctrl+C as it is set."""
    import ctypes
    ctypes.windll.kernel32.SetConsoleCtrlHandler(None, False)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGBREAK, signal.SIG_IGN)


def parse_options():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--fixture", required=True)
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--prefix", help="a Wine prefix to make for the check")
    where.add_argument("--native", action="store_true")
    parser.add_argument("--template")
    parser.add_argument("--change-this-machine", action="store_true")
    parser.add_argument("--in-own-console", action="store_true",
                        help=argparse.SUPPRESS)
    return parser.parse_args()


def check_delivery(report, host, options, fixture, scratch, snapshot, delivery):
    """The registry changed, then put back by a restore that each helper
    waits in for the event: each goes on, and the restore is whole."""
    windows = WINDOWS["64"]
    changed = fixture.apply(state_script(windows, CHANGED))
    result, sent = restore_waiting(host, options, snapshot, scratch, delivery)
    errors = result.stderr.decode("utf-8", "replace").splitlines()
    for program in ("token_launcher", "registry_fixture"):
        went_on = WENT_ON.format(program=program, event=delivery.event)
        report.check(program in sent and went_on in errors,
                     f"{delivery.platform}: {delivery.event} "
                     f"({delivery.how}) as {WAITING[program]}: it goes on",
                     f"sent to {sent}, status {result.returncode}, "
                     f"stderr {errors}")
    problem = (failed_call("setting the registry", changed)
               if changed.returncode != 0 else
               native_run.check_restored(fixture, windows, snapshot, result))
    report.check(problem is None,
                 f"{delivery.platform}: after {delivery.event} the restore is whole",
                 problem or "")


def main():
    options = parse_options()
    if native_run.refused_without_consent("end_to_end_console_events", options,
                                          "registry"):
        return 2
    if options.native and not options.in_own_console:
        return in_a_console_of_its_own()

    windows = WINDOWS["64"]
    host = Host(None if options.native else os.path.abspath(options.prefix),
                windows.arch, options.launcher)
    if options.native:
        take_ctrl_c()
    else:
        host.make_prefix(options.template)
    report = Report()
    # Outside the scratch folder: should the last restore fail, it is the
    # only record of the registry, and it is kept.
    snapshot = native_run.snapshot_path(None, host)

    def send_each_event(fixture, scratch):
        for delivery in deliveries(options.native):
            check_delivery(report, host, options, fixture, scratch, snapshot,
                           delivery)
        if not options.native:
            print("note Wine: Ctrl+Break is not shown here: no handler "
                  "gets one under Wine, whose GenerateConsoleCtrlEvent "
                  "refuses it or makes it a SIGQUIT that ends the "
                  "process; the Windows lane shows it", flush=True)

    refused = native_run.changing_the_registry(
        "end_to_end_console_events", host, windows, snapshot, options.fixture,
        report, send_each_event)
    return refused if refused is not None else report.close()


if __name__ == "__main__":
    sys.exit(main())
