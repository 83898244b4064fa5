#!/usr/bin/env python3
"""Third-party notices for torvane.exe, read off the linker's map.

  notices.py --map torvane.map --notices OUT.txt [--components OUT.json]

Every input section that the link kept with a size above zero names the
file it came from. Files of our own build are named relative to the build
directory; everything else (the toolchain's archives and start-up objects)
is named by its absolute path. For each of those this finds the Debian
package that installed it (dpkg -S), its version (dpkg-query), and the
licence that the package's copyright file gives for it:
  - mingw-w64 (a machine-readable copyright file, read with python3-debian's
    debian.copyright): the last "Files:" stanza that matches the member's
    source file, which the member's DWARF names
    (./mingw-w64-crt/crt/gccmain.c); a member that records none (an import
    stub made from a .def file) takes the "Files: *" stanza;
  - GCC: the runtime libraries that its copyright file lists under the
    GCC Runtime Library Exception, libgcc among them, with that exception.
A file for which no licence can be found is an error: the notices would be
incomplete (exit status 1). A program needed here that is not installed
is named with its package instead (exit status 3): that says nothing of
the licences.

--components writes what was found as JSON, for the SBOM.
"""

import argparse
import json
import os
import re
import sys
import tempfile
from typing import Dict, List, Optional, Tuple

import debian.copyright

import dpkg
from programs import NotInstalled
from programs import run as run_program

SECTION_LINE = re.compile(
    r"^\s+(?:\S+\s+)?0x[0-9a-f]+\s+0x([0-9a-f]+)\s+(/\S+?)(?:\((.+)\))?$")
# GCC's runtime libraries as their copyright file names them, by the
# installed files that hold their code.
GCC_RUNTIME = {"libgcc.a": "libgcc", "libgcc_eh.a": "libgcc",
               "crtbegin.o": "libgcc", "crtend.o": "libgcc",
               "libstdc++.a": "libstdc++-v3"}
GCC_EXCEPTION = "GPL-3.0-or-later WITH GCC-exception-3.1"


class NoNotice(Exception):
    pass


def contributing_inputs(map_text: str) -> Dict[Tuple[str, Optional[str]], int]:
    """{(file, archive member or None): bytes it put into the image}."""
    memory_map = map_text.split("Linker script and memory map", 1)
    if len(memory_map) != 2:
        raise NoNotice("the map has no memory map section")
    found: Dict[Tuple[str, Optional[str]], int] = {}
    for line in memory_map[1].splitlines():
        match = SECTION_LINE.match(line)
        if not match or int(match.group(1), 16) == 0:
            continue
        key = (os.path.realpath(match.group(2)), match.group(3))
        found[key] = found.get(key, 0) + int(match.group(1), 16)
    return found


def run(command: List[str], cwd: Optional[str] = None) -> str:
    result = run_program(command, cwd=cwd)
    if result.returncode != 0:
        raise NoNotice(f"{' '.join(command)}: {result.stderr.strip()}")
    return result.stdout


def packages_of(paths: List[str]) -> Dict[str, Tuple[str, str]]:
    """{path: (the Debian package that installed it, its version)}, for the
    paths that one package installed."""
    owners = {path: packages[0] for path, packages in dpkg.owners(paths).items()
              if len(packages) == 1}
    versions = dpkg.versions(sorted(set(owners.values())))
    unknown = sorted(set(owners.values()) - set(versions))
    if unknown:
        raise NoNotice("dpkg-query knows no installed version of " + ", ".join(unknown))
    return {path: (package, versions[package]) for path, package in owners.items()}


def first_compile_unit(dwarf: str) -> Optional[str]:
    for line in dwarf.splitlines():
        if "DW_AT_name" in line:
            name = line.rsplit(":", 1)[-1].strip()
            return name[2:] if name.startswith("./") else name
    return None


