#!/usr/bin/env python3
"""Shows, under Wine, what end_to_end.py --native does to the machine it runs
on: its Windows programs are started through wine in a prefix that stands
for that machine, which is given a state of its own first.

  check_native_mode.py --exe EXE --launcher EXE --fixture EXE --prefix DIR
                       [--template BOOTED_PREFIX] [--part run|interrupt]...

Checks that without --change-this-machine it refuses and changes nothing;
that a run to its end, a run cut short by Ctrl+C and a run with a skipped
case all leave the registry as it was, as Wine's reg and the keys' DACLs tell;
and that a case needing a token the machine cannot give (as on Windows with
UAC off, or from a console of the other kind) is reported and counted as
skipped, never as passed.
"""

import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
HARNESS = os.path.join(HERE, "end_to_end.py")
sys.path.insert(0, HERE)
import end_to_end  # noqa: E402

PLATFORM = r"SOFTWARE\Microsoft\Windows Media Foundation\Platform"
PLATFORM_32 = r"SOFTWARE\WOW6432Node\Microsoft\Windows Media Foundation\Platform"
VERSION = r"SOFTWARE\Microsoft\Windows NT\CurrentVersion"


def sz(text):
    return "1", (text + "\0").encode("utf-16-le").hex()


# The machine as it is before the harness runs: nothing like the state a
# case sets, so that whatever the harness leaves behind shows.
MACHINE_STATE = [
    ["delete-tree", "64", PLATFORM],
    ["create", "64", PLATFORM + r"\Child"],
    ["set", "64", PLATFORM, "EnableFrameServerMode", "4", "01000000"],
    ["set", "64", PLATFORM, "Other", *sz("keep me")],
    ["set", "64", PLATFORM + r"\Child", "Inner", "4", "2a000000"],
    ["delete-tree", "32", PLATFORM_32],
    ["set", "64", VERSION, "ProductName", *sz("Windows Server 2022 Datacenter")],
    ["delete-value", "64", VERSION, "ReleaseId"],
    ["set", "32", VERSION, "ProductName", *sz("Windows 10 Enterprise")],
    ["set", "32", VERSION, "ReleaseId", *sz("1809")],
]
MACHINE_DACLS = [("64", PLATFORM, "D:(A;;KA;;;BA)(A;;KR;;;BU)"),
                 ("32", VERSION, "D:(A;;KA;;;BA)(A;;KA;;;SY)(A;;KR;;;WD)")]

failures = []


def check(condition, what, detail=""):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)
        if detail:
            print("     " + detail.replace("\n", "\n     "))


class Machine:
    """The Wine prefix that stands for the machine, started as end_to_end
    starts Windows programs there."""

    def __init__(self, host: end_to_end.Host, fixture, scratch):
        self.host = host
        self.fixture = host.path(fixture)
        self.scratch = scratch

    def wine(self, args):
        return self.host.run(args)

    def set_up(self):
        script = os.path.join(self.scratch, "machine.txt")
        with open(script, "w", encoding="utf-8", newline="\n") as out:
            out.writelines("\t".join(line) + "\n" for line in MACHINE_STATE)
        steps = [["apply", self.host.path(script)]]
        steps += [["set-dacl", view, key, sddl] for view, key, sddl in MACHINE_DACLS]
        for step in steps:
            result = self.host.run_as("elevated", [self.fixture] + step)
            if result.returncode != 0:
                sys.exit(f"setting the machine up: {step[0]}: {result.stderr!r}")

    def state(self):
        """The registry as Wine's own reg and the keys' DACLs show it."""
        parts = []
        for key in (PLATFORM, VERSION):
            for view in ("64", "32"):
                shown = self.wine(["reg", "query", "HKLM\\" + key, "/s",
                                   f"/reg:{view}"])
                text = shown.stdout.decode("utf-8", "replace")
                if key == VERSION:
                    text = "\n".join(line for line in text.splitlines()
                                     if line.split()[:1] in (["ProductName"],
                                                             ["ReleaseId"]))
                parts.append(f"[{view} {key}] {shown.returncode}\n{text}")
        for view, key in (("64", PLATFORM), ("64", PLATFORM + r"\Child"),
                          ("32", VERSION), ("64", VERSION)):
            dacl = self.host.run_as("elevated", [self.fixture, "get-dacl", view, key])
            parts.append(f"[dacl {view} {key}] {dacl.stdout.decode().strip()}")
        return "\n".join(parts)


# Enough cases to touch everything the run saves: values written and
# deleted in both views, a platform key deleted, version values replaced and
# deleted, and DACLs taken away from a platform key and the version key.
# The whole table runs natively on Windows, and under Wine in end_to_end.
SOME_CASES = ["disable creates the value in both views",
              "enable without a 64-bit platform key changes nothing",
              "no release",
              "disable where the 32-bit platform key may not be changed",
              "the version key may not be read",
              "unelevated disable"]


def harness(options, *extra):
    return [sys.executable, HARNESS, "--exe", options.exe,
            "--launcher", options.launcher, "--fixture", options.fixture,
            "--native", "--through-wine", options.prefix, *extra]


