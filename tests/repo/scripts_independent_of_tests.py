"""Dependencies run one way: the tests use the scripts and their library,
never the reverse. No file under scripts/ names a path into the source
tree's tests/, puts tests on PYTHONPATH, or imports a module of tests/.
The build tree's tests/ (build/release/tests/token_launcher.exe) holds
outputs of the build, and a path through a build folder is not counted.

  scripts_independent_of_tests.py --source DIR"""

import argparse
import ast
import os
import re
import sys

from harness.check import Report

# "tests" as a path or a path's part: tests/..., ../tests/..., "tests",
# "$root/tests".
TESTS_PATH = re.compile(r"\btests/|(?<=[\"'/])tests(?=[\"'])")
# What stands before it in the same path.
PATH_BEFORE = re.compile(r"[\w.${}()/-]*$")
PYTHONPATH_WITH_TESTS = re.compile(r"PYTHONPATH.*\btests\b")


def script_files(source: str):
    """Every text file under scripts/, as (path relative to source, text)."""
    for directory, dirs, files in os.walk(os.path.join(source, "scripts")):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(files):
            path = os.path.join(directory, name)
            with open(path, "rb") as file:
                data = file.read()
            if b"\0" not in data:
                yield (os.path.relpath(path, source),
                       data.decode("utf-8", "replace"))


def is_python(path: str, text: str) -> bool:
    return path.endswith(".py") or text.startswith("#!/usr/bin/python3")


def paths_into_tests(path: str, text: str):
    for number, line in enumerate(text.splitlines(), 1):
        for found in TESTS_PATH.finditer(line):
            before = PATH_BEFORE.search(line[:found.start()]).group()
            if "build" not in before.lower():
                yield f"{path}:{number}: {line.strip()}"
                break


def pythonpath_with_tests(path: str, text: str):
    for number, line in enumerate(text.splitlines(), 1):
        if PYTHONPATH_WITH_TESTS.search(line):
            yield f"{path}:{number}: {line.strip()}"


def test_modules(source: str) -> set:
    """The names a module of tests/ is imported by: its packages and its
    top-level modules."""
    tests = os.path.join(source, "tests")
    names = set()
    for name in os.listdir(tests):
        if name.endswith(".py"):
            names.add(name[:-3])
        elif os.path.isdir(os.path.join(tests, name)) and any(
                entry.endswith(".py") for entry in os.listdir(os.path.join(tests, name))):
            names.add(name)
    return names


def imports_of_tests(path: str, text: str, modules: set):
    if not is_python(path, text):
        return
    for node in ast.walk(ast.parse(text, path)):
        if isinstance(node, ast.Import):
            names = [alias.name for alias in node.names]
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            names = [node.module]
        else:
            continue
        for name in names:
            if name.split(".")[0] in modules:
                yield f"{path}:{node.lineno}: imports {name}"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True)
    options = parser.parse_args()
    files = list(script_files(options.source))
    modules = test_modules(options.source)
    report = Report()
    report.check(files, "the scripts are there to read", options.source)
    facts = (
        ("no script names a path into the source tree's tests/",
         paths_into_tests),
        ("no script puts tests on PYTHONPATH",
         pythonpath_with_tests),
        ("no script imports a module of tests/ (" + ", ".join(sorted(modules)) + ")",
         lambda path, text: imports_of_tests(path, text, modules)),
    )
    for what, find in facts:
        found = [line for path, text in files for line in find(path, text)]
        report.check(not found, what, "\n".join(found))
    return report.close()


if __name__ == "__main__":
    sys.exit(main())
