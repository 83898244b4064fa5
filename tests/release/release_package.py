#!/usr/bin/env python3
"""Checks the release package and what goes with it.

  release_package.py EXE README LICENSE VERSION MAP SOURCE

The zip: its name, its entries in order, the version in the README, the
licence, the third-party notices, a SHA256SUMS that lists every other
file with its digest, CONTRIBUTING.md, rollout/, CHANGELOG.md and docs/ as
in the source tree (the wrapper with CR LF line ends), every relative link
of its documents landing on a file and heading inside the zip, every
release file a user's document names there or published beside it, and the
same bytes when it is written twice. The notices: made
from the link's MAP, they carry the mingw-w64 notice, conditions and
disclaimer, the public-domain line and the GCC runtime exception, and name
every toolchain archive and start-up object that the link used; a map that
names a file no package's licence covers stops them, and a program they
need that is not installed is named, with its package. The SBOM: the fields
SPDX 2.3 requires, every committed file of the program's sources, the hash
of the exe in the zip, the toolchain packages
with their versions, linked in or building it, the system they come
from, its time, and the same bytes when written twice. The SBOM, the three
winget manifests and the Scoop manifest hold to their published schemas
(schemas/), and each schema refuses a planted bad field; the winget one
installs for the machine. No text in a
winget manifest, however hostile, changes the YAML document's shape.
"""

import datetime
import hashlib
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import zipfile

import compare_packages
import dpkg
import git_checkout
import jsonschema
import notices as notices_module
import package
import release_version
import sbom
import verify
import yaml
from harness.check import Report
from harness.expected_package import DOCUMENTS, POWERSHELL_SCRIPTS, ZIP_ENTRIES

HERE = os.path.dirname(os.path.abspath(__file__))
# The maintainer scripts' library, whose programs some checks run.
LIB = os.path.dirname(os.path.abspath(package.__file__))
RELEASE_CHECK = os.path.join(LIB, "..", "release-check")

# What the link is known to take from the toolchain; each must be named.
TOOLCHAIN_FILES = ["crt2u.o", "crtbegin.o", "libgcc.a", "libmingw32.a",
                   "libmingwex.a", "libmsvcrt.a", "libkernel32.a",
                   "libadvapi32.a"]
NOTICE_TEXTS = [
    "Copyright: 2009-2016 the mingw-w64 project",
    "2. Redistributions in binary form must reproduce the accompanying",
    "THIS SOFTWARE IS PROVIDED BY THE COPYRIGHT HOLDERS ``AS IS'' AND ANY",
    "This file has no copyright assigned and is placed in the Public",
    "GCC RUNTIME LIBRARY EXCEPTION",
    "You have permission to propagate a work of Target Code formed by",
]
EPOCH = "1700000000"  # 2023-11-14T22:13:20Z
# The toolchain that decides the executable's bytes: the compilers, the
# linker, the headers and libraries.
BUILD_TOOLS = ["binutils-mingw-w64-i686", "g++-mingw-w64-i686-posix",
               "gcc-mingw-w64-base", "gcc-mingw-w64-i686-posix",
               "mingw-w64-common", "mingw-w64-i686-dev"]
# What torvane.exe is built from, spelled out here rather than taken from
# the SBOM's own list.
PRODUCT_PARTS = ["CMakeLists.txt", "CMakePresets.json", "LICENSE", "app", "cmake",
                 "switch", "system", "windows_release"]


SCHEMAS = os.path.join(HERE, "schemas")
URL = "https://downloads.example.org/torvane/torvane.zip"
# Each document that is published, by the name it has beside the zip, with
# the schema it must hold to.
SCHEMA_OF = {
    "torvane-{}.spdx.json": "spdx-2.3.schema.json",
    "winget/Torvane.Torvane.yaml": "winget-manifest.version.1.10.0.schema.json",
    "winget/Torvane.Torvane.installer.yaml":
        "winget-manifest.installer.1.10.0.schema.json",
    "winget/Torvane.Torvane.locale.en-US.yaml":
        "winget-manifest.defaultLocale.1.10.0.schema.json",
    "scoop/torvane.json": "scoop.schema.json",
}
# One field per document that its schema must refuse: (document, where,
# the planted value, the start of the schema's message).
PLANTED = [
    ("torvane-{}.spdx.json", ["relationships", 0, "relationshipType"],
     "STATICALLY_LINKED", "'STATICALLY_LINKED' is not one of "),
    ("winget/Torvane.Torvane.yaml", ["ManifestVersion"], "1.10",
     "'1.10' does not match "),
    ("winget/Torvane.Torvane.installer.yaml", ["Installers", 0, "Architecture"],
     "i386", "'i386' is not one of ['x86', 'x64', 'arm', 'arm64', 'neutral']"),
    ("winget/Torvane.Torvane.locale.en-US.yaml", ["ManifestType"], "locale",
     "'defaultLocale' was expected"),
    ("scoop/torvane.json", ["hash"], "not-a-hash",
     "'not-a-hash' is not valid under any of the given schemas"),
]
# Texts that would end a plain or badly quoted scalar, or start another
# key, item, comment, document or node.
HOSTILE_TEXTS = [
    'a "quoted" text', "it's", "key: value", "# a comment", "text # comment",
    "- an item", "line\nInstallerUrl: https://elsewhere.example.org/",
    "crlf\r\nkey: value", "\n", "", " blank first", "blank last ",
    "trailing \\", "{flow: mapping}", "[1, 2]", "&anchor *alias",
    "!!python/object/apply:os.system ['true']", "---", "...", "null", "yes",
    "0x1F", "1.10", "tab\there", "\u2028separator\u0085", "caf\u00e9",
    "%TAG ! x", "@at", "`back`", "|", ">", "?", ":",
]


