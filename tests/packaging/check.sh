#!/usr/bin/env bash
# The install as application developers meet it, tested from outside the
# build tree:
#   1. cmake --install to a staging prefix; the staged files are checked
#      against the list below, the export tables of both libraries with nm;
#   2. the examples are built stand-alone from a separate build tree, with
#      find_package (CMAKE_PREFIX_PATH=<stage>) and with plain compiler lines
#      from pkg-config, and run against the simulated build, the way an
#      application's tests would: LD_LIBRARY_PATH=<stage>/lib/lumenio-sim;
#   3. the Python ctypes example and an application test suite run against
#      the simulated build; a C test links lumenio-sim directly;
#   4. cpack builds the Debian package; dpkg -i installs it (root only),
#      dpkg -L must list exactly the expected files, the examples build
#      against the system install, dpkg --purge removes it again;
#   5. the zips of the Windows builds, where those builds exist.
#
#     tests/packaging/check.sh [build-dir]     (default build/default)
#
# Works in <build-dir>/packaging-check. The Windows builds looked at are
# build/windows-x86 and build/windows-x64, or the directories listed in
# LUMENIO_WINDOWS_BUILDS.
#
# Never runs anything against the real library: on a machine with a
# parallel port that would drive the port.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=$(cd "${1:-build/default}" && pwd)
work=$build/packaging-check
rm -rf "$work"
mkdir -p "$work"
stage=$work/stage
dropin=$stage/lib/lumenio-sim
examples=$root/examples
here=$root/tests/packaging

say() { printf '  %s\n' "$*"; }
# quiet <command...>: runs the command, showing its output only if it fails.
quiet() {
  "$@" >"$work/step.log" 2>&1 || {
    cat "$work/step.log" >&2
    fail "$*"
  }
}
fail() {
  printf 'packaging: FAILED: %s\n' "$*" >&2
  exit 1
}
# expect_output <pattern> <command...>: runs the command, which must succeed
# and print a line matching the pattern.
expect_output() {
  local pattern=$1 out
  shift
  out=$("$@" 2>&1) || fail "$* exited with $?: $out"
  grep -qE "$pattern" <<<"$out" || fail "$*: no line matching '$pattern' in: $out"
}
# Runs an example with the simulated build under the real library's name;
# first checks that the loader really resolves liblumenio to it.
run_sim() {
  local resolved
  resolved=$(LD_LIBRARY_PATH=$dropin ldd "$1" | awk '/liblumenio\.so/ {print $3}')
  [ "$resolved" = "$dropin/liblumenio.so.0" ] || fail "$1 resolves liblumenio to '$resolved'"
  LD_LIBRARY_PATH=$dropin "$@"
}

# The files of an install, relative to its prefix (libdir "lib").
installed_files="
include/lumenio.h
include/lumenio/library.hpp
include/lumenio/physical_memory.hpp
include/lumenio/port_io.hpp
include/lumenio/registers.hpp
include/lumenio/slots.hpp
include/lumenio_sim.h
lib/liblumenio.so
lib/liblumenio.so.0
lib/liblumenio.so.0.12
lib/liblumenio-sim.so
lib/liblumenio-sim.so.0
lib/liblumenio-sim.so.0.12
lib/liblumenio_core.a
lib/lumenio-sim/liblumenio.so.0
lib/cmake/lumenio/lumenioConfig.cmake
lib/cmake/lumenio/lumenioConfigVersion.cmake
lib/cmake/lumenio/lumenioTargets.cmake
lib/pkgconfig/lumenio.pc
lib/pkgconfig/lumenio-sim.pc"

exports="DMXCAPTURE DMXCAPTURE2 DMXDELTACAP DMXDELTACAP2 DMXDEMO DMXDRIVE DMXDRIVE2 DMXIDENT
DMXINIT DMXPTCHSD DMXPTCHSD2 DMXPTCSND DMXPTCSND2 DMXRELAX DMXREV DMXSEND DMXSEND2 DMXSENSE
DMXSTANDARD LIBVER"
sim_calls="lumenio_sim_box_levels lumenio_sim_box_received lumenio_sim_box_timing
lumenio_sim_card_levels lumenio_sim_reset lumenio_sim_set_input lumenio_sim_set_plugged"

sorted() { tr ' ' '\n' <<<"$*" | grep -v '^$' | sort; }
check_exports() { # <library> <expected names...>
  local library=$1
  shift
  diff <(nm -D --defined-only "$library" | awk '{print $3}' | sort) <(sorted $*) >/dev/null ||
    fail "$library exports $(nm -D --defined-only "$library" | awk '{print $3}' | tr '\n' ' ')"
}

