#!/usr/bin/env python3
"""scripts/package, once its tools are there (main, at the end). It writes
the release package torvane-VERSION-win32.zip: torvane.exe, the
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

import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import urllib.parse
import zipfile

import yaml

import notices
import release_version
import sbom
import signing
import toolchain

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


# scripts/package's command line, as its usage line gives it: each option
# takes a value, and an empty value is no option.
USAGE = ("usage: scripts/package [--sign FILE.pfx --pass-file FILE [--timestamp URL]] "
         "[--from DIR] [--url URL] [--homepage URL] [--out DIR]")
OPTIONS = {"--sign": "pfx", "--pass-file": "pass_file", "--timestamp": "timestamp",
           "--url": "url", "--homepage": "homepage", "--out": "out", "--from": "signed_from"}
# Where the release is built. The notices read only the toolchain's files
# from the map, which are named the same in every build tree.
BUILD = "build/package"
BUILD_WITHOUT_TESTS = '. scripts/lib/tools.sh && torvane_build_without_tests "$1"'


class Refused(Exception):
    """The command line is refused (exit status 2): the line to say."""


class Stopped(Exception):
    """The package is not written (exit status 1): the line to say, and
    what the program that stopped it said, to be shown first."""

    def __init__(self, message: str, log: bytes = b"") -> None:
        super().__init__(message)
        self.log = log


class Given:
    """The command line: every option's value, "" where it was not given."""

    def __init__(self, arguments) -> None:
        for name in OPTIONS.values():
            setattr(self, name, "")
        self.out = "dist"
        while arguments:
            if arguments[0] not in OPTIONS or len(arguments) < 2:
                raise Refused(USAGE)
            setattr(self, OPTIONS[arguments[0]], arguments[1])
            arguments = arguments[2:]
        if bool(self.pfx) != bool(self.pass_file):
            raise Refused("scripts/package: --sign and --pass-file go together")
        for option, value in (("--timestamp", self.timestamp), ("--from", self.signed_from)):
            if value and not self.pfx:
                raise Refused(f"scripts/package: {option} goes with --sign")
        if self.signed_from and not os.path.isdir(self.signed_from):
            raise Refused(f"scripts/package: no such folder: {self.signed_from}")
        for path in (self.pfx, self.pass_file):
            if path and not os.access(path, os.R_OK):
                raise Refused(f"scripts/package: cannot read {path}")
        try:
            self.manifest_url, self.homepage = resolve_urls(self.url or None,
                                                            self.homepage or None)
            if self.timestamp:
                # RFC 3161 authorities commonly answer over plain HTTP: the
                # reply is signed, and verified as part of the signature.
                check_url(self.timestamp, ("http", "https"))
        except ValueError as error:
            raise Refused(f"scripts/package: {error}") from None


def main(arguments) -> int:
    """scripts/package: builds the release, or takes an earlier run's
    unsigned package, signs it where asked, and writes the zip, the SBOM
    and what goes with them into the output folder. Everything is written
    into a folder beside it first, and moved into it only once every step
    has passed: a failed run leaves nothing of its own there, and an
    earlier run's files stay as they were."""
    # The programs it runs write to the same output: each line in its turn.
    sys.stdout.reconfigure(line_buffering=True)
    # Ended by a signal, it still removes its folders.
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, lambda number, _: sys.exit(128 + number))
    try:
        given = Given(arguments)
    except Refused as refusal:
        print(refusal, file=sys.stderr)
        return 2
    try:
        beside = parent(given.out)
        made(beside)
        with tempfile.TemporaryDirectory() as scratch, \
                tempfile.TemporaryDirectory(prefix=".package.", dir=beside) as staging:
            written = package(given, scratch, staging)
            move_into(given.out, staging, written.signature)
    except Stopped as stop:
        sys.stderr.buffer.write(stop.log)
        print(stop, file=sys.stderr)
        return 1
    for path in written.paths:
        print(f"{given.out}/{os.path.relpath(path, staging)}")
    return 0


class Written:
    """What package wrote into the staging folder."""

    def __init__(self, signature: str) -> None:
        self.signature = signature
        self.paths = []


def package(given: Given, scratch: str, staging: str) -> Written:
    if given.signed_from:
        version = project_version()
        exe = os.path.join(scratch, "unsigned.exe")
        unpacked_exe(checked_package(given.signed_from, version), version, exe)
    else:
        exe, version = built_release(scratch)
    written = Written(f"torvane-{version}.exe.sig")
    signed_scripts = None
    if given.pfx:
        exe = signed_exe(given, exe, scratch, os.path.join(staging, written.signature))
        print(f"scripts/package: torvane.exe signed{stamped(given)}; "
              f"detached signature in {given.out}/{written.signature}")
        signed_scripts = signed_powershell(given, version, scratch)
    else:
        print("scripts/package: torvane.exe is not signed (no --sign given)")
    if given.signed_from:
        zip_path = write_signed_package(given.signed_from, exe, version, staging,
                                        signed_scripts)
        written.paths += [zip_path, sbom.write_signed_sbom(
            os.path.join(given.signed_from, sbom.sbom_name(version)), exe, version,
            staging, given.manifest_url)]
    else:
        zip_path = write_package(exe, "README.md", "LICENSE",
                                 os.path.join(scratch, "THIRD-PARTY-NOTICES.txt"),
                                 version, staging, signed_scripts)
        written.paths += [zip_path, new_sbom(exe, version, scratch, staging, given)]
    if given.manifest_url is not None:
        written.paths += write_manifests(zip_path, version, given.manifest_url,
                                         given.homepage, staging)
    return written


