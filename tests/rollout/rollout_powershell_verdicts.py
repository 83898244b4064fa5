#!/usr/bin/env python3
"""Checks, on Linux, how the Windows lane (rollout_powershell.py) judges
what a PowerShell script gave, from runs spelled out here as Windows
PowerShell 5.1 and PowerShell 7 give them: the application's detection,
the error stream of a failed remediation, a run in Constrained Language
Mode and a PSModulePath; and that none of its states changes Windows Media
Foundation itself. Each run that a faulty script would give must be
found at fault, and each that a sound one gives must pass. The scripts
themselves run only on Windows.

  rollout_powershell_verdicts.py
"""

import sys

from harness.check import Report
from harness.registry import MISSING_PARENT
from rollout.rollout_powershell import (Run, constrained_problems, errors,
                                        error_stream_problems, inherited_pwsh_folders,
                                        installed_problems, pwsh_folders, states)

COMPLIANT_OFF = "Compliant: the Frame Server is off in every registry view"
HALF_DONE = "64-bit view 0, 32-bit view no-key"
UNREADABLE = "64-bit view unreadable, 32-bit view 0"
NO_RIGHT = ("Failed: no right to change the 32-bit view (run as SYSTEM or an elevated "
            "administrator): 64-bit view 0, 32-bit view unreadable")
# An uncaught throw of that line, as each host writes it to standard error.
THROWN_5_1 = (NO_RIGHT + "\r\nAt C:\\a\\frame-server-off-remediate.ps1:195 char:5\r\n"
              "+     throw $outcome.Line\r\n+     ~~~~~~~~~~~~~~~~~~~\r\n"
              "    + CategoryInfo          : OperationStopped: (Failed: no righ...view "
              "unreadable:String) [], RuntimeException\r\n")
THROWN_7 = ("Exception: C:\\a\\frame-server-off-remediate.ps1:195\r\nLine |\r\n"
            " 195 |      throw $outcome.Line\r\n     |      ~~~~~~~~~~~~~~~~~~~\r\n"
            "     | Failed: no right to change the 32-bit view (run as SYSTEM or an\r\n"
            "     | elevated administrator): 64-bit view 0, 32-bit view unreadable\r\n")
REFUSED = ("Failed: the registry could not be read or changed: Cannot invoke method. "
           "Method invocation is supported only on core types in this language mode.")
NOT_ALLOWED = ("Set-StrictMode : Cannot invoke method. Method invocation is supported "
               "only on core types in this language mode.")
PROGRESS = (b'#< CLIXML\r\n<Objs Version="1.1.0.1" xmlns="http://schemas.microsoft.com/'
            b'powershell/2004/04"><Obj S="progress" RefId="0"><TN RefId="0"><T>System.'
            b'Management.Automation.PSCustomObject</T></TN><MS><I64 N="SourceId">1</I64>'
            b'</MS></Obj></Objs>')
CLIXML_ERROR = (b'#< CLIXML\r\n<Objs Version="1.1.0.1" xmlns="http://schemas.microsoft.com/'
                b'powershell/2004/04"><S S="Error">Failed: a &amp; b_x000D__x000A_</S>'
                b'<S S="Error">_x001B_[31;1mAt line:1_x000D__x000A_</S></Objs>')

