#!/usr/bin/env bash
# Every shell script of the tree, found by its name (.sh) or its #! line,
# through shellcheck at its default severity, from the top of the tree so
# that the files a script sources are followed.
#
#   repo/shellcheck.sh SOURCE_DIR
set -euo pipefail
# shellcheck source=tests/repo/lint.sh
. "$(dirname "$0")/lint.sh"
cd "$1"
files=()
while IFS= read -r -d '' file; do
  case $file in
    *.sh) files+=("$file") ;;
    *) head -n1 "$file" | grep -qE '^#!.*\b(ba|da)?sh\b' && files+=("$file") ;;
  esac
done < <(find . \( -name .git -o -name build -o -name node_modules -o -name dist \) -prune \
           -o -type f -print0 | sort -z)
lint_each shellcheck "shell scripts" shellcheck --external-sources