def project_version() -> str:
    try:
        return release_version.source_version(".")
    except release_version.VersionError as error:
        raise Stopped(f"release version: {error}") from None


def checked_package(directory: str, version: str) -> str:
    """An earlier run's folder: it must hold the package and its SBOM."""
    for name in (package_name(version), sbom.sbom_name(version)):
        if not os.path.isfile(os.path.join(directory, name)):
            raise Stopped(f"scripts/package: no {name} in {directory}; nothing was written")
    return directory


def built_release(scratch: str):
    """(torvane.exe, the version) of a build of this source, with its
    notices, components and toolchain written into scratch."""
    if subprocess.run(["bash", "-c", BUILD_WITHOUT_TESTS, "bash", BUILD],
                      check=False).returncode != 0:
        raise Stopped("scripts/package: building the release failed; nothing was written")
    version = project_version()
    status = notices.write_notices(os.path.join(BUILD, "torvane.map"),
                                   os.path.join(scratch, "THIRD-PARTY-NOTICES.txt"),
                                   os.path.join(scratch, "components.json"))
    if status == 1:
        raise Stopped("scripts/package: the third-party notices are incomplete; "
                      "nothing was written")
    if status != 0:
        raise Stopped("scripts/package: the third-party notices could not be made; "
                      "nothing was written")
    # For the SBOM: the toolchain's packages, which decide the bytes, so
    # that a verification elsewhere can name what it lacks.
    if toolchain.write_record(os.path.join(scratch, "toolchain.json")) != 0:
        raise Stopped("scripts/package: the toolchain's packages could not be found; "
                      "nothing was written")
    return os.path.join(BUILD, "torvane.exe"), version


def stamped(given: Given) -> str:
    return " and timestamped" if given.timestamp else ""


def sign(given: Given, source: str, target: str, scratch: str) -> None:
    try:
        signing.sign_file(given.pfx, given.pass_file, given.timestamp, source, target,
                          scratch)
    except signing.SigningError as error:
        raise Stopped(f"scripts/package: {error}", error.log) from None


def signed_exe(given: Given, exe: str, scratch: str, signature: str) -> str:
    """The signed torvane.exe, its detached signature written to
    signature."""
    signed = os.path.join(scratch, "torvane.exe")
    sign(given, exe, signed, scratch)
    try:
        signing.extract_signature(signed, signature, scratch)
    except signing.SigningError as error:
        raise Stopped(f"scripts/package: {error}", error.log) from None
    return signed


def signed_powershell(given: Given, version: str, scratch: str):
    """{name: data} of the package's PowerShell scripts, signed, which can
    carry a signature as a .cmd file cannot: where an execution policy asks
    for one, only a signed script runs. None where osslsigncode cannot
    sign them, which it says."""
    unsigned = os.path.join(scratch, "scripts")
    if given.signed_from:
        files = read_zip(os.path.join(given.signed_from, package_name(version)))
    else:
        files = tree_scripts(".")
    names = write_scripts(files, unsigned)
    if not names:
        return None
    if not signing.signs_scripts():
        print(f"scripts/package: the PowerShell scripts are not signed: "
              f"{signing.signer_name()} cannot sign them, 2.8 and later can",
              file=sys.stderr)
        return None
    signed = os.path.join(scratch, "signed-scripts")
    for name in names:
        target = os.path.join(signed, *name.split("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        sign(given, os.path.join(unsigned, *name.split("/")), target, scratch)
    print(f"scripts/package: the PowerShell scripts signed{stamped(given)}: "
          + " ".join(names))
    return read_scripts(signed)


def new_sbom(exe: str, version: str, scratch: str, staging: str, given: Given) -> str:
    try:
        return sbom.write_sbom(exe, version, os.path.join(scratch, "components.json"),
                               ".", staging, given.manifest_url,
                               os.path.join(scratch, "toolchain.json"))
    except sbom.SbomError as error:
        raise Stopped(f"scripts/package: {error}; nothing was written") from None


def parent(path: str) -> str:
    """The folder that holds path, as dirname(1) gives it."""
    stripped = path.rstrip("/")
    if not stripped:
        return "/" if path else "."
    head = os.path.dirname(stripped).rstrip("/")
    return head or ("/" if stripped.startswith("/") else ".")


def made(directory: str) -> None:
    try:
        os.makedirs(directory, exist_ok=True)
    except OSError as error:
        raise Stopped(f"scripts/package: cannot make the folder {directory}: "
                      f"{error.strerror}; nothing was written") from None


def removed(path: str) -> None:
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.remove(path)


def move_into(out: str, staging: str, signature: str) -> None:
    """Everything staged, into out. The signature and manifests of an
    earlier run would name another zip."""
    made(out)
    for name in (signature, "winget", "scoop"):
        removed(os.path.join(out, name))
    for name in sorted(os.listdir(staging)):
        removed(os.path.join(out, name))
        shutil.move(os.path.join(staging, name), os.path.join(out, name))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
