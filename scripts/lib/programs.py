"""Running the programs the release scripts need. A program that is not
installed is told apart from one that fails: the first is a set-up
problem, named with the Debian package that gives the program, and must
not pass for a finding about the program's input."""

import subprocess
from typing import List

# The Debian package of each program the scripts in this directory run.
PACKAGE_OF = {
    "dpkg": "dpkg",
    "dpkg-query": "dpkg",
    "git": "git",
    "i686-w64-mingw32-ar": "binutils-mingw-w64-i686",
    "i686-w64-mingw32-g++": "g++-mingw-w64-i686-posix",
    "i686-w64-mingw32-objdump": "binutils-mingw-w64-i686",
    "i686-w64-mingw32-windres": "binutils-mingw-w64-i686",
    "osslsigncode": "osslsigncode",
}


class NotInstalled(Exception):
    def __init__(self, program: str):
        package = PACKAGE_OF.get(program)
        super().__init__(f"cannot run {program}: not installed" +
                         (f" ({package})" if package else ""))
        self.program = program


def run(command: List[str], **kwargs) -> subprocess.CompletedProcess:
    """subprocess.run with text output captured and no standard input;
    NotInstalled when the program is missing."""
    options = dict(capture_output=True, text=True, stdin=subprocess.DEVNULL,
                   check=False)
    options.update(kwargs)
    try:
        return subprocess.run(command, **options)
    except FileNotFoundError as error:
        if error.filename not in (None, command[0]):
            raise
        raise NotInstalled(command[0]) from None
