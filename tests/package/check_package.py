#!/usr/bin/env python3
"""Checks the release package: its name, its four entries in order, the
version in the README, the licence, a SHA256SUMS that matches the
executable, and the same bytes when it is written twice."""

import hashlib
import os
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "scripts", "lib"))
import package  # noqa: E402


def main() -> int:
    exe, readme, licence, version = sys.argv[1:5]
    problems = []
    with tempfile.TemporaryDirectory() as first, tempfile.TemporaryDirectory() as second:
        path = package.write_package(exe, readme, licence, version, first)
        again = package.write_package(exe, readme, licence, version, second)
        if os.path.basename(path) != f"torvane-{version}-win32.zip":
            problems.append(f"named {os.path.basename(path)}")
        with open(path, "rb") as a, open(again, "rb") as b:
            if a.read() != b.read():
                problems.append("two packages of the same inputs differ")
        with zipfile.ZipFile(path) as archive:
            names = archive.namelist()
            if names != ["torvane.exe", "README.md", "LICENSE", "SHA256SUMS"]:
                problems.append(f"entries {names}")
            for info in archive.infolist():
                if info.date_time != (1980, 1, 1, 0, 0, 0):
                    problems.append(f"{info.filename} dated {info.date_time}")
            with open(exe, "rb") as file:
                built = file.read()
            if archive.read("torvane.exe") != built:
                problems.append("torvane.exe is not the built one")
            sums = archive.read("SHA256SUMS").decode("ascii")
            if sums != f"{hashlib.sha256(built).hexdigest()}  torvane.exe\n":
                problems.append(f"SHA256SUMS is {sums!r}")
            licence_text = archive.read("LICENSE").decode("utf-8")
            if not licence_text.startswith("MIT License\n") or \
                    "Copyright (c) 2026 the Torvane authors\n" not in licence_text:
                problems.append(f"LICENSE begins {licence_text[:80]!r}")
            title = archive.read("README.md").decode("utf-8").splitlines()[0]
            if title != f"# Torvane {version}":
                problems.append(f"README title {title!r}")
    for problem in problems:
        print(f"FAIL {problem}")
    print(f"{0 if problems else 1} passed, {1 if problems else 0} failed")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