# Each program notices.py runs, with what it must say when that one is not
# installed: a missing program is no missing licence.
MISSING_PROGRAMS = [
    ("dpkg", "notices: cannot run dpkg: not installed (dpkg)\n"),
    ("i686-w64-mingw32-ar",
     "notices: cannot run i686-w64-mingw32-ar: not installed (binutils-mingw-w64-i686)\n"),
]
NOTICES_PROGRAMS = ["dpkg", "dpkg-query", "i686-w64-mingw32-ar",
                    "i686-w64-mingw32-objdump"]


def notices(map_path, scratch, name, env=None):
    out = os.path.join(scratch, name)
    components = out + ".json"
    result = subprocess.run([sys.executable, os.path.join(LIB, "notices.py"),
                             "--map", map_path, "--notices", out,
                             "--components", components],
                            capture_output=True, text=True, check=False, env=env)
    return result, out, components


def check_missing_programs(report, map_path, scratch):
    for hidden, said in MISSING_PROGRAMS:
        only = os.path.join(scratch, "without-" + hidden)
        os.makedirs(only)
        for program in NOTICES_PROGRAMS:
            if program != hidden:
                os.symlink(shutil.which(program), os.path.join(only, program))
        result, out, _ = notices(map_path, scratch, "WITHOUT-" + hidden,
                                 dict(os.environ, PATH=only))
        report.check(result.returncode == 3 and result.stderr == said and
                     not os.path.exists(out),
                     f"notices.py without {hidden} says only {said!r}",
                     f"{result.returncode} {result.stderr!r}")


def check_notices(report, map_path, scratch):
    result, out, components = notices(map_path, scratch, "NOTICES")
    if not report.check(result.returncode == 0, "notices.py writes the notices",
                        result.stderr):
        return None, None
    with open(out, encoding="utf-8") as file:
        text = file.read()
    lacking = [needed for needed in NOTICE_TEXTS if needed not in text]
    report.check(not lacking, "the notices carry the mingw-w64 notice, conditions "
                 "and disclaimer, the public-domain line and the GCC runtime exception",
                 f"they lack {lacking}")
    unnamed = [name for name in TOOLCHAIN_FILES
               if not re.search(rf"^  {re.escape(name)}: \S", text, re.M)]
    report.check(not unnamed, "the notices name every toolchain file the link used",
                 f"they do not name {unnamed}")

    # A new dependency that no package's licence covers.
    planted_archive = os.path.join(scratch, "libplanted.a")
    open(planted_archive, "wb").close()
    with open(map_path, encoding="utf-8", errors="replace") as file:
        planted = file.read() + (f" .text          0x00409000       0x40 "
                                 f"{planted_archive}(planted.o)\n")
    planted_map = os.path.join(scratch, "planted.map")
    with open(planted_map, "w", encoding="utf-8") as file:
        file.write(planted)
    refused, _, _ = notices(planted_map, scratch, "PLANTED")
    report.check(refused.returncode != 0 and "libplanted.a(planted.o)" in refused.stderr,
                 "a planted archive without a licence stops the notices, named",
                 f"{refused.returncode} {refused.stderr!r}")
    check_missing_programs(report, map_path, scratch)

    # A copyright file that says it is machine-readable and is not: its
    # name and the parser's message, not a traceback.
    broken = "Format: x\n\nFiles: *\nCopyright: one\nCopyright: two\nLicense: X\n"
    what = "a copyright file with a doubled field is refused, named, in the parser's words"
    try:
        notices_module.read_dep5("planted/copyright", broken)
        report.fail(what, ["it was read"])
    except notices_module.NoNotice as error:
        report.check(str(error) == "planted/copyright cannot be read as a machine-readable "
                     'copyright file: Duplicate field "Copyright" in paragraph number 1',
                     what, str(error))
    return out, components