# (what, the verdict's problems, whether they are to be found)
INSTALLED = [
    ("installed: the line where check says off",
     installed_problems(0, "64-bit view 0, 32-bit view 0", Run(0, COMPLIANT_OFF + "\r\n", "")),
     False),
    ("not installed: nothing at all from a half-done machine",
     installed_problems(1, HALF_DONE, Run(0, "", "")), False),
    ("the line printed from a half-done machine",
     installed_problems(1, HALF_DONE, Run(0, COMPLIANT_OFF + "\r\n", "")), True),
    ("a Not compliant line printed from a half-done machine",
     installed_problems(1, HALF_DONE, Run(0, "Not compliant: ...\r\n", "")), True),
    ("status 1 from a half-done machine",
     installed_problems(1, HALF_DONE, Run(1, "", "")), True),
    ("standard error alone, which Configuration Manager takes for unknown",
     installed_problems(1, HALF_DONE, Run(0, "", "warning")), True),
    ("unknown: status 1 and its line where a view cannot be read",
     installed_problems(1, UNREADABLE, Run(
         1, f"Failed: a registry view could not be read: {UNREADABLE}\r\n", "")), False),
    ("not installed where a view cannot be read",
     installed_problems(1, UNREADABLE, Run(0, "", "")), True),
]
ERROR_STREAM = [
    ("a failed remediation's throw, as Windows PowerShell 5.1 writes it",
     error_stream_problems("remediation", Run(1, NO_RIGHT, THROWN_5_1), NO_RIGHT, True),
     False),
    ("a failed remediation's throw, wrapped as PowerShell 7 writes it",
     error_stream_problems("remediation", Run(1, NO_RIGHT, THROWN_7), NO_RIGHT, True),
     False),
    ("a failed remediation that throws nothing",
     error_stream_problems("remediation", Run(1, NO_RIGHT, ""), NO_RIGHT, True), True),
    ("a failed remediation that throws another error",
     error_stream_problems("remediation", Run(1, NO_RIGHT, NOT_ALLOWED), NO_RIGHT, True),
     True),
    ("a run that passed with something on standard error",
     error_stream_problems("detection", Run(0, COMPLIANT_OFF, "warning"), COMPLIANT_OFF,
                           False), True),
]
CONSTRAINED = [
    ("a detection's refused method: its line and status 1",
     constrained_problems("detect", Run(1, REFUSED + "\r\n", "")), False),
    ("a remediation's refused method, its line thrown",
     constrained_problems("remediate", Run(1, REFUSED + "\r\n", REFUSED)), False),
    ("a remediation's refused method, nothing thrown",
     constrained_problems("remediate", Run(1, REFUSED + "\r\n", "")), True),
    ("something else failing first",
     constrained_problems("detect", Run(1, "", NOT_ALLOWED)), True),
    ("a detection that exits 0",
     constrained_problems("detect", Run(0, REFUSED + "\r\n", "")), True),
]
MACHINE = (r"C:\Users\runneradmin\Documents\WindowsPowerShell\Modules;C:\Program Files"
           r"\WindowsPowerShell\Modules;C:\Windows\system32\WindowsPowerShell\v1.0\Modules")
MODULE_PATH = [
    ("Windows PowerShell's own folders",
     pwsh_folders(MACHINE, r"C:\Program Files"), False),
    ("PowerShell 7's own Modules",
     pwsh_folders(r"C:\program files\powershell\7\Modules;" + MACHINE, r"C:\Program Files"),
     True),
    ("the shared folder of PowerShell 7",
     pwsh_folders(MACHINE + r";C:\Program Files\PowerShell\Modules\\", r"C:\Program Files"),
     True),
    ("the user's folder of PowerShell 7",
     pwsh_folders(r"C:\Users\x\Documents\PowerShell\Modules;" + MACHINE, r"C:\Program Files"),
     True),
    ("a folder of PowerShell 7's that the machine's own value holds too",
     inherited_pwsh_folders(MACHINE + r";C:\Program Files\PowerShell\Modules",
                            MACHINE + r";C:\Program Files\PowerShell\Modules" + "\\",
                            r"C:\Program Files"), False),
    ("a folder of PowerShell 7's beside the machine's own value",
     inherited_pwsh_folders(r"C:\Program Files\PowerShell\7\Modules;" + MACHINE, MACHINE,
                            r"C:\Program Files"), True),
]


def main() -> int:
    report = Report()
    for table in (INSTALLED, ERROR_STREAM, CONSTRAINED, MODULE_PATH):
        for what, problems, faulty in table:
            if faulty:
                report.check(problems, f"found at fault: {what}")
            else:
                report.check(not problems, f"passes: {what}", "\n".join(problems))
    # The lane runs natively alone, and the snapshot holds the platform keys,
    # not Windows Media Foundation above them.
    for windows in ("64", "32"):
        changing = [(platform, dacls) for platform, dacls in states(windows)
                    if MISSING_PARENT in platform.values() or any(d.parent for d in dacls)]
        report.check(not changing, f"no state of the lane on {windows}-bit Windows deletes "
                     "or locks Windows Media Foundation", repr(changing))
    report.check(errors(PROGRESS) == "", "progress records alone are no error",
                 repr(errors(PROGRESS)))
    report.check(errors(CLIXML_ERROR) == "Failed: a & b\nAt line:1",
                 "an error record in CLIXML is read as its text", repr(errors(CLIXML_ERROR)))
    return report.close()


if __name__ == "__main__":
    sys.exit(main())
