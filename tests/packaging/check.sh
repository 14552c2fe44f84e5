#!/usr/bin/env bash
# The install as application developers meet it, tested from outside the
# build tree:
#   1. cmake --install to a staging prefix; the staged files are checked
#      against the list below, the export tables of both libraries with nm;
#      the installed lumenio tool runs from the staging prefix;
#   2. the examples are built stand-alone from a separate build tree, with
#      find_package (CMAKE_PREFIX_PATH=<stage>) and with plain compiler lines
#      from pkg-config, and run against the simulated build, the way an
#      application's tests would: LD_LIBRARY_PATH=<stage>/lib/lumenio-sim;
#   3. the Python ctypes example and an application test suite run against
#      the simulated build; a C test links lumenio-sim directly;
#   4. cpack builds the Debian packages (run-time library, -dev, tool); each
#      has its files, section, an Installed-Size as dpkg counts it, the
#      distribution's hardening flags and no lintian error; apt-get -s finds
#      their dependencies installable; dpkg -i installs them into a throwaway
#      root (dpkg --root, a database of its own: this machine's /usr is never
#      touched, root or not), dpkg -L must list exactly the expected files,
#      the examples build against that install, the installed tool runs,
#      dpkg --purge removes them again;
#   5. the zips of the Windows builds, where those builds exist;
#   6. scripts/demo builds and runs the demo, and the install command of
#      its last hint, run as written into a temporary prefix, installs a
#      tool that runs; scripts/setup demo names no Wine, MinGW, clang or OLA,
#      nor does anything those packages depend on; scripts/demo shows a
#      failed build's error.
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

# The files of an install, relative to its prefix (libdir "lib"), by the
# Debian package each belongs to. A package also has
# share/doc/<package>/copyright and changelog.gz, which a plain install has not.
runtime_files="
lib/liblumenio.so.0
lib/liblumenio.so.0.12
lib/liblumenio-sim.so.0
lib/liblumenio-sim.so.0.12
lib/lumenio-sim/liblumenio.so.0"
dev_files="
include/lumenio.h
include/lumenio/library.hpp
include/lumenio/physical_memory.hpp
include/lumenio/port_io.hpp
include/lumenio/registers.hpp
include/lumenio/slots.hpp
include/lumenio_sim.h
lib/liblumenio.so
lib/liblumenio-sim.so
lib/liblumenio_core.a
lib/cmake/lumenio/lumenioConfig.cmake
lib/cmake/lumenio/lumenioConfigVersion.cmake
lib/cmake/lumenio/lumenioTargets.cmake
lib/pkgconfig/lumenio.pc
lib/pkgconfig/lumenio-sim.pc"
tool_files="
bin/lumenio
share/man/man1/lumenio.1.gz"
installed_files="$runtime_files $dev_files $tool_files"
# The package lumenio also has the bridge's service, its guide and recipes
# (when the tool has the bridge); absolute paths lie outside /usr.
tool_package_files=$tool_files
if "$build/tools/lumenio/lumenio" bridge --help >/dev/null 2>&1; then
  tool_package_files="$tool_files
share/doc/lumenio/bridge.md
share/doc/lumenio/recipes/ola-sources.md
share/doc/lumenio/recipes/qlcplus.md
lib/modules-load.d/lumenio.conf
lib/sysusers.d/lumenio.conf
/etc/lumenio/bridge.conf
/lib/systemd/system/lumenio-bridge.service"
fi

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
quiet cmake --build "$build" --target lumenio lumenio-sim lumenio_core lumenio-tool
quiet cmake --install "$build" --prefix "$stage"
# check_files <prefix> <listing> <files...>: the listing holds every file
# named and nothing else (the exported targets' per-configuration file apart).
check_files() {
  local prefix=$1 listing=$2 files expected unexpected missing
  shift 2
  files=$(sort "$listing" | grep -v 'lumenioTargets-')
  expected=$(sorted "$@" | sed "s|^\([^/]\)|$prefix\1|")
  missing=$(comm -13 <(echo "$files") <(echo "$expected"))
  unexpected=$(comm -23 <(echo "$files") <(echo "$expected"))
  [ -z "$missing$unexpected" ] || fail "missing: ${missing:-none}; unexpected: ${unexpected:-none}"
}
check_files "" <(cd "$stage" && find . \( -type f -o -type l \) | sed 's|^\./||') $installed_files
[ "$(readlink -f "$dropin/liblumenio.so.0")" = "$(readlink -f "$stage/lib/liblumenio-sim.so.0")" ] ||
  fail "lib/lumenio-sim/liblumenio.so.0 is not the simulated build"