def check_zip(report, exe, readme, licence, notices_path, version, first, second):
    path = package.write_package(exe, readme, licence, notices_path, version, first)
    again = package.write_package(exe, readme, licence, notices_path, version, second)
    report.check(os.path.basename(path) == f"torvane-{version}-win32.zip",
                 f"the zip is named torvane-{version}-win32.zip",
                 os.path.basename(path))
    with open(path, "rb") as a, open(again, "rb") as b:
        report.check(a.read() == b.read(), "two packages of the same inputs are the same bytes")
    with zipfile.ZipFile(path) as archive:
        names = archive.namelist()
        report.check(names == ZIP_ENTRIES,
                     "the zip's entries, in order", str(names))
        source = os.path.dirname(readme)
        for name in ("CONTRIBUTING.md", "rollout/frame-server.cmd",
                     "rollout/ansible/frame-server.yml", *POWERSHELL_SCRIPTS):
            with open(os.path.join(source, name), "rb") as file:
                report.check(name in names and archive.read(name) == file.read(),
                             f"{name} is the source tree's")
        check_documents(report, archive, source, version)
        # cmd reads a script with LF alone wrong: a goto can miss its label.
        wrapper = (archive.read("rollout/frame-server.cmd")
                   if "rollout/frame-server.cmd" in names else b"")
        report.check(wrapper.count(b"\n") > 0 and wrapper.count(b"\n") == wrapper.count(b"\r\n"),
                     "rollout/frame-server.cmd ends every line with CR LF")
        dated = [f"{info.filename} dated {info.date_time}" for info in archive.infolist()
                 if info.date_time != (1980, 1, 1, 0, 0, 0)]
        report.check(not dated, "every entry is dated 1980-01-01 00:00:00", "\n".join(dated))
        with open(exe, "rb") as file:
            built = file.read()
        report.check(archive.read("torvane.exe") == built, "torvane.exe is the built one")
        sums = archive.read("SHA256SUMS").decode("ascii")
        listed = [name for name in names if name != "SHA256SUMS"]
        report.check(sums == "".join(f"{hashlib.sha256(archive.read(name)).hexdigest()}  {name}\n"
                                     for name in listed),
                     "SHA256SUMS lists every other file of the zip with its digest",
                     repr(sums))
        licence_text = archive.read("LICENSE").decode("utf-8")
        report.check(licence_text.startswith("MIT License\n") and
                     "Copyright (c) 2026 the Torvane authors\n" in licence_text,
                     "LICENSE is the MIT licence of the Torvane authors",
                     f"it begins {licence_text[:80]!r}")
        with open(notices_path, "rb") as file:
            report.check(archive.read("THIRD-PARTY-NOTICES.txt") == file.read(),
                         "THIRD-PARTY-NOTICES.txt is the notices made")
        check_unpacked(report, archive)
        title = archive.read("README.md").decode("utf-8").splitlines()[0]
        report.check(title == f"# Torvane {version}", f"the README's title is # Torvane {version}",
                     repr(title))
        return archive.read("torvane.exe")


def check_documents(report, archive, source, version):
    """The changelog and the pages as in the source tree, every relative
    link of the zip's documents landing, and every release file they name
    there for a user to run or open."""
    names = archive.namelist()
    differing = []
    for name in DOCUMENTS:
        with open(os.path.join(source, name), "rb") as file:
            if name not in names or archive.read(name) != file.read():
                differing.append(name)
    report.check(not differing, "CHANGELOG.md and docs/ are the source tree's",
                 f"not the source tree's: {differing}")
    broken = list(broken_links(archive))
    report.check(not broken, "every relative link of the zip's documents lands "
                 "on a file and heading in the zip", "\n".join(broken))
    missing = sorted(set(unreleased_files(archive, version)))
    report.check(not missing, "every release file the zip's documents name is in the "
                 "zip or published beside it", "\n".join(missing))


def check_unpacked(report, archive):
    """scripts/verify's check of an unpacked zip passes on the zip, and
    names a rollout file changed after packing, and a file added."""
    with tempfile.TemporaryDirectory() as folder:
        archive.extractall(folder)
        well, lines = verify.check_unpacked(folder)
        report.check(well and lines[0].startswith("same: every file matches SHA256SUMS"),
                     "scripts/verify passes the unpacked zip", str(lines))
        with open(os.path.join(folder, "rollout", "frame-server.cmd"), "ab") as file:
            file.write(b"echo planted\r\n")
        open(os.path.join(folder, "planted.cmd"), "wb").close()
        well, lines = verify.check_unpacked(folder)
        for needed in ("differs: planted.cmd is not in SHA256SUMS",
                       "differs: rollout/frame-server.cmd does not match SHA256SUMS",
                       "differs: rollout/frame-server.cmd is not this source's"):
            report.check(not well and needed in lines,
                         f"scripts/verify says {needed!r} of a changed unpacked zip",
                         str(lines))


def toolchain(report, scratch):
    out = os.path.join(scratch, "toolchain.json")
    result = subprocess.run([sys.executable, os.path.join(LIB, "toolchain.py"),
                             "--out", out], capture_output=True, text=True, check=False)
    report.check(result.returncode == 0, "toolchain.py lists the toolchain", result.stderr)
    return out


def debian_release():
    """This system as the SBOM should name it, from os-release."""
    with open("/etc/os-release", encoding="utf-8") as file:
        fields = dict(re.findall(r'^(\w+)="?([^"\n]*)"?$', file.read(), re.M))
    return f"Debian {fields.get('VERSION_ID')} ({fields.get('VERSION_CODENAME')})"


