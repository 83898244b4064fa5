#!/usr/bin/env python3
"""Writes the release package torvane-VERSION-win32.zip: torvane.exe, the
README with the version in its title, and SHA256SUMS for the executable.

The same inputs always give the same bytes: the entries come in a fixed
order with fixed timestamps and attributes."""

import argparse
import hashlib
import os
import sys
import zipfile

TIMESTAMP = (1980, 1, 1, 0, 0, 0)  # the earliest a zip can hold


def package_name(version: str) -> str:
    return f"torvane-{version}-win32.zip"


def entries(exe: bytes, readme: str, version: str):
    title = "# Torvane\n"
    if not readme.startswith(title):
        raise ValueError(f"README does not start with {title!r}")
    stamped = f"# Torvane {version}\n" + readme[len(title):]
    sums = f"{hashlib.sha256(exe).hexdigest()}  torvane.exe\n"
    return [("torvane.exe", exe, 0o755),
            ("README.md", stamped.encode("utf-8"), 0o644),
            ("SHA256SUMS", sums.encode("ascii"), 0o644)]


def write_package(exe_path: str, readme_path: str, version: str, out_dir: str) -> str:
    with open(exe_path, "rb") as file:
        exe = file.read()
    with open(readme_path, encoding="utf-8") as file:
        readme = file.read()
    os.makedirs(out_dir, exist_ok=True)
    path = os.path.join(out_dir, package_name(version))
    with zipfile.ZipFile(path, "w") as archive:
        for name, data, mode in entries(exe, readme, version):
            info = zipfile.ZipInfo(name, date_time=TIMESTAMP)
            info.create_system = 3  # Unix, so that the modes below count
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, data, compresslevel=9)
    return path


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", required=True)
    parser.add_argument("--readme", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--out", required=True, help="directory for the zip")
    options = parser.parse_args()
    print(write_package(options.exe, options.readme, options.version, options.out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
