"""The certificate of the authority that timestamped a PE file's
Authenticode signature, read from the signature itself.

osslsigncode 2.5 (Debian 12) names the timestamping authority only by the
issuer and serial of its certificate; 2.9 names its subject. The
certificate travels in the signature, inside the RFC 3161 token (the form
scripts/package asks for); it is the one whose issuer and serial the
token's signer names, compared byte for byte, not by their printed form.
A timestamp in the older Authenticode form is not read here."""

import subprocess
from typing import Iterator, List, Optional, Tuple

import pefile

SECURITY_DIRECTORY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]
RFC3161_TOKEN = "1.3.6.1.4.1.311.3.3.1"
SEQUENCE, SET, OID, INTEGER = 0x30, 0x31, 0x06, 0x02
CONTEXT_0, CONTEXT_1 = 0xA0, 0xA1


class Malformed(ValueError):
    pass


# (tag, whole encoding, contents)
Element = Tuple[int, bytes, bytes]


def elements(data: bytes) -> Iterator[Element]:
    """The DER elements one after another in data."""
    at = 0
    while at < len(data):
        if at + 2 > len(data):
            raise Malformed("cut short")
        tag, length, start = data[at], data[at + 1], at + 2
        if tag & 0x1F == 0x1F:
            raise Malformed("a tag in several bytes")
        if length & 0x80:
            count = length & 0x7F
            # Indefinite lengths are BER, which Authenticode does not use.
            if count == 0 or count > 4 or start + count > len(data):
                raise Malformed("a length DER does not allow")
            length = int.from_bytes(data[start:start + count], "big")
            start += count
        end = start + length
        if end > len(data):
            raise Malformed("cut short")
        yield tag, data[at:end], data[start:end]
        at = end


def children(element: Element, *tags: int) -> List[Element]:
    """The elements inside element, which must begin with these tags."""
    inside = list(elements(element[2]))
    if len(inside) < len(tags) or any(
            found[0] != tag for found, tag in zip(inside, tags)):
        raise Malformed("not the structure expected")
    return inside


def one(data: bytes, tag: int) -> Element:
    found = list(elements(data))
    if len(found) != 1 or found[0][0] != tag:
        raise Malformed("not the structure expected")
    return found[0]


def dotted(oid: bytes) -> str:
    numbers, value = [], 0
    for byte in oid:
        value = value << 7 | byte & 0x7F
        if not byte & 0x80:
            numbers.append(value)
            value = 0
    first = min(numbers[0] // 40, 2)
    return ".".join(str(n) for n in [first, numbers[0] - 40 * first] + numbers[1:])


def signed_data(content_info: Element) -> Tuple[List[Element], List[Element]]:
    """(certificates, signer infos) of a ContentInfo holding SignedData."""
    _, content = children(content_info, OID, CONTEXT_0)
    inside = children(one(content[2], SEQUENCE), INTEGER, SET, SEQUENCE)
    certificates = (list(elements(inside[3][2]))
                    if len(inside) > 3 and inside[3][0] == CONTEXT_0 else [])
    if inside[-1][0] != SET:
        raise Malformed("no signer infos")
    return certificates, list(elements(inside[-1][2]))


def issuer_and_serial(signer_info: Element) -> Optional[Tuple[bytes, bytes]]:
    """The issuer and serial that name the signer's certificate, or None
    when it is named by its key identifier instead."""
    _, sid = children(signer_info, INTEGER)[:2]
    if sid[0] != SEQUENCE:
        return None
    issuer, serial = children(sid, SEQUENCE, INTEGER)[:2]
    return issuer[1], serial[1]


def unsigned_attributes(signer_info: Element) -> Iterator[Tuple[str, List[Element]]]:
    last = children(signer_info)[-1]
    if last[0] == CONTEXT_1:
        for attribute in elements(last[2]):
            kind, values = children(attribute, OID, SET)
            yield dotted(kind[2]), list(elements(values[2]))


def certificate_named(certificates: List[Element],
                      name: Tuple[bytes, bytes]) -> Optional[bytes]:
    for certificate in certificates:
        # Attribute certificates, tagged otherwise, are no authority's.
        if certificate[0] != SEQUENCE:
            continue
        tbs = children(certificate, SEQUENCE)[0]
        fields = children(tbs)
        if fields and fields[0][0] == CONTEXT_0:
            fields = fields[1:]
        if len(fields) > 2 and (fields[2][1], fields[0][1]) == name:
            return certificate[1]
    return None


def pkcs7(path: str) -> Optional[bytes]:
    """The primary signature's PKCS#7, or None when the file has none."""
    with open(path, "rb") as file:
        data = file.read()
    try:
        pe = pefile.PE(data=data, fast_load=True)
    except pefile.PEFormatError:
        return None
    directories = pe.OPTIONAL_HEADER.DATA_DIRECTORY
    if len(directories) <= SECURITY_DIRECTORY:
        return None
    table = directories[SECURITY_DIRECTORY]
    # The table's address is a file offset; its first WIN_CERTIFICATE is the
    # primary signature, after a header of length, revision and type.
    start, end = table.VirtualAddress, table.VirtualAddress + table.Size
    if table.VirtualAddress == 0 or start + 8 > end or end > len(data):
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
        _, signers = signed_data(next(elements(signature)))
        if not signers:
            return None
        for kind, values in unsigned_attributes(signers[0]):
            if kind == RFC3161_TOKEN and values:
                certificates, signers = signed_data(values[0])
                name = issuer_and_serial(signers[0]) if signers else None
                return certificate_named(certificates, name) if name else None
    except (Malformed, StopIteration, IndexError):
        return None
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