def check_versions(report, names):
    """The package database's look-up, which the SBOM's versions and the
    expectations below come from, against dpkg's own record of each
    package."""
    recorded = {}
    for name in names:
        shown = subprocess.run(["dpkg-query", "--status", name], capture_output=True,
                               text=True, stdin=subprocess.DEVNULL, check=False).stdout
        field = re.search(r"^Version: (\S+)$", shown, re.M)
        if field:
            recorded[name] = field.group(1)
    found = dpkg.versions(names)
    report.check(found == recorded and set(found) == set(names),
                 "dpkg.versions gives the version dpkg records of each toolchain package",
                 f"{found}, but dpkg records {recorded}")
    return found


def check_sbom(report, exe, version, components, source, first, second, zipped_exe,
               toolchain_path):
    os.environ["SOURCE_DATE_EPOCH"] = EPOCH
    doc = check_sbom_written(report, exe, version, components, source, first, second,
                             toolchain_path)
    check_sbom_header(report, doc)
    check_sbom_files(report, doc, source)
    program = check_sbom_program(report, doc, zipped_exe)
    check_sbom_toolchain(report, doc, program)
    del os.environ["SOURCE_DATE_EPOCH"]
    check_sbom_commit_time(report, exe, version, components, source, first,
                           toolchain_path)
    check_git_refusals(report, source)


def check_sbom_written(report, exe, version, components, source, first, second,
                       toolchain_path):
    """The SBOM written twice, the same bytes, under its name; the first."""
    path = sbom.write_sbom(exe, version, components, source, first, None,
                           toolchain_path)
    again = sbom.write_sbom(exe, version, components, source, second, None,
                            toolchain_path)
    with open(path, "rb") as a, open(again, "rb") as b:
        report.check(a.read() == b.read(), "two SBOMs of the same inputs are the same bytes")
    report.check(os.path.basename(path) == f"torvane-{version}.spdx.json",
                 f"the SBOM is named torvane-{version}.spdx.json", os.path.basename(path))
    with open(path, encoding="utf-8") as file:
        return json.load(file)


def check_sbom_header(report, doc):
    for field, want in (("spdxVersion", "SPDX-2.3"), ("dataLicense", "CC0-1.0"),
                        ("SPDXID", "SPDXRef-DOCUMENT")):
        report.check(doc.get(field) == want, f"the SBOM's {field} is {want}",
                     repr(doc.get(field)))
    report.check(re.match(r"^[a-z][a-z0-9+.-]*:\S+$", doc.get("documentNamespace", "")),
                 "the SBOM's namespace is a URI", repr(doc.get("documentNamespace")))
    info = doc.get("creationInfo", {})
    report.check(info.get("created") == "2023-11-14T22:13:20Z",
                 "the SBOM is created at SOURCE_DATE_EPOCH's time", repr(info.get("created")))


def check_sbom_files(report, doc, source):
    # The fields SPDX requires are the schema's to check (check_schemas);
    # a file's SHA-1, which SPDX 2.3 also requires, is not in it.
    lacking = [str(file_) for file_ in doc.get("files", [])
               if not any(c["algorithm"] == "SHA1" for c in file_.get("checksums", []))]
    report.check(not lacking, "every file of the SBOM has its SHA1", "\n".join(lacking))
    report.check(any(f["fileName"] == "./switch/set_frame_server_mode.cpp"
                     for f in doc.get("files", [])), "the SBOM lists the source files")
    # It describes the program: the wrapper and the playbook beside it in
    # the zip are not what torvane.exe is built from.
    report.check(not any(f["fileName"].startswith("./rollout/") for f in doc.get("files", [])),
                 "the SBOM lists nothing of rollout/ among the sources of torvane.exe")
    check_sbom_lists_every_source(report, doc, source)


def product_parts(source):
    """PRODUCT_PARTS, and every folder the build compiles a file of: a
    folder added to the build is the program's source too."""
    with open(os.path.join(source, "CMakeLists.txt"), encoding="utf-8") as file:
        built = re.findall(r"^\s*([A-Za-z0-9_]+)/[\w.]+\.(?:cpp|rc)\b", file.read(), re.M)
    return sorted(set(PRODUCT_PARTS) | set(built))


def check_sbom_lists_every_source(report, doc, source):
    """Every committed file the program is built from, against the SBOM's
    files: a folder renamed or added, and left out of the SBOM's list,
    drops its sources silently."""
    what = "the SBOM lists every committed file of the program's sources"
    try:
        if git_checkout.state(source) != git_checkout.CHECKOUT:
            report.skip(what, "the source is no git checkout")
            return
        parts = product_parts(source)
        committed = git_checkout.git(source, "ls-files", "--", *parts).stdout.split("\n")
    except git_checkout.GitRefused as error:
        report.fail(what, [str(error)])
        return
    listed = {f["fileName"] for f in doc.get("files", [])}
    missing = sorted("./" + name for name in committed if name and "./" + name not in listed)
    report.check(committed != [""] and not missing, what,
                 f"of {', '.join(parts)}, not listed:\n" + "\n".join(missing))


