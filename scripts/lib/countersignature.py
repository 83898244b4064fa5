"""The certificate of the authority that timestamped a PE file's
Authenticode signature, read from the signature itself.

osslsigncode 2.5 (Debian 12) names the timestamping authority only by the
issuer and serial of its certificate; 2.9 names its subject. The
certificate travels in the signature, inside the RFC 3161 token (the form
scripts/package asks for); it is the one whose issuer and serial the
token's signer names, compared as encoded, not by their printed form.
A timestamp in the older Authenticode form is not read here."""

import subprocess
from typing import Optional, Tuple

import pefile
from asn1crypto import cms

SECURITY_DIRECTORY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]
# What asn1crypto names the unsigned attribute of the RFC 3161 token,
# 1.3.6.1.4.1.311.3.3.1.
RFC3161_TOKEN = "microsoft_time_stamp_token"


def certificate_table(data: bytes) -> Optional[Tuple[int, int]]:
    """(file offset, size) of the certificate table, where Authenticode
    lives, or None when the file is no PE image or has no table."""
    try:
        pe = pefile.PE(data=data, fast_load=True)
    except pefile.PEFormatError:
        return None
    directories = pe.OPTIONAL_HEADER.DATA_DIRECTORY
    if len(directories) <= SECURITY_DIRECTORY:
        return None
    table = directories[SECURITY_DIRECTORY]
    # The table's address is a file offset, not a virtual address.
    if table.VirtualAddress == 0 or table.Size == 0:
        return None
    return table.VirtualAddress, table.Size


def pkcs7(path: str) -> Optional[bytes]:
    """The primary signature's PKCS#7, or None when the file has none."""
    with open(path, "rb") as file:
        data = file.read()
    table = certificate_table(data)
    if table is None:
        return None
    # Its first WIN_CERTIFICATE is the primary signature, after a header of
    # length, revision and type.
    start, end = table[0], table[0] + table[1]
    if start + 8 > end or end > len(data):
        return None
    length = int.from_bytes(data[start:start + 4], "little")
    return data[start + 8:min(start + length, end)]


def authority_certificate(path: str) -> Optional[bytes]:
    """The DER of the timestamping authority's certificate, or None when
    the file carries no timestamp or it cannot be read."""
    signature = pkcs7(path)
    if not signature:
        return None
    try:
        # The WIN_CERTIFICATE is padded to eight bytes after the PKCS#7.
        signed = cms.ContentInfo.load(signature)["content"]
        signers = signed["signer_infos"]
        if not len(signers):
            return None
        for attribute in signers[0]["unsigned_attrs"] or []:
            if attribute["type"].native == RFC3161_TOKEN and len(attribute["values"]):
                return _certificate_of_signer(attribute["values"][0]["content"])
    except (ValueError, TypeError, KeyError, IndexError):
        return None
    return None


def _certificate_of_signer(token: cms.SignedData) -> Optional[bytes]:
    """The certificate that the token's first signer names by issuer and
    serial, or None when it names its key identifier instead."""
    signers = token["signer_infos"]
    if not len(signers) or signers[0]["sid"].name != "issuer_and_serial_number":
        return None
    named = signers[0]["sid"].chosen
    for choice in token["certificates"] or []:
        # Attribute certificates and the like are no authority's.
        if choice.name != "certificate":
            continue
        fields = choice.chosen["tbs_certificate"]
        if (fields["issuer"].dump() == named["issuer"].dump() and
                fields["serial_number"].dump() == named["serial_number"].dump()):
            return choice.chosen.dump()
    return None


def authority_subject(path: str) -> Optional[str]:
    """The subject of the timestamping authority's certificate, as
    osslsigncode 2.9 prints it ("/CN=.../O=..."), or None when it cannot
    be read here."""
    certificate = authority_certificate(path)
    if certificate is None:
        return None
    # compat is OpenSSL's one-line form, the one osslsigncode prints.
    try:
        result = subprocess.run(
            ["openssl", "x509", "-inform", "DER", "-noout", "-subject",
             "-nameopt", "compat"],
            input=certificate, capture_output=True, check=False)
    except FileNotFoundError:
        return None
    said = result.stdout.decode("utf-8", errors="replace").strip()
    if result.returncode != 0 or not said.startswith("subject="):
        return None
    return said[len("subject="):].strip() or None