echo "-- install to a staging prefix"
quiet cmake --build "$build" --target lumenio lumenio-sim lumenio_core
quiet cmake --install "$build" --prefix "$stage"
# check_files <prefix> <files...>: every library file of the list is there and
# nothing else is, apart from programs (bin/) and data (share/) of other parts.
check_files() {
  local prefix=$1 files expected unexpected missing
  files=$(sort "$2")
  expected=$(sorted $installed_files | sed "s|^|$prefix|")
  missing=$(comm -13 <(echo "$files") <(echo "$expected"))
  unexpected=$(comm -23 <(echo "$files") <(echo "$expected") |
    grep -v -e "^${prefix}bin/" -e "^${prefix}share/" -e 'lumenioTargets-' || true)
  [ -z "$missing$unexpected" ] || fail "missing: ${missing:-none}; unexpected: ${unexpected:-none}"
}
check_files "" <(cd "$stage" && find . \( -type f -o -type l \) | sed 's|^\./||')
[ "$(readlink -f "$dropin/liblumenio.so.0")" = "$(readlink -f "$stage/lib/liblumenio-sim.so.0")" ] ||
  fail "lib/lumenio-sim/liblumenio.so.0 is not the simulated build"
check_exports "$stage/lib/liblumenio.so.0" $exports
check_exports "$stage/lib/liblumenio-sim.so.0" $exports $sim_calls
say "staged files and export tables as expected"

echo "-- examples against the staged install, with find_package"
quiet cmake -S "$examples" -B "$work/examples-cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$stage" -DCMAKE_C_FLAGS="-Wall -Wextra -Wpedantic -Werror" \
  -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wpedantic -Werror"
quiet cmake --build "$work/examples-cmake"
for example in chase chase-cpp; do
  expect_output '^sent 48 frames of 24 channels' run_sim "$work/examples-cmake/$example"
done
expect_output '^slot 0x378: online 0' "$work/examples-cmake/embed"
say "chase, chase-cpp and embed built with find_package(lumenio) and ran"

echo "-- examples against the staged install, with pkg-config"
export PKG_CONFIG_PATH=$stage/lib/pkgconfig
mkdir -p "$work/examples-pc"
# shellcheck disable=SC2046 # pkg-config prints several words on purpose
cc -std=c99 -Wall -Wextra -Wpedantic -Werror "$examples/chase.c" \
  $(pkg-config --cflags --libs lumenio) -o "$work/examples-pc/chase"
# shellcheck disable=SC2046
c++ -std=c++20 -Wall -Wextra -Wpedantic -Werror "$examples/chase.cpp" \
  $(pkg-config --cflags --libs lumenio) -o "$work/examples-pc/chase-cpp"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Wpedantic -Werror -Wconversion "$here/sim_client.c" \
  $(pkg-config --cflags --libs lumenio-sim) -o "$work/examples-pc/sim_client"
for example in chase chase-cpp; do
  expect_output '^sent 48 frames of 24 channels' run_sim "$work/examples-pc/$example"
done
expect_output '^simulated box and card received the frame' \
  env LD_LIBRARY_PATH="$stage/lib" "$work/examples-pc/sim_client"
unset PKG_CONFIG_PATH
say "chase, chase-cpp (lumenio.pc) and sim_client (lumenio-sim.pc) built and ran"

echo "-- Python ctypes example and an application test suite on the simulated build"
chase_py=$examples/python/chase.py
# <environment> | <arguments> | <line the example prints> | <exit status>
while IFS='|' read -r environment arguments pattern status; do
  [ -n "$environment" ] || continue
  set +e
  # shellcheck disable=SC2086 # the table's fields are word lists
  out=$(env LD_LIBRARY_PATH="$dropin" $environment python3 "$chase_py" $arguments 2>&1)
  rc=$?
  set -e
  [ "$rc" = "$status" ] && grep -qE "$pattern" <<<"$out" ||
    fail "chase.py $arguments with $environment: status $rc, output: $out"
done <<'EOF'
LUMENIO_SIM_BOXES=0x378||^sent 48 frames of 24 channels to 0x378 and 0xD00|0
LUMENIO_SIM_BOXES=0x278 LUMENIO_SIM_CARDS=0xE00|0x278 0xE00|^0xE00: card, version 1.20|0
LUMENIO_SIM_FAST_LINK=1|0x378|^0x378: box on a fast link|0
LUMENIO_SIM_BOX_ID=12345 LUMENIO_SIM_BOX_VERSION=2.34||^0x378: box, version 2.34, "DMX512 BOX-SIMS ID 12345 V2.34"|0
LUMENIO_SIM_BOXES=none||^0x378: not responding|1
LUMENIO_SIM_CARDS=none||^0xD00: not responding|1
LUMENIO_SIM_CARDS=888||^lumenio-sim: LUMENIO_SIM_CARDS: '888' is not a card window \(0xA00-0xFF9\); ignored$|1
EOF
(cd "$work" && LD_LIBRARY_PATH=$dropin python3 "$here/sim_app_test.py" 2>&1 | tail -n 3) ||
  fail "sim_app_test.py"