def check_sbom_program(report, doc, zipped_exe):
    """The one package the SBOM describes, and its hash; its SPDXID or None."""
    elements = {"SPDXRef-DOCUMENT"}
    for item in doc.get("packages", []) + doc.get("files", []):
        elements.add(item.get("SPDXID"))
    relationships = doc.get("relationships", [])
    dangling = [str(relation) for relation in relationships
                if relation["spdxElementId"] not in elements or
                relation["relatedSpdxElement"] not in elements]
    report.check(not dangling, "every relationship of the SBOM is between its elements",
                 "\n".join(dangling))
    described = [r["relatedSpdxElement"] for r in relationships
                 if r["relationshipType"] == "DESCRIBES"]
    programs = [p for p in doc.get("packages", []) if p["SPDXID"] in described]
    if report.check(len(programs) == 1, "the SBOM describes one package", str(described)):
        sha = [c["checksumValue"] for c in programs[0].get("checksums", [])
               if c["algorithm"] == "SHA256"]
        report.check(sha == [hashlib.sha256(zipped_exe).hexdigest()],
                     "the SBOM's SHA-256 is that of the exe in the zip", str(sha))
    return programs[0]["SPDXID"] if programs else None


def check_sbom_toolchain(report, doc, program):
    """The toolchain's packages, linked in or building the program, with
    the versions installed here, and the system they come from."""
    relationships = doc.get("relationships", [])
    linked = {r["relatedSpdxElement"] for r in relationships
              if r["relationshipType"] == "STATIC_LINK"}
    libraries = ["mingw-w64-i686-dev", "gcc-mingw-w64-i686-posix"]
    installed = check_versions(report, libraries + BUILD_TOOLS)
    for name in libraries:
        version_ = installed.get(name, "")
        found = [p for p in doc.get("packages", [])
                 if p["name"] == name and p["SPDXID"] in linked]
        report.check(len(found) == 1 and found[0].get("versionInfo") == version_
                     and found[0].get("licenseConcluded") not in (None, "NOASSERTION"),
                     f"the SBOM has {name} {version_} statically linked, with its licence",
                     str(found))
    tools = {r["spdxElementId"] for r in relationships
             if r["relationshipType"] == "BUILD_TOOL_OF" and
             r["relatedSpdxElement"] == program}
    for name in BUILD_TOOLS:
        version_ = installed.get(name, "")
        found = [p for p in doc.get("packages", [])
                 if p["name"] == name and p["SPDXID"] in tools]
        report.check(version_ and len(found) == 1 and found[0].get("versionInfo") == version_,
                     f"the SBOM has {name} {version_!r} as a build tool of torvane.exe",
                     str(found))
    info = doc.get("creationInfo", {})
    want = f"Built with the toolchain of {debian_release()}."
    report.check(info.get("comment") == want, f"the SBOM's creationInfo comment is {want!r}",
                 repr(info.get("comment")))


def check_sbom_commit_time(report, exe, version, components, source, first,
                           toolchain_path):
    try:
        in_checkout = git_checkout.state(source) == git_checkout.CHECKOUT
    except git_checkout.GitRefused as error:
        report.fail("the SBOM's time in a checkout", [str(error)])
        in_checkout = False
    if in_checkout:
        committed = git_checkout.git(source, "log", "-1", "--format=%ct").stdout.strip()
        want = datetime.datetime.fromtimestamp(int(committed), datetime.timezone.utc)
        path = sbom.write_sbom(exe, version, components, source, first, None,
                               toolchain_path)
        with open(path, encoding="utf-8") as file:
            created = json.load(file)["creationInfo"]["created"]
        report.check(created == want.strftime("%Y-%m-%dT%H:%M:%SZ"),
                     "without SOURCE_DATE_EPOCH the SBOM is created at the last commit's time",
                     created)


def check_git_refusals(report, source):
    """A checkout that git will not read (its owner is not the user running
    git, as in a container job) is never taken for no checkout: the SBOM's
    time and its list of sources stop, in one line that says what to do,
    rather than come from elsewhere."""
    saved = dict(os.environ)
    os.environ.update(git_checkout.REFUSING_GIT)
    os.environ.pop("SOURCE_DATE_EPOCH", None)
    try:
        for said_first, ask in (("no time for the SBOM: git refuses", sbom.created_time),
                                ("no list of the sources: git refuses", sbom.source_files)):
            try:
                said = repr(ask(source))
            except sbom.SbomError as error:
                said = str(error)
            report.check(said.startswith(said_first) and "\n" not in said
                         and "dubious ownership" in said and "safe.directory" in said,
                         f"in a checkout git refuses, the SBOM stops: '{said_first}...' "
                         "in one line with what to do", repr(said))
    finally:
        os.environ.clear()
        os.environ.update(saved)


def near_tags(version):
    """Tags that a check comparing less than the whole version would take:
    each component one more, the last one a digit longer, or written with a
    leading zero."""
    parts = version.split(".")
    return ["v" + ".".join(parts[:at] + [str(int(part) + 1)] + parts[at + 1:])
            for at, part in enumerate(parts)] + [
        f"v{version}0", "v" + ".".join(parts[:-1] + ["0" + parts[-1]])]


