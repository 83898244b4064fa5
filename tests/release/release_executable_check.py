#!/usr/bin/env python3
"""Takes away one loader mitigation at a time from a copy of torvane.exe,
and breaks each other requirement in turn (machine type, header fields,
imports, size, resources, manifest, version resource), and expects
release_executable.py to name what is wrong; the untouched copy must pass. A
file that is no PE image, or one cut short, must get one FAIL line from the
check as a program, and no traceback.

  release_executable_check.py TORVANE_EXE VERSION FLOOR_EXE
"""

import os
import struct
import subprocess
import sys
import tempfile

from harness.check import Report
from release import release_executable
from harness.pe import read_pe, section


def set_bit(data: bytearray, at: int, size: str, bit: int, on: bool = True):
    value = struct.unpack_from(size, data, at)[0]
    struct.pack_into(size, data, at, value | bit if on else value & ~bit)


def clear_dll_flag(bit):
    def mutate(data):
        at = read_pe(bytes(data)).OPTIONAL_HEADER.get_field_absolute_offset(
            "DllCharacteristics")
        set_bit(data, at, "<H", bit, on=False)
    return mutate


def set_file_flag(bit):
    def mutate(data):
        at = read_pe(bytes(data)).FILE_HEADER.get_field_absolute_offset(
            "Characteristics")
        set_bit(data, at, "<H", bit)
    return mutate


def drop_relocation_directory(data):
    directory = read_pe(bytes(data)).OPTIONAL_HEADER.DATA_DIRECTORY[
        release_executable.BASE_RELOCATION_DIRECTORY]
    struct.pack_into("<II", data, directory.get_file_offset(), 0, 0)


def add_section_flag(name, bit):
    def mutate(data):
        at = section(read_pe(bytes(data)), name).get_field_absolute_offset(
            "Characteristics")
        set_bit(data, at, "<I", bit)
    return mutate


def set_field(header, field, size, value):
    """Sets a field of the file header ("FILE_HEADER"), the optional
    header or the fixed version information."""
    def mutate(data):
        found = getattr(read_pe(bytes(data)), header)
        found = found[0] if isinstance(found, list) else found
        struct.pack_into(size, data, found.get_field_absolute_offset(field),
                         value)
    return mutate


def replace(old: bytes, new: bytes, after: bytes = b""):
    """Replaces every `old` (the first after `after`, when given) with
    `new` of the same length, so that nothing else moves."""
    assert len(old) == len(new)

    def mutate(data):
        start = data.find(after) if after else 0
        assert start >= 0 and data.find(old, start) >= 0, old
        if after:
            at = data.find(old, start)
            data[at:at + len(old)] = new
        else:
            data[:] = bytes(data).replace(old, new)
    return mutate


def text(value: str) -> bytes:
    """A string as the version resource holds it."""
    return value.encode("utf-16-le")


def resource_id(kind: int, new_kind: int = None, new_name: int = None):
    """Gives the resource of that type another type, or its entry another
    name."""
    def mutate(data):
        for entry in read_pe(bytes(data)).DIRECTORY_ENTRY_RESOURCE.entries:
            if entry.id == kind:
                named = entry if new_kind is not None else entry.directory.entries[0]
                struct.pack_into("<I", data,
                                 named.struct.get_field_absolute_offset("Name"),
                                 new_kind if new_kind is not None else new_name)
    return mutate


def grow_to(size_of):
    """Pads the file at its end to the size that size_of(floor's size)
    gives."""
    def mutate(data, floor_size):
        data.extend(b"\0" * (size_of(floor_size) - len(data)))
    return mutate


def plant_seh_frame(data):
    # mov %eax,%fs:0 at the start of the code: what installing a frame does.
    at = section(read_pe(bytes(data)), ".text").PointerToRawData
    data[at:at + 6] = b"\x64\xA3\x00\x00\x00\x00"


