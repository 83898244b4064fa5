"""The release's software bill of materials: an SPDX 2.3 JSON document.

It describes torvane.exe (with the SHA-256 of the file in the zip), lists
the sources it is built from, each toolchain package whose code the link
put into it (notices.py --components), with a STATIC_LINK relationship,
and each package of the toolchain that decides its bytes (toolchain.py),
with a BUILD_TOOL_OF relationship and the system it comes from, so that
scripts/verify can tell a toolchain other than the release's. The same
inputs give the same bytes: its time is that of the source's last commit,
or SOURCE_DATE_EPOCH when that is set.
"""

import datetime
import hashlib
import json
import os
import re
import uuid
from typing import Dict, List, Optional, Tuple

import git_checkout
from programs import NotInstalled

# What the program is built from, as the build names it.
SOURCE_PARTS = ("CMakeLists.txt", "CMakePresets.json", "LICENSE", "app", "cmake",
                "switch", "system", "windows_release")
PROGRAM = "SPDXRef-Package-torvane"
OWN_LICENCE = "MIT"
OWN_COPYRIGHT = "Copyright (c) 2026 the Torvane authors"
PUBLIC_DOMAIN = "LicenseRef-public-domain"
# The record of the system the toolchain came from, in creationInfo's
# comment; scripts/verify reads it back.
BUILT_ON = "Built with the toolchain of {}."
BUILT_ON_PATTERN = re.compile(r"Built with the toolchain of (.+?)\.(?:$|\s)")
# The relationships that tie a toolchain package to the program: both
# decide its bytes.
TOOLCHAIN_RELATIONSHIPS = ("BUILD_TOOL_OF", "STATIC_LINK")


class SbomError(Exception):
    pass


def created_time(source: str) -> str:
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if epoch is None:
        unset = "or set SOURCE_DATE_EPOCH to the sources' time"
        try:
            if git_checkout.state(source) == git_checkout.NO_CHECKOUT:
                raise SbomError(f"no time for the SBOM: not a git checkout; {unset}")
            epoch = git_checkout.git(source, "log", "-1", "--format=%ct").stdout.strip()
        except (NotInstalled, git_checkout.GitRefused) as error:
            raise SbomError(f"no time for the SBOM: {error}; {unset}") from None
        if not epoch:
            raise SbomError(f"no time for the SBOM: the checkout has no commit; {unset}")
    if not re.fullmatch(r"\d+", epoch):
        raise SbomError(f"SOURCE_DATE_EPOCH is not a number of seconds: {epoch!r}")
    moment = datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc)
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


def source_files(source: str) -> List[str]:
    """The committed files of SOURCE_PARTS, or where there is no git
    checkout (an unpacked source archive), the files there."""
    try:
        if git_checkout.state(source) == git_checkout.CHECKOUT:
            listed = git_checkout.git(source, "ls-files", "--", *SOURCE_PARTS)
            return sorted(listed.stdout.splitlines())
    except (NotInstalled, git_checkout.GitRefused) as error:
        raise SbomError(f"no list of the sources: {error}") from None
    found = []
    for part in SOURCE_PARTS:
        path = os.path.join(source, part)
        if os.path.isfile(path):
            found.append(part)
        for directory, dirs, files in os.walk(path):
            dirs.sort()
            found.extend(os.path.relpath(os.path.join(directory, name), source)
                         for name in sorted(files))
    return sorted(found)


def spdx_id(text: str) -> str:
    return re.sub(r"[^A-Za-z0-9.-]", "-", text)


def licence_expression(names: List[str]) -> str:
    spdx = [PUBLIC_DOMAIN if name == "public-domain" else name for name in names]
    return " AND ".join(f"({item})" if " WITH " in item and len(spdx) > 1 else item
                        for item in sorted(set(spdx)))


def debian_package(ident: str, name: str, version: str, licence: str,
                   comment: str) -> dict:
    """A Debian package as an SPDX package, named by its purl."""
    return {
        "SPDXID": ident,
        "name": name,
        "versionInfo": version,
        "supplier": "Organization: Debian",
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False,
        "licenseConcluded": licence,
        "licenseDeclared": licence,
        "copyrightText": "NOASSERTION",
        "externalRefs": [{
            "referenceCategory": "PACKAGE-MANAGER",
            "referenceType": "purl",
            "referenceLocator": f"pkg:deb/debian/{name}@{version}"}],
        "comment": comment,
    }


