#!/usr/bin/env bash
# Builds torvane.exe again from a copy of the sources at another path, with
# the same preset, and expects the very same bytes as the build at hand.
# Reports as every check does (tests/harness/check.py): "ok   WHAT" or
# "FAIL WHAT", then "N passed, N failed, N skipped".
#   reproducible_build.sh SOURCE_DIR BUILT_EXE
set -euo pipefail
source_dir=$1
built=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
copy=$scratch/a/longer/path/to/another/checkout

mkdir -p "$copy"
# The files git knows, as they are now in the work tree; only a tree that is
# no checkout at all (an unpacked source archive) is copied whole. A
# checkout git refuses to read fails here, in git_checkout.py's one line.
lib=$(cd "$(dirname "$0")/../../scripts/lib" && pwd)
listed=0
/usr/bin/python3 "$lib/git_checkout.py" files "$source_dir" >"$scratch/files" ||
  listed=$?
case $listed in
  0) (cd "$source_dir" && xargs -0 cp --parents -t "$copy") <"$scratch/files" ;;
  3) (cd "$source_dir" && tar --exclude=./build --exclude=./dist -cf - .) |
       (cd "$copy" && tar -xf -) ;;
  *) echo "FAIL a copy of the sources to build again"
     echo "0 passed, 1 failed, 0 skipped"
     exit 1 ;;
esac

# The copy's own way of building without the tests, as scripts/package
# builds the release.
(cd "$copy" && . scripts/lib/tools.sh && torvane_build_without_tests build/release) 2>&1 || {
  echo "FAIL the second build finishes"
  echo "0 passed, 1 failed, 0 skipped"
  exit 1
}

if cmp -s "$built" "$copy/build/release/torvane.exe"; then
  echo "ok   torvane.exe built at another path is the same bytes: $(sha256sum <"$built" | cut -d' ' -f1)"
  echo "1 passed, 0 failed, 0 skipped"
else
  echo "FAIL torvane.exe built at another path is the same bytes"
  cmp "$built" "$copy/build/release/torvane.exe" | head -1 | sed 's/^/     /' || true
  echo "0 passed, 1 failed, 0 skipped"
  exit 1
fi
