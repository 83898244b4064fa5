#!/usr/bin/env python3
"""Compares a torvane.exe, signed or not, with a reference build of this
source and prints one verdict line. A signature is taken off a copy first
(osslsigncode remove-signature), so that a signed release compares equal to
the unsigned build it was made from. Where the file lies in an unpacked
zip, beside SHA256SUMS, every file there is checked against it too, and the
rollout files against this source. Exits 0 only when the bytes match (and
those checks pass), 1 when they differ, 2 when the file or the SBOM cannot
be examined. A PowerShell script is compared, once its signature is taken
off, with this source's script of its name.

Revocation is checked as far as the installed osslsigncode checks it;
where it is not, the verdict says so.

The bytes depend on the toolchain as well as on the source. Given the
release's SBOM, a verdict of "differs" is followed by the toolchain
packages whose versions here are not the release's, and where to build on
the release's toolchain; or by the word that the toolchain is the same."""

import argparse
import hashlib
import os
import re
import sys
import tempfile
from typing import Dict, List, NamedTuple, Optional, Tuple

import pefile

import countersignature
import dpkg
import sbom
import signing
import toolchain
from programs import NotInstalled, run


def pe_headers(data: bytes) -> Optional[pefile.PE]:
    """The file's PE headers, or None when it is no PE image."""
    try:
        return pefile.PE(data=data, fast_load=True)
    except pefile.PEFormatError:
        return None


def is_signed(data: bytes) -> bool:
    """Whether the file is a PE image with its certificate table set."""
    return countersignature.certificate_table(data) is not None


def first_difference(a: bytes, b: bytes, start: int = 0) -> Optional[int]:
    for offset in range(start, min(len(a), len(b))):
        if a[offset] != b[offset]:
            return offset
    return None if len(a) == len(b) else min(len(a), len(b))


def checksum_field(data: bytes) -> range:
    """Where the PE checksum lies; any change to the file changes it too."""
    pe = pe_headers(data)
    if pe is None:
        raise ValueError("the reference build is no PE image")
    at = pe.OPTIONAL_HEADER.get_field_absolute_offset("CheckSum")
    return range(at, at + 4)


def first_after(lines: List[str], heading: str, prefix: str) -> Optional[str]:
    """The rest of the first line starting with prefix after heading."""
    if heading not in lines:
        return None
    for line in lines[lines.index(heading):]:
        if line.startswith(prefix):
            return line[len(prefix):].strip()
    return None


# osslsigncode 2.8 and later fetch each certificate's CRL distribution
# points while verifying, and a fetch that fails fails the signature; 2.9
# added -ignore-crl, which skips it. Earlier versions check no revocation.
FETCHES_CRLS_FROM = (2, 8)
SKIP_REVOCATION = "--skip-revocation-check"


class Revocation(NamedTuple):
    """How the installed osslsigncode checks revocation, as asked: the
    options for its verify, the verdict's words where revocation is not
    checked (empty where it is), and a warning for standard error."""
    options: Tuple[str, ...]
    words: str
    warning: Optional[str]


def revocation(skip: bool) -> Revocation:
    """The strictest revocation check the installed osslsigncode makes, or
    none where skip is asked and it can skip."""
    found = signing.signer_version(signing.signer_name())
    version = f"osslsigncode {found[0]}.{found[1]}" if found else "this osslsigncode"
    helped = run(["osslsigncode", "--help"])
    can_skip = "-ignore-crl" in helped.stdout + helped.stderr
    fetches = can_skip or found is not None and found >= FETCHES_CRLS_FROM
    if not fetches:
        return Revocation((), f"revocation was not checked: {version} fetches "
                              "no revocation list", None)
    if skip and can_skip:
        return Revocation(("-ignore-crl",), "revocation was not checked: "
                                            f"{SKIP_REVOCATION}", None)
    warning = (f"scripts/verify: {version} cannot skip the revocation check, "
               "so it was made" if skip else None)
    return Revocation((), "", warning)