check_exports "$stage/lib/liblumenio.so.0" $exports
check_exports "$stage/lib/liblumenio-sim.so.0" $exports $sim_calls
say "staged files and export tables as expected"
# The installed tool, run from the staging prefix: it carries its own
# simulated hardware, so the demo needs no library and no device.
expect_output '^lumenio 0\.12' "$stage/bin/lumenio" --version
expect_output 'DMXSEND' "$stage/bin/lumenio" demo --fast
say "bin/lumenio --version and bin/lumenio demo --fast ran from the staging prefix"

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

echo "-- Debian packages"
quiet cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb"
# <package> | <section> | <files, the variable of the list above>
packages='
liblumenio0|libs|runtime_files
liblumenio-dev|libdevel|dev_files
lumenio|electronics|tool_package_files'
debs=()
while IFS='|' read -r package section list; do
  [ -n "$package" ] || continue
  deb=$work/deb/${package}_0.12_$(dpkg --print-architecture).deb
  [ -f "$deb" ] || fail "cpack built no $(basename "$deb"): $(ls "$work/deb")"
  debs+=("$deb")
  [ "$(dpkg-deb -f "$deb" Section)" = "$section" ] ||
    fail "$package: section $(dpkg-deb -f "$deb" Section), not $section"
  docs="share/doc/$package/copyright share/doc/$package/changelog.gz"
  check_files /usr/ <(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\.||') \
    ${!list} $docs
  # dpkg's count: each regular file in KiB rounded up, any other entry 1.
  counted=$(dpkg-deb -c "$deb" | awk '$6 != "./" {n += ($1 ~ /^-/) ? int(($3 + 1023) / 1024) : 1}
    END {print n}')
  [ "$(dpkg-deb -f "$deb" Installed-Size)" = "$counted" ] ||
    fail "$package: Installed-Size $(dpkg-deb -f "$deb" Installed-Size), contents $counted KiB"
  dpkg-deb -c "$deb" | awk '$6 ~ /^\.\/usr\/(bin|lib)\/[^/]*$/ && $1 ~ /^-/ {print $6}' |
    while read -r path; do
      dpkg-deb --fsys-tarfile "$deb" | tar -xO "$path" >"$work/member"
      case $(file -b "$work/member") in
        *ELF*"not stripped"*) fail "$package: $path is not stripped" ;;
      esac
    done
done <<<"$packages"
[ "$(dpkg-deb -f "$work/deb/liblumenio-dev_0.12_$(dpkg --print-architecture).deb" Depends)" = \
  "liblumenio0 (= 0.12)" ] || fail "liblumenio-dev does not depend on liblumenio0 (= 0.12)"
[ "$(dpkg-parsechangelog -l "$root/cmake/debian/changelog" -S Version)" = 0.12 ] ||
  fail "cmake/debian/changelog does not start with version 0.12"
# lintian: no error. Warnings are listed; the one expected is that the .pc
# files are not in a multiarch directory (the packages install to /usr/lib).
lintian --fail-on error --display-info --tag-display-limit 0 "${debs[@]}" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log" >&2; fail "lintian reports errors"; }
grep '^W: ' "$work/lintian.log" | sed 's/^/  lintian: /' || true
# The hardening flags (cmake/LumenioDistributionFlags.cmake) reached every
# binary: lintian's informational tags name any that lacks them.
unhardened=$(grep -E 'hardening-no-(bindnow|fortify-functions|relro|pie)' "$work/lintian.log" || true)
[ -z "$unhardened" ] || fail "built without the distribution's hardening flags: $unhardened"
say "built ${debs[*]##*/}: files, sections, Installed-Size, stripped, hardened, no lintian error"

# dpkg -i into a throwaway root: its own dpkg database under $work, the
# packages' files under it, nothing of this machine touched (root or not).
# The dependencies are checked apart, against this machine's packages, by
# a simulated install that changes nothing.
apt-get -s -o Debug::NoLocking=1 install "${debs[@]}" >"$work/apt-sim.log" 2>&1 ||
  { cat "$work/apt-sim.log" >&2; fail "the packages' dependencies cannot be installed here"; }
system=$work/root
mkdir -p "$system/var/lib/dpkg/info" "$system/var/lib/dpkg/updates" "$system/var/lib/dpkg/triggers"
touch "$system/var/lib/dpkg/status" "$system/var/lib/dpkg/available"
in_root() { # dpkg <arguments> in the throwaway root
  dpkg --root="$system" --log=/dev/null --force-not-root --force-script-chrootless "$@" \
    >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; return 1; }
}
in_root --force-depends -i "${debs[@]}" || fail "dpkg -i ${debs[*]} into $system"
while IFS='|' read -r package section list; do
  [ -n "$package" ] || continue
  [ "$(dpkg-query --admindir="$system/var/lib/dpkg" -W -f='${Status}' "$package")" = \
    "install ok installed" ] || fail "$package is not installed in $system"
  listed=$(dpkg-query --admindir="$system/var/lib/dpkg" -L "$package")
  check_files /usr/ <(while read -r path; do [ -d "$system$path" ] || echo "$path"; done <<<"$listed") \
    ${!list} "share/doc/$package/copyright" "share/doc/$package/changelog.gz"
  while read -r path; do
    [ -e "$system$path" ] || fail "$path is listed by dpkg -L but missing"
  done <<<"$listed"