def check_release_checks(report, first, version, source, scratch):
    """What the release workflow runs: the tag against the source's version,
    a package against it, and two builds against each other."""
    another = f"is not the source's version {version}"
    for tag, said in [(f"v{version}", None),
                      (version, "is not vMAJOR.MINOR.PATCH.TWEAK"),
                      (f"v{version}.0", "is not vMAJOR.MINOR.PATCH.TWEAK"),
                      ("v9.9.9.9", another)] + [(tag, another)
                                                for tag in near_tags(version)]:
        what = (f"the tag {tag} gives {version}" if said is None else
                f"the tag {tag} is refused: it {said}")
        try:
            found = release_version.tag_version(tag, source)
            report.check(said is None and found == version, what, f"it gives {found}")
        except release_version.VersionError as error:
            report.check(said is not None and said in str(error), what, str(error))

    def package_copy(name):
        copy = os.path.join(scratch, name)
        os.makedirs(copy)
        for entry in (package.package_name(version), sbom.sbom_name(version)):
            shutil.copyfile(os.path.join(first, entry), os.path.join(copy, entry))
        return copy

    built = package_copy("built")
    found = release_version.built_problems(built, version)
    report.check(found == [], f"the package is {version}'s", str(found))
    check_built_manifests(report, built, version)

    same, later, edited = package_copy("same"), package_copy("later"), package_copy("edited")
    sbom_path = os.path.join(later, sbom.sbom_name(version))
    with open(sbom_path, encoding="utf-8") as file:
        text = file.read()
    with open(sbom_path, "w", encoding="utf-8") as file:
        file.write(re.sub(r'"created": "[^"]+"', '"created": "2000-01-01T00:00:00Z"', text))
    zip_path = os.path.join(edited, package.package_name(version))
    package.write_zip(zip_path, [(name, data + b"\n" if name == "LICENSE" else data, mode)
                                 for name, data, mode in package.read_zip(zip_path)])
    for other, said in ((same, []),
                        (later, [f"{sbom.sbom_name(version)} differs first at offset"]),
                        (edited, [f"{package.package_name(version)} differs first at offset",
                                  "; entry LICENSE differs first at offset"])):
        lines = compare_packages.compare(package_copy(f"first-{os.path.basename(other)}"),
                                         other)
        report.check(len(lines) == (1 if said else 0) and all(part in lines[0] for part in said),
                     f"comparing with the {os.path.basename(other)} package says "
                     f"{said or 'nothing'}",
                     str(lines))
    check_toolchain_difference(report, package_copy, version)


def check_built_manifests(report, built, version):
    """A manifest that names another version, or another version's zip,
    is named; each is planted in turn into manifests that are right."""
    right = f"https://example.org/v{version}/torvane-{version}-win32.zip"
    other = "https://example.org/v9.9.9.9/torvane-9.9.9.9-win32.zip"
    renamed = f"https://example.org/v{version}/old-torvane-{version}-win32.zip"
    package.write_manifests(os.path.join(built, f"torvane-{version}-win32.zip"),
                            version, right, "https://example.org/", built)
    found = release_version.built_problems(built, version)
    report.check(found == [], f"the package with its manifests is {version}'s", str(found))
    scoop, installer = "scoop/torvane.json", "winget/Torvane.Torvane.installer.yaml"
    for where, was, planted, said in (
            (scoop, f'"version": "{version}"', '"version": "9.9.9.9"',
             f"scoop/torvane.json is version '9.9.9.9' at '{right}'"),
            (scoop, right, other, f"scoop/torvane.json is version '{version}' at '{other}'"),
            (scoop, right, renamed,
             f"scoop/torvane.json is version '{version}' at '{renamed}'"),
            (installer, right, other,
             f"winget/Torvane.Torvane.installer.yaml has InstallerUrl ['{other}']")):
        path = os.path.join(built, where)
        with open(path, encoding="utf-8") as file:
            text = file.read()
        with open(path, "w", encoding="utf-8") as file:
            file.write(text.replace(was, planted))
        found = release_version.built_problems(built, version)
        with open(path, "w", encoding="utf-8") as file:
            file.write(text)
        report.check(found == [said], f"release-check built says {said!r}", str(found))


def check_toolchain_difference(report, package_copy, version):
    """release-check compare, given two packages whose SBOMs differ only in
    the toolchain they record, names what differs in it, not only the bytes
    that do."""
    def planted_package(doc):
        for described in doc["packages"]:
            if described["name"] == "binutils-mingw-w64-i686":
                was = described["versionInfo"]
                described["versionInfo"] = "2.0-planted"
                return was
        return None

    def planted_system(doc):
        doc["creationInfo"]["comment"] = "Built with the toolchain of Debian 99 (planted)."
        return debian_release()

    toolchains = "differs: the SBOMs record different toolchains: "
    for name, plant, said in (
            ("package", planted_package, toolchains + "binutils-mingw-w64-i686 {} and 2.0-planted"),
            ("system", planted_system, toolchains + "built on {} and Debian 99 (planted)")):
        first, second = package_copy(f"{name}-first"), package_copy(f"{name}-second")
        sbom_path = os.path.join(second, f"torvane-{version}.spdx.json")
        with open(sbom_path, encoding="utf-8") as file:
            doc = json.load(file)
        said = said.format(plant(doc))
        with open(sbom_path, "w", encoding="utf-8") as file:
            json.dump(doc, file, indent=2, sort_keys=True)
        result = subprocess.run([RELEASE_CHECK, "compare", first, second], capture_output=True,
                                text=True, stdin=subprocess.DEVNULL, timeout=120, check=False)
        report.check(result.returncode == 1 and said in result.stdout.splitlines(),
                     f"release-check compare, the SBOMs' toolchain {name} differing: "
                     f"exit 1, {said!r}", f"{result.returncode} {result.stdout + result.stderr!r}")