def sources_of(path: str, members: List[Optional[str]], scratch: str):
    """{member: the source file of its first compile unit, or None}, with
    one ar and one objdump for the whole archive."""
    objdump = "i686-w64-mingw32-objdump"
    if members == [None]:
        targets = {None: path}
    else:
        directory = tempfile.mkdtemp(dir=scratch)
        # The cross toolchain's own ar: the host's binutils may be absent.
        run(["i686-w64-mingw32-ar", "x", path, *members], cwd=directory)
        targets = {member: os.path.join(directory, member) for member in members}
    dwarf = run_program([objdump, "--dwarf=info", *targets.values()]).stdout
    # objdump heads each file's part with "PATH:     file format ...".
    parts = {}
    current = None
    for line in dwarf.splitlines():
        for member, target in targets.items():
            if line.startswith(target + ":") and "file format" in line:
                current = member
                parts[current] = []
                break
        else:
            if current in parts:
                parts[current].append(line)
    return {member: first_compile_unit("\n".join(parts.get(member, [])))
            for member in targets}


def read_dep5(path: str, text: str) -> debian.copyright.Copyright:
    try:
        return debian.copyright.Copyright(text.splitlines(keepends=True))
    except (debian.copyright.Error, ValueError) as error:
        raise NoNotice(f"{path} cannot be read as a machine-readable "
                       f"copyright file: {error}") from None


def licence_texts(copyright_file: debian.copyright.Copyright) -> Dict[str, str]:
    """{licence name: text}: the first text given for each name, in a Files
    stanza or a stand-alone License one."""
    texts: Dict[str, str] = {}
    for paragraph in copyright_file.all_paragraphs():
        licence = getattr(paragraph, "license", None)
        if licence is not None and licence.text.strip():
            texts.setdefault(licence.synopsis, licence.text)
    return texts


def mingw_licence(copyright_file: debian.copyright.Copyright,
                  source: Optional[str]) -> Tuple[str, str]:
    """The licence name, and its text headed by the copyright notice. A
    member that records no source file matches only what "Files: *" does,
    as the empty path."""
    paragraph = copyright_file.find_files_paragraph(source or "")
    if paragraph is None:
        raise NoNotice(f"no Files stanza covers {source}")
    name = paragraph.license.synopsis
    # Continuation lines keep their indentation in the library's value;
    # the notice lists one holder a line.
    holders = "\n".join(line.strip() for line in paragraph.copyright.splitlines()
                        if line.strip())
    text = licence_texts(copyright_file).get(name)
    if not text:
        raise NoNotice(f"the copyright file has no text for the licence {name}")
    notice = "" if holders == name else f"Copyright: {holders}\n\n"
    return name, notice + text


def gcc_licence(copyright_text: str, installed: str) -> Tuple[str, str]:
    library = GCC_RUNTIME.get(installed)
    start = copyright_text.find("GCC RUNTIME LIBRARY EXCEPTION\n")
    listed = copyright_text.split("Runtime Library Exception (included in this file):", 1)
    if (library is None or start < 0 or len(listed) != 2 or
            f" - {library}" not in listed[1].lstrip("\n").split("\n\n", 1)[0]):
        raise NoNotice(f"the GCC copyright file gives no runtime exception for {installed}")
    end = copyright_text.find("\n\n\n", start)
    return GCC_EXCEPTION, copyright_text[start:end if end > 0 else None].strip()


