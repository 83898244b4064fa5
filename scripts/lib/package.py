#!/usr/bin/env python3
"""Writes the release package torvane-VERSION-win32.zip: torvane.exe, the
README with the version in its title, CONTRIBUTING.md, which it links to,
the licence, the third-party notices (notices.py), SHA256SUMS for every
other file, rollout/ (the wrapper for deployment tools and the Ansible
playbook), and the changelog and docs/ (the administrators' pages);
beside it, the SBOM
torvane-VERSION.spdx.json (sbom.py), which also records the toolchain
(toolchain.py). Given the address the zip will be
published at, it also writes the winget and Scoop manifests for it.

The same inputs always give the same bytes: the entries come in a fixed
order with fixed timestamps and attributes."""

import argparse
import hashlib
import json
import os
import re
import sys
import urllib.parse
import zipfile

import yaml

import sbom

TIMESTAMP = (1980, 1, 1, 0, 0, 0)  # the earliest a zip can hold

PACKAGE_IDENTIFIER = "Torvane.Torvane"
PUBLISHER = "the Torvane authors"
LICENSE = "MIT"
DESCRIPTION = "Turns the Windows Media Foundation Frame Server on or off."
MINIMUM_OS_VERSION = "10.0.14393.0"  # Windows 10, release 1607
WINGET_MANIFEST_VERSION = "1.10.0"
# The characters a URI may hold; anything else (blanks, quotes, line feeds)
# has no place in an address that goes into the manifests.
URL_CHARACTERS = re.compile(r"[A-Za-z0-9._~:/?#\[\]@!$&'()*+,;=%-]+")

# The administrators' pages the README links to, and the changelog, whose
# section of a version is that release's notes; taken as TREE_FILES are.
DOCUMENTS = ("CHANGELOG.md", "docs/intune-win32-app.md",
             "docs/intune-remediations.md",
             "docs/configuration-manager-application.md",
             "docs/configuration-manager-baseline.md", "docs/group-policy.md",
             "docs/ansible.md", "docs/winget-and-scoop.md",
             "docs/wrapper-and-log.md", "docs/messages-and-exit-status.md",
             "docs/verifying-a-download.md")

# Taken from the source tree that holds the README, under the same names:
# CONTRIBUTING.md, which the README links to, and the rollout files.
TREE_FILES = ("CONTRIBUTING.md", "rollout/frame-server.cmd",
              "rollout/ansible/frame-server.yml")
# Intune Remediations and the Configuration Manager baseline.
TREE_FILES += tuple(f"rollout/powershell/frame-server-{state}-{task}.ps1"
                    for state in ("off", "on")
                    for task in ("detect", "discovery", "remediate"))
# Configuration Manager's detection of the application.
TREE_FILES += ("rollout/powershell/frame-server-off-installed.ps1",)


def package_name(version: str) -> str:
    return f"torvane-{version}-win32.zip"


def sha256sums(files) -> bytes:
    """SHA256SUMS for the (name, data, mode) entries of the zip: every one
    but itself, the rollout files that run as SYSTEM among them, as a .cmd
    file cannot carry a signature."""
    return "".join(f"{hashlib.sha256(data).hexdigest()}  {name}\n"
                   for name, data, _ in files if name != "SHA256SUMS").encode("ascii")


def entries(exe: bytes, readme: str, licence: bytes, notices: bytes,
            version: str, tree_files=()):
    """tree_files: (name, bytes) of TREE_FILES and DOCUMENTS."""
    title = "# Torvane\n"
    if not readme.startswith(title):
        raise ValueError(f"README does not start with {title!r}")
    stamped = f"# Torvane {version}\n" + readme[len(title):]
    files = [("torvane.exe", exe, 0o755),
             ("README.md", stamped.encode("utf-8"), 0o644),
             ("LICENSE", licence, 0o644),
             ("THIRD-PARTY-NOTICES.txt", notices, 0o644)]
    tree = [(name, data, 0o644) for name, data in tree_files]
    return files + [("SHA256SUMS", sha256sums(files + tree), 0o644)] + tree


