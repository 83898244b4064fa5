# shellcheck shell=bash
# What the lint checks (shellcheck.sh, pyflakes.sh, pycodestyle.sh) share:
# a FAIL with what the tool found under it, or an ok, for each file, then
# the closing line, as every check reports (tests/harness/check.py).

# python_files fills files with every Python file of the tree that git
# knows (committed, or new and not ignored), from the current folder,
# found by its name (.py) or its #! line; or prints its FAIL and closing
# lines and returns 1.
python_files() {
  local listed file
  if ! listed=$(git ls-files -z --cached --others --exclude-standard 2>&1 | tr '\0' '\n'); then
    echo "FAIL the tree's Python files are listed by git"
    echo "     ${listed//$'\n'/$'\n'     }"
    echo "0 passed, 1 failed, 0 skipped"
    return 1
  fi
  files=()
  while IFS= read -r file; do
    [ -f "$file" ] || continue
    case $file in
      *.py) files+=("$file") ;;
      *) head -n1 "$file" | grep -qE '^#!.*\bpython[0-9.]*\b' && files+=("$file") ;;
    esac
  done <<<"$listed"
  return 0
}

# lint_each LABEL WHAT COMMAND...: COMMAND FILE for each of files, which
# must be at least ten of the tree's WHAT (fewer means the search for them
# broke); 1 where any failed.
lint_each() {
  local label=$1 what=$2 passed=0 failed=0 file findings
  shift 2
  if [ ${#files[@]} -lt 10 ]; then
    echo "FAIL $label finds the tree's $what: only ${#files[@]} found"
    echo "0 passed, 1 failed, 0 skipped"
    return 1
  fi
  for file in "${files[@]}"; do
    if findings=$("$@" "$file" 2>&1); then
      passed=$((passed + 1))
      echo "ok   $label ${file#./}"
    else
      failed=$((failed + 1))
      echo "FAIL $label ${file#./}"
      echo "     ${findings//$'\n'/$'\n'     }"
    fi
  done
  echo "$passed passed, $failed failed, 0 skipped"
  [ "$failed" = 0 ]
}
