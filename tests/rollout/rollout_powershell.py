#!/usr/bin/env python3
"""Runs the Remediations, baseline and application detection scripts of
rollout/powershell on a real registry, natively on Windows (there is no
PowerShell under Wine), under each PowerShell the machine has: 64-bit and
32-bit Windows PowerShell, and PowerShell 7.

  rollout_powershell.py --source DIR --wrapper CMD --launcher EXE
                        --fixture EXE --native --change-this-machine
                        [--windows 64|32] [--only NAME]... [--shard K/N]

First, PowerShell's own parser reads every script under each host, and
each Windows PowerShell, started as the scripts are, has no folder of
PowerShell 7's in its PSModulePath. Each script, run in Constrained
Language Mode, prints its one "Failed: " line and exits 1. Then, for each
registry state of the wrapper's table (wrapper_cases.py), with the DACLs
its case gives keys, and each state wanted, off and on: detection's
answer, and the views its line names, are the ones `frame-server.cmd
check` gives, and the discovery script prints the same line and exits 0;
the application's detection (off only) prints that line where check
says off, nothing at all where a view is otherwise, and exits 1 where one
cannot be read; remediation's exit status is what `check` says
afterwards, and where no DACL stands in its way, every view is as wanted;
a second remediation changes nothing more. Every script prints one line
(the application's detection none, for "not installed") and nothing on
standard error, but a failed remediation, which throws its line there
too. Each run goes through token_launcher.exe with an elevated token, as
the wrapper's table does, and with the machine's own PSModulePath, as
Intune's agent and the Configuration Manager client start PowerShell;
the time each host's cases took is printed at the end.

As the wrapper's table does, through harness.native_run, the run saves the
registry first and puts it back when it ends.
"""

import argparse
import base64
import collections
import dataclasses
import html
import os
import re
import shutil
import sys
import time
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
# The application's detection where a view cannot be read.
UNREADABLE_VIEW = "Failed: a registry view could not be read: "
# A script run in Constrained Language Mode, which refuses the registry's
# methods: the line of the failure the script catches, and PowerShell's
# words for that refusal (the runners' Windows is in English).
CONSTRAINED = "Failed: the registry could not be read or changed: "
CONSTRAINED_WHY = "core types"
TASKS = ("detect", "discovery", "remediate", "installed")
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
    # "state" (the scripts on a registry state), "parse" (PowerShell's
    # parser on every script), "module-path" (a Windows PowerShell's
    # PSModulePath) or "constrained" (task's script in Constrained Language
    # Mode).
    kind: str = "state"
    # The state asked for: "off" or "on".
    wanted: Optional[str] = None
    task: Optional[str] = None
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
                  host_name=name, kind="parse") for name in host_names]
    cases += [Case(f"{name}: no folder of PowerShell 7's in PSModulePath", [], "", 0,
                   host_name=name, kind="module-path")
              for name in host_names if name.startswith("Windows PowerShell")]
    cases += [Case(f"{name}: {task} in Constrained Language Mode fails as it should",
                   [task], "", 1, host_name=name, kind="constrained", wanted="off",
                   task=task)
              for task in TASKS for name in host_names]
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


def scripts(source: str) -> List[str]:
    return [script(source, wanted, task) for wanted in ("off", "on") for task in TASKS
            if task != "installed" or wanted == "off"]


def errors(stderr: bytes) -> str:
    """What a PowerShell wrote to standard error but its progress records,
    as text without colours. Started with -EncodedCommand and -NonInteractive,
    with standard error redirected, PowerShell writes that stream as CLIXML
    (ConsoleHost.ErrorFormat), progress records among them when it loads a
    module for the first time; the error records are read from it."""
    text = stderr.decode("utf-8", "replace").strip()
    if text.startswith("#< CLIXML"):
        # Each line an <S S="Error">, its control characters as _xHHHH_.
        text = "".join(re.sub(r"_x([0-9A-Fa-f]{4})_", lambda found: chr(int(found[1], 16)),
                              html.unescape(part)).replace("\r", "")
                       for part in re.findall(r'<S S="Error">(.*?)</S>', text, re.DOTALL))
    return re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", text).strip()