def write_zip(path: str, files) -> str:
    with zipfile.ZipFile(path, "w") as archive:
        for name, data, mode in files:
            info = zipfile.ZipInfo(name, date_time=TIMESTAMP)
            info.create_system = 3  # Unix, so that the modes below count
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, data, compresslevel=9)
    return path


def is_script(name: str) -> bool:
    """Whether the entry is a PowerShell script, which can carry an
    Authenticode signature."""
    return name.endswith(".ps1")


def write_scripts(files, out_dir: str):
    """The PowerShell scripts of the (name, data, ...) entries written
    under their names into out_dir; their names."""
    names = []
    for name, data, *_ in files:
        if is_script(name):
            path = os.path.join(out_dir, *name.split("/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as out:
                out.write(data)
            names.append(name)
    return names


def read_scripts(directory):
    """{name: data} of the signed scripts under directory, named as in
    the zip; {} without one."""
    if directory is None:
        return {}
    found = {}
    for root, _, names in os.walk(directory):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as file:
                found[os.path.relpath(path, directory).replace(os.sep, "/")] = file.read()
    return found


def read_tree(source: str, names):
    """The (name, data) of each of names in the source tree."""
    found = []
    for name in names:
        with open(os.path.join(source, *name.split("/")), "rb") as file:
            found.append((name, file.read()))
    return found


def tree_scripts(source: str):
    """The (name, data) of the PowerShell scripts among TREE_FILES."""
    return read_tree(source, filter(is_script, TREE_FILES))


def write_package(exe_path: str, readme_path: str, licence_path: str,
                  notices_path: str, version: str, out_dir: str,
                  signed_scripts=None) -> str:
    """signed_scripts: {name: data} put in place of those TREE_FILES."""
    with open(exe_path, "rb") as file:
        exe = file.read()
    with open(readme_path, encoding="utf-8") as file:
        readme = file.read()
    with open(licence_path, "rb") as file:
        licence = file.read()
    with open(notices_path, "rb") as file:
        notices = file.read()
    signed = signed_scripts or {}
    tree_files = [(name, signed.get(name, data)) for name, data in
                  read_tree(os.path.dirname(readme_path), TREE_FILES + DOCUMENTS)]
    os.makedirs(out_dir, exist_ok=True)
    return write_zip(os.path.join(out_dir, package_name(version)),
                     entries(exe, readme, licence, notices, version, tree_files))


def read_zip(path: str):
    """The (name, data, mode) entries of a zip write_zip wrote, in order."""
    with zipfile.ZipFile(path) as archive:
        return [(info.filename, archive.read(info), (info.external_attr >> 16) & 0o777)
                for info in archive.infolist()]


def unpacked_exe(package_dir: str, version: str, out_path: str) -> None:
    files = dict((name, data) for name, data, _ in
                 read_zip(os.path.join(package_dir, package_name(version))))
    with open(out_path, "wb") as out:
        out.write(files["torvane.exe"])


def write_signed_package(package_dir: str, exe_path: str, version: str,
                         out_dir: str, signed_scripts=None) -> str:
    """The package of package_dir with the signed torvane.exe in place of
    the unsigned one it holds, which must be the same program, and the
    signed_scripts ({name: data}) in place of theirs: every other entry as
    it was, SHA256SUMS for the signed files."""
    with open(exe_path, "rb") as file:
        signed = dict(signed_scripts or {}, **{"torvane.exe": file.read()})
    files = [(name, signed.get(name, data), mode)
             for name, data, mode in read_zip(os.path.join(package_dir,
                                                           package_name(version)))]
    files = [(name, sha256sums(files) if name == "SHA256SUMS" else data, mode)
             for name, data, mode in files]
    os.makedirs(out_dir, exist_ok=True)
    return write_zip(os.path.join(out_dir, package_name(version)), files)


def check_url(url: str, schemes=("https",)) -> str:
    """The address itself, or ValueError when it is not a plain URL of one
    of the schemes."""
    parts = urllib.parse.urlsplit(url)
    if (URL_CHARACTERS.fullmatch(url) is None or parts.scheme not in schemes or
            not parts.hostname):
        raise ValueError(f"not an {' or '.join(schemes)} URL: {url!r}")
    return url


class Text(str):
    """A value written as a double-quoted scalar, which no character of it
    can end early: quotes, colons, "#", a leading "-" and line breaks are
    escaped, so no text can change the document's shape."""


class ManifestDumper(yaml.SafeDumper):
    pass


ManifestDumper.add_representer(
    Text, lambda dumper, text: dumper.represent_scalar(
        "tag:yaml.org,2002:str", text, style='"'))


def yaml_document(fields) -> str:
    """A YAML mapping of the (key, text) pairs in their order, and of
    (key, [[(key, text)...]...]) lists of mappings. The keys are the
    manifest's own names, written plain; every text is quoted."""
    def value(item):
        if isinstance(item, list):
            return [{key: Text(text) for key, text in mapping} for mapping in item]
        return Text(item)
    # No line width: a long text stays on its line.
    return yaml.dump({key: value(item) for key, item in fields},
                     Dumper=ManifestDumper, sort_keys=False,
                     width=float("inf"))


def manifests(version: str, zip_sha256: str, url: str, homepage: str):
    """{relative path: text} of the winget and Scoop manifests."""
    common = [("PackageIdentifier", PACKAGE_IDENTIFIER),
              ("PackageVersion", version)]
    tail = [("ManifestVersion", WINGET_MANIFEST_VERSION)]
    schema = "# yaml-language-server: $schema=https://aka.ms/winget-manifest.{}.{}.schema.json\n"
    winget = {
        "version": common + [("DefaultLocale", "en-US"),
                             ("ManifestType", "version")] + tail,
        "installer": common + [
            ("MinimumOSVersion", MINIMUM_OS_VERSION),
            ("InstallerType", "zip"),
            ("NestedInstallerType", "portable"),
            # For every account's PATH: an administrator who elevates with
            # another account finds the command there too.
            ("Scope", "machine"),
            ("NestedInstallerFiles", [[("RelativeFilePath", "torvane.exe"),
                                       ("PortableCommandAlias", "torvane")]]),
            ("Installers", [[("Architecture", "x86"),
                             ("InstallerUrl", url),
                             ("InstallerSha256", zip_sha256.upper())]]),
            ("ManifestType", "installer")] + tail,
        "locale.en-US": common + [
            ("PackageLocale", "en-US"),
            ("Publisher", PUBLISHER),
            ("PackageName", "Torvane"),
            ("PackageUrl", homepage),
            ("License", LICENSE),
            ("ShortDescription", DESCRIPTION),
            ("Moniker", "torvane"),
            ("ManifestType", "defaultLocale")] + tail,
    }
    found = {}
    for kind, fields in winget.items():
        schema_kind = "defaultLocale" if kind.startswith("locale") else kind
        # The version manifest is the one named after the package alone.
        name = PACKAGE_IDENTIFIER + ("" if kind == "version" else "." + kind)
        found[f"winget/{name}.yaml"] = (
            schema.format(schema_kind, WINGET_MANIFEST_VERSION) +
            yaml_document(fields))
    scoop = {"version": version, "description": DESCRIPTION,
             "homepage": homepage, "license": LICENSE, "url": url,
             "hash": zip_sha256.lower(), "bin": "torvane.exe"}
    found["scoop/torvane.json"] = json.dumps(scoop, indent=4) + "\n"
    return found


def write_manifests(zip_path: str, version: str, url: str, homepage: str,
                    out_dir: str):
    with open(zip_path, "rb") as file:
        zip_sha256 = hashlib.sha256(file.read()).hexdigest()
    written = []
    for relative, text in manifests(version, zip_sha256, url, homepage).items():
        path = os.path.join(out_dir, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8", newline="\n") as out:
            out.write(text)
        written.append(path)
    return written


def resolve_urls(url, homepage):
    """(url, homepage) for the manifests, both None without a URL; raises
    ValueError for an address that is not a plain https URL."""
    if url is None:
        if homepage is not None:
            raise ValueError("--homepage is only for the manifests: give --url")
        return None, None
    parts = urllib.parse.urlsplit(check_url(url))
    return url, check_url(homepage or f"{parts.scheme}://{parts.netloc}/")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe")
    parser.add_argument("--readme")
    parser.add_argument("--license")
    parser.add_argument("--notices", help="THIRD-PARTY-NOTICES.txt")
    parser.add_argument("--components", help="notices.py --components, for the SBOM")
    parser.add_argument("--toolchain", help="toolchain.py's record, for the SBOM")
    parser.add_argument("--source", help="the source tree, for the SBOM")
    parser.add_argument("--version")
    parser.add_argument("--out", help="directory for the zip")
    parser.add_argument("--url", help="where the zip will be published")
    parser.add_argument("--homepage",
                        help="the project's page; the URL's site by default")
    parser.add_argument("--timestamp",
                        help="the RFC 3161 timestamping authority, only checked")
    parser.add_argument("--check-urls", action="store_true",
                        help="only check --url, --homepage and --timestamp")
    parser.add_argument("--signed-from", metavar="DIR",
                        help="write DIR's unsigned package again, with --exe, "
                        "the signed torvane.exe of the same build")
    parser.add_argument("--unpack-exe", metavar="FILE",
                        help="with --signed-from: only write the package's "
                        "torvane.exe to FILE")
    parser.add_argument("--unpack-scripts", metavar="DIR",
                        help="only write the PowerShell scripts, of the "
                        "--signed-from package or else of --source, into DIR "
                        "under their names, and print the names")
    parser.add_argument("--signed-scripts", metavar="DIR",
                        help="the signed PowerShell scripts, under their names, "
                        "to put in the package in place of the unsigned ones")
    options = parser.parse_args()
    try:
        url, homepage = resolve_urls(options.url, options.homepage)
        if options.timestamp is not None:
            # RFC 3161 authorities commonly answer over plain HTTP: the reply
            # is signed, and verified as part of the signature.
            check_url(options.timestamp, ("http", "https"))
    except ValueError as error:
        print(f"scripts/package: {error}", file=sys.stderr)
        return 2
    if options.check_urls:
        return 0
    if options.signed_from is not None:
        return write_signed(options, url, homepage)
    if options.unpack_scripts is not None:
        for name in write_scripts(tree_scripts(options.source or "."),
                                  options.unpack_scripts):
            print(name)
        return 0
    missing = [name for name in ("exe", "readme", "license", "notices",
                                 "components", "toolchain", "source", "version",
                                 "out")
               if getattr(options, name) is None]
    if missing:
        parser.error("missing " + ", ".join("--" + name for name in missing))
    path = write_package(options.exe, options.readme, options.license,
                         options.notices, options.version, options.out,
                         read_scripts(options.signed_scripts))
    print(path)
    try:
        print(sbom.write_sbom(options.exe, options.version, options.components,
                              options.source, options.out, url, options.toolchain))
    except sbom.SbomError as error:
        print(f"scripts/package: {error}; nothing was written", file=sys.stderr)
        return 1
    if url is not None:
        for written in write_manifests(path, options.version, url, homepage,
                                       options.out):
            print(written)
    return 0


def write_signed(options, url, homepage) -> int:
    source = options.signed_from
    package = os.path.join(source, package_name(options.version))
    sbom_path = os.path.join(source, sbom.sbom_name(options.version))
    for path in (package, sbom_path):
        if not os.path.isfile(path):
            print(f"scripts/package: no {os.path.basename(path)} in {source}; "
                  "nothing was written", file=sys.stderr)
            return 1
    if options.unpack_exe is not None:
        unpacked_exe(source, options.version, options.unpack_exe)
        return 0
    if options.unpack_scripts is not None:
        for name in write_scripts(read_zip(package), options.unpack_scripts):
            print(name)
        return 0
    path = write_signed_package(source, options.exe, options.version, options.out,
                                read_scripts(options.signed_scripts))
    print(path)
    print(sbom.write_signed_sbom(sbom_path, options.exe, options.version,
                                 options.out, url))
    if url is not None:
        for written in write_manifests(path, options.version, url, homepage,
                                       options.out):
            print(written)
    return 0


if __name__ == "__main__":
    sys.exit(main())
