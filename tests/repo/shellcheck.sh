#!/usr/bin/env bash
# Every shell script of the tree, found by its name (.sh) or its #! line,
# through shellcheck at its default severity, from the top of the tree so
# that the files a script sources are followed.
#
# Reports as every check does (tests/harness/check.py).
#
#   repo/shellcheck.sh SOURCE_DIR
set -euo pipefail
cd "$1"
scripts=()
while IFS= read -r -d '' file; do
  case $file in
    *.sh) scripts+=("$file") ;;
    *) head -n1 "$file" | grep -qE '^#!.*\b(ba|da)?sh\b' && scripts+=("$file") ;;
  esac
done < <(find . \( -name .git -o -name build -o -name node_modules -o -name dist \) -prune \
           -o -type f -print0 | sort -z)
if [ ${#scripts[@]} -lt 10 ]; then
  echo "FAIL shellcheck finds the tree's shell scripts: only ${#scripts[@]} found"
  echo "0 passed, 1 failed, 0 skipped"
  exit 1
fi
passed=0 failed=0
for file in "${scripts[@]}"; do
  if findings=$(shellcheck --external-sources "$file" 2>&1); then
    passed=$((passed + 1))
    echo "ok   shellcheck ${file#./}"
  else
    failed=$((failed + 1))
    echo "FAIL shellcheck ${file#./}"
    echo "     ${findings//$'\n'/$'\n'     }"
  fi
done
echo "$passed passed, $failed failed, 0 skipped"
[ "$failed" = 0 ]
