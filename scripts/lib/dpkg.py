"""What Debian's package database says of installed files and packages.
Each look-up is one dpkg call for all its names: every call reads the whole
database."""

from typing import Dict, List

from programs import run


def owners(paths: List[str]) -> Dict[str, List[str]]:
    """{path: the packages that installed it}, for those of the paths that
    a package installed; the packages without their architecture."""
    found = run(["dpkg", "-S", *paths])
    owned: Dict[str, List[str]] = {}
    for line in found.stdout.splitlines():
        packages, _, path = line.partition(": ")
        if path in paths:
            owned[path] = [package.strip().split(":")[0]
                           for package in packages.split(",")]
    return owned


def installed(names: List[str]) -> Dict[str, dict]:
    """{name: {"version", "depends"}} of those of the packages installed."""
    result = run(["dpkg-query", "-W",
                  "-f=${Package}\t${db:Status-Abbrev}\t${Version}\t${Depends}\n",
                  *names])
    found = {}
    for line in result.stdout.splitlines():
        name, status, version, depends = (line.split("\t") + ["", "", ""])[:4]
        # The second letter is the package's state: "ii" and, for a package
        # held at its version, "hi" are installed.
        if status[1:2] == "i":
            found[name] = {"version": version, "depends": depends}
    return found


def versions(names: List[str]) -> Dict[str, str]:
    """{name: version} of those of the packages installed."""
    return {name: entry["version"] for name, entry in installed(names).items()}
