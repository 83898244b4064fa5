#!/usr/bin/env python3
"""Signs a release with throwaway material and checks what an administrator
relies on: the signature verifies, the signed program runs and prints what
the unsigned one prints, scripts/verify tells this source's build from a
changed one, the detached signature turns a fresh build into the signed
release byte for byte, the password shows up nowhere, and the winget and
Scoop manifests describe the zip that was written.

  release_signing.py --source DIR --exe BUILT_EXE --version VERSION --prefix WINEPREFIX
                   [--template BOOTED_PREFIX]

The CA, the code-signing certificate and the password are made here, in a
temporary directory, and are gone when the check ends.
"""

import argparse
import dataclasses
import glob
import hashlib
import json
import os
import re
import secrets
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import zipfile
from typing import Optional

import yaml

from harness.pe import read_pe, section
from harness.expected_package import ZIP_ENTRIES
import countersignature
import dpkg
import git_checkout
import package
import verify
import wine
from harness import expected_texts
from harness.check import Report
from release.throwaway_tsa import (SUBJECT as TSA_SUBJECT, ThrowawayTsa,
                                   make_tsa_material, silent_url)

URL = "https://downloads.example.org/torvane/torvane-{}-win32.zip"
SIGNER = "/CN=Torvane Throwaway Test Signer/O=Torvane tests"
# As the program writes it: each line feed as CR LF.
USAGE = expected_texts.USAGE.replace("\n", "\r\n").encode("ascii")


def run(command, **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                          check=False, **kwargs)


# The signing certificate expires long before the CA and the TSA's
# certificate, so that a verification after its expiry can be tried.
SIGNER_DAYS, CA_DAYS = 2, 10
AFTER_EXPIRY = (SIGNER_DAYS + 2) * 86400


def make_signing_material(scratch: str):
    """A CA, a code-signing certificate it issued, a PKCS#12 file with a
    random password, which openssl reads from a file, and a timestamping
    authority's key and certificate from the same CA."""
    password = secrets.token_urlsafe(24)
    pass_file = os.path.join(scratch, "password")
    with open(pass_file, "w", encoding="ascii") as out:
        out.write(password + "\n")
    os.chmod(pass_file, stat.S_IRUSR | stat.S_IWUSR)
    pfx, ca, ca_key = make_signer(scratch, pass_file, "Torvane Throwaway Test CA", SIGNER)
    tsa = make_tsa_material(scratch, ca, ca_key, CA_DAYS)
    os.remove(ca_key)
    return password, pass_file, pfx, ca, tsa


def make_signer(folder: str, pass_file: str, ca_name: str, subject: str,
                crl: Optional[str] = None):
    """(PKCS#12 file, CA certificate, CA key) in folder: a CA named ca_name
    and a code-signing certificate of subject that it issued, naming crl
    as its CRL distribution point where given."""
    extensions = os.path.join(folder, "signer.cnf")
    with open(extensions, "w", encoding="ascii") as out:
        out.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                  "extendedKeyUsage=codeSigning\n" +
                  (f"crlDistributionPoints=URI:{crl}\n" if crl else ""))
    path = {name: os.path.join(folder, name)
            for name in ("ca.key", "ca.crt", "signer.key", "signer.csr",
                         "signer.crt", "signer.pfx")}
    steps = [
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", str(CA_DAYS),
         "-subj", f"/CN={ca_name}", "-keyout", path["ca.key"],
         "-out", path["ca.crt"],
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
        ["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", subject,
         "-keyout", path["signer.key"], "-out", path["signer.csr"]],
        ["openssl", "x509", "-req", "-in", path["signer.csr"], "-days", str(SIGNER_DAYS),
         "-CA", path["ca.crt"], "-CAkey", path["ca.key"], "-CAcreateserial",
         "-extfile", extensions, "-out", path["signer.crt"]],
        ["openssl", "pkcs12", "-export", "-inkey", path["signer.key"],
         "-in", path["signer.crt"], "-certfile", path["ca.crt"],
         "-passout", f"file:{pass_file}", "-out", path["signer.pfx"]],
    ]
    for step in steps:
        result = run(step)
        if result.returncode != 0:
            raise RuntimeError(f"{step[:2]} failed: {result.stderr!r}")
    os.remove(path["signer.key"])
    return path["signer.pfx"], path["ca.crt"], path["ca.key"]


def attach(signature: str, exe: str, ca: str, out: str):
    """The bytes of exe with the detached signature attached, or None."""
    result = run(["osslsigncode", "attach-signature", "-sigin", signature,
                  "-CAfile", ca, "-in", exe, "-out", out])
    if result.returncode != 0:
        print(result.stdout.decode(errors="replace")[-300:])
        return None
    with open(out, "rb") as file:
        return file.read()


def sha256_only(found) -> list:
    """What of the signature Windows would not take: every digest, of the
    file, of the signature and of its timestamp, must be SHA-256, for
    Windows no longer trusts SHA-1 Authenticode."""
    wrong = [f"{what} {found[what]}" for what in
             ("file digest", "signature digest", "timestamp digest")
             if found[what] not in (None, "SHA256")]
    return wrong + [f"{what} missing" for what in ("file digest", "signature digest")
                    if found[what] is None]


def shim_osslsigncode(scratch: str) -> str:
    """A directory whose osslsigncode records its arguments, then runs the
    real one: to see that no password is handed over on a command line."""
    real = shutil.which("osslsigncode")
    shim_dir = os.path.join(scratch, "shim")
    os.makedirs(shim_dir)
    log = os.path.join(scratch, "osslsigncode-arguments")
    shim = os.path.join(shim_dir, "osslsigncode")
    with open(shim, "w", encoding="ascii") as out:
        out.write(f'#!/bin/sh\nprintf "%s\\n" "$*" >>"{log}"\nexec "{real}" "$@"\n')
    os.chmod(shim, 0o755)
    return shim_dir, log