say "chase.py and sim_app_test.py passed"

echo "-- Debian package"
quiet cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb"
deb=$(ls "$work"/deb/liblumenio_*.deb)
say "built $(basename "$deb")"
if [ "$(id -u)" -ne 0 ]; then
  say "not root: dpkg -i skipped"
else
  dpkg_retry() { # dpkg waits for no lock; another install may be running
    local try
    for try in 1 2 3 4 5 6; do
      dpkg "$@" >/dev/null 2>"$work/dpkg.err" && return 0
      grep -q 'lock' "$work/dpkg.err" || break
      sleep 5
    done
    cat "$work/dpkg.err" >&2
    return 1
  }
  dpkg-query -W -f='${Status}' liblumenio 2>/dev/null | grep -q ' installed$' &&
    fail "liblumenio is already installed on this machine"
  trap 'dpkg_retry --purge liblumenio || true' EXIT
  dpkg_retry -i "$deb" || fail "dpkg -i $deb"
  check_files /usr/ <(dpkg -L liblumenio | while read -r path; do [ -d "$path" ] || echo "$path"; done)
  dpkg -L liblumenio | while read -r path; do
    [ -e "$path" ] || fail "$path is listed by dpkg -L but missing"
  done
  [ "$(pkg-config --modversion lumenio)" = 0.12 ] || fail "pkg-config does not find lumenio in /usr"
  quiet cmake -S "$examples" -B "$work/examples-system" -G Ninja
  quiet cmake --build "$work/examples-system"
  dropin=/usr/lib/lumenio-sim
  expect_output '^sent 48 frames of 24 channels' run_sim "$work/examples-system/chase"
  dpkg_retry --purge liblumenio || fail "dpkg --purge liblumenio"
  trap - EXIT
  [ ! -e /usr/lib/liblumenio.so.0 ] && [ ! -e /usr/include/lumenio.h ] ||
    fail "files left after dpkg --purge"
  say "dpkg -i, dpkg -L, examples against /usr, dpkg --purge: as expected"
fi

echo "-- Windows zips"
for winbuild in ${LUMENIO_WINDOWS_BUILDS:-$root/build/windows-x86 $root/build/windows-x64}; do
  preset=$(basename "$winbuild")
  if [ ! -f "$winbuild/CPackConfig.cmake" ] ||
    [ -z "$(find "$winbuild" -name lumenio.dll -print -quit)" ]; then
    say "$preset: no build, skipped"
    continue
  fi
  quiet cmake --build "$winbuild" --target lumenio lumenio-sim
  quiet cpack -G ZIP --config "$winbuild/CPackConfig.cmake" -B "$work/zip-$preset"
  zip=$(ls "$work/zip-$preset"/lumenio-*.zip)
  top=$(basename "$zip" .zip)
  listing=$(cmake -E tar tf "$zip")
  for entry in bin/lumenio.dll lib/lumenio.lib lib/lumenio.def include/lumenio.h \
    bin/lumenio-sim.dll lib/lumenio-sim.lib lib/lumenio-sim.def include/lumenio_sim.h \
    lib/cmake/lumenio/lumenioConfig.cmake; do
    grep -qx "$top/$entry" <<<"$listing" || fail "$(basename "$zip") lacks $entry"
  done
  # A program compiled against the zip's header links against its import
  # libraries: the real DLL's, and the simulated one's with <lumenio_sim.h>.
  case $top in
    *-win32) triple=i686-w64-mingw32 ;;
    *) triple=x86_64-w64-mingw32 ;;
  esac
  unpacked=$work/unzip-$preset
  mkdir -p "$unpacked"
  (cd "$unpacked" && cmake -E tar xf "$zip")
  for client in "$examples/chase.c:lumenio" "$here/sim_client.c:lumenio-sim"; do
    source=${client%%:*} library=${client##*:}
    quiet "$triple-gcc" -std=c99 -Wall -Wextra -Wpedantic -Werror -I"$unpacked/$top/include" \
      "$source" "$unpacked/$top/lib/$library.lib" -o "$unpacked/$(basename "$source" .c).exe"
    imports=$("$triple-objdump" -p "$unpacked/$(basename "$source" .c).exe")
    grep -q "DLL Name: $library.dll" <<<"$imports" || fail "$source does not import $library.dll"
  done
  say "$(basename "$zip"): DLLs, import libraries, .def files, headers; clients link"
done
echo "-- packaging: all checks passed"
