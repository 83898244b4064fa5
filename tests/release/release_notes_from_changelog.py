#!/usr/bin/env python3
"""The release's notes as scripts/release-check notes writes them: from the
real CHANGELOG.md for the version the build sets, with the lines the
release adds for each way it can turn out; and from small changelogs
written here, each giving its notes or its refusal.

  release_notes_from_changelog.py --source DIR --version VERSION
"""

import argparse
import os
import re
import shutil
import subprocess
import tempfile

import release_notes
from harness.check import Report

FORM = "'## [1.0.0.1] - YYYY-MM-DD'"
LINKS = """
[Unreleased]: ../../compare/v1.0.0.2...HEAD
[1.0.0.2]: ../../compare/v1.0.0.1...v1.0.0.2
[1.0.0.1]: ../../releases/tag/v1.0.0.1
"""
OLDER = """
## [1.0.0.0] - 2026-11-01

Older notes.
"""

# (case, changelog, the notes of 1.0.0.1, or the words its refusal holds
# besides the version and the heading form)
CASES = (
    ("the section in the middle", """# Changelog

## [Unreleased]

## [1.0.0.2] - 2027-01-02

Newer notes.

## [1.0.0.1] - 2026-12-25

The first release.

### Added

- `torvane.exe`.
""" + OLDER + LINKS, "The first release.\n\n### Added\n\n- `torvane.exe`.\n"),
    ("the last section, the link references below it", """# Changelog

## [1.0.0.1] - 2026-12-25

- One change,
  on two lines.
""" + LINKS, "- One change,\n  on two lines.\n"),
    ("[Unreleased] above it, with notes of its own", """# Changelog

## [Unreleased]

- Not released yet.

## [1.0.0.1] - 2026-12-25

Released.
""", "Released.\n"),
    ("1.0.0.10 above it", """## [1.0.0.10] - 2027-03-01

Ten.

## [1.0.0.1] - 2026-12-25

One.
""", "One.\n"),
    ("the heading without the date", "## [1.0.0.1]\n\nNotes.\n" + OLDER,
     ("'## [1.0.0.1]' is not",)),
    ("the heading without ' - '", "## [1.0.0.1] 2026-12-25\n\nNotes.\n" + OLDER,
     ("'## [1.0.0.1] 2026-12-25' is not",)),
    ("no section for the version", "# Changelog\n" + OLDER + LINKS, ("has no section",)),
    ("an empty section, another below it",
     "## [1.0.0.1] - 2026-12-25\n\n" + OLDER, ("is empty",)),
    ("an empty last section, the link references below it",
     "## [1.0.0.1] - 2026-12-25\n\n" + LINKS, ("is empty",)),
    ("only 1.0.0.10", "## [1.0.0.10] - 2027-03-01\n\nTen.\n" + LINKS, ("has no section",)),
)

SIGNED = ("torvane.exe and the PowerShell scripts carry an Authenticode "
          "signature; the detached signature of torvane.exe is torvane-{version}.exe.sig.")
UNSIGNED = ("**This release is unsigned.** torvane.exe and the PowerShell "
            "scripts carry no Authenticode signature.")
ATTESTED = ("Check a download: `gh attestation verify torvane-{version}-win32.zip "
            "--repo owner/repo --signer-workflow owner/repo/.github/workflows/release.yml`\n"
            "and, in the folder that holds what you downloaded, "
            "`sha256sum -c --ignore-missing SHA256SUMS`; the README says more.")
UNATTESTED = ("This release has no build provenance attestation: its repository "
              "is not public, and GitHub attests the builds of private and internal "
              "repositories only on GitHub Enterprise Cloud.\n\n"
              "Check a download: in the folder that holds what you downloaded, "
              "`sha256sum -c --ignore-missing SHA256SUMS`; the README says more.")
COMMIT = "0123456789abcdef0123456789abcdef01234567"
# What scripts/release-check notes needs of a source tree.
CHECK_FILES = ("scripts/release-check", "scripts/lib/release_version.py",
               "scripts/lib/release_notes.py", "CMakeLists.txt")