@dataclasses.dataclass
class Signing:
    """What the steps of one check share: the throwaway material, the
    scripts' environment and their outputs, the signed package that main
    makes before any step, and what a step makes for a later one, in the
    fields after outputs, each None until the step named there sets it."""
    report: Report
    options: argparse.Namespace
    scratch: str
    built: bytes
    password: str
    pass_file: str
    pfx: str
    ca: str
    tsa: tuple
    env: dict
    arguments_log: str
    outputs: list = dataclasses.field(default_factory=list)
    # check_verify: the unsigned build with one code byte flipped.
    flipped_unsigned: Optional[str] = None
    # check_timestamped_package: the timestamped package's folder, and its
    # torvane.exe where the package was written.
    timestamped_dist: Optional[str] = None
    timestamped_exe: Optional[str] = None
    # check_unsigned_package: the folder of an unsigned package.
    plain: Optional[str] = None

    @property
    def version(self) -> str:
        return self.options.version

    @property
    def url(self) -> str:
        return URL.format(self.version)

    def path(self, *parts) -> str:
        return os.path.join(self.scratch, *parts)

    @property
    def dist(self) -> str:
        return self.path("dist")

    @property
    def zip_path(self) -> str:
        return os.path.join(self.dist, f"torvane-{self.version}-win32.zip")

    @property
    def signed_path(self) -> str:
        return self.path("torvane.exe")

    @property
    def unsigned_path(self) -> str:
        return self.path("unsigned.exe")

    def script(self, *command, environment=None):
        result = run([os.path.join(os.path.abspath(self.options.source), "scripts",
                      command[0]), *command[1:]], env=environment or self.env,
                     text=True)
        self.outputs.append(result.stdout + result.stderr)
        return result


def check_signed_package(s: Signing) -> bool:
    """Signed, with manifests. False where there is no package to check."""
    report = s.report
    packaged = s.script("package", "--sign", s.pfx, "--pass-file", s.pass_file,
                        "--url", s.url, "--out", s.dist)
    report.check(packaged.returncode == 0, "scripts/package --sign --url succeeds",
                 packaged.stdout + packaged.stderr)
    signature = os.path.join(s.dist, f"torvane-{s.version}.exe.sig")
    if not report.check(os.path.isfile(s.zip_path) and os.path.isfile(signature),
                        "the signed zip and the detached signature are written",
                        str(sorted(os.listdir(s.dist)) if os.path.isdir(s.dist) else [])):
        return False
    with zipfile.ZipFile(s.zip_path) as archive:
        names = archive.namelist()
        signed = archive.read("torvane.exe")
        sums = archive.read("SHA256SUMS").decode("ascii")
    report.check(names == ZIP_ENTRIES,
                 "the zip holds torvane.exe, README.md, LICENSE, the notices, "
                 "SHA256SUMS, CONTRIBUTING.md, rollout/, CHANGELOG.md and docs/",
                 str(names))
    report.check(signed != s.built and signed.startswith(s.built[:64]),
                 "the zip's torvane.exe is the signed one")
    report.check(sums.startswith(f"{hashlib.sha256(signed).hexdigest()}  torvane.exe\n"),
                 "SHA256SUMS is that of the signed torvane.exe", repr(sums))
    with open(os.path.join(s.dist, f"torvane-{s.version}.spdx.json")) as file:
        described = json.load(file)["packages"][0]
    report.check(described["checksums"] == [{"algorithm": "SHA256",
                                             "checksumValue": hashlib.sha256(signed).hexdigest()}]
                 and described["downloadLocation"] == s.url,
                 "the SBOM describes the signed torvane.exe, at its URL", str(described))
    with open(s.signed_path, "wb") as out:
        out.write(signed)
    verified = run(["osslsigncode", "verify", "-CAfile", s.ca, "-in", s.signed_path])
    report.check(verified.returncode == 0, "osslsigncode verify -CAfile passes",
                 verified.stdout.decode(errors="replace")[-400:])
    return True


def check_signed_runs(s: Signing) -> None:
    """The signed program runs as the unsigned one does."""
    report = s.report
    wine_env = wine.environment(os.path.abspath(s.options.prefix))
    try:
        wine.start_prefix(wine_env["WINEPREFIX"], s.options.template)
        report.check(True, "a Wine prefix for the signed program")
    except RuntimeError as error:
        report.check(False, "a Wine prefix for the signed program", str(error))
    for arguments in ([], ["x"]):
        runs = [run(["wine", path, *arguments], env=wine_env, timeout=120)
                for path in (s.signed_path, s.unsigned_path)]
        report.check(runs[0].stdout == USAGE and runs[0].returncode == 1 and
                     (runs[0].stdout, runs[0].stderr, runs[0].returncode) ==
                     (runs[1].stdout, runs[1].stderr, runs[1].returncode),
                     "signed torvane" + "".join(" " + a for a in arguments) +
                     " prints the usage as the unsigned one",
                     f"signed {runs[0]!r}, unsigned {runs[1]!r}")
    run(["wineserver", "-k"], env=wine_env)


def check_verify(s: Signing) -> None:
    """scripts/verify: signed and unsigned are this source; a changed byte
    is not."""
    report, signed_path, unsigned_path = s.report, s.signed_path, s.unsigned_path
    result = s.script("verify", "--ca-file", s.ca, signed_path)
    report.check(result.returncode == 0 and result.stdout ==
                 f"same: {signed_path} is this source's build (signed by {SIGNER}; "
                 f"the signature verifies; not timestamped{unchecked()})\n",
                 "scripts/verify: the signed exe is this source's build, signature verified",
                 f"{result.returncode} {result.stdout!r} {result.stderr!r}")
    result = s.script("verify", signed_path)
    report.check(result.returncode == 0 and "the signature does NOT verify" in result.stdout,
                 "scripts/verify without the CA: same bytes, signature not verified",
                 f"{result.returncode} {result.stdout!r}")
    result = s.script("verify", unsigned_path)
    report.check(result.returncode == 0 and result.stdout ==
                 f"same: {unsigned_path} is this source's build (unsigned)\n",
                 "scripts/verify: the unsigned build is this source's build",
                 f"{result.returncode} {result.stdout!r} {result.stderr!r}")
    # Signed, the PE checksum changes with the byte and is found first.
    with open(signed_path, "rb") as file:
        signed = file.read()
    at = section(read_pe(signed), ".text").PointerToRawData + 0x40
    for original, name, where in (
            (signed, "signed", f"the first outside it at offset {at} ({at:#x})\n"),
            (s.built, "unsigned", f"is at offset {at} ({at:#x})\n")):
        flipped = bytearray(original)
        flipped[at] ^= 0x01
        flipped_path = s.path(f"flipped-{name}.exe")
        with open(flipped_path, "wb") as out:
            out.write(flipped)
        if name == "unsigned":
            s.flipped_unsigned = flipped_path
        result = s.script("verify", "--ca-file", s.ca, flipped_path)
        report.check(result.returncode == 1 and result.stdout.startswith("differs: ") and
                     result.stdout.endswith(where),
                     f"scripts/verify: one flipped code byte of the {name} exe differs, "
                     "at its offset",
                     f"{result.returncode} {result.stdout!r} {result.stderr!r}")


