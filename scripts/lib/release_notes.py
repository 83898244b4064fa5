"""The release's notes: its version's section of CHANGELOG.md, and what the
release workflow says of how the release was made.

    release_notes.py write SOURCE VERSION OWNER/REPO COMMIT DIR
        writes into DIR the notes of VERSION's release from OWNER/REPO at
        COMMIT, one file for each way the release can turn out, as
        DIR/SIGNING-ATTESTATION.md (SIGNING signed or unsigned, ATTESTATION
        attested or unattested); else says why in one line, exit status 1.

The notes are written before anything is built: whether the release is
signed is known only once the signing job has run, and whether it is
attested only to the job that publishes it, which takes the file that
says how it turned out.
"""

import datetime
import os
import re
import sys
from typing import List

HEADING_FORM = "## [{version}] - YYYY-MM-DD"
# A link reference definition, as Keep a Changelog puts them below the
# last section: "[1.0.0.1]: ../../releases/tag/v1.0.0.1".
LINK_REFERENCE = re.compile(r"^ {0,3}\[[^\]]+\]:\s")
SIGNINGS = ("signed", "unsigned")
ATTESTATIONS = ("attested", "unattested")


class NotesError(Exception):
    pass


def names_version(line: str, version: str) -> bool:
    """Whether line names version itself, not a longer one that begins
    with it (1.0.0.10 is not 1.0.0.1)."""
    return re.search(rf"(?<![\d.]){re.escape(version)}(?!\.?\d)", line) is not None


def is_date(text: str) -> bool:
    try:
        datetime.date.fromisoformat(text)
    except ValueError:
        return False
    return True


def section(changelog: str, version: str) -> str:
    """The lines under the heading "## [VERSION] - YYYY-MM-DD" up to the
    next level-2 heading or the first link reference definition, without
    the blank lines around them."""
    form = HEADING_FORM.format(version=version)
    heading = re.compile(rf"## \[{re.escape(version)}\] - (\d{{4}}-\d{{2}}-\d{{2}})")
    lines = changelog.splitlines()
    starts = []
    for number, line in enumerate(lines):
        if not line.startswith("## ") or not names_version(line, version):
            continue
        found = heading.fullmatch(line.rstrip())
        if found is None or not is_date(found.group(1)):
            raise NotesError(f"CHANGELOG.md's heading {line.strip()!r} is not "
                             f"{form!r}")
        starts.append(number)
    if not starts:
        raise NotesError(f"CHANGELOG.md has no section for {version}: it wants "
                         f"a heading {form!r}")
    if len(starts) > 1:
        raise NotesError(f"CHANGELOG.md has {len(starts)} sections for {version} "
                         f"under {form!r}; a version has one")
    body = []
    for line in lines[starts[0] + 1:]:
        if line.startswith("## ") or LINK_REFERENCE.match(line):
            break
        body.append(line)
    filled = [number for number, line in enumerate(body) if line.strip()]
    if not filled:
        raise NotesError(f"CHANGELOG.md's section for {version} is empty: its "
                         f"notes go under the heading {form!r}")
    return "\n".join(body[filled[0]:filled[-1] + 1]) + "\n"


def notes(changes: str, version: str, repository: str, commit: str,
          signed: bool, attested: bool) -> str:
    """The release's notes: the changelog's section, then how the release
    was built, signed and can be checked."""
    zip_name = f"torvane-{version}-win32.zip"
    carry = "torvane.exe and the PowerShell scripts carry"
    lines = [changes.rstrip("\n"), "",
             f"Torvane {version}, built twice from v{version} ({commit}) and "
             "compared byte for byte.", ""]
    if signed:
        lines.append(f"{carry} an Authenticode signature; the detached signature "
                     f"of torvane.exe is torvane-{version}.exe.sig.")
    else:
        lines.append(f"**This release is unsigned.** {carry} no Authenticode signature.")
    lines.append("")
    checksums = ("in the folder that holds what you downloaded, "
                 "`sha256sum -c --ignore-missing SHA256SUMS`; the README says more.")
    if attested:
        lines += [f"Check a download: `gh attestation verify {zip_name} --repo "
                  f"{repository} --signer-workflow "
                  f"{repository}/.github/workflows/release.yml`",
                  "and, " + checksums]
    else:
        lines += ["This release has no build provenance attestation: its "
                  "repository is not public, and GitHub attests the builds of "
                  "private and internal repositories only on GitHub "
                  "Enterprise Cloud.",
                  "",
                  "Check a download: " + checksums]
    return "\n".join(lines) + "\n"


def read_changelog(source: str) -> str:
    path = os.path.join(source, "CHANGELOG.md")
    try:
        with open(path, encoding="utf-8") as file:
            return file.read()
    except OSError as error:
        raise NotesError(f"cannot read {path}: {error.strerror}") from None


def write_notes(source: str, version: str, repository: str, commit: str,
                directory: str) -> List[str]:
    """The notes of every way the release can turn out, written into
    directory; their file names."""
    changes = section(read_changelog(source), version)
    os.makedirs(directory, exist_ok=True)
    names = []
    for signing in SIGNINGS:
        for attestation in ATTESTATIONS:
            name = f"{signing}-{attestation}.md"
            with open(os.path.join(directory, name), "w", encoding="utf-8") as file:
                file.write(notes(changes, version, repository, commit,
                                 signing == "signed", attestation == "attested"))
            names.append(name)
    return names


def main(arguments: List[str]) -> int:
    try:
        if len(arguments) == 6 and arguments[0] == "write":
            source, version, repository, commit, directory = arguments[1:]
            names = write_notes(source, version, repository, commit, directory)
            print(f"release notes: {version}'s notes written in {directory}: "
                  f"{', '.join(names)}")
        else:
            print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
            return 2
    except NotesError as error:
        print(f"release notes: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
