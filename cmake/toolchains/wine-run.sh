#!/bin/sh
# Runs a Windows test program under Wine:   wine-run.sh PROGRAM [ARG...]
# Prepares the Wine prefix only:            wine-run.sh --boot BUILD_DIR [win32|win64]
#
# Each build directory has a Wine prefix of its own, BUILD_DIR/wineprefix,
# where BUILD_DIR is the nearest directory above PROGRAM that holds a
# CMakeCache.txt. The prefix is created on first use, under a lock since
# ctest starts several programs at once. No display is needed: the programs
# are console programs and the prefix is booted headless, with the Mono and
# Gecko installers switched off. The program's exit status and output are
# passed on (the output once it has ended).
# `WINEPREFIX=BUILD_DIR/wineprefix wineserver -k` ends the prefix's server
# (scripts/check.d/40-windows.sh does so when the tests are done).
set -eu

arch=
if [ "$1" = "--boot" ]; then
  build=$2
  arch=${3:-}
  program=
else
  program=$1
  build=$(cd "$(dirname "$program")" && pwd)
  while [ ! -f "$build/CMakeCache.txt" ]; do
    [ "$build" != / ] || { echo "wine-run: no build directory above $program" >&2; exit 2; }
    build=$(dirname "$build")
  done
fi

prefix="$build/wineprefix"
export WINEPREFIX="$prefix"
# A 64-bit build's programs need a 64-bit prefix (64-bit Wine, wine64); a
# 32-bit build keeps a 32-bit one, as on a machine with 32-bit Wine alone.
# The configure step names it (its cache is not written yet); later the
# build's cache tells.
if [ -z "$arch" ]; then
  if grep -Eq '^CMAKE_(TOOLCHAIN_FILE|AR):[A-Z]*=.*x86_64' "$build/CMakeCache.txt" 2>/dev/null; then
    arch=win64
  else
    arch=win32
  fi
fi
export WINEARCH="$arch"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
(
  flock 9
  if [ ! -f "$prefix/.lumenio-booted" ]; then
    wineboot --init >/dev/null 2>&1 || { echo "wine-run: wineboot failed for $prefix" >&2; exit 1; }
    touch "$prefix/.lumenio-booted"
  fi
) 9>"$build/wineprefix.lock"

[ -n "$program" ] || exit 0

# The first program of a server session starts Wine's service processes,
# which inherit its standard output and error and can outlive it by far
# (for as long as the server runs). Run the program with files as its output
# and pass them on, so the caller's pipes (ctest's) close when it ends.
out=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")
err=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")
trap 'rm -f "$out" "$err"' EXIT
status=0
wine "$@" </dev/null >"$out" 2>"$err" || status=$?
cat "$out"
cat "$err" >&2
exit "$status"
