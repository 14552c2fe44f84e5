#!/bin/sh
# Runs a Windows test program under Wine: wine-run.sh PREFIX PROGRAM [ARG...]
#
# PREFIX is the build's own Wine prefix; it is created on first use (under a
# lock, since ctest starts several programs at once). No display is needed:
# the programs are console programs and the prefix is booted headless, with
# the Mono and Gecko installers switched off. The program's exit status is
# passed on. `wineserver -k` with the same WINEPREFIX ends the prefix's
# server (scripts/check.d/40-windows.sh does so when the tests are done).
set -eu
prefix=$1
shift
export WINEPREFIX="$prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$(dirname "$prefix")"
(
  flock 9
  if [ ! -f "$prefix/.lumenio-booted" ]; then
    wineboot --init >/dev/null 2>&1 || { echo "wine-run: wineboot failed for $prefix" >&2; exit 1; }
    touch "$prefix/.lumenio-booted"
  fi
) 9>"$prefix.lock"
exec wine "$@"
