"""Compares two release packages built independently from the same source:
every file, byte for byte, and the toolchain their SBOMs record.

    compare_packages.py FIRST_DIR SECOND_DIR

Prints "same: ..." and exits 0, or names the first file that differs, with
its first differing offset (and, in a zip, the first entry that differs),
and exits 1. A folder that is missing or holds no SBOM is refused, exit
status 2.
"""

import os
import sys
import zipfile
from typing import List, Optional

import sbom
from verify import first_difference


def files_under(top: str) -> List[str]:
    found = []
    for directory, dirs, files in os.walk(top):
        dirs.sort()
        found.extend(os.path.relpath(os.path.join(directory, name), top)
                     for name in sorted(files))
    return sorted(found)


def first_zip_entry_difference(first: str, second: str) -> Optional[str]:
    try:
        with zipfile.ZipFile(first) as a, zipfile.ZipFile(second) as b:
            names_a, names_b = a.namelist(), b.namelist()
            if names_a != names_b:
                return f"its entries are {names_a} and {names_b}"
            for name in names_a:
                data_a, data_b = a.read(name), b.read(name)
                if data_a != data_b:
                    offset = first_difference(data_a, data_b)
                    at = (f"offset {offset} ({offset:#x})" if offset is not None
                          else f"length {len(data_a)} and {len(data_b)}")
                    return f"entry {name} differs first at {at}"
    except zipfile.BadZipFile as error:
        return f"not a zip: {error}"
    return None


def compare(first: str, second: str) -> List[str]:
    names_a, names_b = files_under(first), files_under(second)
    if names_a != names_b:
        only = sorted(set(names_a) ^ set(names_b))
        return [f"the two hold different files: {', '.join(only)}"]
    for name in names_a:
        with open(os.path.join(first, name), "rb") as a, \
                open(os.path.join(second, name), "rb") as b:
            data_a, data_b = a.read(), b.read()
        if data_a == data_b:
            continue
        offset = first_difference(data_a, data_b)
        at = (f"offset {offset} ({offset:#x})" if offset is not None
              else f"length {len(data_a)} and {len(data_b)} bytes")
        line = f"{name} differs first at {at}"
        if name.endswith(".zip"):
            inside = first_zip_entry_difference(os.path.join(first, name),
                                                os.path.join(second, name))
            if inside:
                line += f"; {inside}"
        return [line]
    return []


def main(arguments: List[str]) -> int:
    if len(arguments) != 2:
        print("usage: compare_packages.py FIRST_DIR SECOND_DIR", file=sys.stderr)
        return 2
    toolchains = []
    for directory in arguments:
        sboms = ([name for name in files_under(directory) if name.endswith(".spdx.json")]
                 if os.path.isdir(directory) else [])
        if len(sboms) != 1:
            print(f"compare: {directory} holds {len(sboms)} SBOMs, not one",
                  file=sys.stderr)
            return 2
        try:
            toolchains.append(sbom.release_toolchain(os.path.join(directory, sboms[0])))
        except sbom.SbomError as error:
            print(f"compare: {error}", file=sys.stderr)
            return 2
    problems = compare(*arguments)
    if toolchains[0] != toolchains[1]:
        (first, first_on), (second, second_on) = toolchains
        differing = sorted(name for name in set(first) | set(second)
                           if first.get(name) != second.get(name))
        said = [", ".join(f"{name} {first.get(name)} and {second.get(name)}"
                          for name in differing)] if differing else []
        if first_on != second_on:
            said.append(f"built on {first_on} and {second_on}")
        problems.append("the SBOMs record different toolchains: " + "; ".join(said))
    for problem in problems:
        print(f"differs: {problem}")
    if problems:
        return 1
    print(f"same: {len(files_under(arguments[0]))} files, byte for byte, "
          "built with the same toolchain")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