def examine(path: str, ca_file: Optional[str], at_time: Optional[int] = None,
            options: Tuple[str, ...] = ()):
    """What osslsigncode verify reports of the file's signature: signer,
    verifies, timestamp (time and authority, or None), the algorithms of
    the file digest, the signature and the timestamp, whether the
    timestamp verifies, and the CRL it could not fetch, or None. Read from
    the report of osslsigncode 2.9 and later, or of 2.5. options go to
    osslsigncode verify as they are."""
    command = ["osslsigncode", "verify", "-in", path, *options]
    if ca_file:
        command += ["-CAfile", ca_file, "-TSA-CAfile", ca_file]
    if at_time is not None:
        command += ["-time", str(at_time)]
    result = run(command)
    unfetched = re.search(r"to get CRL from (\S+)", result.stdout + result.stderr)
    lines = [line.strip() for line in result.stdout.splitlines()]
    digests = [line.split(":", 1)[1].strip().upper() for line in lines
               if re.match(r"Message digest algorithm\s*:", line)]
    timestamp = None
    stamped_at = first_after(lines, "Countersignatures:", "Timestamp time:")
    stamp_hash = first_after(lines, "Countersignatures:", "Hash Algorithm:")
    if stamped_at:
        authority = (_leaf_subject(lines, "Timestamp verified using:")
                     if "Timestamp verified using:" in lines else None)
        if authority is None:
            issuer = first_after(lines, "Countersignatures:", "Issuer:")
            authority = f"an authority issued by {issuer}, whose chain does not verify"
        timestamp = (stamped_at, authority)
    else:
        timestamp, hash_25 = _timestamp_25(path, lines)
        stamp_hash = stamp_hash or hash_25
    return {
        "signer": (first_after(lines, "Signer's certificate:", "Subject:")
                   or "an unknown signer"),
        "verifies": result.returncode == 0 and lines[-1:] == ["Succeeded"],
        "timestamp": timestamp,
        "file digest": digests[0] if digests else None,
        "signature digest": digests[1] if len(digests) > 1 else None,
        "timestamp digest": stamp_hash.upper() if stamp_hash else None,
        "timestamp verifies":
            "Timestamp Server Signature verification: ok" in lines,
        "unfetched CRL": unfetched.group(1) if unfetched else None,
    }


# osslsigncode 2.5, Debian 12's, says "The signature is timestamped: TIME"
# and names the authority's certificate by issuer and serial only.
STAMPED_25 = "The signature is timestamped:"


def _timestamp_25(path: str, lines: List[str]):
    """(timestamp or None, its hash algorithm or None) from 2.5's report."""
    stamped = [line for line in lines if line.startswith(STAMPED_25)]
    if not stamped:
        return None, None
    after = lines[lines.index(stamped[0]):]
    stamp_hash = first_after(after, after[0], "Hash Algorithm:")
    authority = countersignature.authority_subject(path)
    if authority is None:
        issuer = first_after(after, "Timestamp Verified by:", "Issuer :")
        serial = first_after(after, "Timestamp Verified by:", "Serial :")
        authority = f"an authority issued by {issuer} with serial {serial}"
    return (stamped[0][len(STAMPED_25):].strip(), authority), stamp_hash


def _leaf_subject(lines: List[str], heading: str) -> Optional[str]:
    """The subject of Signer #0 (the leaf) in the chain under heading."""
    block = lines[lines.index(heading):]
    if "Signer #0:" not in block:
        return None
    return first_after(block, "Signer #0:", "Subject:")


def signature_words(path: str, ca_file: Optional[str], checks: Revocation) -> str:
    """The verdict's words on the signature: its signer, whether it
    verifies, its timestamp, and what of revocation was not checked."""
    found = examine(path, ca_file, options=checks.options)
    stamp = ("not timestamped" if found["timestamp"] is None else
             f"timestamped by {found['timestamp'][1]} at {found['timestamp'][0]}")
    words = [f"signed by {found['signer']}",
             f"the signature {'verifies' if found['verifies'] else 'does NOT verify'}",
             stamp]
    if found["unfetched CRL"] and not found["verifies"]:
        words.append(f"the revocation list {found['unfetched CRL']} could not be fetched")
    if checks.words:
        words.append(checks.words)
    return "; ".join(words)


