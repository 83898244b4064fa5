#!/usr/bin/env python3
"""Runs the Remediations and baseline scripts of rollout/powershell on a
real registry, natively on Windows (there is no PowerShell under Wine),
under each PowerShell the machine has: 64-bit and 32-bit Windows
PowerShell, and PowerShell 7.

  rollout_powershell.py --source DIR --wrapper CMD --launcher EXE
                        --fixture EXE --native --change-this-machine
                        [--windows 64|32] [--only NAME]... [--shard K/N]

First, PowerShell's own parser reads every script under each host. Then,
for each registry state of the wrapper's table (wrapper_cases.py), with
the DACLs its case gives keys, and each state wanted, off and on:
detection's answer, and the views its line names, are the ones
`frame-server.cmd check` gives, and the discovery script prints the same
line and exits 0; remediation's exit
status is what `check` says afterwards, and where no DACL stands in its
way, every view is as wanted; a second remediation changes nothing more.
Every script prints one line. Each run goes through token_launcher.exe
with an elevated token, as the wrapper's table does.

As the wrapper's table does, through harness.native_run, the run saves the
registry first and puts it back when it ends.
"""

import argparse
import base64
import dataclasses
import os
import shutil
import sys
from typing import Dict, List, Optional, Tuple

from harness import native_run, registry
from harness.host import Host, launcher_skipped
from harness.registry import MISSING_KEY, MISSING_PARENT, NO_VALUE, KeyDacl
from rollout.wrapper_cases import CASES_BY_WINDOWS as WRAPPER_CASES

# The line each kind of outcome starts with.
COMPLIANT = "Compliant: the Frame Server is {} in every registry view"
NOT_COMPLIANT = "Not compliant: the Frame Server is not {} in every registry view: "
NOTHING_TO_CHANGE = "Nothing to change: the Frame Server is already {} in every registry view"
CHANGED = "Changed: the Frame Server is now {} in every registry view (before: "
NO_RIGHT = "Failed: no right to change the {}"
# The wrapper's line that names the views, as the scripts name them too.
BEFORE = "frame-server: before: "


def view_name(windows: registry.WindowsKind, view: int) -> str:
    return "one view (32-bit Windows)" if windows.views == (32,) else f"{view}-bit view"


def hosts(windows: registry.WindowsKind) -> Dict[str, Optional[Tuple[str, str]]]:
    """Each PowerShell, by name, as this program names it and as the 32-bit
    launcher must (None where this machine has none): to a 32-bit program,
    System32 is SysWOW64, and Sysnative the 64-bit System32."""
    root = os.environ.get("SystemRoot", r"C:\Windows")
    tail = r"WindowsPowerShell\v1.0\powershell.exe"
    found = {}
    if windows.views == (64, 32):
        found["Windows PowerShell 64-bit"] = (os.path.join(root, "System32", tail),
                                              os.path.join(root, "Sysnative", tail))
        found["Windows PowerShell 32-bit"] = (os.path.join(root, "SysWOW64", tail),) * 2
    else:
        found["Windows PowerShell"] = (os.path.join(root, "System32", tail),) * 2
    pwsh = shutil.which("pwsh")
    found["PowerShell 7"] = (pwsh, pwsh) if pwsh else (None, None)
    return {name: ((seen, launched) if seen and os.path.isfile(seen) else None)
            for name, (seen, launched) in found.items()}


@dataclasses.dataclass
class Case(native_run.Case):
    host_name: str = ""
    # The state asked for: "off" or "on"; none for a parse of the scripts.
    wanted: Optional[str] = None
    dacls: List[KeyDacl] = dataclasses.field(default_factory=list)


def states(windows: str) -> List[Tuple[dict, List[KeyDacl]]]:
    """Each registry state of the wrapper's table, with its DACLs, once,
    but those that change Windows Media Foundation itself: this table runs
    natively alone."""
    found = []
    for case in WRAPPER_CASES[windows]:
        state = (case.platform, case.dacls)
        if (case.status != 2 and state not in found
                and not registry.changes_the_parent(*state)):
            found.append(state)
    return found


def describe(platform: dict, dacls: List[KeyDacl]) -> str:
    views = ", ".join(f"{view}-bit {registry_name(state)}" for view, state in platform.items())
    return views + "".join(f", {dacl.view}-bit {'parent' if dacl.parent else 'key'}'s "
                           f"DACL {dacl.sddl}" for dacl in dacls)


