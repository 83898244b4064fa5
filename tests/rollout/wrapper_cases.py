"""The wrapper's table: one row per behaviour of rollout/frame-server.cmd,
each with its command line and token, the state of each view before, where
torvane.exe and the log folder are, and what the wrapper must print, return
and leave in the registry and the log."""

import dataclasses
from typing import Dict, List, Optional

from e2e.end_to_end_cases import own_view
from harness import native_run
from harness.expected_texts import (CHANGED, DELETE_32, DELETE_64, FAILED, FINISH_32,
                                    FINISH_OFF, LOG_DIR_LINK, LOG_DIR_NOT_OWN,
                                    NO_CHANGE, NO_LOG, NO_SYSTEM_ROOT,
                                    NOT_ADMIN, NOT_FOUND, NOT_WINDOWS_10,
                                    OPEN_32, OPEN_64,
                                    TURNED_OFF, TURNED_ON, TWO_EXES)
from harness.expected_texts import WRAPPER_USAGE as USAGE
from harness.registry import (MISSING_KEY, MISSING_PARENT, NO_RIGHTS_DACL,
                              NO_VALUE, READ_ONLY_DACL, KeyDacl, both,
                              reg_sz)

# The state of a view whose key the wrapper may not read.
UNREADABLE = "unreadable"

# A system torvane.exe refuses before it changes anything.
SERVER = own_view(ProductName=reg_sz("Windows Server 2022 Datacenter"))
RELEASE_1511 = "\nError: Version number must be more than 1607: 1511\n"


@dataclasses.dataclass
class Case(native_run.Case):
    # The output has {before} and {after} standing for the wrapper's lines
    # naming the views, and {package} for the package's folder.
    #
    # Where torvane.exe is: "package" (the zip's layout), "beside" (in
    # rollout/ with the wrapper), "both" (there and in the package),
    # "missing", or "stand-in" (--stand-in).
    exe: str = "package"
    # The log folder before the run: "fresh" (none), "link" (a link to an
    # empty folder elsewhere), "foreign" (a folder the harness made, not the
    # wrapper), "users-too" (one whose protected DACL gives Users access
    # besides SYSTEM and Administrators), "null-dacl" (one with a NULL
    # DACL, open to everyone); or the wrapper's own, made by a run of "on" first, with the
    # log then "read-only" or "in-the-way" (a folder where it should be).
    log: str = "fresh"
    # Started by a script that clears SystemRoot first.
    without_system_root: bool = False
    # Started by a script that sets COMPUTERNAME to rollout_wrapper.py's
    # ODD_NAME first.
    odd_name: bool = False
    # READ_ONLY_DACL or NO_RIGHTS_DACL given to a view's platform key, or
    # its parent, for the run.
    dacls: List[KeyDacl] = dataclasses.field(default_factory=list)
    # Per view, the state as the wrapper names it before and after, where
    # its rights are taken away and the harness reads it back with them.
    shown: Dict[int, str] = dataclasses.field(default_factory=dict)
    # Version values written over the stock machine's, per view.
    version: Optional[Dict[int, Dict[str, object]]] = None


# No right to read the platform key, nor its parent, in each view.
UNREADABLE_TO_THE_TOP = {view: [KeyDacl(view, NO_RIGHTS_DACL, parent=True),
                                KeyDacl(view, NO_RIGHTS_DACL)] for view in (64, 32)}


def before_after(status_text: str, *middle: str) -> str:
    return "{before}" + "".join(middle) + "{after}" + status_text