def verdict(path: str, reference: str, ca_file: Optional[str], checks: Revocation):
    """(exit status, verdict line)"""
    with open(path, "rb") as file:
        data = file.read()
    with open(reference, "rb") as file:
        built = file.read()
    signed = is_signed(data)
    signature = "unsigned"
    if signed:
        with tempfile.TemporaryDirectory() as scratch:
            stripped = os.path.join(scratch, "stripped.exe")
            result = run(["osslsigncode", "remove-signature", "-in", path,
                          "-out", stripped])
            if result.returncode != 0:
                raise ValueError("its signature cannot be taken off: " +
                                 (result.stderr or result.stdout).strip())
            with open(stripped, "rb") as file:
                data = file.read()
        signature = signature_words(path, ca_file, checks)
    offset = first_difference(data, built)
    if offset is None:
        return 0, f"same: {path} is this source's build ({signature})"
    unsigned = " once its signature is taken off" if signed else ""
    where = f"offset {offset} ({offset:#x})"
    if offset in checksum_field(built):
        after = first_difference(data, built, checksum_field(built).stop)
        where += " in the PE checksum" + (
            "" if after is None else
            f", and the first outside it at offset {after} ({after:#x})")
    return 1, (f"differs: {path} is not this source's build; the first "
               f"difference{unsigned} is at {where}")


SUMS = "SHA256SUMS"
# What runs as SYSTEM beside torvane.exe, and is compared with this source
# as it is: no signature can vouch for a .cmd file.
ROLLOUT_FILES = ("rollout/frame-server.cmd", "rollout/ansible/frame-server.yml")
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


# What osslsigncode appends to a PowerShell script it signs: a block of
# comment lines, the signature in base64.
SCRIPT_SIGNATURE = re.compile(
    rb"\r\n# SIG # Begin signature block\r\n(?:# [A-Za-z0-9+/=]+\r\n)+"
    rb"# SIG # End signature block\r\n\Z")


def unsigned_script(data: bytes) -> bytes:
    """A PowerShell script as it was before it was signed. Only a block of
    comments is taken off: a line there that PowerShell would run stays,
    and the script then differs from the source's."""
    found = SCRIPT_SIGNATURE.search(data)
    return data if found is None else data[:found.start()]


def script_verdict(path: str, ca_file: Optional[str], checks: Revocation,
                   source: str = SOURCE):
    """(exit status, verdict line) for a PowerShell script: whether it is
    this source's script of its name once its signature is taken off, and
    what of its signature verifies."""
    name = "rollout/powershell/" + os.path.basename(path)
    with open(path, "rb") as file:
        data = file.read()
    ours = os.path.join(source, *name.split("/"))
    same = os.path.isfile(ours)
    if same:
        with open(ours, "rb") as file:
            same = file.read() == unsigned_script(data)
    if not same:
        return 1, f"differs: {path} is not this source's {name}"
    signature = ("unsigned" if unsigned_script(data) == data else
                 signature_words(path, ca_file, checks))
    return 0, f"same: {path} is this source's {name} ({signature})"


def check_unpacked(folder: str, source: str = SOURCE) -> Tuple[bool, List[str]]:
    """(whether all is well, the lines saying so) for an unpacked zip: each
    file SHA256SUMS lists has its digest, each file there is listed, and
    the rollout files, its PowerShell scripts among them once their
    signatures are taken off, are this source's."""
    lines: List[str] = []
    with open(os.path.join(folder, SUMS), encoding="ascii") as file:
        listed = dict(reversed(line.split("  ", 1)) for line in file.read().splitlines())
    present = sorted(os.path.relpath(os.path.join(root, name), folder).replace(os.sep, "/")
                     for root, _, names in os.walk(folder) for name in names)
    for name in present:
        if name != SUMS and name not in listed:
            lines.append(f"differs: {name} is not in {SUMS}")
    for name, digest in listed.items():
        path = os.path.join(folder, *name.split("/"))
        if not os.path.isfile(path):
            lines.append(f"differs: {name}, listed in {SUMS}, is missing")
            continue
        with open(path, "rb") as file:
            if hashlib.sha256(file.read()).hexdigest() != digest.lower():
                lines.append(f"differs: {name} does not match {SUMS}")
    well = not lines
    if well:
        lines.append(f"same: every file matches {SUMS} ({len(listed)} files)")
    scripts = [name for name in present
               if name.startswith("rollout/") and name.endswith(".ps1")]
    for name in list(ROLLOUT_FILES) + scripts:
        ours = os.path.join(source, *name.split("/"))
        with open(os.path.join(folder, *name.split("/")), "rb") as unpacked:
            data = unpacked.read()
        if name in scripts:
            data = unsigned_script(data)
        same = os.path.isfile(ours)
        if same:
            with open(ours, "rb") as file:
                same = file.read() == data
        well = well and same
        lines.append(f"same: {name} is this source's" if same else
                     f"differs: {name} is not this source's")
    return well, lines