def check_toolchain(s: Signing) -> None:
    """scripts/verify --sbom: a release's SBOM whose toolchain versions are
    not those here names each such package with both versions, and where
    to build; with the same toolchain it says so; "same" stays byte for
    byte only; an SBOM that cannot be read is one line and status 2."""
    report, script, scratch, dist, version = s.report, s.script, s.scratch, s.dist, s.version
    differing, same_path = s.flipped_unsigned, s.unsigned_path
    with open(os.path.join(dist, f"torvane-{version}.spdx.json"), encoding="utf-8") as file:
        released = json.load(file)
    as_written = os.path.join(scratch, "released.spdx.json")
    with open(as_written, "w", encoding="utf-8") as out:
        json.dump(released, out)
    # Another Debian's toolchain, as a release built there would record it.
    older = {"binutils-mingw-w64-i686": "2.35.2-2+9.1",
             "g++-mingw-w64-i686-posix": "10.2.1-6+24.2"}
    edited = json.loads(json.dumps(released))
    for described in edited["packages"]:
        described["versionInfo"] = older.get(described["name"], described["versionInfo"])
    edited["creationInfo"]["comment"] = "Built with the toolchain of Debian 11 (bullseye)."
    other = os.path.join(scratch, "other-toolchain.spdx.json")
    with open(other, "w", encoding="utf-8") as out:
        json.dump(edited, out)
    not_json = os.path.join(scratch, "not-json.spdx.json")
    with open(not_json, "w", encoding="utf-8") as out:
        out.write("{\n")
    not_spdx = os.path.join(scratch, "not-spdx.spdx.json")
    with open(not_spdx, "w", encoding="utf-8") as out:
        out.write("{}\n")
    missing = os.path.join(scratch, "missing.spdx.json")
    installed = dpkg.versions(list(older))
    here = {name: installed.get(name, "") for name in older}
    differs = f"differs: {differing} is not this source's build; the first difference is at "

    cases = [
        ("the release's own SBOM: the toolchain is the same", as_written, differing, 1,
         [differs, "The toolchain here is the release's, in the same versions: "
          "the difference is not the toolchain's."], ""),
        ("an SBOM of another toolchain: each package, both versions, and where to build",
         other, differing, 1,
         [differs, "The toolchain here is not the release's, and the bytes depend on it:",
          f"  binutils-mingw-w64-i686: 2.35.2-2+9.1 in the release, "
          f"{here['binutils-mingw-w64-i686']} here",
          f"  g++-mingw-w64-i686-posix: 10.2.1-6+24.2 in the release, "
          f"{here['g++-mingw-w64-i686-posix']} here",
          "To compare on the release's toolchain, build on Debian 11 with these "
          "versions, for example in a debian:11 container, and run scripts/verify "
          "there."], ""),
        ("an SBOM of another toolchain: the same bytes are still the same", other,
         same_path, 0, [f"same: {same_path} is this source's build (unsigned)"], ""),
        ("a missing SBOM", missing, same_path, 2, [],
         f"scripts/verify: no such file: {missing}\n"),
        ("an SBOM that is not JSON", not_json, same_path, 2, [],
         f"scripts/verify: cannot read the SBOM {not_json}: "),
        ("an SBOM that is not SPDX", not_spdx, same_path, 2, [],
         f"scripts/verify: {not_spdx} is not an SPDX 2.3 document\n"),
    ]
    for what, sbom_path, exe, status, lines, error in cases:
        result = script("verify", "--sbom", sbom_path, exe)
        said = result.stdout.splitlines()
        # The verdict line's offset is checked above; here only its start.
        output_ok = len(said) == len(lines) and all(
            line.startswith(want) if want == differs else line == want
            for line, want in zip(said, lines))
        error_ok = (result.stderr == "" if not error else
                    result.stderr.startswith(error) and
                    len(result.stderr.splitlines()) == 1)
        report.check(result.returncode == status and output_ok and error_ok,
                     f"scripts/verify --sbom, {what}",
                     f"{result.returncode} {result.stdout!r} {result.stderr!r}")


def check_detached_signature(s: Signing) -> None:
    """The detached signature on a fresh build gives the signed release."""
    with open(s.signed_path, "rb") as file:
        signed = file.read()
    s.report.check(attach(os.path.join(s.dist, f"torvane-{s.version}.exe.sig"),
                          s.options.exe, s.ca, s.path("attached.exe")) == signed,
                   "the detached signature on a fresh build gives the signed exe")


def check_timestamped_package(s: Signing) -> None:
    """Signed and timestamped by a throwaway TSA: the TSA is asked once for
    each file signed."""
    tsa_key, tsa_crt = s.tsa
    s.timestamped_dist = s.path("dist-timestamped")
    with ThrowawayTsa(tsa_key, tsa_crt, s.ca) as tsa:
        packaged = s.script("package", "--sign", s.pfx, "--pass-file", s.pass_file,
                            "--timestamp", tsa.url, "--url", s.url, "--out", s.timestamped_dist)
        answered = tsa.requests
    # Once for torvane.exe, and once for each PowerShell script it signs.
    zip_path = os.path.join(s.timestamped_dist, package.package_name(s.version))
    scripts = (sum(package.is_script(name) for name, _, _ in package.read_zip(zip_path))
               if os.path.exists(zip_path) and osslsigncode_signs_scripts()[0] else 0)
    s.report.check(packaged.returncode == 0 and answered == 1 + scripts and
                   "torvane.exe signed and timestamped" in packaged.stdout,
                   "scripts/package --timestamp asks the TSA once for each file it signs",
                   f"{packaged.returncode} {answered} {packaged.stdout!r} {packaged.stderr!r}")
    if os.path.exists(zip_path):
        with zipfile.ZipFile(zip_path) as archive:
            stamped = archive.read("torvane.exe")
        s.timestamped_exe = s.path("timestamped.exe")
        with open(s.timestamped_exe, "wb") as out:
            out.write(stamped)