@dataclasses.dataclass
class Run:
    status: int
    stdout: str
    # What errors() keeps of standard error.
    stderr: str


def powershell_args(powershell: str) -> List[str]:
    return [powershell, "-NoLogo", "-NoProfile", "-NonInteractive",
            "-ExecutionPolicy", "Bypass"]


def run_script(host: Host, powershell: str, path: str) -> Run:
    result = host.run_as("elevated", [*powershell_args(powershell),
                                      "-File", host.path(path)])
    return Run(result.returncode, result.stdout.decode("utf-8", "replace"),
               errors(result.stderr))


def encoded(command: str) -> str:
    return base64.b64encode(command.encode("utf-16-le")).decode("ascii")


def quoted(text: str) -> str:
    return "'" + text.replace("'", "''") + "'"


def run_constrained(host: Host, powershell: str, path: str) -> Run:
    """The script run in Constrained Language Mode, as a script that an App
    Control or AppLocker policy does not allow runs: a script file takes the
    session's language mode where no such policy is in force. Its exit
    status is passed on."""
    command = ("$ExecutionContext.SessionState.LanguageMode = 'ConstrainedLanguage'\n"
               f"& {quoted(host.path(path))}\nexit $LASTEXITCODE\n")
    result = host.run_as("elevated", [*powershell_args(powershell),
                                      "-EncodedCommand", encoded(command)])
    return Run(result.returncode, result.stdout.decode("utf-8", "replace"),
               errors(result.stderr))


def squeezed(text: str) -> str:
    """The text without blanks, line breaks and the bars that PowerShell 7
    puts before each line of a message it wraps."""
    return re.sub(r"[\s|]", "", text)


def error_stream_problems(what: str, run: Run, line: str, fails: bool) -> List[str]:
    """A run that fails and throws its line has it on standard error, in
    whatever error record the host writes around it; any other run has
    nothing there."""
    if fails and line.strip() and squeezed(line) in squeezed(run.stderr):
        return []
    if not fails and not run.stderr:
        return []
    want = f"its line {line!r}" if fails else "nothing"
    return [f"{what} wrote {run.stderr!r} to standard error, not {want}"]


def installed_problems(check_status: int, views: str, run: Run) -> List[str]:
    """The application's detection judged by frame-server.cmd check off and
    the views its line names: installed (the compliant line, status 0) where
    check says off; unknown (status 1 and its line) where a view cannot be
    read; otherwise not installed: status 0 and nothing on either stream."""
    if check_status == 0:
        want = (0, [COMPLIANT.format("off")])
    elif re.search(r"\bunreadable\b", views):
        want = (1, [UNREADABLE_VIEW + views])
    else:
        want = (0, [])
    if (run.status, run.stdout.splitlines()) == want and not run.stderr:
        return []
    return [f"the application's detection exited {run.status} with {run.stdout!r} "
            f"and {run.stderr!r} on standard error, not {want[0]} with "
            f"{chr(10).join(want[1])!r} and nothing (frame-server.cmd check off: "
            f"{check_status}, {views!r})"]


def constrained_problems(task: str, run: Run) -> List[str]:
    """A script in Constrained Language Mode: the line of the registry's
    refused method, status 1, and for a remediation that line thrown."""
    problems = []
    lines = run.stdout.splitlines()
    if run.status != 1 or len(lines) != 1 or not lines[0].startswith(CONSTRAINED) \
            or CONSTRAINED_WHY not in lines[0]:
        problems.append(f"exited {run.status} with {run.stdout!r}, not 1 with one line "
                        f"{CONSTRAINED}... naming {CONSTRAINED_WHY!r}")
    return problems + error_stream_problems(task, run, lines[0] if lines else "",
                                            task == "remediate")


