#!/usr/bin/env bash
# Every Python file of the tree that git knows through pycodestyle, at its
# default selection but with lines of up to 100 characters: at 79 the
# tree's table rows and spelled-out texts would be cut for the rule's sake.
#
# Reports as every check does (tests/harness/check.py).
#
#   repo/pycodestyle.sh SOURCE_DIR
set -euo pipefail
# shellcheck source=tests/repo/python_files.sh
. "$(dirname "$0")/python_files.sh"
python_files "$1" || exit 1
lint_each pycodestyle --max-line-length=100
