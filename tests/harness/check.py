"""How every check reports: a line per thing checked, "ok   WHAT", or
"FAIL WHAT" with what was found indented under it, or "skip WHAT: WHY";
then one closing line, "N passed, N failed, N skipped". A check's exit
status is 1 when anything failed, so that CTest and the Windows jobs read
the verdict from the status and a person reads it from the last line."""

import sys
from typing import Iterable, Mapping


class Report:
    def __init__(self) -> None:
        self.passed = self.failed = self.skipped = 0

    def ok(self, what: str) -> None:
        self.passed += 1
        self._say("ok   " + what)

    def fail(self, what: str, details: Iterable[str] = ()) -> None:
        self.failed += 1
        lines = ["FAIL " + what]
        for detail in details:
            lines += ["     " + line for line in str(detail).strip("\n").split("\n")]
        self._say("\n".join(lines))

    def skip(self, what: str, why: str) -> None:
        self.skipped += 1
        self._say(f"skip {what}: {why}")

    def check(self, condition, what: str, detail: str = "") -> bool:
        """ok or FAIL by condition; detail is shown only under a FAIL."""
        if condition:
            self.ok(what)
        else:
            self.fail(what, [detail] if detail else [])
        return bool(condition)

    def check_each(self, facts: Mapping[str, bool], what: str,
                   detail: str = "") -> bool:
        """One check of several facts, each named: its FAIL names every
        one that was false."""
        false = [fact for fact, holds in facts.items() if not holds]
        return self.check(not false, what, "\n".join(
            ["not so: " + fact for fact in false] + ([detail] if detail else [])))

    def close(self) -> int:
        """Prints the closing line; returns the exit status."""
        self._say(f"{self.passed} passed, {self.failed} failed, "
                  f"{self.skipped} skipped")
        return 1 if self.failed else 0

    @staticmethod
    def _say(text: str) -> None:
        print(text, flush=True)
        sys.stderr.flush()