def pwsh_folders(module_path: str, program_files: str) -> List[str]:
    """The folders of PowerShell 7's (its own Modules, the shared one under
    Program Files and the user's Documents one) in a PSModulePath."""
    own = program_files.lower().rstrip("\\") + "\\powershell\\"
    return [entry for entry in module_path.split(";")
            if entry.lower().rstrip("\\").startswith(own)
            or entry.lower().rstrip("\\").endswith("\\documents\\powershell\\modules")]


def inherited_pwsh_folders(module_path: str, machine: Optional[str],
                           program_files: str) -> List[str]:
    """PowerShell 7's folders in a PSModulePath that the machine's own does
    not hold: those a fleet's agent would never give the scripts. Where an
    image's machine value holds one itself, a fleet's machine would too."""
    own = {entry.lower().rstrip("\\") for entry in pwsh_folders(machine or "", program_files)}
    return [entry for entry in pwsh_folders(module_path, program_files)
            if entry.lower().rstrip("\\") not in own]


def machine_module_path() -> Optional[str]:
    """PSModulePath as this machine's system environment holds it, which is
    what a service such as Intune's agent or the Configuration Manager
    client, running as SYSTEM, starts PowerShell with; None where it holds
    none."""
    import winreg
    try:
        with winreg.OpenKey(winreg.HKEY_LOCAL_MACHINE, r"SYSTEM\CurrentControlSet"
                            r"\Control\Session Manager\Environment") as key:
            value, kind = winreg.QueryValueEx(key, "PSModulePath")
    except FileNotFoundError:
        return None
    return winreg.ExpandEnvironmentStrings(value) if kind == winreg.REG_EXPAND_SZ else value


def as_a_fleet_starts_it(env: Dict[str, str]) -> None:
    """env given the machine's PSModulePath in place of the one this program
    inherited: under pwsh, that one holds pwsh's module folders, which
    Windows PowerShell would load in place of its own."""
    for name in [name for name in env if name.lower() == "psmodulepath"]:
        del env[name]
    found = machine_module_path()
    if found is not None:
        env["PSModulePath"] = found


def one_line(problems: List[str], what: str, output: str) -> str:
    """The output's one line; a problem where it is not one line alone."""
    lines = output.splitlines()
    if len(lines) != 1 or not lines[0].strip():
        problems.append(f"{what} printed {output!r}, not one line")
        return output
    return lines[0]


def parse_problems(host: Host, powershell: str, paths: List[str]) -> List[str]:
    """What PowerShell's parser finds in each script, under this host."""
    command = (f"foreach ($path in @({', '.join(quoted(path) for path in paths)})) {{ "
               "$tokens = $null; $errors = $null; "
               "[void][System.Management.Automation.Language.Parser]::ParseFile("
               "$path, [ref]$tokens, [ref]$errors); foreach ($e in $errors) { "
               "Write-Output \"$path $($e.Extent.StartLineNumber): $($e.Message)\" } }")
    result = host.run([powershell, "-NoLogo", "-NoProfile", "-NonInteractive",
                       "-EncodedCommand", encoded(command)])
    output = (result.stdout.decode("utf-8", "replace") + errors(result.stderr)).strip()
    if result.returncode != 0 or output:
        return [f"exit status {result.returncode}: {output}"]
    return []


