"""The end-to-end table: one row per behaviour of torvane.exe on a real
registry, each with the state it starts from, its command line and token,
and what it must print, return and leave behind."""

import dataclasses
from typing import Dict, Optional, Tuple

from harness import native_run
from harness.expected_texts import (DELETE_32, DELETE_64, EMPTY_PRODUCT,
                                    NO_NUMBER, NO_PRODUCT, NO_RELEASE,
                                    NOT_ADMIN, NOT_WINDOWS_10, OPEN_32,
                                    OPEN_64, OPEN_VERSION, TURNED_OFF,
                                    TURNED_ON, USAGE, too_old)
from harness.registry import (DELETE, MISSING_KEY, NO_RIGHTS_DACL, NO_VALUE,
                              READ_ONLY_DACL, both, reg_binary, reg_dword,
                              reg_sz)

# The DACL that a case gives the key it takes rights away from: the
# platform key may only be read, the version key not even that.
DENIED_DACL = {"platform": READ_ONLY_DACL, "version": NO_RIGHTS_DACL}


@dataclasses.dataclass
class Case(native_run.Case):
    # Version values written over the stock machine's, per view.
    version: Dict[int, Dict[str, Optional[Tuple[int, bytes]]]] = \
        dataclasses.field(default_factory=dict)
    # ("platform" or "version", view): that key's rights are taken away for
    # the run; see DENIED_DACL.
    denied: Optional[Tuple[str, int]] = None


def own_view(**values) -> Dict[int, Dict[str, Optional[Tuple[int, bytes]]]]:
    """Version values for the 32-bit view, the one the program reads."""
    return {32: dict(values)}