def document(exe: bytes, version: str, components, source: str,
             url: Optional[str], toolchain=None) -> dict:
    """toolchain: what toolchain.py writes, or None."""
    packages, relationships = [program_package(version, components, url)], [
        {"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
         "relatedSpdxElement": PROGRAM}]
    add_linked_packages(packages, relationships, components)
    add_toolchain_packages(packages, relationships, components, toolchain)
    files = source_entries(source, relationships)
    doc = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": f"torvane-{version}",
        "creationInfo": {"created": created_time(source),
                         "creators": ["Organization: the Torvane authors",
                                      "Tool: torvane-scripts-package"]},
        "packages": packages,
        "files": files,
        "relationships": relationships,
    }
    if (toolchain or {}).get("system"):
        doc["creationInfo"]["comment"] = BUILT_ON.format(toolchain["system"])
    if any("public-domain" in entry["licences"] for entry in components):
        doc["hasExtractedLicensingInfos"] = [{
            "licenseId": PUBLIC_DOMAIN,
            "name": "public domain",
            "extractedText": "This file has no copyright assigned and is placed "
                             "in the Public Domain."}]
    describe(doc, exe, url)
    return doc


def program_package(version: str, components, url: Optional[str]) -> dict:
    return {
        "SPDXID": PROGRAM,
        "name": "torvane",
        "versionInfo": version,
        "packageFileName": "torvane.exe",
        "supplier": "Organization: the Torvane authors",
        "downloadLocation": url or "NOASSERTION",
        "filesAnalyzed": False,
        "licenseConcluded": OWN_LICENCE if not components else licence_expression(
            [OWN_LICENCE] + [name for entry in components for name in entry["licences"]]),
        "licenseDeclared": OWN_LICENCE,
        "copyrightText": OWN_COPYRIGHT,
        "primaryPackagePurpose": "APPLICATION",
    }


def add_linked_packages(packages, relationships, components) -> None:
    """The toolchain packages whose code the link put into the program."""
    for entry in components:
        ident = "SPDXRef-Package-" + spdx_id(entry["package"])
        expression = licence_expression(entry["licences"])
        packages.append(debian_package(
            ident, entry["package"], entry["version"], expression,
            "Statically linked into torvane.exe: " + ", ".join(
                sorted({os.path.basename(item["file"]) for item in entry["inputs"]}))))
        relationships.append({"spdxElementId": PROGRAM,
                              "relationshipType": "STATIC_LINK",
                              "relatedSpdxElement": ident})


def add_toolchain_packages(packages, relationships, components, toolchain) -> None:
    """Every package of the toolchain that decides the bytes, linked in or
    not."""
    linked = {entry["package"] for entry in components}
    for entry in (toolchain or {}).get("packages", []):
        ident = "SPDXRef-Package-" + spdx_id(entry["package"])
        if entry["package"] not in linked:
            packages.append(debian_package(
                ident, entry["package"], entry["version"], "NOASSERTION",
                "In the toolchain that built torvane.exe; "
                "no code of it is in the program."))
        relationships.append({"spdxElementId": ident,
                              "relationshipType": "BUILD_TOOL_OF",
                              "relatedSpdxElement": PROGRAM})


def source_entries(source: str, relationships) -> List[dict]:
    """The SPDX files of the sources, each one the program is generated
    from."""
    files = []
    for name in source_files(source):
        with open(os.path.join(source, name), "rb") as file:
            data = file.read()
        ident = "SPDXRef-File-" + spdx_id(name)
        files.append({
            "SPDXID": ident,
            "fileName": "./" + name,
            "checksums": [
                {"algorithm": "SHA1", "checksumValue": hashlib.sha1(data).hexdigest()},
                {"algorithm": "SHA256", "checksumValue": hashlib.sha256(data).hexdigest()}],
            "licenseConcluded": OWN_LICENCE,
            "copyrightText": OWN_COPYRIGHT,
        })
        relationships.append({"spdxElementId": PROGRAM,
                              "relationshipType": "GENERATED_FROM",
                              "relatedSpdxElement": ident})
    return files


