#!/usr/bin/env python3
"""Checks the shipped torvane.exe as a file: a PE32 console program for
i386 that imports only DLLs every Windows has and prints with the system C
runtime's own wprintf, stripped and without a link timestamp, small beside
the floor program, carrying the loader's mitigations, the asInvoker manifest
and the version resource."""

import os
import re
import struct
import sys
import xml.etree.ElementTree as ElementTree
from typing import NamedTuple

SYSTEM_DLLS = {"kernel32.dll", "advapi32.dll", "msvcrt.dll"}
MAX_BYTES = 24 * 1024
MAX_FLOOR_RATIO = 1.6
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


class Section(NamedTuple):
    name: str
    rva: int
    size: int  # in memory
    raw_at: int
    raw_size: int
    flags: int
    header_at: int  # where its entry in the section table starts


class Pe:
    """The fields the checks read, and where the mutation tests find them."""

    def __init__(self, data: bytes):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        self.characteristics_at = pe + 22
        (self.machine, sections, self.timestamp, self.symbols_at,
         self.symbol_count, optional_size,
         self.characteristics) = struct.unpack_from("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        self.magic = struct.unpack_from("<H", data, optional)[0]
        self.dll_characteristics_at = optional + 70
        self.subsystem, self.dll_characteristics = struct.unpack_from(
            "<HH", data, optional + 68)
        self.directories_at = optional + 96
        directories = self.directories_at
        self.imports_rva = struct.unpack_from("<I", data, directories + 8)[0]
        self.resources_rva = struct.unpack_from("<I", data, directories + 16)[0]
        self.relocations = struct.unpack_from("<II", data, directories + 40)
        self.load_config = struct.unpack_from("<II", data, directories + 80)
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            header_at = table + 40 * i
            name, virtual_size, rva, raw_size, raw_at = struct.unpack_from(
                "<8sIIII", data, header_at)
            flags = struct.unpack_from("<I", data, header_at + 36)[0]
            self.sections.append(Section(
                name.rstrip(b"\0").decode(), rva, max(virtual_size, raw_size),
                raw_at, raw_size, flags, header_at))

    def section(self, name: str) -> Section:
        for section in self.sections:
            if section.name == name:
                return section
        raise KeyError(name)

    def contents(self, section: Section) -> bytes:
        return self.data[section.raw_at:section.raw_at + section.raw_size]

    def offset(self, rva: int) -> int:
        for section in self.sections:
            if section.rva <= rva < section.rva + section.size:
                return section.raw_at + rva - section.rva
        raise ValueError(f"RVA {rva:#x} is in no section")

    def text(self, rva: int) -> str:
        at = self.offset(rva)
        return self.data[at:self.data.index(b"\0", at)].decode("ascii")

    def imports(self):
        """{DLL name: [function names]}"""
        found = {}
        at = self.offset(self.imports_rva)
        while True:
            descriptor = struct.unpack_from("<5I", self.data, at)
            if not any(descriptor):
                return found
            names = found.setdefault(self.text(descriptor[3]), [])
            thunk = self.offset(descriptor[0] or descriptor[4])
            while True:
                entry = struct.unpack_from("<I", self.data, thunk)[0]
                if entry == 0:
                    break
                if not entry & 0x80000000:
                    names.append(self.text(entry + 2))
                thunk += 4
            at += 20

    def safe_seh_handlers(self) -> int:
        """The number of handlers in the SafeSEH table, 0 without one."""
        rva, size = self.load_config
        if rva == 0 or size < 0x48:
            return 0
        at = self.offset(rva)
        table, count = struct.unpack_from("<II", self.data, at + 0x40)
        return count if table else 0

    def resources(self):
        """{(type, id): [bytes, one per language]}"""
        if self.resources_rva == 0:
            return {}
        base = self.offset(self.resources_rva)
        found = {}

        def entries(directory):
            named, numbered = struct.unpack_from("<HH", self.data, base + directory + 12)
            for i in range(named + numbered):
                key, target = struct.unpack_from("<II", self.data, base + directory + 16 + 8 * i)
                yield key, target

        for type_id, names in entries(0):
            for name_id, languages in entries(names & 0x7FFFFFFF):
                for _, leaf in entries(languages & 0x7FFFFFFF):
                    rva, size = struct.unpack_from("<II", self.data, base + leaf)
                    at = self.offset(rva)
                    found.setdefault((type_id, name_id), []).append(self.data[at:at + size])
        return found


def version_node(data: bytes, at: int = 0):
    """One node of a version resource: (key, value, children)."""
    length, value_length, kind = struct.unpack_from("<HHH", data, at)
    end = at + length
    key_at = at + 6
    key_end = key_at
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[key_at:key_end].decode("utf-16-le")
    cursor = (key_end + 2 + 3) & ~3
    value_size = value_length * 2 if kind == 1 else value_length
    value = data[cursor:cursor + value_size]
    cursor = (cursor + value_size + 3) & ~3
    children = []
    while cursor < end:
        child = version_node(data, cursor)
        children.append(child[:3])
        cursor = (cursor + child[3] + 3) & ~3
    return key, value, children, length


def check(path: str, version: str, floor: str):
    numbers = tuple(int(part) for part in version.split("."))
    with open(path, "rb") as file:
        pe = Pe(file.read())
    problems = []

    def expect(condition, what):
        if not condition:
            problems.append(what)

    expect(pe.machine == 0x14C, f"machine {pe.machine:#x}, not i386")
    expect(pe.magic == 0x10B, f"optional header magic {pe.magic:#x}, not PE32")
    expect(pe.subsystem == 3, f"subsystem {pe.subsystem}, not the console")
    expect(pe.timestamp == 0, f"link timestamp {pe.timestamp:#x}")
    expect(pe.symbols_at == 0 and pe.symbol_count == 0, "not stripped")
    imports = {dll.lower(): names for dll, names in pe.imports().items()}
    expect(set(imports) <= SYSTEM_DLLS,
           f"imports {sorted(imports)}, not only {sorted(SYSTEM_DLLS)}")
    expect("wprintf" in imports.get("msvcrt.dll", []),
           "does not print with msvcrt's wprintf")

    for name, bit in DLL_CHARACTERISTICS.items():
        expect(pe.dll_characteristics & bit, f"{name} is not set")
    expect(not pe.characteristics & RELOCS_STRIPPED,
           "relocations stripped, so DYNAMIC_BASE cannot move the image")
    expect(pe.relocations[0] != 0 and pe.relocations[1] != 0,
           "no base relocation table, so DYNAMIC_BASE cannot move the image")
    no_seh = bool(pe.dll_characteristics & NO_SEH)
    expect(no_seh or pe.safe_seh_handlers() > 0,
           "neither NO_SEH nor a SafeSEH table")
    for section in pe.sections:
        name, flags = section.name, section.flags
        writable = flags & SCN_MEM_WRITE
        expect(not (writable and flags & SCN_MEM_EXECUTE),
               f"section {name} is writable and executable")
        expect(not (writable and flags & SCN_MEM_SHARED),
               f"section {name} is writable and shared")
        if no_seh and flags & (SCN_CODE | SCN_MEM_EXECUTE):
            found = SEH_CHAIN_ACCESS.search(pe.contents(section))
            expect(found is None,
                   f"NO_SEH, but section {name} reaches fs:[0], the SEH chain, "
                   f"at {found.start() if found else 0:#x}")

    size, floor_size = os.path.getsize(path), os.path.getsize(floor)
    expect(size <= MAX_BYTES, f"{size} bytes, more than {MAX_BYTES}")
    expect(size <= MAX_FLOOR_RATIO * floor_size,
           f"{size} bytes, {size / floor_size:.2f} times the floor's {floor_size}")

    resources = pe.resources()
    expect(set(resources) == {(RT_MANIFEST, 1), (RT_VERSION, 1)},
           f"resources {sorted(resources)}: want manifest 1 and version 1")

    manifests = resources.get((RT_MANIFEST, 1), [b"<none/>"])
    expect(len(manifests) == 1, "more than one manifest")
    root = ElementTree.fromstring(manifests[0])
    tags = [element.tag.split("}")[-1] for element in root.iter()]
    expect(tags == ["assembly", "trustInfo", "security", "requestedPrivileges",
                    "requestedExecutionLevel"], f"manifest holds {tags}")
    levels = [element.attrib for element in root.iter()
              if element.tag.endswith("requestedExecutionLevel")]
    expect(levels == [{"level": "asInvoker", "uiAccess": "false"}],
           f"execution level {levels}")

    versions = resources.get((RT_VERSION, 1), [])
    expect(len(versions) == 1, f"{len(versions)} version resources")
    if versions:
        key, fixed, children = version_node(versions[0])[:3]
        expect(key == "VS_VERSION_INFO", f"version resource key {key!r}")
        (signature, _, file_ms, file_ls, product_ms, product_ls) = struct.unpack_from("<6I", fixed)
        expect(signature == 0xFEEF04BD, "no fixed file information")
        packed = ((numbers[0] << 16) | numbers[1], (numbers[2] << 16) | numbers[3])
        expect((file_ms, file_ls) == packed, f"file version is not {version}")
        expect((product_ms, product_ls) == packed, f"product version is not {version}")
        string_infos = [child for child in children if child[0] == "StringFileInfo"]
        expect(len(string_infos) == 1, "not one StringFileInfo")
        tables = string_infos[0][2] if string_infos else []
        expect([table[0] for table in tables] == ["040904b0"],
               f"string blocks {[table[0] for table in tables]}")
        strings = {name: value.decode("utf-16-le").rstrip("\0")
                   for table in tables for name, value, _ in table[2]}
        for name in ("InternalName", "OriginalFilename", "ProductName"):
            expect(strings.get(name) == NAME, f"{name} is {strings.get(name)!r}")
        expect(strings.get("FileVersion") == version,
               f"FileVersion is {strings.get('FileVersion')!r}")
        expect(COPYRIGHT_HOLDER in strings.get("LegalCopyright", ""),
               f"LegalCopyright is {strings.get('LegalCopyright')!r}")
    return problems


def main() -> int:
    if len(sys.argv) != 4:
        print("usage: check_executable.py TORVANE_EXE VERSION FLOOR_EXE",
              file=sys.stderr)
        return 2
    problems = check(*sys.argv[1:])
    for problem in problems:
        print(f"FAIL {problem}")
    print(f"{0 if problems else 1} passed, {1 if problems else 0} failed")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