# (what is changed, the change, the start of what the check must report).
# A change that takes the floor's size, and a report made of it, get it.
MUTATIONS = [
    ("DYNAMIC_BASE cleared", clear_dll_flag(0x0040), "DYNAMIC_BASE is not set"),
    ("NX_COMPAT cleared", clear_dll_flag(0x0100), "NX_COMPAT is not set"),
    ("TERMINAL_SERVER_AWARE cleared", clear_dll_flag(0x8000),
     "TERMINAL_SERVER_AWARE is not set"),
    ("NO_SEH cleared, with no SafeSEH table", clear_dll_flag(0x0400),
     "neither NO_SEH nor a SafeSEH table"),
    ("RELOCS_STRIPPED set", set_file_flag(0x0001),
     "relocations stripped"),
    ("the relocation directory emptied", drop_relocation_directory,
     "no base relocation table"),
    (".text made writable", add_section_flag(".text", 0x80000000),
     "section .text is writable and executable"),
    (".data made shared", add_section_flag(".data", 0x10000000),
     "section .data is writable and shared"),
    ("an SEH frame planted in .text", plant_seh_frame,
     "NO_SEH, but section .text reaches fs:[0]"),
    # The other requirements, one at a time.
    ("an x64 machine type", set_field("FILE_HEADER", "Machine", "<H", 0x8664),
     "machine 0x8664, not i386"),
    ("a PE32+ optional header", set_field("OPTIONAL_HEADER", "Magic", "<H", 0x20B),
     "optional header magic 0x20b, not PE32"),
    ("the GUI subsystem", set_field("OPTIONAL_HEADER", "Subsystem", "<H", 2),
     "subsystem 2, not the console"),
    ("a link timestamp", set_field("FILE_HEADER", "TimeDateStamp", "<I", 1),
     "link timestamp 0x1"),
    ("a symbol table", set_field("FILE_HEADER", "NumberOfSymbols", "<I", 1),
     "not stripped"),
    ("ADVAPI32 swapped for USER32", replace(b"ADVAPI32.dll", b"USER32.dll\0\0"),
     "imports ['kernel32.dll', 'msvcrt.dll', 'user32.dll']"),
    ("wprintf taken by another name", replace(b"wprintf\0", b"wprintg\0"),
     "does not print with msvcrt's wprintf"),
    ("more than 24 KiB", grow_to(lambda floor: 24 * 1024 + 1),
     f"{24 * 1024 + 1} bytes, more than {24 * 1024}"),
    ("more than 1.6 times the floor", grow_to(lambda floor: int(floor * 1.6) + 1),
     lambda floor: f"{int(floor * 1.6) + 1} bytes, 1.60 times the floor's {floor}"),
    ("the manifest named 2", resource_id(24, new_name=2),
     "resources [(16, 1), (24, 2)]: want manifest 1 and version 1"),
    ("the version resource made a second manifest", resource_id(16, new_kind=24),
     "more than one manifest"),
    ("the manifest made a second version resource", resource_id(24, new_kind=16),
     "2 version resources"),
    ("a manifest that is not XML", replace(b"<?xml", b"<?xm<"),
     "the manifest is not XML"),
    ("a manifest without trustInfo", replace(b"trustInfo", b"trustInfX"),
     "manifest holds ['assembly', 'trustInfX'"),
    ("uiAccess true", replace(b'uiAccess="false"', b'uiAccess="true" '),
     "execution level [{'level': 'asInvoker', 'uiAccess': 'true'}]"),
    ("the version resource's key", replace(text("VS_VERSION_INFO"),
                                           text("VS_VERSION_INFX")),
     "version resource key None"),
    ("the fixed information's signature",
     set_field("VS_FIXEDFILEINFO", "Signature", "<I", 0),
     "no fixed file information"),
    ("the file version", set_field("VS_FIXEDFILEINFO", "FileVersionLS", "<I", 0),
     "file version is not"),
    ("the product version",
     set_field("VS_FIXEDFILEINFO", "ProductVersionLS", "<I", 0),
     "product version is not"),
    ("no StringFileInfo", replace(text("StringFileInfo"), text("StringFileInfX")),
     "not one StringFileInfo"),
    ("another code page", replace(text("040904b0"), text("040904e4")),
     "string blocks ['040904e4']"),
    ("no InternalName", replace(text("InternalName"), text("InternalNamX")),
     "InternalName is None"),
    ("another FileVersion text", replace(text("."), text(","), text("FileVersion")),
     "FileVersion is "),
    ("another copyright holder", replace(text("Torvane authors"),
                                         text("Torvane Authors")),
     "LegalCopyright is "),
]


# (what, the file made of the executable's bytes, the start of the one
# FAIL line)
REFUSALS = [
    ("a text file", lambda data: b"not a program\n",
     lambda data: "FAIL not a PE image pefile can read: "),
    ("cut inside its section table", lambda data: data[:400],
     lambda data: "FAIL not a PE image pefile can read: "),
    ("cut in half", lambda data: data[:len(data) // 2],
     lambda data: f"FAIL cut short or damaged: {len(data) // 2} bytes, but its "
                  f"sections' data runs to byte {len(data)}"),
    ("one byte short", lambda data: data[:-1],
     lambda data: f"FAIL cut short or damaged: {len(data) - 1} bytes, but its "
                  f"sections' data runs to byte {len(data)}"),
]


def main() -> int:
    exe, version, floor = sys.argv[1:4]
    with open(exe, "rb") as file:
        original = file.read()
    report = Report()
    with tempfile.TemporaryDirectory() as scratch:
        copy = os.path.join(scratch, "torvane.exe")

        def problems_of(data: bytes):
            with open(copy, "wb") as out:
                out.write(data)
            return release_executable.check(copy, version, floor)

        baseline = problems_of(original)
        report.check(not baseline, "the untouched executable passes", str(baseline))
        floor_size = os.path.getsize(floor)
        for what, mutate, expected in MUTATIONS:
            data = bytearray(original)
            if mutate.__code__.co_argcount == 2:
                mutate(data, floor_size)
            else:
                mutate(data)
            problems = problems_of(bytes(data))
            if callable(expected):
                expected = expected(floor_size)
            report.check(any(problem.startswith(expected) for problem in problems),
                         f"{what}: {expected}",
                         f"got {problems}, expected {expected!r}")
        for what, make, line in REFUSALS:
            with open(copy, "wb") as out:
                out.write(make(original))
            result = subprocess.run(
                [sys.executable, release_executable.__file__, copy, version, floor],
                capture_output=True, text=True, check=False)
            said = result.stdout.splitlines()
            report.check_each({
                "status 1": result.returncode == 1,
                "nothing on standard error": result.stderr == "",
                "two lines": len(said) == 2,
                "the FAIL line first": said[:1] != [] and said[0].startswith(line(original)),
                "then the closing line": said[1:2] == ["0 passed, 1 failed, 0 skipped"],
            }, f"{what}: one FAIL line and the closing line",
                f"{result.returncode} {result.stdout!r} {result.stderr[-300:]!r}")
    return report.close()


if __name__ == "__main__":
    sys.exit(main())