CASES = [
    # Turning off and on.
    Case("disable creates the value in both views", ["d"], TURNED_OFF, 0,
         after=both(0)),
    Case("disable again keeps it", ["d"], TURNED_OFF, 0, platform=both(0)),
    Case("disable overwrites another value", ["d"], TURNED_OFF, 0,
         platform={64: 1, 32: 7}, after=both(0)),
    Case("enable deletes the value in both views", ["e"], TURNED_ON, 0,
         platform=both(0), after=both(NO_VALUE)),
    Case("enable with the value absent fails on the 64-bit view", ["e"],
         DELETE_64, 1),
    Case("enable with the value only in the 32-bit view leaves it", ["e"],
         DELETE_64, 1, platform={64: NO_VALUE, 32: 0}),
    Case("enable with the value only in the 64-bit view keeps that change",
         ["e"], DELETE_32, 1, platform={64: 0, 32: NO_VALUE},
         after={64: NO_VALUE}),
    Case("disable without a 32-bit platform key changes the 64-bit view",
         ["d"], OPEN_32, 1, platform={64: NO_VALUE, 32: MISSING_KEY},
         after={64: 0}),
    Case("disable without a 64-bit platform key changes nothing", ["d"],
         OPEN_64, 1, platform={64: MISSING_KEY, 32: NO_VALUE}),
    Case("enable without a 64-bit platform key changes nothing", ["e"],
         OPEN_64, 1, platform={64: MISSING_KEY, 32: 0}),

    # The argument.
    Case("no argument", [], USAGE, 1),
    Case("two arguments", ["e", "x"], USAGE, 1, platform=both(0)),
    Case("an empty argument", [""], USAGE, 1),
    Case("another letter", ["x"], USAGE, 1),
    Case("a digit", ["1"], USAGE, 1),
    Case("upper-case D", ["D"], TURNED_OFF, 0, after=both(0)),
    Case("a word starting with d", ["disable"], TURNED_OFF, 0, after=both(0)),
    Case("Enable", ["Enable"], TURNED_ON, 0, platform=both(0),
         after=both(NO_VALUE)),
    Case("e2", ["e2"], TURNED_ON, 0, platform=both(0), after=both(NO_VALUE)),

    # The elevation gate.
    Case("unelevated disable", ["d"], NOT_ADMIN, 1, elevated=False),
    Case("unelevated enable", ["e"], NOT_ADMIN, 1, platform=both(0),
         elevated=False),
    Case("unelevated with a bad argument still gets the usage", ["x"], USAGE,
         1, elevated=False),

    # The release gate.
    Case("release 1607 passes", ["d"], TURNED_OFF, 0,
         version=own_view(ReleaseId=reg_sz("1607")), after=both(0)),
    Case("release 1606 is refused", ["d"], too_old(1606), 1,
         version=own_view(ReleaseId=reg_sz("1606"))),
    Case("a negative release is refused with its number", ["d"], too_old(-5),
         1, version=own_view(ReleaseId=reg_sz("-5"))),
    Case("blanks before the release", ["d"], TURNED_OFF, 0,
         version=own_view(ReleaseId=reg_sz("  1703")), after=both(0)),
    Case("letters after the release", ["d"], TURNED_OFF, 0,
         version=own_view(ReleaseId=reg_sz("1607a")), after=both(0)),
    Case("an empty release", ["d"], NO_NUMBER, 1,
         version=own_view(ReleaseId=reg_sz(""))),
    Case("a release that is not a number", ["d"], NO_NUMBER, 1,
         version=own_view(ReleaseId=reg_sz("abc"))),
    Case("a release beyond 32 bits", ["d"], NO_NUMBER, 1,
         version=own_view(ReleaseId=reg_sz("2147483648"))),
    Case("a release stored as a DWORD", ["d"], NO_NUMBER, 1,
         version=own_view(ReleaseId=reg_dword(0x647))),
    Case("no release", ["d"], NO_RELEASE, 1,
         version=own_view(ReleaseId=DELETE)),
    Case("lower-case product", ["d"], NOT_WINDOWS_10, 1,
         version=own_view(ProductName=reg_sz("windows 10 pro"))),
    Case("another Windows", ["e"], NOT_WINDOWS_10, 1, platform=both(0),
         version=own_view(ProductName=reg_sz("Windows 8.1 Pro"))),
    Case("an empty product", ["d"], EMPTY_PRODUCT, 1,
         version=own_view(ProductName=reg_sz(""))),
    Case("no product", ["d"], NO_PRODUCT, 1,
         version=own_view(ProductName=DELETE)),
    Case("a product too large for the buffer", ["d"], NO_PRODUCT, 1,
         version=own_view(ProductName=reg_sz("Windows 10 " + "x" * 300))),
    Case("a product filling the buffer without a terminator", ["d"],
         NO_PRODUCT, 1,
         version=own_view(ProductName=reg_binary(
             ("Windows 10" + "x" * 250).encode("utf-16-le")))),
    Case("the 32-bit view's version key is the one read", ["d"], TURNED_OFF,
         0, version={64: {"ProductName": reg_sz("Windows 8.1 Pro"),
                          "ReleaseId": reg_sz("1511")}},
         after=both(0)),
    Case("the 64-bit view's version key is not read", ["d"], NOT_WINDOWS_10,
         1, version={32: {"ProductName": reg_sz("Windows 8.1 Pro")}}),

    # Rights taken away through the key's DACL.
    Case("disable where the 64-bit platform key may not be changed", ["d"],
         OPEN_64, 1, denied=("platform", 64)),
    Case("enable where the 64-bit platform key may not be changed", ["e"],
         OPEN_64, 1, platform=both(0), denied=("platform", 64)),
    Case("disable where the 32-bit platform key may not be changed", ["d"],
         OPEN_32, 1, denied=("platform", 32), after={64: 0}),
    Case("enable where the 32-bit platform key may not be changed", ["e"],
         OPEN_32, 1, platform=both(0), denied=("platform", 32),
         after={64: NO_VALUE}),
    Case("the version key may not be read", ["d"], OPEN_VERSION, 1,
         platform={64: 1, 32: 1}, denied=("version", 32)),
]

# On 32-bit Windows the one view is changed, and then the WOW6432Node path,
# which does not exist there, cannot be opened: status 1 after the change.
CASES_32BIT_WINDOWS = [
    Case("32-bit Windows: disable changes the one view", ["d"], OPEN_32, 1,
         platform={32: NO_VALUE}, after={32: 0}),
    Case("32-bit Windows: enable changes the one view", ["e"], OPEN_32, 1,
         platform={32: 0}, after={32: NO_VALUE}),
]


CASES_BY_WINDOWS = {"64": CASES, "32": CASES_32BIT_WINDOWS}
