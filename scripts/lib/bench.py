#!/usr/bin/env python3
"""Times torvane.exe under Wine against the floor program and against the
reg commands a user would otherwise run, in a private prefix.

Every round runs each arm once, in an order that rotates from round to
round so that no arm always runs first or right after the same one. The
first rounds warm Wine up and are dropped; medians of the rest are
compared. Before each timed run the registry is put in a state in which the
run succeeds, and every run's exit status is checked."""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import wine

PLATFORM = r"HKLM\SOFTWARE\Microsoft\Windows Media Foundation\Platform"
VALUE = "EnableFrameServerMode"
REG = r"C:\windows\system32\reg.exe"
STOCK_MACHINE = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                             "stock_machine.reg")
VALUE_IN_BOTH_VIEWS = "\r\n".join([
    "Windows Registry Editor Version 5.00", "",
    r"[HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows Media Foundation\Platform]",
    f'"{VALUE}"=dword:00000000', "",
    r"[HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node\Microsoft\Windows Media Foundation\Platform]",
    f'"{VALUE}"=dword:00000000', ""])


class Bench:
    def __init__(self, prefix, exe, floor, launcher, scratch):
        self.env = wine.environment(prefix)
        self.exe, self.floor = exe, floor
        # Every arm runs as an administrator's elevated console would run
        # it. Where Wine starts programs limited (Wine 10), each goes
        # through the launcher, which costs every arm the same.
        which = subprocess.run(["wine", launcher, "--which", "--elevated"],
                               env=self.env, stdin=subprocess.DEVNULL,
                               capture_output=True, text=True, timeout=120)
        if which.returncode != 0:
            raise RuntimeError("no elevated token to run the arms with: "
                               + (which.stdout + which.stderr).strip())
        self.elevate = ([] if "own token" in which.stdout
                        else [launcher, "--elevated"])
        self.started_by = "directly" if not self.elevate else "through the launcher"
        self.value_file = os.path.join(scratch, "value.reg")
        with open(self.value_file, "w", encoding="ascii", newline="") as out:
            out.write(VALUE_IN_BOTH_VIEWS)

    def wine(self, args):
        if self.elevate:
            # The launcher takes full paths only.
            program = args[0]
            args = [REG if program == "reg" else
                    "Z:" + os.path.abspath(program)] + args[1:]
        result = subprocess.run(["wine"] + self.elevate + args, env=self.env,
                                stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, timeout=120)
        if result.returncode != 0:
            raise RuntimeError(f"wine {' '.join(args)} exited {result.returncode}")

    def timed(self, commands):
        start = time.perf_counter()
        for command in commands:
            self.wine(command)
        return time.perf_counter() - start

    def stock_machine(self):
        self.wine(["reg", "import", STOCK_MACHINE, "/reg:64"])

    def value_present(self):
        self.wine(["reg", "import", self.value_file, "/reg:64"])

    def arms(self):
        """name: (set-up, commands timed together)"""
        reg_add = [["reg", "add", PLATFORM, "/v", VALUE, "/t", "REG_DWORD",
                    "/d", "0", "/f", f"/reg:{view}"] for view in (64, 32)]
        reg_delete = [["reg", "delete", PLATFORM, "/v", VALUE, "/f",
                       f"/reg:{view}"] for view in (64, 32)]
        return {
            "floor": (None, [[self.floor]]),
            "torvane d": (None, [[self.exe, "d"]]),
            "reg add": (None, reg_add),
            "torvane e": (self.value_present, [[self.exe, "e"]]),
            "reg delete": (self.value_present, reg_delete),
        }


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--launcher", required=True,
                        help="token_launcher.exe, for an elevated token")
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--rounds", type=int, default=60)
    parser.add_argument("--warm-up", type=int, default=10)
    options = parser.parse_args()

    with tempfile.TemporaryDirectory() as scratch:
        bench = Bench(options.prefix, options.exe, options.floor,
                      options.launcher, scratch)
        bench.stock_machine()
        arms = bench.arms()
        names = list(arms)
        times = {name: [] for name in names}
        for round_number in range(options.rounds):
            shift = round_number % len(names)
            for name in names[shift:] + names[:shift]:
                set_up, commands = arms[name]
                if set_up:
                    set_up()
                elapsed = bench.timed(commands)
                if round_number >= options.warm_up:
                    times[name].append(elapsed)

    median = {name: statistics.median(values) for name, values in times.items()}
    kept = options.rounds - options.warm_up
    print(f"Under Wine, {kept} rounds after {options.warm_up} of warm-up, "
          f"elevated, started {bench.started_by}; medians per run:")
    for name in names:
        print(f"  {name:<11} {median[name] * 1000:7.1f} ms")
    ratios = [
        ("torvane d / floor", median["torvane d"] / median["floor"], 1.10),
        ("torvane d / reg add /reg:64 + /reg:32",
         median["torvane d"] / median["reg add"], 0.6),
        ("torvane e / reg delete /reg:64 + /reg:32",
         median["torvane e"] / median["reg delete"], 0.6),
    ]
    missed = 0
    for label, ratio, target in ratios:
        verdict = "ok" if ratio <= target else "ABOVE TARGET"
        missed += ratio > target
        print(f"  {label:<41} {ratio:5.2f}  (target <= {target:.2f}, {verdict})")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
