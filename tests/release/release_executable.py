#!/usr/bin/env python3
"""Checks the shipped torvane.exe as a file: a PE32 console program for
i386 that imports only DLLs every Windows has and prints with the system C
runtime's own wprintf, stripped and without a link timestamp, small beside
the floor program, carrying the loader's mitigations, the asInvoker manifest
and the version resource."""

import os
import re
import sys
import xml.etree.ElementTree as ElementTree

import pefile

from harness.check import Report
from harness.pe import NotPe, read_pe

SYSTEM_DLLS = {"kernel32.dll", "advapi32.dll", "msvcrt.dll"}
MAX_BYTES = 24 * 1024
MAX_FLOOR_RATIO = 1.6
BASE_RELOCATION_DIRECTORY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]
RT_VERSION = 16
RT_MANIFEST = 24
NAME = "Torvane"
COPYRIGHT_HOLDER = "the Torvane authors"

RELOCS_STRIPPED = 0x0001
DLL_CHARACTERISTICS = {  # required of the image
    "DYNAMIC_BASE": 0x0040,
    "NX_COMPAT": 0x0100,
    "TERMINAL_SERVER_AWARE": 0x8000,
}
NO_SEH = 0x0400
SCN_CODE = 0x00000020
SCN_MEM_SHARED = 0x10000000
SCN_MEM_EXECUTE = 0x20000000
SCN_MEM_WRITE = 0x80000000
# Code that reads or writes fs:[0], the head of the thread's SEH chain:
# mov through A1/A3, or mov, push, pop and the like with a bare disp32.
SEH_CHAIN_ACCESS = re.compile(
    rb"\x64(?:[\xA1\xA3]|[\x89\x8B\x8F\xFF][\x05\x0D\x15\x1D\x25\x2D\x35\x3D]|"
    rb"\xC7\x05)\x00\x00\x00\x00", re.DOTALL)


def imports(pe: pefile.PE):
    """{DLL name: [function names]}"""
    return {entry.dll.decode("ascii", "replace"):
            [item.name.decode("ascii", "replace") for item in entry.imports if item.name]
            for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])}


def safe_seh_handlers(pe: pefile.PE) -> int:
    """The number of handlers in the SafeSEH table, 0 without one."""
    config = getattr(pe, "DIRECTORY_ENTRY_LOAD_CONFIG", None)
    if config is None or not getattr(config.struct, "SEHandlerTable", 0):
        return 0
    return getattr(config.struct, "SEHandlerCount", 0)


def below(entry):
    """The entries of a resource directory entry's subdirectory."""
    directory = getattr(entry, "directory", None)
    return directory.entries if directory is not None else []


def resources(pe: pefile.PE):
    """{(type, id): [bytes, one per language]}"""
    found = {}
    top = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for kind in top.entries if top is not None else []:
        for name in below(kind):
            for language in below(name):
                data = language.data.struct
                found.setdefault((kind.id, name.id), []).append(
                    pe.get_data(data.OffsetToData, data.Size))
    return found


def version_strings(pe: pefile.PE):
    """([the string tables' language and code page keys], {name: text})"""
    blocks, strings = [], {}
    for info in getattr(pe, "FileInfo", [[]])[0]:
        if info.Key == b"StringFileInfo":
            for table in info.StringTable:
                blocks.append(table.LangID.decode("ascii", "replace"))
                strings.update({name.decode("utf-8", "replace"): value.decode("utf-8", "replace")
                                for name, value in table.entries.items()})
    return blocks, strings


class Problems(list):
    """What is wrong with the file, in the order the checks found it."""

    def expect(self, condition, what):
        if not condition:
            self.append(what)


def check(path: str, version: str, floor: str):
    numbers = tuple(int(part) for part in version.split("."))
    with open(path, "rb") as file:
        pe = read_pe(file.read())
    problems = Problems()
    check_headers(problems, pe)
    check_hardening(problems, pe)
    check_size(problems, path, floor)
    found_resources = resources(pe)
    check_manifest(problems, found_resources)
    check_version_resource(problems, pe, found_resources, version, numbers)
    return list(problems)


def check_headers(problems, pe):
    """A stripped 32-bit console program importing only the system's DLLs."""
    header, optional = pe.FILE_HEADER, pe.OPTIONAL_HEADER
    expect = problems.expect
    expect(header.Machine == 0x14C, f"machine {header.Machine:#x}, not i386")
    expect(optional.Magic == 0x10B, f"optional header magic {optional.Magic:#x}, not PE32")
    expect(optional.Subsystem == 3, f"subsystem {optional.Subsystem}, not the console")
    expect(header.TimeDateStamp == 0, f"link timestamp {header.TimeDateStamp:#x}")
    expect(header.PointerToSymbolTable == 0 and header.NumberOfSymbols == 0,
           "not stripped")
    imported = {dll.lower(): names for dll, names in imports(pe).items()}
    expect(set(imported) <= SYSTEM_DLLS,
           f"imports {sorted(imported)}, not only {sorted(SYSTEM_DLLS)}")
    expect("wprintf" in imported.get("msvcrt.dll", []),
           "does not print with msvcrt's wprintf")


