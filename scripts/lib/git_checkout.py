"""What git says of a source tree: a checkout, no checkout at all (an
unpacked source archive), or a checkout that git refuses to read.

The last must never pass for the second. Git refuses a repository that
belongs to another user than the one running it ("detected dubious
ownership"): a container job, for one, runs as root in a clone that the
runner's user owns. A script that then fell back to "no checkout" would
list other sources, or take another time, than the commit's.

    git_checkout.py files SOURCE

prints the files git knows in SOURCE, as they are in the work tree (the
committed ones and those not ignored), each ended by a NUL; exit status 3
where SOURCE is no checkout, 2 with one line on standard error where git
refuses it.
"""

import os
import subprocess
import sys
from typing import List

from programs import NotInstalled, run

CHECKOUT, NO_CHECKOUT = "checkout", "no checkout"


class GitRefused(Exception):
    """Git would not read the checkout; the message says why and what to do,
    in one line."""


def _refusal(source: str, stderr: str) -> GitRefused:
    where = os.path.abspath(source)
    if "dubious ownership" in stderr:
        try:
            owner = os.stat(where).st_uid
        except OSError:
            owner = None
        whose = (f"it belongs to uid {owner}, not to the user running git "
                 f"(uid {os.geteuid()})" if owner not in (None, os.geteuid())
                 else "git takes it to belong to another user than the one "
                 "running git")
        return GitRefused(
            f"git refuses to read the checkout {where}: {whose}, which git "
            "calls \"dubious ownership\"; run as its owner, or first run "
            f"'git config --global --add safe.directory {where}' as this user")
    fatal = [line for line in stderr.splitlines() if line.startswith("fatal:")]
    said = (fatal or stderr.strip().splitlines() or ["no message"])[0]
    return GitRefused(f"git cannot read the checkout {where}: {said}")


def git(source: str, *arguments: str) -> subprocess.CompletedProcess:
    """git -C SOURCE ARGUMENTS in a checkout; GitRefused when git will not
    read it, NotInstalled without git."""
    result = run(["git", "-C", source, *arguments])
    if result.returncode != 0:
        raise _refusal(source, result.stderr)
    return result


def state(source: str) -> str:
    """CHECKOUT or NO_CHECKOUT; GitRefused for a checkout git will not read."""
    result = run(["git", "-C", source, "rev-parse", "--is-inside-work-tree"])
    if result.returncode == 0 and result.stdout.strip() == "true":
        return CHECKOUT
    if result.returncode != 0 and "not a git repository" in result.stderr:
        return NO_CHECKOUT
    raise _refusal(source, result.stderr)


def work_tree_files(source: str) -> List[str]:
    listed = git(source, "ls-files", "-z", "--cached", "--others",
                 "--exclude-standard")
    return [name for name in listed.stdout.split("\0") if name]


def main() -> int:
    if len(sys.argv) != 3 or sys.argv[1] != "files":
        print("usage: git_checkout.py files SOURCE", file=sys.stderr)
        return 64
    source = sys.argv[2]
    try:
        if state(source) == NO_CHECKOUT:
            return 3
        names = work_tree_files(source)
    except (GitRefused, NotInstalled) as error:
        print(error, file=sys.stderr)
        return 2
    sys.stdout.write("".join(name + "\0" for name in names))
    return 0


if __name__ == "__main__":
    sys.exit(main())