CASES = [
    # Off and on, from each state of the two views.
    Case("off from on changes both views", ["off"],
         before_after(CHANGED, TURNED_OFF), 3010, both(NO_VALUE), after=both(0)),
    Case("off when already off changes nothing", ["OFF"],
         "{before}" + NO_CHANGE.format("off"), 0, both(0)),
    Case("off over other values", ["off"], before_after(CHANGED, TURNED_OFF),
         3010, {64: 1, 32: 7}, after=both(0)),
    Case("off over a REG_SZ 0", ["off"], before_after(CHANGED, TURNED_OFF),
         3010, {64: reg_sz("0"), 32: 0}, after=both(0)),
    Case("on from off changes both views", ["on"],
         before_after(CHANGED, TURNED_ON), 3010, both(0), after=both(NO_VALUE)),
    Case("on when already on changes nothing", ["on"],
         "{before}" + NO_CHANGE.format("on"), 0, both(NO_VALUE)),
    Case("on without platform keys changes nothing", ["On"],
         "{before}" + NO_CHANGE.format("on"), 0, both(MISSING_KEY)),

    # Half-way states, as a failure in the 32-bit view leaves them.
    Case("on with only the 32-bit value left finishes it with reg", ["on"],
         before_after(CHANGED, FINISH_32), 3010, {64: NO_VALUE, 32: 0},
         after=both(NO_VALUE)),
    Case("on with only the 64-bit value left", ["on"],
         before_after(CHANGED, DELETE_32), 3010, {64: 0, 32: NO_VALUE},
         after=both(NO_VALUE)),
    Case("off with only the 64-bit view off", ["off"],
         before_after(CHANGED, TURNED_OFF), 3010, {64: 0, 32: NO_VALUE},
         after=both(0)),
    Case("off without a 32-bit Platform key finishes it with reg", ["off"],
         before_after(CHANGED, OPEN_32, FINISH_OFF.format("32-bit")), 3010,
         {64: NO_VALUE, 32: MISSING_KEY}, after=both(0)),
    Case("off without a 64-bit Platform key finishes both views with reg",
         ["off"], before_after(CHANGED, OPEN_64, FINISH_OFF.format("64-bit"),
                               FINISH_OFF.format("32-bit")), 3010,
         {64: MISSING_KEY, 32: 1}, after=both(0)),
    Case("off without Windows Media Foundation in the 64-bit view makes it "
         "with reg", ["off"],
         before_after(CHANGED, OPEN_64, FINISH_OFF.format("64-bit"),
                      FINISH_OFF.format("32-bit")), 3010,
         {64: MISSING_PARENT, 32: NO_VALUE}, after=both(0)),

    # What torvane.exe refuses, reg does not finish either.
    Case("off on Windows Server without a Platform key changes nothing",
         ["off"], before_after(FAILED.format("off"), NOT_WINDOWS_10), 1,
         {64: NO_VALUE, 32: MISSING_KEY}, version=SERVER),
    Case("on on Windows Server with only the 32-bit value left changes nothing",
         ["on"], before_after(FAILED.format("on"), NOT_WINDOWS_10), 1,
         {64: NO_VALUE, 32: 0}, version=SERVER),
    Case("off on Windows 10 before 1607 without a Platform key changes nothing",
         ["off"], before_after(FAILED.format("off"), RELEASE_1511), 1,
         {64: MISSING_KEY, 32: MISSING_KEY}, version=own_view(ReleaseId=reg_sz("1511"))),

    # Failures keep the state of both views in view.
    Case("a failure in the 32-bit view is reported with both views", ["off"],
         before_after(FAILED.format("off"), OPEN_32), 1, both(NO_VALUE),
         after={64: 0}, dacls=[KeyDacl(32, READ_ONLY_DACL)]),
    Case("an unreadable 64-bit key never counts as on", ["on"],
         before_after(FAILED.format("on"), OPEN_64), 1, {64: 0, 32: NO_VALUE},
         dacls=[KeyDacl(64, NO_RIGHTS_DACL)], shown={64: UNREADABLE}),
    # Where the parent cannot be read either, only the key above it tells
    # whether there is a platform key at all.
    Case("an unreadable 32-bit key under an unreadable parent never counts as on",
         ["on"], before_after(FAILED.format("on"), DELETE_64), 1,
         {64: NO_VALUE, 32: 0}, dacls=UNREADABLE_TO_THE_TOP[32],
         shown={32: UNREADABLE}),
    Case("not elevated, off", ["off"],
         before_after(FAILED.format("off"), NOT_ADMIN), 1, both(NO_VALUE),
         elevated=False),
    Case("not elevated, reg is refused the 32-bit view", ["on"],
         before_after(FAILED.format("on"), FINISH_32), 1, {64: NO_VALUE, 32: 0},
         elevated=False, dacls=[KeyDacl(32, READ_ONLY_DACL)]),
    Case("not elevated, already as wanted", ["off"],
         "{before}" + NO_CHANGE.format("off"), 0, both(0), elevated=False),

    # Where torvane.exe is, and what it does.
    Case("torvane.exe beside the wrapper", ["off"],
         before_after(CHANGED, TURNED_OFF), 3010, both(NO_VALUE),
         after=both(0), exe="beside"),
    Case("torvane.exe missing", ["off"], "{before}" + NOT_FOUND, 1,
         both(NO_VALUE), exe="missing"),
    Case("torvane.exe missing, nothing to change", ["on"],
         "{before}" + NO_CHANGE.format("on"), 0, both(NO_VALUE), exe="missing"),
    Case("two torvane.exe: neither is run", ["off"], "{before}" + TWO_EXES, 1,
         both(NO_VALUE), exe="both"),
    Case("a torvane.exe that claims a change it did not make", ["off"],
         before_after(FAILED.format("off"), "6\n"), 1, both(NO_VALUE),
         exe="stand-in"),

    # The log, which only SYSTEM and Administrators may write: the exit
    # status stays, and so does whatever was in the way.
    Case("a log that cannot be written keeps the exit status", ["off"],
         before_after(CHANGED + NO_LOG, TURNED_OFF), 3010, both(NO_VALUE),
         after=both(0), log="in-the-way"),
    Case("a read-only log is not written", ["off"],
         before_after(CHANGED + NO_LOG, TURNED_OFF), 3010, both(NO_VALUE),
         after=both(0), log="read-only"),
    Case("a log folder that is a link is not written through", ["off"],
         before_after(CHANGED + LOG_DIR_LINK, TURNED_OFF), 3010, both(NO_VALUE),
         after=both(0), log="link"),
    Case("a log folder this script did not make is not written to", ["on"],
         before_after(CHANGED + LOG_DIR_NOT_OWN, TURNED_ON), 3010, both(0),
         after=both(NO_VALUE), log="foreign"),
    Case("a log folder that Users may write to is not written to", ["off"],
         before_after(CHANGED + LOG_DIR_NOT_OWN, TURNED_OFF), 3010, both(NO_VALUE),
         after=both(0), log="users-too"),

    Case("a log folder with no DACL at all is not written to", ["off"],
         before_after(CHANGED + LOG_DIR_NOT_OWN, TURNED_OFF), 3010, both(NO_VALUE),
         after=both(0), log="null-dacl"),
    Case("a computer name that cmd would take for commands is logged as it is",
         ["off"], "{before}" + NO_CHANGE.format("off"), 0, both(0), odd_name=True),

    Case("without SystemRoot nothing is read, guessed or logged", ["off"],
         NO_SYSTEM_ROOT, 1, both(NO_VALUE), without_system_root=True),

    # check: the before line and the verdict; nothing changed, nothing
    # logged, torvane.exe not needed.
    Case("check off when off", ["check", "off"], "{before}", 0, both(0),
         exe="missing"),
    Case("check off when on", ["CHECK", "off"], "{before}", 1, both(NO_VALUE)),
    Case("check on when on", ["check", "on"], "{before}", 0, both(MISSING_KEY)),
    Case("check on with only the 32-bit value left", ["check", "on"],
         "{before}", 1, {64: NO_VALUE, 32: 0}),
    Case("check off with a REG_SZ 0", ["check", "off"], "{before}", 1,
         {64: 0, 32: reg_sz("0")}),
    # What an interrupted or a manual torvane d leaves.
    Case("check off with the 64-bit view off and no 32-bit Platform key",
         ["check", "off"], "{before}", 1, {64: 0, 32: MISSING_KEY}),
    Case("check on with an unreadable key", ["check", "on"],
         "{before}", 1, {64: NO_VALUE, 32: NO_VALUE},
         dacls=[KeyDacl(32, NO_RIGHTS_DACL)], shown={32: UNREADABLE}),
    Case("check on with an unreadable key under an unreadable parent",
         ["check", "on"], "{before}", 1, {64: 0, 32: NO_VALUE},
         dacls=UNREADABLE_TO_THE_TOP[64], shown={64: UNREADABLE}),
    Case("check on with no key under an unreadable parent", ["check", "on"],
         "{before}", 1, {64: MISSING_KEY, 32: NO_VALUE},
         dacls=[KeyDacl(64, NO_RIGHTS_DACL, parent=True)], shown={64: UNREADABLE}),
    Case("check on without Windows Media Foundation in the 32-bit view",
         ["check", "on"], "{before}", 0, {64: NO_VALUE, 32: MISSING_PARENT}),
    Case("check not elevated", ["check", "off"], "{before}", 0, both(0),
         elevated=False),

    # Usage: nothing runs, nothing is logged.
    Case("no argument", [], USAGE, 2, both(0)),
    Case("two arguments", ["off", "on"], USAGE, 2, both(NO_VALUE)),
    Case("an argument torvane.exe would take", ["d"], USAGE, 2,
         both(NO_VALUE)),
    Case("check without a state", ["check"], USAGE, 2, both(0)),
    Case("check with another word", ["check", "d"], USAGE, 2, both(0)),
    Case("check with a third argument", ["check", "off", "off"], USAGE, 2,
         both(0)),
]