def components(map_path: str):
    with open(map_path, encoding="utf-8", errors="replace") as file:
        inputs = contributing_inputs(file.read())
    found = {}
    problems = []
    ordered = sorted(inputs.items(), key=lambda item: (item[0][0], item[0][1] or ""))
    members: Dict[str, List[Optional[str]]] = {}
    for (path, member), _ in ordered:
        members.setdefault(path, []).append(member)
    owners = packages_of(sorted(members))
    copyrights: Dict[str, str] = {}
    dep5: Dict[str, debian.copyright.Copyright] = {}
    with tempfile.TemporaryDirectory() as scratch:
        sources = {}
        for (path, member), size in ordered:
            try:
                if path not in owners:
                    raise NoNotice(f"no Debian package installed {path}")
                package, version = owners[path]
                copyright_path = f"/usr/share/doc/{package}/copyright"
                if copyright_path not in copyrights:
                    with open(copyright_path, encoding="utf-8") as file:
                        copyrights[copyright_path] = file.read()
                    if copyrights[copyright_path].startswith("Format:"):
                        dep5[copyright_path] = read_dep5(
                            copyright_path, copyrights[copyright_path])
                copyright_text = copyrights[copyright_path]
                if copyright_path in dep5:
                    if path not in sources:
                        sources[path] = sources_of(path, members[path], scratch)
                    source = sources[path][member]
                    licence, text = mingw_licence(dep5[copyright_path], source)
                else:
                    source = None
                    licence, text = gcc_licence(copyright_text, os.path.basename(path))
            except (NoNotice, OSError) as error:
                problems.append(f"{path}({member}): {error}" if member else f"{path}: {error}")
                continue
            entry = found.setdefault(package, {"package": package, "version": version,
                                               "copyright": copyright_path,
                                               "licences": {}, "inputs": []})
            entry["licences"][licence] = text
            entry["inputs"].append({"file": path, "member": member, "source": source,
                                    "licence": licence, "bytes": size})
    if problems:
        raise NoNotice("no notice for:\n  " + "\n  ".join(problems))
    return [found[name] for name in sorted(found)]


def notices_text(found) -> str:
    lines = ["Third-party notices for torvane.exe",
             "",
             "torvane.exe is linked statically: besides the Torvane authors' own",
             "code (MIT, see LICENSE) it holds code from the toolchain that built it,",
             "listed here with the licences that the toolchain's Debian copyright",
             "files give for it. This file is made from the linker's map at build",
             "time.",
             ""]
    for entry in found:
        lines.append("=" * 72)
        lines.append(f"{entry['package']} {entry['version']}")
        lines.append(f"(licences as given in {entry['copyright']})")
        lines.append("")
        by_file: Dict[Tuple[str, str], List[str]] = {}
        for item in entry["inputs"]:
            by_file.setdefault((os.path.basename(item["file"]), item["licence"]),
                               []).append(item["source"] or item["member"] or "")
        for (name, licence), parts in sorted(by_file.items()):
            lines.append(f"  {name}: {licence} ({len(parts)} part{'s' if len(parts) != 1 else ''})")
        lines.append("")
        for licence, text in sorted(entry["licences"].items()):
            lines.append(f"--- {licence} ---")
            if licence == "public-domain":
                lines.append("The parts marked public-domain are in the public domain:")
                lines.append("they carry no copyright and no conditions.")
            if licence == GCC_EXCEPTION:
                lines.append("libgcc is licensed under the GNU General Public License,")
                lines.append("version 3 or later, with the GCC Runtime Library Exception,")
                lines.append("version 3.1, which lets a program compiled with GCC that")
                lines.append("combines it be conveyed under terms of the program's own")
                lines.append("choice. The exception, as the copyright file gives it:")
                lines.append("")
            if text:
                lines.append(text.rstrip())
            lines.append("")
    return "\n".join(lines).rstrip() + "\n"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--map", required=True)
    parser.add_argument("--notices", required=True)
    parser.add_argument("--components")
    options = parser.parse_args()
    return write_notices(options.map, options.notices, options.components)


def write_notices(map_path: str, notices_path: str,
                  components_path: Optional[str] = None) -> int:
    """The notices of the link of map_path, and the components found where
    components_path is given; the exit status, with its reason said."""
    try:
        found = components(map_path)
    except NoNotice as error:
        print(f"notices: {error}", file=sys.stderr)
        return 1
    except NotInstalled as error:
        print(f"notices: {error}", file=sys.stderr)
        return 3
    if not found:
        print("notices: the map names no third-party code at all", file=sys.stderr)
        return 1
    with open(notices_path, "w", encoding="utf-8", newline="\n") as out:
        out.write(notices_text(found))
    if components_path:
        summary = [{key: value for key, value in entry.items() if key != "licences"}
                   | {"licences": sorted(entry["licences"])} for entry in found]
        with open(components_path, "w", encoding="utf-8", newline="\n") as out:
            json.dump(summary, out, indent=1, sort_keys=True)
            out.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