done <<<"$packages"
[ "$(PKG_CONFIG_PATH=$system/usr/lib/pkgconfig pkg-config --modversion lumenio)" = 0.12 ] ||
  fail "pkg-config does not find lumenio in $system/usr"
quiet cmake -S "$examples" -B "$work/examples-system" -G Ninja -DCMAKE_PREFIX_PATH="$system/usr"
quiet cmake --build "$work/examples-system"
dropin=$system/usr/lib/lumenio-sim
expect_output '^sent 48 frames of 24 channels' run_sim "$work/examples-system/chase"
unit=$system/lib/systemd/system/lumenio-bridge.service
[ -f "$unit" ] || fail "the package installs no lumenio-bridge.service"
grep -q '^lumenio:' "$system/etc/passwd" 2>/dev/null ||
  fail "postinst made no user lumenio in $system (systemd-sysusers --root)"
if command -v systemd-analyze >/dev/null; then
  # The unit as installed, its programs looked up in the throwaway root.
  sed "s#=/usr/#=$system/usr/#g" "$unit" >"$work/lumenio-bridge.service"
  quiet systemd-analyze verify --man=no "$work/lumenio-bridge.service"
fi
expect_output '^lumenio 0\.12' "$system/usr/bin/lumenio" --version
expect_output 'DMXSEND' "$system/usr/bin/lumenio" demo --fast
in_root --purge lumenio liblumenio-dev liblumenio0 || fail "dpkg --purge"
left=$(cd "$system" && find . \( -path ./var -o -path "./etc/*passwd*" -o -path "./etc/*group*" -o -path "./etc/*shadow*" -o -path ./etc/.pwd.lock \) -prune -o ! -type d -print)
[ -z "$left" ] || fail "files left after dpkg --purge: $left"
say "dpkg -i, dpkg -L, examples against the install, the installed tool, dpkg --purge: as expected"
say "(in the throwaway root $system; the dependencies installable here, by apt-get -s)"