# One view and no WOW6432Node key: torvane.exe changes the view, then ends
# with status 1 and the WOW6432Node "Cannot open" message.
CASES_32BIT_WINDOWS = [
    Case("32-bit Windows: off", ["off"], before_after(CHANGED, OPEN_32), 3010,
         {32: NO_VALUE}, after={32: 0}),
    Case("32-bit Windows: on", ["on"], before_after(CHANGED, OPEN_32), 3010,
         {32: 0}, after={32: NO_VALUE}),
    Case("32-bit Windows: off without a Platform key finishes it with reg",
         ["off"], before_after(CHANGED, OPEN_64, FINISH_OFF.format("one")), 3010,
         {32: MISSING_KEY}, after={32: 0}),
    Case("32-bit Windows: off on Windows Server without a Platform key "
         "changes nothing", ["off"], before_after(FAILED.format("off"), NOT_WINDOWS_10),
         1, {32: MISSING_KEY}, version=SERVER),
    Case("32-bit Windows: off when already off", ["off"],
         "{before}" + NO_CHANGE.format("off"), 0, {32: 0}),
    Case("32-bit Windows: not elevated", ["on"],
         before_after(FAILED.format("on"), NOT_ADMIN), 1, {32: 0},
         elevated=False),
    Case("32-bit Windows: check off when off", ["check", "off"], "{before}", 0,
         {32: 0}),
    Case("32-bit Windows: check on when off", ["check", "on"], "{before}", 1,
         {32: 0}),
]

CASES_BY_WINDOWS = {"64": CASES, "32": CASES_32BIT_WINDOWS}
