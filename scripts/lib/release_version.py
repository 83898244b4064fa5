"""The release's version, as the source sets it once (project() in
CMakeLists.txt), and the checks that a tag and a built package carry it.

    release_version.py source SOURCE
        prints the source's version.
    release_version.py tag TAG SOURCE
        prints the version when TAG is vMAJOR.MINOR.PATCH.TWEAK and names
        the source's version; else says why in one line, exit status 1.
    release_version.py built DIR VERSION
        checks that the package in DIR is VERSION's: the zip's name, its
        torvane.exe's version resource, its README's title, the SBOM and
        the manifests with the zip they name, where written; one line for
        each that is not, exit status 1.
    release_version.py unpublished OWNER/REPO TAG
        asks GitHub (GITHUB_API_URL, with GITHUB_TOKEN where it is set)
        for the published release of TAG: exit status 0 when there is
        none, 1 when there is, 2 when the answer is neither.
"""

import json
import os
import re
import sys
import urllib.error
import urllib.parse
import urllib.request
import zipfile
from typing import List

TAG = re.compile(r"v(\d+)\.(\d+)\.(\d+)\.(\d+)")
PROJECT = re.compile(r"^project\(torvane VERSION (\S+)", re.MULTILINE)


class VersionError(Exception):
    pass


def source_version(source: str) -> str:
    path = os.path.join(source, "CMakeLists.txt")
    try:
        with open(path, encoding="utf-8") as file:
            found = PROJECT.findall(file.read())
    except OSError as error:
        raise VersionError(f"cannot read {path}: {error.strerror}") from None
    if len(found) != 1 or TAG.fullmatch("v" + found[0]) is None:
        raise VersionError(f"{path} sets no version MAJOR.MINOR.PATCH.TWEAK "
                           "in project()")
    return found[0]


def tag_version(tag: str, source: str) -> str:
    version = source_version(source)
    if TAG.fullmatch(tag) is None:
        raise VersionError(f"the tag {tag!r} is not vMAJOR.MINOR.PATCH.TWEAK, "
                           f"such as v{version}")
    if tag != "v" + version:
        raise VersionError(f"the tag {tag} is not the source's version "
                           f"{version} (project() in CMakeLists.txt): tag the "
                           "commit that sets it, or set it first")
    return version


