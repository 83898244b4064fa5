# shellcheck shell=bash
# Sourced by the Python checks: python_files SOURCE_DIR fills the array
# files with every Python file of the tree that git knows (committed, or
# new and not ignored), found by its name (.py) or its #! line, or prints
# its FAIL and closing lines and returns 1.
python_files() {
  local listed file
  cd "$1" || return 1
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
  if [ ${#files[@]} -lt 10 ]; then
    echo "FAIL the tree's Python files are found: only ${#files[@]} found"
    echo "0 passed, 1 failed, 0 skipped"
    return 1
  fi
}

# lint_each TOOL [ARGUMENTS...]: TOOL over each of files, a line for each,
# with what it found under a FAIL, then the closing line; 1 where any failed.
lint_each() {
  local tool=$1 passed=0 failed=0 file findings
  shift
  for file in "${files[@]}"; do
    if findings=$(/usr/bin/python3 -m "$tool" "$@" "$file" 2>&1); then
      passed=$((passed + 1))
      echo "ok   $tool $file"
    else
      failed=$((failed + 1))
      echo "FAIL $tool $file"
      echo "     ${findings//$'\n'/$'\n'     }"
    fi
  done
  echo "$passed passed, $failed failed, 0 skipped"
  [ "$failed" = 0 ]
}