def check_unpublished(report):
    """The release stops for a tag whose release is published, and for any
    answer of GitHub's other than "not found"; a server on 127.0.0.1 stands
    in for GitHub's API."""
    answers = {}

    class Api(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            status, body = answers.get(self.path, (500, b""))
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *_):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Api)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    path = "/repos/o/r/releases/tags/v1.2.3.4"
    try:
        for answer, status, said in (
                ((404, b'{"message": "Not Found"}'), 0, "v1.2.3.4 has no published release"),
                ((200, b'{"html_url": "https://github.com/o/r/releases/tag/v1.2.3.4"}'), 1,
                 "is published already (https://github.com/o/r/releases/tag/v1.2.3.4)"),
                ((403, b'{"message": "API rate limit exceeded"}'), 2,
                 "cannot tell whether v1.2.3.4 has a published release: "
                 f"http://127.0.0.1:{server.server_port}{path} answered HTTP 403")):
            answers[path] = answer
            result = subprocess.run(
                [RELEASE_CHECK, "unpublished", "o/r", "v1.2.3.4"], capture_output=True,
                text=True, stdin=subprocess.DEVNULL, timeout=120,
                env=dict(os.environ, GITHUB_API_URL=f"http://127.0.0.1:{server.server_port}",
                         no_proxy="127.0.0.1", NO_PROXY="127.0.0.1"))
            report.check(result.returncode == status and said in result.stdout + result.stderr,
                         f"release-check unpublished, GitHub answering {answer[0]}: "
                         f"exit {status}, {said!r}",
                         f"{result.returncode} {result.stdout + result.stderr!r}")
    finally:
        server.shutdown()
        server.server_close()


def schema_problems(document, schema_name):
    """The schema's own message for each place the document breaks it."""
    with open(os.path.join(SCHEMAS, schema_name), encoding="utf-8") as file:
        schema = json.load(file)
    validator = jsonschema.validators.validator_for(schema)
    validator.check_schema(schema)
    errors = validator(schema, format_checker=validator.FORMAT_CHECKER).iter_errors(document)
    return sorted(f"{'/'.join(map(str, error.absolute_path)) or '(top)'}: {error.message}"
                  for error in errors)


def read_document(path):
    with open(path, encoding="utf-8") as file:
        return yaml.safe_load(file) if path.endswith(".yaml") else json.load(file)


def check_schemas(report, sbom_path, zip_path, version, out):
    """The SBOM and the manifests hold to their published schemas; each
    schema refuses the bad field planted in its document."""
    package.write_manifests(zip_path, version, URL, "https://downloads.example.org/", out)
    documents = {}
    for name, schema_name in SCHEMA_OF.items():
        path = (sbom_path if name.endswith(".spdx.json")
                else os.path.join(out, name))
        try:
            documents[name] = read_document(path)
        except (OSError, ValueError, yaml.YAMLError) as error:
            report.fail(f"{name.format(version)} can be read", [str(error)])
            return
        found = schema_problems(documents[name], schema_name)
        report.check(not found, f"{name.format(version)} holds to {schema_name}",
                     "; ".join(found))
    installer = documents["winget/Torvane.Torvane.installer.yaml"]
    report.check(installer.get("Scope") == "machine",
                 "the winget manifest installs for the machine, on every account's PATH",
                 f"its Scope is {installer.get('Scope')!r}")
    for name, where, value, message in PLANTED:
        planted = json.loads(json.dumps(documents[name]))
        target = planted
        for step in where[:-1]:
            target = target[step]
        target[where[-1]] = value
        path = "/".join(map(str, where))
        found = schema_problems(planted, SCHEMA_OF[name])
        report.check(any(problem.startswith(f"{path}: {message}") for problem in found),
                     f"{SCHEMA_OF[name]} refuses {path} {value!r}", str(found))


def check_yaml_shape(report, version):
    """Any text in a winget manifest's field stays that field's value: the
    hostile manifest reads as the plain one, with the text in the places
    of the plain one's."""
    plain = "plain-text-stand-in"

    def read(texts):
        return {name: yaml.safe_load(text) for name, text in
                package.manifests(texts, "0" * 64, texts, texts).items()
                if name.endswith(".yaml")}

    def put(node, text):
        if isinstance(node, dict):
            return {key: put(value, text) for key, value in node.items()}
        if isinstance(node, list):
            return [put(value, text) for value in node]
        return text if node == plain else node

    expected = read(plain)
    report.check(sum(str(doc).count(plain) for doc in expected.values()) == 5,
                 "a text stands in the version, URL and homepage fields of the winget "
                 "manifests", str(expected))
    changed = []
    for text in HOSTILE_TEXTS:
        try:
            found = read(text)
        except yaml.YAMLError as error:
            changed.append(f"the text {text!r} breaks a winget manifest: {error}")
            continue
        want = {name: put(doc, text) for name, doc in expected.items()}
        if found != want or any(list(found[name]) != list(want[name]) for name in want):
            changed.append(f"the text {text!r} changes a winget manifest: {found}")
    report.check(not changed, f"none of {len(HOSTILE_TEXTS)} hostile texts changes a "
                 "winget manifest's shape", "\n".join(changed))


