#!/usr/bin/env python3
"""The Debian packages of the cross toolchain that decide torvane.exe's
bytes, with their versions, and the system they come from.

  toolchain.py --out TOOLCHAIN.json

They are the packages of the programs the build runs (the C++ compiler and
its cc1plus, the linker, which lays the image out, and the resource
compiler), and, through their dependencies, the rest of the mingw-w64
toolchain: the C compiler and libgcc, the runtime and GCC's base package,
the headers and import libraries. Another version of any of them may give
other bytes from the same source.
"""

import argparse
import json
import os
import re
import shutil
import sys
from typing import Dict, List, Optional

import dpkg
from programs import NotInstalled, run

# As cmake/i686-w64-mingw32.cmake names them.
COMPILER = "i686-w64-mingw32-g++"
RESOURCE_COMPILER = "i686-w64-mingw32-windres"
# What the compiler runs, by the names it resolves them by.
COMPILER_PROGRAMS = ("cc1plus", "ld")
# Dependencies of these packages that are part of the toolchain; the host's
# own libraries that the compiler runs with are not.
TOOLCHAIN_PACKAGE = re.compile(r"mingw-w64")
OS_RELEASE = "/etc/os-release"


class ToolchainError(Exception):
    pass


def program_files() -> List[str]:
    """The files of the programs the build runs, links resolved."""
    files = []
    for program in (COMPILER, RESOURCE_COMPILER):
        found = shutil.which(program)
        if found is None:
            raise NotInstalled(program)
        files.append(os.path.realpath(found))
    for program in COMPILER_PROGRAMS:
        named = run([COMPILER, f"-print-prog-name={program}"]).stdout.strip()
        if os.path.isabs(named):
            files.append(os.path.realpath(named))
    return sorted(set(files))


def owners(files: List[str]) -> List[str]:
    found = dpkg.owners(files)
    unowned = [path for path in files if path not in found]
    if unowned:
        raise ToolchainError("no Debian package installed " + ", ".join(unowned))
    return sorted({packages[0] for packages in found.values() if len(packages) == 1})


def depended_on(depends: str) -> List[str]:
    """Every package named in a Depends field, alternatives included."""
    names = []
    for alternative in re.split(r"[,|]", depends):
        name = alternative.strip().split(" ", 1)[0].split(":", 1)[0]
        if name and TOOLCHAIN_PACKAGE.search(name):
            names.append(name)
    return names


def packages() -> List[dict]:
    """[{"package", "version"}], sorted by name."""
    found: Dict[str, dict] = {}
    wanted = owners(program_files())
    while wanted:
        news = dpkg.installed(wanted)
        missing = [name for name in wanted if name not in news]
        if missing and not found:
            raise ToolchainError("not installed: " + ", ".join(missing))
        found.update(news)
        wanted = sorted({name for entry in news.values()
                         for name in depended_on(entry["depends"])} - set(found))
        # A dependency that no installed package fulfils under its own name
        # (a virtual one, or an alternative not taken) is left out.
        wanted = [name for name in wanted if name not in missing]
    return [{"package": name, "version": found[name]["version"]}
            for name in sorted(found)]


def system(os_release: str = OS_RELEASE) -> Optional[str]:
    """This system as "Debian 12 (bookworm)", or None when unknown."""
    try:
        with open(os_release, encoding="utf-8") as file:
            text = file.read()
    except OSError:
        return None
    fields = dict(re.findall(r'^([A-Z_]+)="?([^"\n]*)"?$', text, re.M))
    if fields.get("ID") == "debian" and fields.get("VERSION_ID"):
        codename = fields.get("VERSION_CODENAME")
        return f"Debian {fields['VERSION_ID']}" + (f" ({codename})" if codename else "")
    return fields.get("PRETTY_NAME") or None


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True)
    return write_record(parser.parse_args().out)


def write_record(out_path: str) -> int:
    """The toolchain's record written to out_path; the exit status, with
    its reason said."""
    try:
        found = {"system": system(), "packages": packages()}
    except (NotInstalled, ToolchainError) as error:
        print(f"toolchain: {error}", file=sys.stderr)
        return 1
    with open(out_path, "w", encoding="utf-8", newline="\n") as out:
        json.dump(found, out, indent=1, sort_keys=True)
        out.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