def registry_name(state) -> str:
    if isinstance(state, tuple) and state[0] == registry.REG_SZ:
        return f'REG_SZ "{state[1].decode("utf-16-le").rstrip(chr(0))}"'
    return str(state)


def cases_for(windows: str, host_names) -> List[Case]:
    cases = [Case(f"{name}: PowerShell's parser finds no error", [], "", 0,
                  host_name=name) for name in host_names]
    for platform, dacls in states(windows):
        for wanted in ("off", "on"):
            for name in host_names:
                cases.append(Case(f"{name}: {wanted} from {describe(platform, dacls)}",
                                  [wanted], "", 0, platform=platform, host_name=name,
                                  wanted=wanted, dacls=dacls))
    return cases


def script(source: str, wanted: str, task: str) -> str:
    return os.path.join(source, "rollout", "powershell",
                        f"frame-server-{wanted}-{task}.ps1")


def errors(stderr: bytes) -> str:
    """What a PowerShell wrote to standard error but its progress records,
    which Windows PowerShell sends there as CLIXML when it is redirected
    (loading a module for the first time, say): the tools read standard
    output alone."""
    text = stderr.decode("utf-8", "replace").strip()
    if text.startswith("#< CLIXML") and 'S="Error"' not in text:
        return ""
    return text


