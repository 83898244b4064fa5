#!/usr/bin/env bash
# Every Python file of the tree that git knows through pyflakes.
#
# Reports as every check does (tests/harness/check.py).
#
#   repo/pyflakes.sh SOURCE_DIR
set -euo pipefail
# shellcheck source=tests/repo/python_files.sh
. "$(dirname "$0")/python_files.sh"
python_files "$1" || exit 1
lint_each pyflakes