def check_sha1_refused(s: Signing) -> None:
    """What Windows no longer trusts must not pass the algorithm check."""
    sha1_path = s.path("sha1.exe")
    signed_sha1 = run(["osslsigncode", "sign", "-pkcs12", s.pfx, "-readpass", s.pass_file,
                       "-h", "sha1", "-in", s.options.exe, "-out", sha1_path])
    s.report.check(signed_sha1.returncode == 0 and
                   sha256_only(verify.examine(sha1_path, s.ca)) != [],
                   "a signature made with -h sha1 fails the algorithm check",
                   signed_sha1.stderr.decode(errors="replace")[-300:])


def check_silent_tsa(s: Signing) -> None:
    """A TSA that does not answer stops the package."""
    silent = s.path("dist-silent-tsa")
    with silent_url() as nobody:
        refused = s.script("package", "--sign", s.pfx, "--pass-file", s.pass_file,
                           "--timestamp", nobody, "--out", silent)
    errors = refused.stderr.strip().splitlines()
    said = errors[0] if errors else ""
    s.report.check_each({
        "scripts/package fails": refused.returncode != 0,
        "it writes one line to standard error": len(errors) == 1,
        "the line says there is no timestamp from the timestamping authority":
            "no timestamp from the timestamping authority" in said,
        "the line says the authority did not answer": "did not answer" in said,
        "the line ends in \"nothing was written\"": said.endswith("nothing was written"),
        "no torvane-* is written": not glob.glob(os.path.join(silent, "torvane-*")),
    }, "a TSA that does not answer stops scripts/package in one line, with nothing written",
        f"{refused.returncode} {refused.stderr!r} "
        f"{os.listdir(silent) if os.path.isdir(silent) else []}")


def check_timestamp_read(s: Signing) -> None:
    """The timestamp verifies, is the throwaway TSA's, and every digest is
    SHA-256."""
    stamped_path, ca = s.timestamped_exe, s.ca
    if stamped_path is None:
        return
    verified = run(["osslsigncode", "verify", "-CAfile", ca, "-TSA-CAfile", ca,
                    "-in", stamped_path])
    text = verified.stdout.decode(errors="replace")
    s.report.check(verified.returncode == 0 and
                   "Timestamp Server Signature verification: ok" in text,
                   "the timestamped signature verifies, timestamp included", text[-400:])
    found = verify.examine(stamped_path, ca)
    s.report.check(found["timestamp"] is not None and found["timestamp"][1] == TSA_SUBJECT,
                   "the timestamp is the throwaway TSA's", repr(found))
    s.report.check(sha256_only(found) == [] and found["timestamp digest"] == "SHA256",
                   "file digest, signature and timestamp are all SHA-256", repr(found))
    s.report.check(found["timestamp verifies"], "examine: the timestamp verifies with the CA",
                   repr(found))


def check_timestamp_without_ca(s: Signing) -> None:
    """Without the CA, as an administrator may first look: osslsigncode 2.5
    then names the authority by issuer and serial only."""
    stamped_path = s.timestamped_exe
    if stamped_path is None:
        return
    found = verify.examine(stamped_path, s.ca)
    unchecked = verify.examine(stamped_path, None)
    stamp = unchecked["timestamp"] or (None, None)
    s.report.check_each({
        "the timestamp names the throwaway TSA": stamp[1] == TSA_SUBJECT,
        "its time is the one read with the CA":
            found["timestamp"] is not None and stamp[0] == found["timestamp"][0],
        "it does not verify": not unchecked["timestamp verifies"],
    }, "without the CA the timestamp is still the throwaway TSA's, at the same time, "
        "and does not verify", repr(unchecked))
    s.report.check(countersignature.authority_subject(stamped_path) == TSA_SUBJECT and
                   countersignature.authority_subject(s.signed_path) is None and
                   countersignature.authority_subject(s.options.exe) is None,
                   "the TSA's certificate is read from the signature itself, and from "
                   "no signature without a timestamp")


def check_timestamp_outlives_certificate(s: Signing) -> None:
    if s.timestamped_exe is None:
        return
    later = int(time.time()) + AFTER_EXPIRY
    s.report.check(verify.examine(s.timestamped_exe, s.ca, later)["verifies"],
                   "after the signing certificate has expired the timestamped signature "
                   "still verifies")
    s.report.check(not verify.examine(s.signed_path, s.ca, later)["verifies"],
                   "after the signing certificate has expired a signature without a "
                   "timestamp does not verify")


def check_timestamp_travels(s: Signing) -> None:
    """The detached signature carries the timestamp, and scripts/verify
    names it."""
    stamped_path = s.timestamped_exe
    if stamped_path is None:
        return
    with open(stamped_path, "rb") as file:
        stamped = file.read()
    signature = os.path.join(s.timestamped_dist, f"torvane-{s.version}.exe.sig")
    s.report.check(attach(signature, s.options.exe, s.ca, s.path("attached-timestamped.exe"))
                   == stamped and
                   verify.examine(s.path("attached-timestamped.exe"), s.ca)["timestamp"]
                   is not None,
                   "the detached signature carries the timestamp")
    result = s.script("verify", "--ca-file", s.ca, stamped_path)
    s.report.check(result.returncode == 0 and result.stdout.startswith(
                       f"same: {stamped_path} is this source's build (signed by {SIGNER}; "
                       f"the signature verifies; timestamped by {TSA_SUBJECT} at ") and
                   result.stdout.endswith(f" GMT{unchecked()})\n"),
                   "scripts/verify says the signature is timestamped, and by whom",
                   f"{result.returncode} {result.stdout!r} {result.stderr!r}")


