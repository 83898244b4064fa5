#!/usr/bin/env bash
# scripts/try-on-debian refuses, in one line and before it does anything,
# a wrong argument (exit 2, usage) and a user who is not root (exit 2). It
# is never run here as root: with a valid argument that makes a Debian tree.
#
#   check_try_on_debian.sh path/to/scripts/try-on-debian
set -euo pipefail
script=$1
failures=0
# In /tmp, which nobody can reach, whatever TMPDIR is.
scratch=$(mktemp -d /tmp/check-try-on-debian.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

expect() {  # status, stderr's one line, then the arguments
  local want_status=$1 want_line=$2 status=0
  shift 2
  "${runner[@]}" "$@" >"$scratch/out" 2>"$scratch/err" </dev/null || status=$?
  if [ "$status" != "$want_status" ] || [ -s "$scratch/out" ] ||
     [ "$(cat "$scratch/err")" != "$want_line" ]; then
    echo "FAIL: try-on-debian $*: exit $status, stdout '$(cat "$scratch/out")', stderr '$(cat "$scratch/err")'; expected exit $want_status and only '$want_line'"
    failures=$((failures + 1))
  else
    echo "ok: try-on-debian $* -> exit $status: $want_line"
  fi
}

runner=(bash "$script")
if [ "$(id -u)" = 0 ]; then
  # Every case as nobody, so that no slip in the argument checks can start
  # a real run; from a copy that nobody can read wherever this clone is.
  chmod 755 "$scratch"
  install -m 755 "$script" "$scratch/try-on-debian"
  runner=(setpriv --reuid=65534 --regid=65534 --clear-groups bash "$scratch/try-on-debian")
fi

usage="usage: scripts/try-on-debian [--keep] [--only run|test|package]... 12|13"
for args in "" "11" "14" "12 13" "--only" "--only all 12" "--keep" "-k 12" "12 extra"; do
  # shellcheck disable=SC2086
  expect 2 "$usage" $args
done

not_root="scripts/try-on-debian: run it as root: it makes a Debian tree with debootstrap and chroots into it"
expect 2 "$not_root" 12
expect 2 "$not_root" --keep --only test 13

[ "$failures" = 0 ] || { echo "$failures refusal(s) wrong"; exit 1; }
