"""Authenticode signing with osslsigncode, for scripts/package: a file
signed with a PKCS#12 key, timestamped where an authority is given, its
detached signature, and whether this osslsigncode signs PowerShell
scripts."""

import os
import re
import subprocess
from typing import Optional, Tuple

from programs import run

# A timestamping authority that accepts the connection but never answers
# must not hold the release up for ever.
SIGNING_SECONDS = 120
# Whether the chain verifies here does not matter, only that the
# countersignature is there. osslsigncode 2.9 and later list it as
# "Timestamp time:", 2.5 (Debian 12's) as "The signature is timestamped:".
TIMESTAMPED = re.compile(r"^[ \t\r\v\f]*Timestamp time:|^The signature is timestamped:",
                         re.MULTILINE)
# What osslsigncode says when the authority refused the request or could
# not be reached.
NO_TIMESTAMP = ("timestamping failed", "HTTP failure")
VERSION = re.compile(r"osslsigncode (\d+)\.(\d+)")


class SigningError(Exception):
    """Why a file was not signed, in one line; log: what osslsigncode
    said, to be shown before it, or b""."""

    def __init__(self, message: str, log: bytes = b"") -> None:
        super().__init__(message)
        self.log = log


def osslsigncode(arguments, log_path: str, timeout: Optional[float] = None):
    """osslsigncode's exit status, or None when it ran out of time; what
    it said goes to log_path."""
    with open(log_path, "wb") as log:
        try:
            return subprocess.run(["osslsigncode", *arguments], stdin=subprocess.DEVNULL,
                                  stdout=log, stderr=subprocess.STDOUT,
                                  timeout=timeout, check=False).returncode
        except subprocess.TimeoutExpired:
            return None


def read(path: str) -> bytes:
    with open(path, "rb") as file:
        return file.read()


def sign_file(pfx: str, pass_file: str, timestamp: str, source: str, target: str,
              scratch: str) -> None:
    """source signed into target, timestamped where timestamp is given;
    SigningError otherwise."""
    log = os.path.join(scratch, "sign.log")
    # -readpass: osslsigncode reads the password from the file itself, so
    # it is on no command line and in no log.
    status = osslsigncode(["sign", "-pkcs12", pfx, "-readpass", pass_file,
                           "-h", "sha256", "-n", "Torvane",
                           *(["-ts", timestamp] if timestamp else []),
                           "-in", source, "-out", target], log, SIGNING_SECONDS)
    if status != 0:
        said = read(log)
        if timestamp and (status is None or any(
                text.encode() in said for text in NO_TIMESTAMP)):
            raise SigningError(
                f"no timestamp from the timestamping authority {timestamp} (it did not "
                "answer, or refused the request); nothing was written")
        raise SigningError("signing failed; nothing was written", said)
    if timestamp:
        stamped = os.path.join(scratch, "stamped.log")
        osslsigncode(["verify", "-in", target], stamped)
        if not TIMESTAMPED.search(read(stamped).decode("utf-8", "replace")):
            raise SigningError(f"the signature carries no timestamp from {timestamp}; "
                               "nothing was written")


def extract_signature(signed: str, target: str, scratch: str) -> None:
    log = os.path.join(scratch, "extract.log")
    if osslsigncode(["extract-signature", "-in", signed, "-out", target], log) != 0:
        raise SigningError("extracting the signature failed", read(log))


def signer_name() -> str:
    """osslsigncode's name and version, as the first line of its
    --version gives them ("osslsigncode 2.5")."""
    shown = run(["osslsigncode", "--version"], errors="replace").stdout
    return shown.split("\n", 1)[0].split(",", 1)[0]


def signer_version(name: str) -> Optional[Tuple[int, int]]:
    """The major and minor version in a signer_name, where it has them."""
    found = VERSION.match(name)
    return (int(found.group(1)), int(found.group(2))) if found else None


def signs_scripts() -> bool:
    """Whether osslsigncode signs PowerShell scripts: 2.8 and later do."""
    found = signer_version(signer_name())
    return found is not None and found >= (2, 8)
