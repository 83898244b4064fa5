#!/usr/bin/env python3
"""Takes away one loader mitigation at a time from a copy of torvane.exe and
expects check_executable.py to name what is missing; the untouched copy must
pass. A file that is no PE image, or one cut short, must get one FAIL line
from the check as a program, and no traceback.

  check_executable_test.py TORVANE_EXE VERSION FLOOR_EXE
"""

import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_executable  # noqa: E402
from check_executable import read_pe, section  # noqa: E402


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
        check_executable.BASE_RELOCATION_DIRECTORY]
    struct.pack_into("<II", data, directory.get_file_offset(), 0, 0)


def add_section_flag(name, bit):
    def mutate(data):
        at = section(read_pe(bytes(data)), name).get_field_absolute_offset(
            "Characteristics")
        set_bit(data, at, "<I", bit)
    return mutate


def plant_seh_frame(data):
    # mov %eax,%fs:0 at the start of the code: what installing a frame does.
    at = section(read_pe(bytes(data)), ".text").PointerToRawData
    data[at:at + 6] = b"\x64\xA3\x00\x00\x00\x00"


# (what is changed, the change, the start of what the check must report)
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
    failures = passed = 0
    with tempfile.TemporaryDirectory() as scratch:
        copy = os.path.join(scratch, "torvane.exe")

        def problems_of(data: bytes):
            with open(copy, "wb") as out:
                out.write(data)
            return check_executable.check(copy, version, floor)

        baseline = problems_of(original)
        if baseline:
            failures += 1
            print(f"FAIL the untouched executable: {baseline}")
        else:
            passed += 1
            print("ok   the untouched executable passes")
        for what, mutate, report in MUTATIONS:
            data = bytearray(original)
            mutate(data)
            problems = problems_of(bytes(data))
            if any(problem.startswith(report) for problem in problems):
                passed += 1
                print(f"ok   {what}: {report}")
            else:
                failures += 1
                print(f"FAIL {what}: got {problems}, expected {report!r}")
        for what, make, line in REFUSALS:
            with open(copy, "wb") as out:
                out.write(make(original))
            result = subprocess.run(
                [sys.executable, check_executable.__file__, copy, version, floor],
                capture_output=True, text=True, check=False)
            said = result.stdout.splitlines()
            if (result.returncode == 1 and result.stderr == "" and len(said) == 2 and
                    said[0].startswith(line(original)) and said[1] == "0 passed, 1 failed"):
                passed += 1
                print(f"ok   {what}: {said[0]}")
            else:
                failures += 1
                print(f"FAIL {what}: {result.returncode} {result.stdout!r} "
                      f"{result.stderr[-300:]!r}")
    print(f"{passed} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
