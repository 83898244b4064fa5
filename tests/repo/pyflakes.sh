#!/usr/bin/env bash
# Every Python file of the tree that git knows through pyflakes.
#
#   repo/pyflakes.sh SOURCE_DIR
set -euo pipefail
# shellcheck source=tests/repo/lint.sh
. "$(dirname "$0")/lint.sh"
cd "$1"
python_files || exit 1
lint_each pyflakes "Python files" /usr/bin/python3 -m pyflakes