MARKDOWN_LINK = re.compile(r"\]\(([^)\s]+)\)")
# A reference definition, "[label]: target", at the start of a line.
LINK_DEFINITION = re.compile(r"^ {0,3}\[[^\]]+\]:\s*(\S+)", re.M)
# The repository's own pages on GitHub, two levels above a file at its root
# (blob/BRANCH/), which a changelog links to and no package holds.
GITHUB_PAGE = re.compile(r"\.\./\.\./(releases|compare)/")
# Code spans and fenced blocks, where the documents name what to run or open.
CODE = re.compile(r"^```[^\n]*\n(.*?)^```|`([^`\n]+)`", re.M | re.S)
# A file of the release is named in code as it lies in the unpacked zip:
# under rollout\ (or rollout/), as torvane... with an extension, or at the
# root in capitals with an extension (THIRD-PARTY-NOTICES.txt); VERSION
# stands for the version.
RELEASE_FILE = re.compile(r"^(?:\.[\\/])?((?:rollout[\\/][^\s\"'`]*)|torvane[\w.-]*\.\w+"
                          r"|[A-Z][A-Z0-9-]*\.(?:txt|md))")
# The published files beside the zip, by their names; VERSION as above.
PUBLISHED = ("torvane-VERSION-win32.zip", "SHA256SUMS", "torvane-VERSION.spdx.json",
             "torvane-VERSION.exe.sig")


def heading_slug(heading: str) -> str:
    """The anchor GitHub gives a heading: lower case, punctuation dropped,
    blanks as hyphens."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def broken_links(archive: zipfile.ZipFile):
    """Every relative link of the zip's Markdown files must name a file in
    the zip, and a heading of it where it has an anchor, so that the links
    work unpacked as they do on GitHub."""
    names = archive.namelist()
    documents = [name for name in names if name.endswith(".md")]
    slugs = {name: {heading_slug(line.lstrip("#"))
                    for line in archive.read(name).decode("utf-8").splitlines()
                    if line.startswith("#")} for name in documents}
    for document in documents:
        text = archive.read(document).decode("utf-8")
        for target in MARKDOWN_LINK.findall(text) + LINK_DEFINITION.findall(text):
            if re.match(r"[a-z]+:", target) or (
                    "/" not in document and GITHUB_PAGE.match(target)):
                continue
            path, _, anchor = target.partition("#")
            path = os.path.normpath(os.path.join(os.path.dirname(document),
                                                 path)) if path else document
            if path not in names:
                yield f"{document} links to {target}, which the zip lacks"
            elif anchor and anchor not in slugs.get(path, set()):
                yield f"{document} links to {target}, a heading {path} lacks"


def unreleased_files(archive: zipfile.ZipFile, version: str):
    """Every file of the release that a user's document of the zip (all
    but CONTRIBUTING.md, which names a build tree's files) names in code
    (RELEASE_FILE) must be an entry of the zip, a folder of them, or one of
    the files published beside it."""
    names = archive.namelist()
    published = {name.replace("VERSION", version) for name in PUBLISHED}
    for document in (name for name in names
                     if name.endswith(".md") and name != "CONTRIBUTING.md"):
        text = archive.read(document).decode("utf-8")
        for block, span in CODE.findall(text):
            for word in (block or span).split():
                found = RELEASE_FILE.match(word.strip("\"'()[],;:"))
                if not found:
                    continue
                name = found.group(1).replace("\\", "/").replace("VERSION", version)
                folder = name.endswith("/")
                if not (name in names or name in published or
                        (folder and any(entry.startswith(name) for entry in names))):
                    yield (f"{document} names {found.group(1)}, which is neither in the zip "
                           "nor published")


def main() -> int:
    exe, readme, licence, version, map_path, source = sys.argv[1:7]
    with tempfile.TemporaryDirectory() as scratch, \
            tempfile.TemporaryDirectory() as first, \
            tempfile.TemporaryDirectory() as second:
        report = Report()
        notices_path, components = check_notices(report, map_path, scratch)
        if notices_path:
            zipped = check_zip(report, exe, readme, licence, notices_path, version,
                               first, second)
            try:
                check_sbom(report, exe, version, components, source, first, second,
                           zipped, toolchain(report, scratch))
            except sbom.SbomError as error:
                # A source tree git will not read, say: one line, not a traceback.
                report.fail("the SBOM is written", [str(error)])
            else:
                check_schemas(report, os.path.join(first, sbom.sbom_name(version)),
                              os.path.join(first, package.package_name(version)),
                              version, first)
                check_release_checks(report, first, version, source, scratch)
            check_unpublished(report)
    check_yaml_shape(report, version)
    return report.close()


if __name__ == "__main__":
    sys.exit(main())