def check_hardening(problems, pe):
    """The image's mitigations, its relocations, SEH and sections."""
    header, optional = pe.FILE_HEADER, pe.OPTIONAL_HEADER
    expect = problems.expect
    dll_characteristics = optional.DllCharacteristics
    for name, bit in DLL_CHARACTERISTICS.items():
        expect(dll_characteristics & bit, f"{name} is not set")
    expect(not header.Characteristics & RELOCS_STRIPPED,
           "relocations stripped, so DYNAMIC_BASE cannot move the image")
    relocations = optional.DATA_DIRECTORY[BASE_RELOCATION_DIRECTORY]
    expect(relocations.VirtualAddress != 0 and relocations.Size != 0,
           "no base relocation table, so DYNAMIC_BASE cannot move the image")
    no_seh = bool(dll_characteristics & NO_SEH)
    expect(no_seh or safe_seh_handlers(pe) > 0,
           "neither NO_SEH nor a SafeSEH table")
    for found in pe.sections:
        name = found.Name.rstrip(b"\0").decode("ascii", "replace")
        flags = found.Characteristics
        writable = flags & SCN_MEM_WRITE
        expect(not (writable and flags & SCN_MEM_EXECUTE),
               f"section {name} is writable and executable")
        expect(not (writable and flags & SCN_MEM_SHARED),
               f"section {name} is writable and shared")
        if no_seh and flags & (SCN_CODE | SCN_MEM_EXECUTE):
            seh = SEH_CHAIN_ACCESS.search(found.get_data())
            expect(seh is None,
                   f"NO_SEH, but section {name} reaches fs:[0], the SEH chain, "
                   f"at {seh.start() if seh else 0:#x}")


def check_size(problems, path, floor):
    size, floor_size = os.path.getsize(path), os.path.getsize(floor)
    problems.expect(size <= MAX_BYTES, f"{size} bytes, more than {MAX_BYTES}")
    problems.expect(size <= MAX_FLOOR_RATIO * floor_size,
                    f"{size} bytes, {size / floor_size:.2f} times the floor's {floor_size}")


def check_manifest(problems, found_resources):
    """A manifest and a version resource, nothing else; the manifest asks
    for the caller's token and no more."""
    expect = problems.expect
    expect(set(found_resources) == {(RT_MANIFEST, 1), (RT_VERSION, 1)},
           f"resources {sorted(found_resources)}: want manifest 1 and version 1")
    manifests = found_resources.get((RT_MANIFEST, 1), [b"<none/>"])
    expect(len(manifests) == 1, "more than one manifest")
    try:
        root = ElementTree.fromstring(manifests[0])
    except ElementTree.ParseError as error:
        problems.append(f"the manifest is not XML: {error}")
        root = ElementTree.fromstring(b"<none/>")
    tags = [element.tag.split("}")[-1] for element in root.iter()]
    expect(tags == ["assembly", "trustInfo", "security", "requestedPrivileges",
                    "requestedExecutionLevel"], f"manifest holds {tags}")
    levels = [element.attrib for element in root.iter()
              if element.tag.endswith("requestedExecutionLevel")]
    expect(levels == [{"level": "asInvoker", "uiAccess": "false"}],
           f"execution level {levels}")


def check_version_resource(problems, pe, found_resources, version, numbers):
    expect = problems.expect
    versions = found_resources.get((RT_VERSION, 1), [])
    expect(len(versions) == 1, f"{len(versions)} version resources")
    if not versions:
        return
    key = getattr(pe, "VS_VERSIONINFO", [None])[0]
    key = key.Key.decode("utf-8", "replace") if key is not None else None
    expect(key == "VS_VERSION_INFO", f"version resource key {key!r}")
    fixed = getattr(pe, "VS_FIXEDFILEINFO", [None])[0]
    expect(fixed is not None and fixed.Signature == 0xFEEF04BD,
           "no fixed file information")
    packed = ((numbers[0] << 16) | numbers[1], (numbers[2] << 16) | numbers[3])
    file_version = (fixed.FileVersionMS, fixed.FileVersionLS) if fixed else None
    product_version = (fixed.ProductVersionMS, fixed.ProductVersionLS) if fixed else None
    expect(file_version == packed, f"file version is not {version}")
    expect(product_version == packed, f"product version is not {version}")
    string_infos = [info for info in getattr(pe, "FileInfo", [[]])[0]
                    if info.Key == b"StringFileInfo"]
    expect(len(string_infos) == 1, "not one StringFileInfo")
    blocks, strings = version_strings(pe)
    expect(blocks == ["040904b0"], f"string blocks {blocks}")
    for name in ("InternalName", "OriginalFilename", "ProductName"):
        expect(strings.get(name) == NAME, f"{name} is {strings.get(name)!r}")
    expect(strings.get("FileVersion") == version,
           f"FileVersion is {strings.get('FileVersion')!r}")
    expect(COPYRIGHT_HOLDER in strings.get("LegalCopyright", ""),
           f"LegalCopyright is {strings.get('LegalCopyright')!r}")


def main() -> int:
    if len(sys.argv) != 4:
        print("usage: release_executable.py TORVANE_EXE VERSION FLOOR_EXE",
              file=sys.stderr)
        return 2
    report = Report()
    try:
        problems = check(*sys.argv[1:])
    except NotPe as error:
        problems = [str(error)]
    except pefile.PEFormatError as error:
        problems = [f"a damaged PE image: {error.value}"]
    for problem in problems:
        report.fail(problem)
    if not problems:
        report.ok(f"{sys.argv[1]} meets every requirement of the shipped executable")
    return report.close()


if __name__ == "__main__":
    sys.exit(main())
