#!/usr/bin/env bash
# Every Python file of the tree that git knows (committed, or new and not
# ignored), found by its name (.py) or its #! line, through pyflakes.
#
# Reports as every check does (tests/harness/check.py).
#
#   repo/pyflakes.sh SOURCE_DIR
set -euo pipefail
cd "$1"
python=/usr/bin/python3
if ! listed=$(git ls-files -z --cached --others --exclude-standard 2>&1 | tr '\0' '\n'); then
  echo "FAIL pyflakes lists the tree's files with git"
  echo "     ${listed//$'\n'/$'\n'     }"
  echo "0 passed, 1 failed, 0 skipped"
  exit 1
fi
files=()
while IFS= read -r file; do
  [ -f "$file" ] || continue
  case $file in
    *.py) files+=("$file") ;;
    *) head -n1 "$file" | grep -qE '^#!.*\bpython[0-9.]*\b' && files+=("$file") ;;
  esac
done <<<"$listed"
if [ ${#files[@]} -lt 10 ]; then
  echo "FAIL pyflakes finds the tree's Python files: only ${#files[@]} found"
  echo "0 passed, 1 failed, 0 skipped"
  exit 1
fi
passed=0 failed=0
for file in "${files[@]}"; do
  if findings=$("$python" -m pyflakes "$file" 2>&1); then
    passed=$((passed + 1))
    echo "ok   pyflakes $file"
  else
    failed=$((failed + 1))
    echo "FAIL pyflakes $file"
    echo "     ${findings//$'\n'/$'\n'     }"
  fi
done
echo "$passed passed, $failed failed, 0 skipped"
[ "$failed" = 0 ]