def check_manifests(s: Signing) -> None:
    """The manifests describe the zip that was written."""
    report, version, url = s.report, s.version, s.url
    with open(s.zip_path, "rb") as file:
        zip_sha256 = hashlib.sha256(file.read()).hexdigest()
    winget = {}
    for kind in ("", ".installer", ".locale.en-US"):
        with open(os.path.join(s.dist, "winget", f"Torvane.Torvane{kind}.yaml"),
                  encoding="utf-8") as file:
            winget[kind] = yaml.safe_load(file)
    for kind, manifest in winget.items():
        report.check(manifest["PackageIdentifier"] == "Torvane.Torvane" and
                     manifest["PackageVersion"] == version and
                     manifest["ManifestVersion"] == "1.10.0",
                     f"winget Torvane.Torvane{kind}.yaml: identifier, version, 1.10.0",
                     repr(manifest))
    report.check(winget[""]["ManifestType"] == "version" and
                 winget[""]["DefaultLocale"] == "en-US",
                 "winget version manifest", repr(winget[""]))
    installer = winget[".installer"]
    report.check_each({
        "ManifestType installer": installer["ManifestType"] == "installer",
        "InstallerType zip": installer["InstallerType"] == "zip",
        "NestedInstallerType portable": installer["NestedInstallerType"] == "portable",
        "NestedInstallerFiles torvane.exe, alias torvane":
            installer["NestedInstallerFiles"]
            == [{"RelativeFilePath": "torvane.exe", "PortableCommandAlias": "torvane"}],
        "MinimumOSVersion 10.0.14393.0": installer["MinimumOSVersion"] == "10.0.14393.0",
        "one x86 installer at the zip's URL and SHA-256": installer["Installers"]
            == [{"Architecture": "x86", "InstallerUrl": url,
                 "InstallerSha256": zip_sha256.upper()}],
    }, "winget installer manifest: the zip's URL and SHA-256, portable torvane",
        repr(installer))
    locale = winget[".locale.en-US"]
    report.check_each({
        "ManifestType defaultLocale": locale["ManifestType"] == "defaultLocale",
        "PackageLocale en-US": locale["PackageLocale"] == "en-US",
        "License MIT": locale["License"] == "MIT",
        "PackageName Torvane": locale["PackageName"] == "Torvane",
        "Moniker torvane": locale["Moniker"] == "torvane",
        "a Publisher and a ShortDescription":
            all(locale.get(field) for field in ("Publisher", "ShortDescription")),
    }, "winget locale manifest", repr(locale))
    with open(os.path.join(s.dist, "scoop", "torvane.json"), encoding="utf-8") as file:
        scoop = json.load(file)
    report.check_each({
        "the version": scoop.get("version") == version,
        "the zip's URL": scoop.get("url") == url,
        "the zip's SHA-256": scoop.get("hash") == zip_sha256,
        "bin torvane.exe": scoop.get("bin") == "torvane.exe",
        "license MIT": scoop.get("license") == "MIT",
        "a description and a homepage":
            all(scoop.get(field) for field in ("description", "homepage")),
    }, "Scoop manifest: the zip's URL and SHA-256, bin torvane.exe", repr(scoop))


def check_unsigned_package(s: Signing) -> None:
    """Unsigned, without manifests."""
    report, plain, version = s.report, s.path("plain"), s.version
    result = s.script("package", "--out", plain)
    s.plain = plain
    lines = [line for line in result.stdout.splitlines() if "signed" in line]
    report.check(result.returncode == 0 and
                 lines == ["scripts/package: torvane.exe is not signed (no --sign given)"],
                 "scripts/package without --sign says in one line that it is unsigned",
                 f"{result.returncode} {lines!r}")
    with zipfile.ZipFile(os.path.join(plain, f"torvane-{version}-win32.zip")) as archive:
        report.check(archive.read("torvane.exe") == s.built,
                     "without --sign the zip holds the build itself")
    report.check(sorted(os.listdir(plain)) == [f"torvane-{version}-win32.zip",
                                               f"torvane-{version}.spdx.json"],
                 "without --sign and --url only the zip and the SBOM are written",
                 str(os.listdir(plain)))


def check_signing_a_package(s: Signing) -> None:
    """Signing an unsigned package as a release does, after comparing it
    with a second build: nothing is built, every entry but torvane.exe and
    SHA256SUMS is the package's own, and the SBOM is the build's,
    describing the signed file."""
    resigned = s.path("resigned")
    result = s.script("package", "--sign", s.pfx, "--pass-file", s.pass_file,
                      "--from", s.plain, "--url", s.url, "--out", resigned)
    s.report.check(result.returncode == 0,
                   "scripts/package --from signs an unsigned package",
                   f"{result.returncode} {result.stdout[-300:]!r} {result.stderr[-300:]!r}")
    check_signed_from(s, resigned)


def check_signed_from(s: Signing, resigned: str) -> None:
    report, plain, version, url, exe, ca = (s.report, s.plain, s.version, s.url,
                                            s.options.exe, s.ca)
    name = f"torvane-{version}-win32.zip"
    try:
        with zipfile.ZipFile(os.path.join(plain, name)) as archive:
            before = {entry: archive.read(entry) for entry in archive.namelist()}
        with zipfile.ZipFile(os.path.join(resigned, name)) as archive:
            after = {entry: archive.read(entry) for entry in archive.namelist()}
        with open(os.path.join(plain, f"torvane-{version}.spdx.json"), encoding="utf-8") as file:
            sbom_before = json.load(file)
        with open(os.path.join(resigned, f"torvane-{version}.spdx.json"), encoding="utf-8") as file:
            sbom_after = json.load(file)
        with open(os.path.join(resigned, "scoop", "torvane.json"), encoding="utf-8") as file:
            scoop = json.load(file)
        with open(os.path.join(resigned, name), "rb") as file:
            zip_sha256 = hashlib.sha256(file.read()).hexdigest()
    except (OSError, KeyError, ValueError, zipfile.BadZipFile) as error:
        report.check(False, "scripts/package --from writes the signed package", str(error))
        return
    signed = after.get("torvane.exe", b"")
    reattached = attach(os.path.join(resigned, f"torvane-{version}.exe.sig"), exe, ca,
                        s.path("reattached.exe"))
    report.check_each({
        "the same entries": list(after) == list(before),
        "torvane.exe signed": signed != before["torvane.exe"],
        "its detached signature attaches to the unsigned build": reattached == signed,
        # The PowerShell scripts are signed too: check_script_signing's.
        "every other entry but the PowerShell scripts the package's own": all(
            after[entry] == before[entry] for entry in before
            if entry not in ("torvane.exe", "SHA256SUMS")
            and not package.is_script(entry)),
        "SHA256SUMS for it": (f"{hashlib.sha256(signed).hexdigest()}  torvane.exe".encode()
                              in after["SHA256SUMS"]),
    }, "--from: the same entries, the build's torvane.exe signed (its detached "
        "signature attaches to the unsigned build), SHA256SUMS for it")
    program = [p for p in sbom_after["packages"] if p["SPDXID"] == "SPDXRef-Package-torvane"]
    described = program[0]["checksums"] if program else None
    for document in (sbom_before, sbom_after):
        document.pop("documentNamespace", None)
        for described_package in document["packages"]:
            if described_package["SPDXID"] == "SPDXRef-Package-torvane":
                described_package.pop("checksums", None)
                described_package.pop("downloadLocation", None)
    report.check(described == [{"algorithm": "SHA256",
                                "checksumValue": hashlib.sha256(signed).hexdigest()}]
                 and sbom_after == sbom_before,
                 "--from: the SBOM is the build's, describing the signed torvane.exe")
    report.check(scoop.get("hash") == zip_sha256 and scoop.get("url") == url,
                 "--from: the manifests name the signed zip", repr(scoop))