def resource_versions(exe: bytes) -> List[str]:
    """The fixed file and product versions and the FileVersion and
    ProductVersion texts of the version resource, as they are written."""
    import pefile  # only this check needs it
    pe = pefile.PE(data=exe, fast_load=True)
    pe.parse_data_directories(
        directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    found = []
    for fixed in getattr(pe, "VS_FIXEDFILEINFO", []):
        for high, low in ((fixed.FileVersionMS, fixed.FileVersionLS),
                          (fixed.ProductVersionMS, fixed.ProductVersionLS)):
            found.append(f"{high >> 16}.{high & 0xFFFF}.{low >> 16}.{low & 0xFFFF}")
    for info in getattr(pe, "FileInfo", [[]])[0]:
        if info.Key == b"StringFileInfo":
            for table in info.StringTable:
                for name in (b"FileVersion", b"ProductVersion"):
                    if name in table.entries:
                        found.append(table.entries[name].decode("utf-8", "replace"))
    return found


def built_problems(directory: str, version: str) -> List[str]:
    problems = []
    zip_name = f"torvane-{version}-win32.zip"
    zips = sorted(name for name in os.listdir(directory)
                  if re.fullmatch(r"torvane-.*-win32\.zip", name))
    if zips != [zip_name]:
        return [f"{directory} holds {zips or 'no zip'}, not {zip_name}"]
    with zipfile.ZipFile(os.path.join(directory, zip_name)) as archive:
        exe = archive.read("torvane.exe")
        title = archive.read("README.md").decode("utf-8").splitlines()[0]
    versions = resource_versions(exe)
    if len(versions) != 4 or set(versions) != {version}:
        problems.append(f"torvane.exe's version resource says {versions}, not {version}")
    if title != f"# Torvane {version}":
        problems.append(f"the zip's README.md is titled {title!r}")
    sbom_path = os.path.join(directory, f"torvane-{version}.spdx.json")
    if not os.path.isfile(sbom_path):
        problems.append(f"no SBOM torvane-{version}.spdx.json")
    else:
        with open(sbom_path, encoding="utf-8") as file:
            doc = json.load(file)
        described = [p.get("versionInfo") for p in doc.get("packages", [])
                     if p.get("SPDXID") == "SPDXRef-Package-torvane"]
        if doc.get("name") != f"torvane-{version}" or described != [version]:
            problems.append(f"the SBOM is {doc.get('name')!r} of torvane {described}")
    manifests = os.path.join(directory, "winget")
    if os.path.isdir(manifests):
        for name in sorted(os.listdir(manifests)):
            with open(os.path.join(manifests, name), encoding="utf-8") as file:
                text = file.read()
            said = re.findall(r'^PackageVersion: "?([^"\n]*)"?$', text, re.MULTILINE)
            if said != [version]:
                problems.append(f"winget/{name} has PackageVersion {said}")
            urls = re.findall(r'^[ -]*InstallerUrl: "?([^"\n]*)"?$', text, re.MULTILINE)
            if not all(url.endswith("/" + zip_name) for url in urls):
                problems.append(f"winget/{name} has InstallerUrl {urls}")
    scoop = os.path.join(directory, "scoop", "torvane.json")
    if os.path.isfile(scoop):
        with open(scoop, encoding="utf-8") as file:
            manifest = json.load(file)
        if manifest.get("version") != version or not str(
                manifest.get("url", "")).endswith("/" + zip_name):
            problems.append(f"scoop/torvane.json is version {manifest.get('version')!r} "
                            f"at {manifest.get('url')!r}")
    return problems


def published_release(repository: str, tag: str) -> int:
    """GitHub's release by tag is a published release; a draft is not found
    there. Anything but a clear answer stops the release."""
    api = os.environ.get("GITHUB_API_URL", "https://api.github.com").rstrip("/")
    url = f"{api}/repos/{repository}/releases/tags/{urllib.parse.quote(tag)}"
    request = urllib.request.Request(url, headers={
        "Accept": "application/vnd.github+json", "User-Agent": "torvane-release"})
    token = os.environ.get("GITHUB_TOKEN") or os.environ.get("GH_TOKEN")
    if token:
        request.add_header("Authorization", f"Bearer {token}")
    try:
        with urllib.request.urlopen(request, timeout=60) as answer:
            found = json.load(answer).get("html_url", url)
    except urllib.error.HTTPError as error:
        if error.code == 404:
            print(f"release version: {tag} has no published release")
            return 0
        print(f"release version: cannot tell whether {tag} has a published "
              f"release: {url} answered HTTP {error.code}", file=sys.stderr)
        return 2
    except (urllib.error.URLError, OSError, ValueError) as error:
        print(f"release version: cannot tell whether {tag} has a published "
              f"release: {url}: {error}", file=sys.stderr)
        return 2
    print(f"release version: {tag} is published already ({found}); a published "
          "release is never changed", file=sys.stderr)
    return 1


def main(arguments: List[str]) -> int:
    try:
        if len(arguments) == 2 and arguments[0] == "source":
            print(source_version(arguments[1]))
        elif len(arguments) == 3 and arguments[0] == "tag":
            print(tag_version(arguments[1], arguments[2]))
        elif len(arguments) == 3 and arguments[0] == "unpublished":
            return published_release(arguments[1], arguments[2])
        elif len(arguments) == 3 and arguments[0] == "built":
            problems = built_problems(arguments[1], arguments[2])
            for problem in problems:
                print(f"release version: {problem}", file=sys.stderr)
            if problems:
                return 1
            print(f"release version: the package in {arguments[1]} is "
                  f"{arguments[2]}'s throughout")
        else:
            print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
            return 2
    except VersionError as error:
        print(f"release version: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
