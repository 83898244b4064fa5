"""A PE image as pefile reads it, refused where it is cut short."""

import pefile


class NotPe(Exception):
    """A file pefile cannot read as a PE image, or one cut short."""


DATA_DIRECTORIES = 16  # all that a PE32 optional header has room for


def read_pe(data: bytes) -> pefile.PE:
    try:
        pe = pefile.PE(data=data)
    except pefile.PEFormatError as error:
        raise NotPe(f"not a PE image pefile can read: {error.value}") from None
    # pefile reads a cut file as far as it goes, only warning of it: the
    # checks would then report what is cut off as missing.
    end = max((found.PointerToRawData + found.SizeOfRawData
               for found in pe.sections), default=0)
    if end > len(data):
        raise NotPe(f"cut short or damaged: {len(data)} bytes, but its sections' "
                    f"data runs to byte {end}")
    directories = len(pe.OPTIONAL_HEADER.DATA_DIRECTORY)
    if directories < DATA_DIRECTORIES:
        raise NotPe(f"cut short or damaged: {directories} of the "
                    f"{DATA_DIRECTORIES} data directories")
    return pe


def section(pe: pefile.PE, name: str) -> pefile.SectionStructure:
    for found in pe.sections:
        if found.Name.rstrip(b"\0") == name.encode():
            return found
    raise KeyError(name)