# Two PowerShell scripts, one with Windows' line ends and one with Unix's,
# made here: the package's own are not needed to see them signed.
SCRIPTS = {"rollout/powershell/throwaway-one.ps1": b"Write-Output 'one'\r\nexit 0\r\n",
           "rollout/powershell/throwaway-two.ps1": b"Write-Output 'two'\nexit 1\n"}


def osslsigncode_version():
    """((major, minor) or None, its name as "osslsigncode 2.5" or the first
    line it said) of the installed osslsigncode."""
    said = run(["osslsigncode", "--version"]).stdout.decode(errors="replace")
    found = re.match(r"osslsigncode (\d+)\.(\d+)", said)
    if not found:
        return None, said.splitlines()[:1]
    return (int(found.group(1)), int(found.group(2))), found.group(0)


def osslsigncode_signs_scripts():
    """(whether this osslsigncode signs PowerShell scripts, its version):
    2.8 and later do."""
    number, version = osslsigncode_version()
    return number is not None and number >= (2, 8), version


def unchecked() -> str:
    """What a signed verdict ends with where osslsigncode checks no
    revocation, as before 2.8, or nothing."""
    number, version = osslsigncode_version()
    if number is None or number >= (2, 8):
        return ""
    return f"; revocation was not checked: {version} fetches no revocation list"


def with_scripts(plain: str, out: str, version: str) -> None:
    """plain's unsigned package in out, with SCRIPTS added."""
    shutil.copytree(plain, out)
    path = os.path.join(out, package.package_name(version))
    files = [entry for entry in package.read_zip(path) if entry[0] != "SHA256SUMS"]
    files += [(name, data, 0o644) for name, data in SCRIPTS.items()]
    package.write_zip(path, files + [("SHA256SUMS", package.sha256sums(files), 0o644)])


# What the release's signing job checks a private CA's signatures with:
# the system's CAs, which the timestamping authority's chain needs, and the
# CA's certificate.
SYSTEM_CAS = "/etc/ssl/certs/ca-certificates.crt"


def ca_bundle(scratch: str, ca: str):
    """The system's CAs and the throwaway CA in one file, or None where the
    system has no CA bundle."""
    if not os.path.isfile(SYSTEM_CAS):
        return None
    bundle = os.path.join(scratch, "ca-bundle.pem")
    with open(bundle, "wb") as out:
        for path in (SYSTEM_CAS, ca):
            with open(path, "rb") as file:
                out.write(file.read().rstrip(b"\n") + b"\n")
    return bundle


def check_signing_scripts(s: Signing) -> None:
    """scripts/package --sign --from signs the package's PowerShell scripts
    where osslsigncode can: each verifies against the CA, is the unsigned
    script once its signature is taken off, SHA256SUMS lists it as
    signed, and scripts/verify's check of an unpacked zip finds it this
    source's. Where osslsigncode cannot, it says so and leaves them as they
    were."""
    report, script, scratch, plain, version = s.report, s.script, s.scratch, s.plain, s.version
    pfx, pass_file, bundle = s.pfx, s.pass_file, ca_bundle(s.scratch, s.ca)
    source = os.path.abspath(s.options.source)
    unsigned = os.path.join(scratch, "with-scripts")
    with_scripts(plain, unsigned, version)
    signed_dir = os.path.join(scratch, "with-scripts-signed")
    result = script("package", "--sign", pfx, "--pass-file", pass_file,
                    "--from", unsigned, "--out", signed_dir)
    try:
        entries = {name: data for name, data, _ in
                   package.read_zip(os.path.join(signed_dir, package.package_name(version)))}
    except (OSError, zipfile.BadZipFile) as error:
        report.check(False, "scripts/package --sign --from a package with PowerShell scripts",
                     f"{error} {result.returncode} {result.stdout!r} {result.stderr!r}")
        return
    listed = dict(reversed(line.split("  ", 1))
                  for line in entries["SHA256SUMS"].decode("ascii").splitlines())
    # The source's own scripts, signed with the two added here.
    names = " ".join(name for name in entries if package.is_script(name))
    signs, osslsigncode = osslsigncode_signs_scripts()
    if not signs:
        report.check(result.returncode == 0 and result.stderr ==
                     "scripts/package: the PowerShell scripts are not signed: "
                     f"{osslsigncode} cannot sign them, 2.8 and later can\n" and
                     all(entries.get(name) == data for name, data in SCRIPTS.items()),
                     "scripts/package --sign says in one line that this osslsigncode "
                     "leaves the PowerShell scripts unsigned",
                     f"{result.returncode} {result.stderr!r}")
        report.skip("the PowerShell scripts' signatures",
                    f"{osslsigncode} cannot sign PowerShell scripts; 2.8 and later can")
        return
    report.check(result.returncode == 0 and
                 f"scripts/package: the PowerShell scripts signed: {names}\n" in result.stdout,
                 "scripts/package --sign --from signs the PowerShell scripts, and names them",
                 f"{result.returncode} {result.stdout!r} {result.stderr!r}")
    if bundle is None:
        report.skip("the PowerShell scripts' signatures against the system's CAs "
                    "and a private CA", f"no {SYSTEM_CAS} here (ca-certificates)")
    for name, original in SCRIPTS.items():
        signed = entries.get(name, b"")
        path = os.path.join(scratch, os.path.basename(name))
        with open(path, "wb") as out:
            out.write(signed)
        stripped = path + ".stripped"
        taken_off = run(["osslsigncode", "remove-signature", "-in", path, "-out", stripped])
        report.check(taken_off.returncode == 0 and open(stripped, "rb").read() == original and
                     b"\r\n# SIG # Begin signature block\r\n" in signed and
                     listed.get(name) == hashlib.sha256(signed).hexdigest(),
                     f"{name}: signed, the script itself once the signature is taken "
                     "off, and SHA256SUMS lists the signed file",
                     f"{taken_off.stdout!r} {signed[-200:]!r} {listed.get(name)}")
        if bundle is not None:
            # As the release's signing job checks each script.
            verified = run(["osslsigncode", "verify", "-CAfile", bundle,
                            "-TSA-CAfile", bundle, "-in", path])
            report.check(verified.returncode == 0, f"{name}: the signature verifies "
                         "against the system's CAs and the private CA",
                         verified.stdout.decode(errors="replace")[-300:])
    check_unpacked_scripts(report, scratch, entries, source)