def module_path_problems(host: Host, powershell: str) -> List[str]:
    """A Windows PowerShell started as the scripts are, and the folders of
    PowerShell 7's in its PSModulePath."""
    result = host.run_as("elevated", [*powershell_args(powershell), "-EncodedCommand",
                                      encoded("Write-Output $env:PSModulePath")])
    output = result.stdout.decode("utf-8", "replace").strip()
    if result.returncode != 0 or errors(result.stderr) or not output:
        return [f"exit status {result.returncode}: {output!r}, {errors(result.stderr)!r}"]
    machine = machine_module_path()
    found = inherited_pwsh_folders(output, machine,
                                   os.environ.get("ProgramFiles", r"C:\Program Files"))
    return [f"PowerShell 7's {found} in PSModulePath {output!r}, which the machine's "
            f"own, {machine!r}, does not hold"] if found else []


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
    if case.kind == "parse":
        paths = [os.path.abspath(path) for path in scripts(options.source)]
        problems += parse_problems(host, direct, paths)
        return
    if case.kind == "module-path":
        problems += module_path_problems(host, powershell)
        return
    registry.set_state(host, fixture, windows, case.platform)
    if case.kind == "constrained":
        run = run_constrained(host, powershell, script(options.source, case.wanted,
                                                       case.task))
        problems += constrained_problems(case.task, run)
        problems += registry.views_differ(host, windows, case.platform, case.platform)
        return
    run_state_case(host, fixture, windows, options, powershell, case, outcome)


def run_state_case(host: Host, fixture, windows: registry.WindowsKind, options,
                   powershell: str, case: Case, outcome: native_run.Outcome) -> None:
    """Detection, discovery, the application's detection and remediation,
    twice, from the case's state, each judged by frame-server.cmd check."""
    problems = outcome.problems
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
        run = run_script(host, powershell, script(options.source, wanted, "detect"))
        detected, detected_line = run.status, one_line(problems, "detection", run.stdout)
        problems += error_stream_problems("detection", run, detected_line, False)
        if detected != check.returncode:
            problems.append(f"detection exited {detected}, frame-server.cmd check "
                            f"{check.returncode}: {detected_line}")
        views = (check.stdout.decode("ascii", "replace").splitlines() or [""])[0]
        want = (COMPLIANT.format(wanted) if check.returncode == 0 else
                NOT_COMPLIANT.format(wanted) + views[len(BEFORE):])
        if not views.startswith(BEFORE) or detected_line != want:
            problems.append(f"detection printed {detected_line!r}, not {want!r} "
                            f"(frame-server.cmd check: {views!r})")
        run = run_script(host, powershell, script(options.source, wanted, "discovery"))
        if (run.status, one_line(problems, "discovery", run.stdout)) != (0, detected_line):
            problems.append(f"discovery exited {run.status} with {run.stdout!r}, not 0 "
                            "with detection's line")
        problems += error_stream_problems("discovery", run, "", False)
        if wanted == "off":
            problems += installed_problems(
                check.returncode, views[len(BEFORE):],
                run_script(host, powershell, script(options.source, wanted, "installed")))

        remediation = script(options.source, wanted, "remediate")
        run = run_script(host, powershell, remediation)
        remedied, remedied_line = run.status, one_line(problems, "remediation", run.stdout)
        problems += error_stream_problems("remediation", run, remedied_line, remedied != 0)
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
        run = run_script(host, powershell, remediation)
        again, again_line = run.status, one_line(problems, "a second remediation", run.stdout)
        problems += error_stream_problems("a second remediation", run, again_line, again != 0)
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
        # Per host: cases run, seconds they took.
        self.times: Dict[str, List[float]] = collections.defaultdict(lambda: [0, 0.0])

    def run(self, case: Case) -> native_run.Outcome:
        started = time.monotonic()
        try:
            return super().run(case)
        finally:
            taken = self.times[case.host_name]
            taken[0] += 1
            taken[1] += time.monotonic() - started

    def print_times(self) -> None:
        for name, (cases, seconds) in self.times.items():
            print(f"time: {name}: {cases} cases in {seconds:.0f} s", flush=True)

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
    as_a_fleet_starts_it(host.env)
    runner = Remediations(host, windows, options, powershells)
    status = native_run.run_table("rollout_powershell", options, runner, cases)
    runner.print_times()
    return status


if __name__ == "__main__":
    sys.exit(main())
