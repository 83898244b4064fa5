#!/usr/bin/env bash
# Makes sure a Wine prefix exists at $1 and its server is up, so that what
# runs under Wine next finds a ready machine. The server stays for $2 seconds
# after its last program has ended, or until killed when $2 is not given.
#
#   wine_prefix.sh [--from TEMPLATE] PREFIX [SECONDS]
#
# With --from, PREFIX is made anew as a copy of a template that
# wine_template.py booted; without it, a missing PREFIX is booted here.
#
# Wine's background services outlive the command that starts them and keep
# its standard streams open. Started here with their output in a log, they
# never hold the pipe of whoever runs the tests.
set -euo pipefail
template=
if [ "${1:-}" = --from ]; then
  template=$2
  shift 2
fi
prefix=$1
persist=${2:-}
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
if [ -n "$template" ]; then
  python3 "$(dirname "$0")/harness/wine.py" copy --template "$template" \
    --prefix "$prefix"
fi
mkdir -p "$prefix"
# Fails when this prefix's server is already up, which is just as good.
wineserver "-p$persist" </dev/null >/dev/null 2>&1 || true
# The registry files appear only when the server saves them, so a marker
# of our own tells that the prefix was made.
if [ ! -f "$prefix/.prefix-ready" ]; then
  wineboot -i </dev/null >"$prefix.boot.log" 2>&1
  touch "$prefix/.prefix-ready"
else
  # A server that has just started brings the services up with the first
  # program it runs: let that be this one, with its output in the log.
  wineboot </dev/null >>"$prefix.boot.log" 2>&1
fi
