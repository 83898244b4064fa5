"""The suite's tools from the npm registry (the workflow linters, the
PowerShell parser), installed once per lockfile into a folder of the
build tree, which every check that runs them shares.

  npm_tools.py --tools DIR"""

import argparse
import hashlib
import os
import shutil
import subprocess
import sys

from harness.check import Report

# tests/repo holds the one package.json and its lockfile.
LOCKFILE_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                            "repo")


def install(tools: str) -> None:
    """RuntimeError when the tools cannot be installed."""
    lock = os.path.join(LOCKFILE_DIR, "package-lock.json")
    with open(lock, "rb") as file:
        digest = hashlib.sha256(file.read()).hexdigest()
    stamp = os.path.join(tools, "installed-lock.sha256")
    if os.path.exists(stamp) and open(stamp).read() == digest:
        return
    if shutil.which("npm") is None:
        raise RuntimeError("npm is missing: apt-get install nodejs npm")
    os.makedirs(tools, exist_ok=True)
    for name in ("package.json", "package-lock.json"):
        shutil.copyfile(os.path.join(LOCKFILE_DIR, name), os.path.join(tools, name))
    # npm ci checks every package against the lockfile's integrity hash;
    # install scripts are not run.
    result = subprocess.run(["npm", "ci", "--ignore-scripts", "--no-audit",
                             "--no-fund", "--loglevel=error"], cwd=tools,
                            stdin=subprocess.DEVNULL, capture_output=True,
                            text=True, timeout=300)
    if result.returncode != 0:
        raise RuntimeError("npm ci of the suite's npm tools failed "
                           f"(no network to the npm registry?):\n{result.stderr}")
    with open(stamp, "w") as file:
        file.write(digest)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tools", required=True)
    options = parser.parse_args()
    report = Report()
    try:
        install(os.path.abspath(options.tools))
        report.check(True, "npm ci of the lockfile's tools")
    except RuntimeError as error:
        report.check(False, "npm ci of the lockfile's tools", str(error))
    return report.close()


if __name__ == "__main__":
    sys.exit(main())