def run_script(host: Host, powershell: str, path: str) -> Tuple[int, str]:
    """The exit status, and standard output with any error after it."""
    result = host.run_as("elevated", [powershell, "-NoLogo", "-NoProfile",
                                      "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                      "-File", host.path(path)])
    return result.returncode, result.stdout.decode("utf-8", "replace") + \
        errors(result.stderr)


def one_line(problems: List[str], what: str, output: str) -> str:
    """The output's one line; a problem where it is not one line alone."""
    lines = output.splitlines()
    if len(lines) != 1 or not lines[0].strip():
        problems.append(f"{what} printed {output!r}, not one line")
        return output
    return lines[0]


def parse_problems(host: Host, powershell: str, paths: List[str]) -> List[str]:
    """What PowerShell's parser finds in each script, under this host."""
    quoted = ", ".join("'" + path.replace("'", "''") + "'" for path in paths)
    command = (f"foreach ($path in @({quoted})) {{ $tokens = $null; $errors = $null; "
               "[void][System.Management.Automation.Language.Parser]::ParseFile("
               "$path, [ref]$tokens, [ref]$errors); foreach ($e in $errors) { "
               "Write-Output \"$path $($e.Extent.StartLineNumber): $($e.Message)\" } }")
    encoded = base64.b64encode(command.encode("utf-16-le")).decode("ascii")
    result = host.run([powershell, "-NoLogo", "-NoProfile", "-NonInteractive",
                       "-EncodedCommand", encoded])
    output = (result.stdout.decode("utf-8", "replace") + errors(result.stderr)).strip()
    if result.returncode != 0 or output:
        return [f"exit status {result.returncode}: {output}"]
    return []


def as_wanted(wanted: str, state):
    """A view's state once remediation has brought it to the one wanted."""
    if wanted == "off":
        return 0
    return state if state in (MISSING_KEY, MISSING_PARENT) else NO_VALUE


def run_case(host: Host, fixture, windows: registry.WindowsKind, options,
             powershells: Dict[str, Optional[str]], case: Case,
             outcome: native_run.Outcome) -> None:
    if powershells[case.host_name] is None:
        outcome.skipped = f"this machine has no {case.host_name}"
        return
    direct, powershell = powershells[case.host_name]
    problems = outcome.problems
    if case.wanted is None:
        paths = [os.path.abspath(script(options.source, wanted, task))
                 for wanted in ("off", "on")
                 for task in ("detect", "discovery", "remediate")]
        problems += parse_problems(host, direct, paths)
        return
    registry.set_state(host, fixture, windows, case.platform)
    wanted = case.wanted
    # Where a view's platform key refuses the change, remediation names that
    # view; where only its parent does, it may find no key to change.
    refusing = [dacl.view for dacl in case.dacls if not dacl.parent]
    with registry.dacls_for_the_run(fixture, windows, case.dacls, problems):
        check = host.run_as("elevated", [host.path(options.wrapper), "check", wanted])
        outcome.skipped = launcher_skipped(check)
        if outcome.skipped:
            return
        if check.returncode not in (0, 1):
            problems.append(f"frame-server.cmd check {wanted}: exit status "
                            f"{check.returncode}")
            return
        detected, output = run_script(host, powershell, script(options.source, wanted, "detect"))
        detected_line = one_line(problems, "detection", output)
        if detected != check.returncode:
            problems.append(f"detection exited {detected}, frame-server.cmd check "
                            f"{check.returncode}: {detected_line}")
        views = (check.stdout.decode("ascii", "replace").splitlines() or [""])[0]
        want = (COMPLIANT.format(wanted) if check.returncode == 0 else
                NOT_COMPLIANT.format(wanted) + views[len(BEFORE):])
        if not views.startswith(BEFORE) or detected_line != want:
            problems.append(f"detection printed {detected_line!r}, not {want!r} "
                            f"(frame-server.cmd check: {views!r})")
        discovered, output = run_script(host, powershell,
                                        script(options.source, wanted, "discovery"))
        if (discovered, one_line(problems, "discovery", output)) != (0, detected_line):
            problems.append(f"discovery exited {discovered} with {output!r}, not 0 "
                            "with detection's line")

        remediation = script(options.source, wanted, "remediate")
        remedied, output = run_script(host, powershell, remediation)
        remedied_line = one_line(problems, "remediation", output)
        after = host.run_as("elevated", [host.path(options.wrapper), "check", wanted])
        if remedied != after.returncode:
            problems.append(f"remediation exited {remedied}, frame-server.cmd check "
                            f"afterwards {after.returncode}: {remedied_line}")
        if not case.dacls and remedied != 0:
            problems.append(f"remediation failed with nothing in its way: {remedied_line}")
        want = (NOTHING_TO_CHANGE.format(wanted) if check.returncode == 0
                else CHANGED.format(wanted) if remedied == 0
                else NO_RIGHT.format(view_name(windows, refusing[0])) if refusing
                else "Failed: ")
        if not remedied_line.startswith(want):
            problems.append(f"remediation printed {remedied_line!r}, not {want!r}...")
        again, output = run_script(host, powershell, remediation)
        again_line = one_line(problems, "a second remediation", output)
        if again != remedied or (remedied == 0 and
                                 not again_line.startswith(NOTHING_TO_CHANGE.format(wanted))):
            problems.append(f"a second remediation exited {again}: {again_line}")
    # Read back once the key has its own DACL again: every view as wanted,
    # but the one whose DACL refused the change.
    denied = {dacl.view for dacl in case.dacls}
    expected = {view: (state if view in denied and remedied != 0
                       else as_wanted(wanted, state))
                for view, state in case.platform.items()}
    problems += registry.views_differ(host, windows, case.platform, expected)


class Remediations(native_run.Runner):
    """Runs each case's scripts under every PowerShell host here, judged by
    frame-server.cmd check."""

    label = "rollout/powershell"

    def __init__(self, host: Host, windows: registry.WindowsKind, options, powershells):
        super().__init__(host, windows)
        self.options = options
        self.powershells = powershells

    def note(self, case, outcome: native_run.Outcome) -> None:
        run_case(self.host, self.fixture, self.windows, self.options, self.powershells,
                 case, outcome)


def main() -> int:
    parser = argparse.ArgumentParser(
        description=__doc__.splitlines()[0],
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="\n".join(__doc__.splitlines()[2:]))
    parser.add_argument("--source", required=True, help="the source tree")
    parser.add_argument("--wrapper", required=True, help="rollout/frame-server.cmd")
    windows_names = {"64": None, "32": None}
    native_run.add_options(parser, windows_names)
    options = parser.parse_args()
    if not options.native:
        parser.error("there is no PowerShell under Wine: run this with --native on Windows")
    windows = registry.WINDOWS[options.windows]
    powershells = hosts(windows)
    cases_by_windows = {name: cases_for(name, list(hosts(registry.WINDOWS[name])))
                        for name in windows_names}
    cases = native_run.cases_to_run("rollout_powershell", options, "registry",
                                    cases_by_windows, parser)
    if cases is None:
        return 2
    host = Host(None, windows.arch, options.launcher)
    return native_run.run_table("rollout_powershell", options,
                                Remediations(host, windows, options, powershells), cases)


if __name__ == "__main__":
    sys.exit(main())
