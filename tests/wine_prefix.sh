#!/usr/bin/env bash
# Makes sure a Wine prefix exists at $1 and its server is up, so that tests
# started under Wine find a ready machine.
#
# Wine's background services outlive the command that starts them and keep
# its standard streams open. Started here with their output in a log, they
# never hold the pipe of whoever runs the tests.
set -euo pipefail
prefix=$1
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
mkdir -p "$prefix"
wineserver -p </dev/null >/dev/null 2>&1
if [ ! -f "$prefix/system.reg" ]; then
  wineboot -i </dev/null >"$prefix.boot.log" 2>&1
fi