def check_unpacked_scripts(report, scratch, entries, source):
    """scripts/verify's check of an unpacked zip: the signed scripts are
    this source's; one with a line that PowerShell would run inside its
    signature block is not."""
    tree = os.path.join(scratch, "source-with-scripts")
    for name in verify.ROLLOUT_FILES + tuple(filter(package.is_script, package.TREE_FILES)):
        os.makedirs(os.path.dirname(os.path.join(tree, name)), exist_ok=True)
        shutil.copyfile(os.path.join(source, name), os.path.join(tree, name))
    for name, data in SCRIPTS.items():
        os.makedirs(os.path.dirname(os.path.join(tree, name)), exist_ok=True)
        with open(os.path.join(tree, name), "wb") as out:
            out.write(data)
    last = list(SCRIPTS)[-1]
    signed = entries[last]
    begin = signed.index(b"# SIG # Begin signature block\r\n") + 31
    cases = [("as signed", entries, f"same: {last} is this source's", True),
             ("a line that runs inside the signature block",
              dict(entries, **{last: signed[:begin] + b"Remove-Item C:\\ -Recurse\r\n" +
                               signed[begin:]}),
              f"differs: {last} is not this source's", False)]
    for what, files, line, well in cases:
        unpacked = os.path.join(scratch, "unpacked-" + what.replace(" ", "-"))
        for name, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(unpacked, name)), exist_ok=True)
            with open(os.path.join(unpacked, name), "wb") as out:
                out.write(data)
        found, lines = verify.check_unpacked(unpacked, tree)
        # The changed script no longer matches SHA256SUMS either.
        report.check(line in lines and (found if well else not found),
                     f"scripts/verify's check of an unpacked zip, a signed script {what}: "
                     f"{line}", "\n".join(lines))


def check_signing_with_a_private_ca(s: Signing) -> None:
    """A signature from a private CA verifies against a bundle of the
    system's CAs and that CA, and not against the system's alone."""
    report, script, signed_path = s.report, s.script, s.signed_path
    bundle = ca_bundle(s.scratch, s.ca)
    if bundle is None:
        report.skip("scripts/verify --ca-file with the system's CAs and a private CA",
                    f"no {SYSTEM_CAS} here (ca-certificates)")
        return
    for ca_file, verifies in ((bundle, "verifies"), (SYSTEM_CAS, "does NOT verify")):
        result = script("verify", "--ca-file", ca_file, signed_path)
        report.check(result.returncode == 0 and result.stdout ==
                     f"same: {signed_path} is this source's build (signed by {SIGNER}; "
                     f"the signature {verifies}; not timestamped{unchecked()})\n",
                     f"scripts/verify --ca-file {os.path.basename(ca_file)}: the private "
                     f"CA's signature {verifies}",
                     f"{result.returncode} {result.stdout!r} {result.stderr!r}")


REVOCATION_SIGNER = "/CN=Torvane Throwaway Revocation Signer/O=Torvane tests"
SKIP = "--skip-revocation-check"


def refused_url() -> str:
    """An address on 127.0.0.1 that refuses at once: a port free a moment
    ago, on which nothing listens."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    return f"http://127.0.0.1:{port}/revoked.crl"


def revocation_words(version, crl: str) -> dict:
    """{options: (what scripts/verify says of the signature, in short)} for
    a signer whose revocation list cannot be fetched: 2.9 and later fetch
    it and fail, or skip it when told to; before 2.8 osslsigncode checks no
    revocation at all; 2.8 fetches it and cannot skip it (not tried)."""
    signed = f"signed by {REVOCATION_SIGNER}; the signature"
    said = "verifies, revocation was not checked, and it says so"
    if version >= (2, 9):
        return {(): (f"{signed} does NOT verify; not timestamped; the revocation list "
                     f"{crl} could not be fetched",
                     "does NOT verify, and it names the list"),
                (SKIP,): (f"{signed} verifies; not timestamped; revocation was not "
                          f"checked: {SKIP}", said)}
    if version < (2, 8):
        words = f"{signed} verifies; not timestamped{unchecked()}"
        return {(): (words, said), (SKIP,): (words, said)}
    return {}


def check_revocation(s: Signing) -> None:
    """A signer whose certificate names a revocation list that cannot be
    fetched: each verdict says whether revocation was checked, by default
    as strictly as the installed osslsigncode checks it, for torvane.exe
    and, where osslsigncode signs them, a PowerShell script."""
    folder = s.path("revocation")
    os.makedirs(folder)
    crl = refused_url()
    pfx, ca, _ = make_signer(folder, s.pass_file, "Torvane Throwaway Revocation CA",
                             REVOCATION_SIGNER, crl)
    number, version = osslsigncode_version()
    expected = revocation_words(number, crl) if number else {}
    if not expected:
        s.report.skip("scripts/verify on a signer whose revocation list cannot be fetched",
                      f"no expectation for {version}")
        return
    script = "rollout/powershell/frame-server-off-detect.ps1"
    files = [(s.unsigned_path, "build")]
    if osslsigncode_signs_scripts()[0]:
        files.append((os.path.join(s.options.source, *script.split("/")), script))
    for unsigned, what in files:
        signed = os.path.join(folder, os.path.basename(unsigned))
        made = run(["osslsigncode", "sign", "-pkcs12", pfx, "-readpass", s.pass_file,
                    "-in", unsigned, "-out", signed])
        for options, (words, short) in expected.items():
            result = s.script("verify", "--ca-file", ca, *options, signed)
            s.report.check(made.returncode == 0 and result.returncode == 0 and
                           result.stdout == f"same: {signed} is this source's {what} "
                                            f"({words})\n" and result.stderr == "",
                           f"scripts/verify {' '.join(options + (os.path.basename(signed),))}, "
                           f"its revocation list out of reach: {version} {short}",
                           f"{made.returncode} {result.returncode} {result.stdout!r} "
                           f"{result.stderr!r}")


def check_verify_scripts(s: Signing) -> None:
    """scripts/verify of a PowerShell script: this source's, unsigned; one
    changed is not this source's."""
    name = "rollout/powershell/frame-server-on-detect.ps1"
    with open(os.path.join(s.options.source, *name.split("/")), "rb") as file:
        ours = file.read()
    for what, data, status, said in (
            ("as it is", ours, 0, "same: {} is this source's " + name + " (unsigned)"),
            ("with a line added", ours + b"Remove-Item C:\\ -Recurse\r\n", 1,
             "differs: {} is not this source's " + name)):
        path = s.path("scripts-" + what.replace(" ", "-"), os.path.basename(name))
        os.makedirs(os.path.dirname(path))
        with open(path, "wb") as out:
            out.write(data)
        result = s.script("verify", path)
        s.report.check(result.returncode == status and result.stdout == said.format(path) + "\n",
                       f"scripts/verify of this source's PowerShell script {what}: "
                       f"{said.format('FILE')}",
                       f"{result.returncode} {result.stdout!r} {result.stderr!r}")


