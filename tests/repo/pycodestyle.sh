#!/usr/bin/env bash
# Every Python file of the tree that git knows through pycodestyle, at its
# default selection but with lines of up to 100 characters: at 79 the
# tree's table rows and spelled-out texts would be cut for the rule's sake.
#
#   repo/pycodestyle.sh SOURCE_DIR
set -euo pipefail
# shellcheck source=tests/repo/lint.sh
. "$(dirname "$0")/lint.sh"
cd "$1"
python_files || exit 1
lint_each pycodestyle "Python files" /usr/bin/python3 -m pycodestyle --max-line-length=100
