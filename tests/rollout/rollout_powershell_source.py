#!/usr/bin/env python3
"""Checks rollout/powershell as Linux can, without PowerShell: each script
is ASCII with CR LF line ends and no byte order mark, as Intune's signature
check wants it; its two settings match its name; all share one body, line
for line; the page of its route names it; each parses with tree-sitter's
PowerShell grammar, which finds the fault in a copy with a brace taken
away; and each calls no command but its own functions and those of
ALLOWED, which finds Get-FileHash planted in a copy.

  rollout_powershell_source.py --source DIR --tools DIR

The grammar is installed into --tools with npm ci, from the lockfile of
tests/repo. PowerShell's own parser, and the scripts on a registry, run on
the Windows lane (rollout_powershell.py).
"""

import argparse
import glob
import json
import os
import re
import subprocess
import sys
import tempfile

from harness.check import Report
from harness.npm_tools import install

HERE = os.path.dirname(os.path.abspath(__file__))
NAME = re.compile(r"frame-server-(off|on)-(detect|discovery|remediate|installed)\.ps1")
# An application is detected as installed, the Frame Server off; its
# uninstall, which turns it on, needs no script of its own.
ONLY_OFF = {"installed"}
SCRIPT_COUNT = 7
# The page that tells administrators how to use each kind of script.
PAGES = {"detect": "docs/intune-remediations.md",
         "remediate": "docs/intune-remediations.md",
         "discovery": "docs/configuration-manager-baseline.md",
         "installed": "docs/configuration-manager-application.md"}
# The commands a script may call besides the functions it defines. Windows
# PowerShell started under pwsh, as a fleet's agent never starts it, loads
# pwsh's modules, and some of its own cmdlets (Get-FileHash, New-Guid,
# ConvertTo-SecureString) then fail; a cmdlet beyond these is to be added
# here only once every host of the Windows lane has run it. Compared as
# PowerShell compares names, whatever the case.
ALLOWED = ("Set-StrictMode", "Where-Object", "ForEach-Object", "Write-Output",
           "Write-Error")
BODY_STARTS = "# From here on, every script of this folder is the same, line for line.\r\n"


def scripts(source: str):
    return sorted(glob.glob(os.path.join(source, "rollout", "powershell", "*.ps1")))


def form_problems(name: str, data: bytes):
    problems = []
    if data.startswith(b"\xef\xbb\xbf"):
        problems.append("starts with a byte order mark")
    if not data.isascii():
        problems.append("holds a byte beyond ASCII")
    if data.count(b"\n") == 0 or data.count(b"\n") != data.count(b"\r\n"):
        problems.append("does not end every line with CR LF")
    named = NAME.fullmatch(name)
    text = data.decode("ascii", "replace")
    if named is None:
        problems.append("is not named frame-server-off|on-detect|discovery|remediate.ps1 "
                        "or frame-server-off-installed.ps1")
    elif named.group(2) in ONLY_OFF and named.group(1) != "off":
        problems.append(f"is a {named.group(2)} script for a state but off")
    else:
        for setting, value in (("Wanted", named.group(1)), ("Task", named.group(2))):
            if re.search(rf"^\${setting} = '{value}'\r$", text.split(BODY_STARTS)[0],
                         re.MULTILINE) is None:
                problems.append(f"does not set ${setting} = '{value}' before its body")
    if BODY_STARTS not in text:
        problems.append(f"has no line {BODY_STARTS.strip()!r}")
    return problems


def parse(tools: str, paths):
    result = subprocess.run(["node", os.path.join(HERE, "powershell_parse.cjs"), *paths],
                            capture_output=True, text=True, timeout=120,
                            stdin=subprocess.DEVNULL,
                            env=dict(os.environ,
                                     NODE_PATH=os.path.join(tools, "node_modules")))
    if result.returncode != 0:
        raise RuntimeError(f"the parser did not run: {result.stderr.strip()}")
    return dict(json.loads(result.stdout))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--tools", required=True)
    options = parser.parse_args()
    report = Report()
    paths = scripts(options.source)
    if not report.check(len(paths) == SCRIPT_COUNT,
                        f"rollout/powershell has {SCRIPT_COUNT} scripts",
                        str([os.path.basename(path) for path in paths])):
        return report.close()
    bodies = {}
    for path in paths:
        name = os.path.basename(path)
        with open(path, "rb") as file:
            data = file.read()
        problems = form_problems(name, data)
        report.check(not problems, f"{name}: ASCII, CR LF, no BOM, set for its name",
                     "\n".join(problems))
        text = data.decode("ascii", "replace")
        bodies[name] = text[text.find(BODY_STARTS):]
        named = NAME.fullmatch(name)
        if named and named.group(2) in PAGES:
            page = PAGES[named.group(2)]
            with open(os.path.join(options.source, page), encoding="utf-8") as file:
                report.check(name in file.read(), f"{page} names {name}")
    first = paths[0]
    differ = [name for name, body in bodies.items()
              if body != bodies[os.path.basename(first)]]
    report.check(not differ, "every script has the same body, line for line",
                 f"differs from {os.path.basename(first)}: {differ}")

    try:
        install(os.path.abspath(options.tools))
    except RuntimeError as error:
        report.fail("the PowerShell grammar is installed", [str(error)])
        return report.close()
    with tempfile.TemporaryDirectory() as scratch:
        with open(first, "rb") as file:
            text = file.read().decode("ascii")
        broken = copy_with(scratch, "broken.ps1", text.replace(
            "function Get-Views {", "function Get-Views ", 1))
        hashing = copy_with(scratch, "hashing.ps1", text.replace(
            "Set-StrictMode -Version 2.0\r\n",
            "Set-StrictMode -Version 2.0\r\n$null = Get-FileHash -Path $PSCommandPath\r\n", 1))
        try:
            found = parse(os.path.abspath(options.tools), paths + [broken, hashing])
        except RuntimeError as error:
            report.fail("the scripts are parsed", [str(error)])
            return report.close()
    for path in paths:
        name = os.path.basename(path)
        report.check(found[path]["fault"] is None, f"{name} parses with no "
                     "ERROR or MISSING node", f"first at {found[path]['fault']}")
        strays = stray_commands(found[path])
        report.check(not strays, f"{name} calls no command but its own functions "
                     f"and {', '.join(ALLOWED)}", "\n".join(strays))
    report.check(found[broken]["fault"] is not None,
                 "the parser finds a brace taken away from a copy")
    report.check([stray.split()[1] for stray in stray_commands(found[hashing])]
                 == ["Get-FileHash"],
                 "the command list finds Get-FileHash planted in a copy",
                 str(stray_commands(found[hashing])))
    return report.close()


def copy_with(scratch: str, name: str, text: str) -> str:
    path = os.path.join(scratch, name)
    with open(path, "w", encoding="ascii", newline="") as file:
        file.write(text)
    return path


def stray_commands(parsed) -> list:
    """Each command called, as 'line:column name', that is neither one of
    the script's own functions nor one of ALLOWED."""
    known = {name.lower() for name in list(ALLOWED) + parsed["functions"]}
    return [f"{where} {name}" for name, where in parsed["commands"]
            if name.lower() not in known]


if __name__ == "__main__":
    sys.exit(main())