def files_in(folder: str) -> dict:
    return {name: open(os.path.join(folder, name), "rb").read()
            for name in os.listdir(folder)
            if os.path.isfile(os.path.join(folder, name))}


def check_refusing_checkout(s: Signing) -> None:
    """A checkout git refuses to read (its owner is not the user running
    git, as in a container job): one line that says what to do, and the
    output folder as an earlier run left it."""
    earlier = s.path("earlier")
    shutil.copytree(s.plain, earlier)
    for name in os.listdir(earlier):
        with open(os.path.join(earlier, name), "wb") as file:
            file.write(f"{name} as an earlier run left it".encode())
    before = files_in(earlier)
    result = s.script("package", "--url", s.url, "--out", earlier,
                      environment=dict(s.env, **git_checkout.REFUSING_GIT))
    errors = result.stderr.splitlines()
    said = errors[0] if len(errors) == 1 else ""
    s.report.check_each({
        "status 1": result.returncode == 1,
        "one line": len(errors) == 1,
        "it names the dubious ownership": "dubious ownership" in said,
        "it names safe.directory": "safe.directory" in said,
        "it says nothing was written": said.endswith("nothing was written"),
        "the files as they were": files_in(earlier) == before,
        "no other file": sorted(os.listdir(earlier)) == sorted(before),
        "no staging folder left": not glob.glob(s.path(".package.*")),
    }, "in a checkout git refuses, scripts/package says so in one line "
        "and leaves the output folder as it was",
        f"{result.returncode} {result.stderr!r} {sorted(os.listdir(earlier))}")


def check_refusals(s: Signing) -> None:
    report = s.report
    for bad in ("http://downloads.example.org/t.zip",
                "https://downloads.example.org/t.zip\nInstallerUrl: x",
                'https://downloads.example.org/"t.zip', "downloads.example.org/t.zip"):
        refused = s.path("refused")
        result = s.script("package", "--url", bad, "--out", refused)
        report.check(result.returncode != 0 and not os.path.exists(refused),
                     f"scripts/package refuses the URL {bad!r}",
                     f"{result.returncode} {result.stdout!r}")
    # Refused in one line before anything is built: nothing on standard
    # output, where the build would speak.
    together = "scripts/package: --sign and --pass-file go together\n"
    for arguments, said in ((["--sign", s.pfx], together),
                            (["--pass-file", s.pass_file], together),
                            (["--from", s.plain],
                             "scripts/package: --from goes with --sign\n")):
        refused = s.path("refused" + arguments[0])
        result = s.script("package", *arguments, "--out", refused)
        report.check(result.returncode == 2 and result.stdout == "" and
                     result.stderr == said and not os.path.exists(refused),
                     f"scripts/package refuses {arguments[0]} alone, in one line",
                     f"{result.returncode} {result.stdout!r} {result.stderr!r}")


def check_password_kept(s: Signing) -> None:
    """The password: on no command line, in no output, in no file written."""
    report, password = s.report, s.password
    with open(s.arguments_log, encoding="utf-8") as file:
        arguments = file.read()
    report.check("sign" in arguments and password not in arguments,
                 "the password is on no osslsigncode command line")
    report.check("-readpass" in arguments, "osslsigncode reads the password from its file")
    report.check(all(password not in output for output in s.outputs),
                 "the password is in no output of scripts/package or scripts/verify")
    leaked = []
    for directory, _, files in os.walk(s.dist):
        for name in files:
            with open(os.path.join(directory, name), "rb") as file:
                if password.encode() in file.read():
                    leaked.append(name)
    report.check(not leaked, "the password is in no file written", str(leaked))


# In order: a step may use what an earlier one set in the state.
STEPS = [check_signed_runs, check_verify, check_toolchain,
         check_detached_signature, check_timestamped_package, check_sha1_refused,
         check_silent_tsa, check_timestamp_read, check_timestamp_without_ca,
         check_timestamp_outlives_certificate, check_timestamp_travels, check_manifests,
         check_unsigned_package, check_signing_a_package,
         check_signing_scripts, check_signing_with_a_private_ca,
         check_revocation, check_verify_scripts,
         check_refusing_checkout, check_refusals, check_password_kept]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--template",
                        help="make the prefix as a copy of this booted one")
    options = parser.parse_args()
    report = Report()
    with open(options.exe, "rb") as file:
        built = file.read()
    with tempfile.TemporaryDirectory() as scratch:
        password, pass_file, pfx, ca, tsa = make_signing_material(scratch)
        shim_dir, arguments_log = shim_osslsigncode(scratch)
        env = dict(os.environ, PATH=shim_dir + os.pathsep + os.environ["PATH"])
        signing = Signing(report, options, scratch, built, password, pass_file,
                          pfx, ca, tsa, env, arguments_log)
        shutil.copyfile(options.exe, signing.unsigned_path)
        if not check_signed_package(signing):
            return report.close()
        for step in STEPS:
            step(signing)
    # A run in which nothing was checked has found nothing either.
    return report.close() or (0 if report.passed else 1)


if __name__ == "__main__":
    sys.exit(main())