def toolchain_here(names: List[str]) -> Dict[str, Optional[str]]:
    """{package: version installed here, or None} for this toolchain and
    for the named packages."""
    here: Dict[str, Optional[str]] = {
        entry["package"]: entry["version"] for entry in toolchain.packages()}
    others = sorted(set(names) - set(here))
    if others:
        found = dpkg.installed(others)
        here.update({name: found.get(name, {}).get("version") for name in others})
    return here


def debian_release(built_on: Optional[str], versions: List[str]) -> Optional[str]:
    """The Debian release of the release's toolchain: its own record, or
    else the one that its versions' "+debN" or "~debN" all name."""
    recorded = re.match(r"Debian (\d+)\b", built_on or "")
    if recorded:
        return recorded.group(1)
    named = {found for version in versions
             for found in re.findall(r"[+~]deb(\d+)", version)}
    return named.pop() if len(named) == 1 else None


def toolchain_lines(release: Dict[str, str], built_on: Optional[str],
                    here: Dict[str, Optional[str]]) -> List[str]:
    if not release:
        return ["The release's SBOM names no toolchain to compare with."]
    differ = [name for name in sorted(set(release) | set(here))
              if release.get(name) != here.get(name)]
    if not differ:
        return ["The toolchain here is the release's, in the same versions: "
                "the difference is not the toolchain's."]
    lines = ["The toolchain here is not the release's, and the bytes depend on it:"]
    for name in differ:
        there = (f"{release[name]} in the release" if name in release
                 else "not in the release")
        ours = f"{here[name]} here" if here.get(name) else "not installed here"
        lines.append(f"  {name}: {there}, {ours}")
    number = debian_release(built_on, list(release.values()))
    if number:
        lines.append(f"To compare on the release's toolchain, build on Debian "
                     f"{number} with these versions, for example in a "
                     f"debian:{number} container, and run scripts/verify there.")
    else:
        lines.append("To compare on the release's toolchain, build where these "
                     "versions are installed, and run scripts/verify there.")
    return lines


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reference", help="this source's build of torvane.exe")
    parser.add_argument("--ca-file")
    parser.add_argument("--sbom", help="the release's SBOM")
    parser.add_argument("--check-sbom", action="store_true",
                        help="only check that the SBOM can be read")
    parser.add_argument(SKIP_REVOCATION, action="store_true",
                        help="do not fetch the certificates' revocation lists")
    parser.add_argument("file", nargs="?")
    options = parser.parse_args()
    try:
        release, built_on = (sbom.release_toolchain(options.sbom) if options.sbom
                             else ({}, None))
    except sbom.SbomError as error:
        print(f"scripts/verify: {error}", file=sys.stderr)
        return 2
    if options.check_sbom:
        return 0
    script = (options.file or "").endswith(".ps1")
    if options.file is None or options.reference is None and not script:
        parser.error("give --reference and the file, or a PowerShell script")
    try:
        checks = revocation(options.skip_revocation_check)
        if checks.warning:
            print(checks.warning, file=sys.stderr)
        status, line = (script_verdict(options.file, options.ca_file, checks) if script else
                        verdict(options.file, options.reference, options.ca_file, checks))
    except (OSError, ValueError, NotInstalled) as error:
        print(f"scripts/verify: cannot examine {options.file}: {error}",
              file=sys.stderr)
        return 2
    print(line)
    if script:
        return status
    folder = os.path.dirname(os.path.abspath(options.file))
    if os.path.isfile(os.path.join(folder, SUMS)):
        try:
            well, lines = check_unpacked(folder)
        except (OSError, ValueError) as error:
            well, lines = False, [f"differs: {SUMS} or a file it lists cannot be read: {error}"]
        print("\n".join(lines))
        if not well and status == 0:
            status = 1
    if status == 1 and options.sbom:
        try:
            here = toolchain_here(list(release))
        except (NotInstalled, toolchain.ToolchainError) as error:
            print(f"scripts/verify: cannot compare the toolchains: {error}",
                  file=sys.stderr)
            return status
        print("\n".join(toolchain_lines(release, built_on, here)))
    return status


if __name__ == "__main__":
    sys.exit(main())
