"""The release's software bill of materials: an SPDX 2.3 JSON document.

It describes torvane.exe (with the SHA-256 of the file in the zip), lists
the sources it is built from, and each toolchain package whose code the
link put into it (notices.py --components), with a STATIC_LINK
relationship. The same inputs give the same bytes: its time is that of the
source's last commit, or SOURCE_DATE_EPOCH when that is set.
"""

import datetime
import hashlib
import json
import os
import re
import subprocess
import uuid
from typing import List, Optional

# What the program is built from, as the build names it.
SOURCE_PARTS = ("CMakeLists.txt", "CMakePresets.json", "LICENSE", "app", "cmake",
                "release", "switch", "system")
OWN_LICENCE = "MIT"
OWN_COPYRIGHT = "Copyright (c) 2026 the Torvane authors"
PUBLIC_DOMAIN = "LicenseRef-public-domain"


class SbomError(Exception):
    pass


def created_time(source: str) -> str:
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if epoch is None:
        result = subprocess.run(["git", "-C", source, "log", "-1", "--format=%ct"],
                                capture_output=True, text=True, check=False)
        epoch = result.stdout.strip()
        if result.returncode != 0 or not epoch:
            raise SbomError("no time for the SBOM: not a git checkout; set "
                            "SOURCE_DATE_EPOCH to the sources' time")
    if not re.fullmatch(r"\d+", epoch):
        raise SbomError(f"SOURCE_DATE_EPOCH is not a number of seconds: {epoch!r}")
    moment = datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc)
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


def source_files(source: str) -> List[str]:
    """The committed files of SOURCE_PARTS, or where there is no git
    checkout, the files there."""
    listed = subprocess.run(["git", "-C", source, "ls-files", "--", *SOURCE_PARTS],
                            capture_output=True, text=True, check=False)
    if listed.returncode == 0 and listed.stdout.strip():
        return sorted(listed.stdout.splitlines())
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


def document(exe: bytes, version: str, components, source: str,
             url: Optional[str]) -> dict:
    exe_sha256 = hashlib.sha256(exe).hexdigest()
    program = "SPDXRef-Package-torvane"
    packages = [{
        "SPDXID": program,
        "name": "torvane",
        "versionInfo": version,
        "packageFileName": "torvane.exe",
        "supplier": "Organization: the Torvane authors",
        "downloadLocation": url or "NOASSERTION",
        "filesAnalyzed": False,
        "checksums": [{"algorithm": "SHA256", "checksumValue": exe_sha256}],
        "licenseConcluded": OWN_LICENCE if not components else licence_expression(
            [OWN_LICENCE] + [name for entry in components for name in entry["licences"]]),
        "licenseDeclared": OWN_LICENCE,
        "copyrightText": OWN_COPYRIGHT,
        "primaryPackagePurpose": "APPLICATION",
    }]
    relationships = [{"spdxElementId": "SPDXRef-DOCUMENT",
                      "relationshipType": "DESCRIBES",
                      "relatedSpdxElement": program}]
    uses_public_domain = False
    for entry in components:
        ident = "SPDXRef-Package-" + spdx_id(entry["package"])
        uses_public_domain |= "public-domain" in entry["licences"]
        expression = licence_expression(entry["licences"])
        packages.append({
            "SPDXID": ident,
            "name": entry["package"],
            "versionInfo": entry["version"],
            "supplier": "Organization: Debian",
            "downloadLocation": "NOASSERTION",
            "filesAnalyzed": False,
            "licenseConcluded": expression,
            "licenseDeclared": expression,
            "copyrightText": "NOASSERTION",
            "externalRefs": [{
                "referenceCategory": "PACKAGE-MANAGER",
                "referenceType": "purl",
                "referenceLocator": f"pkg:deb/debian/{entry['package']}@{entry['version']}"}],
            "comment": "Statically linked into torvane.exe: " + ", ".join(
                sorted({os.path.basename(item["file"]) for item in entry["inputs"]})),
        })
        relationships.append({"spdxElementId": program,
                              "relationshipType": "STATIC_LINK",
                              "relatedSpdxElement": ident})
    files = []
    for name in source_files(source):
        with open(os.path.join(source, name), "rb") as file:
            data = file.read()
        ident = "SPDXRef-File-" + spdx_id(name)
        files.append({
            "SPDXID": ident,
            "fileName": "./" + name,
            "checksums": [{"algorithm": "SHA1", "checksumValue": hashlib.sha1(data).hexdigest()},
                          {"algorithm": "SHA256", "checksumValue": hashlib.sha256(data).hexdigest()}],
            "licenseConcluded": OWN_LICENCE,
            "copyrightText": OWN_COPYRIGHT,
        })
        relationships.append({"spdxElementId": program,
                              "relationshipType": "GENERATED_FROM",
                              "relatedSpdxElement": ident})
    doc = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": f"torvane-{version}",
        # Unique for each program built, and the same for the same program.
        "documentNamespace": "urn:uuid:" + str(uuid.uuid5(uuid.NAMESPACE_URL,
                                                          "torvane.exe/" + exe_sha256)),
        "creationInfo": {"created": created_time(source),
                         "creators": ["Organization: the Torvane authors",
                                      "Tool: torvane-scripts-package"]},
        "packages": packages,
        "files": files,
        "relationships": relationships,
    }
    if uses_public_domain:
        doc["hasExtractedLicensingInfos"] = [{
            "licenseId": PUBLIC_DOMAIN,
            "name": "public domain",
            "extractedText": "This file has no copyright assigned and is placed "
                             "in the Public Domain."}]
    return doc


def sbom_name(version: str) -> str:
    return f"torvane-{version}.spdx.json"


def write_sbom(exe_path: str, version: str, components_path: str, source: str,
               out_dir: str, url: Optional[str]) -> str:
    with open(exe_path, "rb") as file:
        exe = file.read()
    with open(components_path, encoding="utf-8") as file:
        components = json.load(file)
    path = os.path.join(out_dir, sbom_name(version))
    with open(path, "w", encoding="utf-8", newline="\n") as out:
        json.dump(document(exe, version, components, source, url), out,
                  indent=2, sort_keys=True)
        out.write("\n")
    return path
