#!/usr/bin/env bash
# The maintainer's checks that make Debian trees, scripts/try-on-debian and
# scripts/rehearse-ci, refuse in one line and before they do anything: a
# wrong argument (exit 2, usage), a workflow that rehearse-ci cannot take,
# a checkout git will not read, a missing YAML module, and a user who is
# not root (each exit 2). Neither is run here as root: with valid
# arguments they make Debian trees.
#
# Reports as every check does (tests/harness/check.py): "ok   WHAT" or
# "FAIL WHAT", then "N passed, N failed, N skipped".
#
#   maintainer_checks_refusals.sh SOURCE_DIR
set -euo pipefail
source=$1
passed=0 failed=0
# In /tmp, which nobody can reach, whatever TMPDIR is.
scratch=$(mktemp -d /tmp/check-refusals.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# A copy of what the two scripts read before they refuse, which nobody can
# read wherever this clone is.
chmod 755 "$scratch"
copy=$scratch/source
for file in scripts/try-on-debian scripts/rehearse-ci scripts/lib/debian_tree.py \
            scripts/lib/ci_rehearsal.py scripts/lib/git_checkout.py \
            scripts/lib/programs.py .github/workflows/ci.yml \
            .github/workflows/release.yml; do
  install -D -m 755 "$source/$file" "$copy/$file"
done
# A checkout of it, as the scripts read their HEAD before anything else.
git_alone=(env GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 HOME="$scratch")
"${git_alone[@]}" git -C "$copy" init -q
"${git_alone[@]}" git -C "$copy" add -A
"${git_alone[@]}" git -C "$copy" -c user.name=check -c user.email=check@invalid \
  commit -q -m copy
# A yaml module that is not there.
mkdir -p "$scratch/no-yaml"
echo 'raise ImportError("no module named yaml")' >"$scratch/no-yaml/yaml.py"
workflows=$scratch/workflows
mkdir -p "$workflows"
printf 'jobs: [\n' >"$workflows/broken.yml"
printf 'on: push\njobs:\n  w:\n    runs-on: windows-2022\n    steps:\n      - run: echo\n' \
  >"$workflows/windows-only.yml"
printf 'on: push\njobs:\n  l:\n    runs-on: ubuntu-24.04\n    container: fedora:41\n    steps:\n      - run: echo\n' \
  >"$workflows/fedora.yml"
printf 'on: push\njobs:\n  w:\n    runs-on: windows-2022\n    steps:\n      - run: echo\n  l:\n    needs: w\n    runs-on: ubuntu-24.04\n    container: debian:12\n    steps:\n      - run: echo\n' \
  >"$workflows/needs-windows.yml"
chmod -R a+rX "$scratch"

runner=()
if [ "$(id -u)" = 0 ]; then
  # Every case as nobody, so that no slip in the argument checks can start
  # a real run; the checkout is nobody's, as git reads only its user's.
  runner=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  chown -R 65534:65534 "$copy"
fi
runner+=("${git_alone[@]}" TMPDIR=/tmp)
# git's own switch for testing its refusal of a checkout of another user's.
refusing=(GIT_TEST_ASSUME_DIFFERENT_OWNER=1)

expect() {  # script, status, stderr's one line, NAME=VALUE..., the arguments
  local script=$1 want_status=$2 want_line=$3 status=0 env=()
  shift 3
  while [[ ${1-} =~ ^[A-Z_]+= ]]; do
    env+=("$1")
    shift
  done
  local shown="${env[*]:+${env[*]} }$script"
  (cd "$scratch" && "${runner[@]}" "${env[@]}" "$copy/scripts/$script" "$@") \
    >"$scratch/out" 2>"$scratch/err" </dev/null || status=$?
  if [ "$status" != "$want_status" ] || [ -s "$scratch/out" ] ||
     [ "$(cat "$scratch/err")" != "$want_line" ]; then
    echo "FAIL $shown $* -> exit $want_status: $want_line"
    echo "     got exit $status, stdout '$(cat "$scratch/out")', stderr '$(cat "$scratch/err")'"
    failed=$((failed + 1))
  else
    echo "ok   $shown $* -> exit $status: $want_line"
    passed=$((passed + 1))
  fi
}

usage="usage: scripts/try-on-debian [--keep] [--only run|test|package]... 12|13"
for args in "" "11" "14" "12 13" "--only" "--only all 12" "--keep" "-k 12" "12 extra"; do
  read -ra words <<<"$args"
  expect try-on-debian 2 "$usage" "${words[@]}"
done
refused="git refuses to read the checkout $copy: git takes it to belong to another user than the one running git, which git calls \"dubious ownership\"; run as its owner, or first run 'git config --global --add safe.directory $copy' as this user"
expect try-on-debian 2 "scripts/try-on-debian: $refused" "${refusing[@]}" 12
not_root="scripts/try-on-debian: run it as root: it makes Debian trees with debootstrap and chroots into them"
expect try-on-debian 2 "$not_root" 12
expect try-on-debian 2 "$not_root" --keep --only test 13

usage="usage: scripts/rehearse-ci [--keep] [--workflow FILE] [--ref REF] [--leg-env LEG:NAME=VALUE]..."
for args in "12" "--job linux" "--workflow" "--keep --only test" "--ref" "--leg-env X=1"; do
  read -ra words <<<"$args"
  expect rehearse-ci 2 "$usage" "${words[@]}"
done
expect rehearse-ci 2 "scripts/rehearse-ci: $workflows/broken.yml is not YAML the rehearsal can read at line 2: expected the node content, but found '<stream end>'" \
  --workflow workflows/broken.yml
expect rehearse-ci 2 "scripts/rehearse-ci: cannot read $workflows/missing.yml: No such file or directory" \
  --workflow workflows/missing.yml
expect rehearse-ci 2 "scripts/rehearse-ci: $workflows/windows-only.yml has no Linux container job (runs-on: ubuntu-..., with container:) to rehearse" \
  --workflow workflows/windows-only.yml
expect rehearse-ci 2 "scripts/rehearse-ci: job 'l' runs in 'fedora:41'; the rehearsal makes Debian 12 and 13 trees (debian:12, debian:13) only" \
  --workflow workflows/fedora.yml
expect rehearse-ci 2 "scripts/rehearse-ci: job 'l' needs w, which the rehearsal does not run" \
  --workflow workflows/needs-windows.yml
release=source/.github/workflows/release.yml
expect rehearse-ci 2 "scripts/rehearse-ci: --ref 'refs/pull/1/merge' is not refs/heads/NAME or refs/tags/NAME" \
  --workflow $release --ref refs/pull/1/merge
expect rehearse-ci 2 "scripts/rehearse-ci: --leg-env build-third:X=1: no leg build-third (the legs: version build-first build-second compare)" \
  --workflow $release --ref refs/tags/v1.0.0.1 --leg-env build-third:X=1
expect rehearse-ci 2 "scripts/rehearse-ci: $refused" "${refusing[@]}"
expect rehearse-ci 2 "scripts/rehearse-ci: $refused" "${refusing[@]}" --workflow source/.github/workflows/ci.yml
expect rehearse-ci 2 "scripts/rehearse-ci: needs Debian's python3-yaml to read the workflow: apt-get install python3-yaml" \
  PYTHONPATH="$scratch/no-yaml"
not_root="scripts/rehearse-ci: run it as root: it makes Debian trees with debootstrap and chroots into them"
expect rehearse-ci 2 "$not_root" --workflow source/.github/workflows/ci.yml
expect rehearse-ci 2 "$not_root" --keep --ref refs/tags/v1.0.0.1 --workflow $release

echo "$passed passed, $failed failed, 0 skipped"
[ "$failed" = 0 ]