def compare(machine, before, what):
    after = machine.state()
    check(after == before, what, f"before:\n{before}\nafter:\n{after}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for name in ("--exe", "--launcher", "--fixture", "--prefix"):
        parser.add_argument(name, required=True)
    parser.add_argument("--template")
    parser.add_argument("--part", choices=sorted(PARTS), action="append",
                        help="run only these checks (repeatable; all by "
                             "default), so that parts can run side by side")
    options = parser.parse_args()
    options.prefix = os.path.abspath(options.prefix)

    host = end_to_end.Host(options.prefix, "win64", options.launcher)
    try:
        host.make_prefix(os.path.dirname(HERE), options.template)
    except subprocess.SubprocessError as error:
        sys.exit(f"could not make the Wine prefix: {error}")
    with tempfile.TemporaryDirectory() as scratch:
        machine = Machine(host, options.fixture, scratch)
        try:
            machine.set_up()
            before = machine.state()
            check("Windows Server 2022 Datacenter" in before and "Other" in before
                  and "(A;;KR;;;BU)" in before, "the machine has its own state",
                  before)
            for part in options.part or sorted(PARTS):
                PARTS[part](options, machine, before)
        finally:
            host.stop()
    print(f"{len(failures)} failed")
    return 1 if failures else 0


def check_refusal_and_run(options, machine, before):
    refused = subprocess.run(harness(options), capture_output=True, text=True,
                             stdin=subprocess.DEVNULL, timeout=300)
    check(refused.returncode == 2 and "--change-this-machine" in refused.stderr
          and not refused.stdout, "without --change-this-machine it refuses",
          f"status {refused.returncode}\n{refused.stdout}{refused.stderr}")
    compare(machine, before, "a refused run changed nothing")

    only = [argument for name in SOME_CASES for argument in ("--only", name)]
    ran = subprocess.run(harness(options, "--change-this-machine", *only),
                         capture_output=True, text=True,
                         stdin=subprocess.DEVNULL, timeout=600)
    last = ran.stdout.strip().splitlines()[-1:] or [""]
    check(ran.returncode == 0
          and last[0] == f"{len(SOME_CASES)} passed, 0 failed, 0 skipped"
          and "ok   the version key may not be read" in ran.stdout,
          "a native run passes, access-denied cases included",
          f"status {ran.returncode}\n{ran.stdout}{ran.stderr}")
    check("machine: ProductName Windows Server 2022 Datacenter" in ran.stdout,
          "the run names the machine before changing it", ran.stdout)
    compare(machine, before, "a run to its end leaves the registry as it was")


def check_interrupt_and_skip(options, machine, before):
    # Ctrl+C reaches the harness after its first case.
    cut = subprocess.Popen(harness(options, "--change-this-machine"),
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           stdin=subprocess.DEVNULL, text=True)
    seen = []
    deadline = time.monotonic() + 120
    for line in cut.stdout:
        seen.append(line)
        if line.startswith("ok   ") or time.monotonic() > deadline:
            cut.send_signal(signal.SIGINT)
            break
    seen.extend(cut.stdout)
    status = cut.wait(timeout=300)
    output = "".join(seen)
    check(status == 1 and "interrupted" in output
          and "registry put back as it was" in output
          and " passed, 1 failed, 0 skipped" in output,
          "Ctrl+C ends the run, which puts the registry back first",
          f"status {status}\n{output}")
    compare(machine, before, "a run cut short leaves the registry as it was")

    # Where Windows gives no usable linked token, a run can get only the
    # kind of token it started with (Wine's stand-ins for a limited token
    # are still elevated): the cases that need the other kind must say so
    # rather than pass or fail, and the rest still run.
    which = machine.host.run([machine.host.path(options.launcher), "--which",
                              "--elevated"])
    default_elevated = b"own token" in which.stdout
    kind = "limited" if default_elevated else "elevated"
    token = ("a " if default_elevated else "an ") + kind + " token"
    # Each case with the kind of token it needs.
    needs = {"unelevated disable": "limited", "no argument": "elevated",
             "disable creates the value in both views": "elevated"}
    skipped = [name for name, need in needs.items() if need == kind]
    ran = [name for name, need in needs.items() if need != kind]
    for as_if, why in (
            ("no-linked-token", "the linked token: there is none"),
            ("linked-token-identifies-only",
             "the linked token: it is for identification only")):
        only = [argument for name in needs for argument in ("--only", name)]
        skipping = subprocess.run(
            harness(options, "--change-this-machine", "--launcher-as-if", as_if,
                    *only),
            capture_output=True, text=True, stdin=subprocess.DEVNULL,
            timeout=300)
        lines = skipping.stdout.splitlines()
        check(skipping.returncode == 0
              and all(any(line.startswith(f"skip {name} (torvane")
                          and f": token_launcher: skip: no {kind} token: " in line
                          and why in line for line in lines)
                      for name in skipped)
              and all(f"ok   {name}" in lines for name in ran)
              and f"{len(ran)} passed, 0 failed, {len(skipped)} skipped" in lines,
              f"started {'elevated' if default_elevated else 'limited'}, as if "
              f"{as_if.replace('-', ' ')}: the cases that need {token} are "
              "skipped, with why, and counted; the others run",
              f"status {skipping.returncode}\n{skipping.stdout}{skipping.stderr}")
    compare(machine, before, "runs with a skipped case leave the registry as it was")


PARTS = {"run": check_refusal_and_run, "interrupt": check_interrupt_and_skip}


if __name__ == "__main__":
    sys.exit(main())