echo "-- Windows zips"
for winbuild in ${LUMENIO_WINDOWS_BUILDS:-$root/build/windows-x86 $root/build/windows-x64}; do
  preset=$(basename "$winbuild")
  if [ ! -f "$winbuild/CPackConfig.cmake" ] ||
    [ -z "$(find "$winbuild" -name lumenio.dll -print -quit)" ]; then
    say "$preset: no build, skipped"
    continue
  fi
  quiet cmake --build "$winbuild" --target lumenio lumenio-sim
  tool_entry=""
  if grep -q '^LUMENIO_BUILD_TOOL:BOOL=ON' "$winbuild/CMakeCache.txt"; then
    quiet cmake --build "$winbuild" --target lumenio-tool
    tool_entry=bin/lumenio.exe
  fi
  quiet cpack -G ZIP --config "$winbuild/CPackConfig.cmake" -B "$work/zip-$preset"
  zip=$(ls "$work/zip-$preset"/lumenio-*.zip)
  top=$(basename "$zip" .zip)
  listing=$(cmake -E tar tf "$zip")
  for entry in bin/lumenio.dll lib/lumenio.lib lib/lumenio.def include/lumenio.h \
    bin/lumenio-sim.dll lib/lumenio-sim.lib lib/lumenio-sim.def include/lumenio_sim.h \
    lib/cmake/lumenio/lumenioConfig.cmake $tool_entry; do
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
  say "$(basename "$zip"): DLLs, import libraries, .def files, headers${tool_entry:+, $tool_entry}; clients link"
done
echo "-- scripts/demo and scripts/setup demo"
# The demo as a new user runs it, then the install its last hint names,
# word for word but into a temporary prefix instead of the machine's.
"$root/scripts/demo" --fast >"$work/demo.out" 2>"$work/demo.err" ||
  fail "scripts/demo --fast: $(cat "$work/demo.err")"
hint=$(grep -o '`[^`]*cmake --install[^`]*`' "$work/demo.err" | head -n 1 | tr -d '`')
[ -n "$hint" ] || fail "scripts/demo names no install command: $(cat "$work/demo.err")"
read -r -a words <<<"${hint#sudo }"
quiet "${words[@]}" --prefix "$work/demo-prefix"
expect_output '^lumenio 0\.12' "$work/demo-prefix/bin/lumenio" --version
expect_output 'DMXSEND' "$work/demo-prefix/bin/lumenio" demo --fast
[ -f "$work/demo-prefix/share/man/man1/lumenio.1.gz" ] || fail "$hint installed no manual page"
say "scripts/demo ran; its hint '$hint' installed a tool that runs (into a temporary prefix)"
demo_set=$("$root/scripts/setup" --list demo)
# Every package the demo's set pulls in (no recommends, as scripts/setup
# installs), by name.
closure=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
  --no-replaces --no-enhances $demo_set | grep -v '^ ' | sort -u)
heavy=$(grep -E '^(wine|g\+\+-mingw|gcc-mingw|mingw|clang|libclang|llvm|ola|libola)' <<<"$closure" || true)
[ -z "$heavy" ] || fail "scripts/setup demo would install $(tr '\n' ' ' <<<"$heavy")"
# A build that fails: a stand-in cmake whose build step fails as ninja does.
mkdir -p "$work/fakebin"
cat >"$work/fakebin/cmake" <<'FAKE'
#!/bin/sh
case "$1" in --preset) exit 0 ;; esac
echo "[1/2] Building CXX object tools/lumenio/probe.cpp.o"
echo "FAILED: tools/lumenio/probe.cpp.o"
echo "probe.cpp:128:15: error: planted compile error"
echo "[2/2] Building CXX object tools/lumenio/trace.cpp.o"
echo "ninja: build stopped: subcommand failed."
exit 1
FAKE
chmod +x "$work/fakebin/cmake"
set +e
PATH=$work/fakebin:$PATH "$root/scripts/demo" --fast >"$work/demo.out" 2>"$work/demo.err"
rc=$?
set -e
[ "$rc" = 1 ] && [ ! -s "$work/demo.out" ] && grep -q '^demo: building' "$work/demo.err" &&
  grep -q 'error: planted compile error' "$work/demo.err" && ! grep -q '^\[2/2\]' "$work/demo.err" ||
  fail "scripts/demo with a failing build: status $rc, stdout: $(cat "$work/demo.out"), stderr: $(cat "$work/demo.err")"
say "the demo's packages pull in none of Wine, MinGW, clang, OLA; a failed build shows its error"
echo "-- packaging: all checks passed"