def check_real_changelog(report, source, version):
    """The real section: not empty, from the line under the heading up to
    the next heading, no link reference in it."""
    with open(os.path.join(source, "CHANGELOG.md"), encoding="utf-8") as file:
        text = file.read()
    lines = text.splitlines()
    headings = [n for n, line in enumerate(lines) if line.startswith(f"## [{version}] - ")]
    first = next((line for line in lines[headings[0] + 1:] if line.strip()), None) \
        if headings else None
    try:
        notes = release_notes.section(text, version)
    except release_notes.NotesError as error:
        report.fail(f"CHANGELOG.md gives the notes of {version}", [str(error)])
        return None
    report.check_each({
        "the notes are not empty": bool(notes.strip()),
        f"they start with the section's first line, {first!r}":
            first is not None and notes.splitlines()[0] == first,
        "they hold no heading of another section":
            not any(line.startswith("## ") for line in notes.splitlines()),
        "they hold no link reference":
            not any(re.match(r"\[[^\]]+\]: ", line) for line in notes.splitlines()),
    }, f"CHANGELOG.md gives the notes of {version}", notes)
    return notes


def check_cases(report):
    for case, changelog, expected in CASES:
        try:
            found, refusal = release_notes.section(changelog, "1.0.0.1"), None
        except release_notes.NotesError as error:
            found, refusal = None, str(error)
        if isinstance(expected, str):
            report.check(found == expected, f"{case}: the notes of 1.0.0.1",
                         f"refused: {refusal}" if refusal else f"found:\n{found}")
        else:
            report.check(refusal is not None and "\n" not in refusal and
                         all(words in refusal for words in ("1.0.0.1", FORM) + expected),
                         f"{case}: refused in one line naming 1.0.0.1, {FORM} and "
                         f"{', '.join(expected)}",
                         f"refused: {refusal}" if refusal else f"notes:\n{found}")


def check_written(report, source, version, notes, scratch):
    """scripts/release-check notes on the real tree: a file per way the
    release can turn out, each the section and the lines of that way."""
    out = os.path.join(scratch, "notes")
    result = subprocess.run([os.path.join(source, "scripts", "release-check"), "notes",
                             "owner/repo", COMMIT, out], capture_output=True, text=True,
                            stdin=subprocess.DEVNULL, timeout=60)
    if not report.check(result.returncode == 0, "release-check notes writes the notes",
                        result.stdout + result.stderr):
        return
    built = (f"Torvane {version}, built twice from v{version} ({COMMIT}) and "
             "compared byte for byte.")
    for signing, signed in (("signed", SIGNED), ("unsigned", UNSIGNED)):
        for attestation, attested in (("attested", ATTESTED), ("unattested", UNATTESTED)):
            name = f"{signing}-{attestation}.md"
            expected = "\n\n".join((notes.rstrip("\n"), built, signed.format(version=version),
                                    attested.format(version=version))) + "\n"
            path = os.path.join(out, name)
            found = open(path, encoding="utf-8").read() if os.path.exists(path) else None
            report.check(found == expected, f"the notes of a release {signing} and "
                                            f"{attestation} ({name})",
                         f"found:\n{found}\nexpected:\n{expected}")
    names = sorted(os.listdir(out))
    report.check(len(names) == 4, "release-check notes writes those four files only",
                 str(names))


def check_refused(report, source, version, scratch):
    """A tree whose changelog has no section for its version: exit status
    1 and one line, before anything is written."""
    tree = os.path.join(scratch, "tree")
    for name in CHECK_FILES:
        os.makedirs(os.path.dirname(os.path.join(tree, name)), exist_ok=True)
        shutil.copy2(os.path.join(source, name), os.path.join(tree, name))
    with open(os.path.join(tree, "CHANGELOG.md"), "w", encoding="utf-8") as file:
        file.write("# Changelog\n\n## [Unreleased]\n\n- Not released yet.\n")
    out = os.path.join(scratch, "refused")
    result = subprocess.run([os.path.join(tree, "scripts", "release-check"), "notes",
                             "owner/repo", COMMIT, out], capture_output=True, text=True,
                            stdin=subprocess.DEVNULL, timeout=60)
    report.check_each({
        "exit status 1": result.returncode == 1,
        "one line on standard error": len(result.stderr.splitlines()) == 1,
        f"naming {version} and its heading":
            f"'## [{version}] - YYYY-MM-DD'" in result.stderr,
        "no notes written": not os.path.exists(out),
    }, "release-check notes refuses a version with no section",
        f"status {result.returncode}\n{result.stdout}{result.stderr}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--version", required=True)
    options = parser.parse_args()
    report = Report()
    notes = check_real_changelog(report, options.source, options.version)
    check_cases(report)
    with tempfile.TemporaryDirectory() as scratch:
        if notes is not None:
            check_written(report, options.source, options.version, notes, scratch)
        check_refused(report, options.source, options.version, scratch)
    return report.close()


if __name__ == "__main__":
    raise SystemExit(main())