def describe(doc: dict, exe: bytes, url: Optional[str]) -> None:
    """Makes doc describe this torvane.exe, at url."""
    exe_sha256 = hashlib.sha256(exe).hexdigest()
    program = [package for package in doc["packages"]
               if package["SPDXID"] == PROGRAM][0]
    program["checksums"] = [{"algorithm": "SHA256", "checksumValue": exe_sha256}]
    program["downloadLocation"] = url or "NOASSERTION"
    # Unique for each program built, and the same for the same program.
    doc["documentNamespace"] = "urn:uuid:" + str(
        uuid.uuid5(uuid.NAMESPACE_URL, "torvane.exe/" + exe_sha256))


def sbom_name(version: str) -> str:
    return f"torvane-{version}.spdx.json"


def write_sbom(exe_path: str, version: str, components_path: str, source: str,
               out_dir: str, url: Optional[str],
               toolchain_path: Optional[str] = None) -> str:
    with open(exe_path, "rb") as file:
        exe = file.read()
    with open(components_path, encoding="utf-8") as file:
        components = json.load(file)
    toolchain = None
    if toolchain_path:
        with open(toolchain_path, encoding="utf-8") as file:
            toolchain = json.load(file)
    return write_document(document(exe, version, components, source, url, toolchain),
                          version, out_dir)


def write_signed_sbom(sbom_path: str, exe_path: str, version: str, out_dir: str,
                      url: Optional[str]) -> str:
    """The SBOM of the unsigned build, describing the signed torvane.exe of
    the same build: its sources, toolchain and time are the build's."""
    with open(sbom_path, encoding="utf-8") as file:
        doc = json.load(file)
    with open(exe_path, "rb") as file:
        describe(doc, file.read(), url)
    return write_document(doc, version, out_dir)


def write_document(doc: dict, version: str, out_dir: str) -> str:
    path = os.path.join(out_dir, sbom_name(version))
    with open(path, "w", encoding="utf-8", newline="\n") as out:
        json.dump(doc, out, indent=2, sort_keys=True)
        out.write("\n")
    return path


def release_toolchain(path: str) -> Tuple[Dict[str, str], Optional[str]]:
    """From a release's SBOM: ({package: version} of the toolchain that
    decided the described program's bytes, the system it came from or
    None). SbomError when the file is no SPDX 2.3 document of a program."""
    try:
        with open(path, encoding="utf-8") as file:
            doc = json.load(file)
    except (OSError, UnicodeDecodeError, ValueError) as error:
        raise SbomError(f"cannot read the SBOM {path}: {error}") from None
    if not isinstance(doc, dict) or doc.get("spdxVersion") != "SPDX-2.3":
        raise SbomError(f"{path} is not an SPDX 2.3 document")
    try:
        relationships = [(r["spdxElementId"], r["relationshipType"],
                          r["relatedSpdxElement"]) for r in doc["relationships"]]
        packages = {p["SPDXID"]: p for p in doc["packages"]}
        described = [b for a, kind, b in relationships
                     if a == "SPDXRef-DOCUMENT" and kind == "DESCRIBES"]
        if len(described) != 1 or described[0] not in packages:
            raise SbomError(f"{path} describes no one program")
        program = described[0]
        tools = {b if a == program else a for a, kind, b in relationships
                 if kind in TOOLCHAIN_RELATIONSHIPS and program in (a, b)}
        found = {}
        for ident in sorted(tools):
            name, version = packages[ident]["name"], packages[ident]["versionInfo"]
            if not isinstance(name, str) or not isinstance(version, str):
                raise SbomError(f"{path}: a toolchain package without its name "
                                "or version")
            found[name] = version
        comment = doc.get("creationInfo", {}).get("comment", "")
    except (KeyError, TypeError, AttributeError) as error:
        raise SbomError(f"{path} is not an SBOM of a program: {error!r} missing") from None
    built_on = BUILT_ON_PATTERN.search(comment if isinstance(comment, str) else "")
    return found, built_on.group(1) if built_on else None
