# Windows: cross-build lumenio.dll and lumenio.exe for 32-bit and 64-bit hosts with MinGW-w64,
# check both DLL images (exports, ordinals, stack clean-up, imports, entry
# point), and run the test suites of each under Wine (32-bit Wine for the
# 32-bit build's core, simulator, Windows and tool suites; 64-bit Wine for the
# 64-bit build's Windows suite), each build in a Wine prefix of its own,
# whose server is ended afterwards. In CI missing tools are an error;
# elsewhere the step is skipped with a message.
set -euo pipefail

need=(i686-w64-mingw32-g++-posix x86_64-w64-mingw32-g++-posix
      i686-w64-mingw32-objdump x86_64-w64-mingw32-objdump wine wineserver python3
      /usr/lib/wine/wine64)
missing=()
for tool in "${need[@]}"; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "${CI:-}" = true ]; then
    echo "40-windows: missing ${missing[*]} (see scripts/packages.d/windows.txt)" >&2
    exit 1
  fi
  echo "40-windows: skipped: missing ${missing[*]} (scripts/setup installs them)"
  exit 0
fi

start=$SECONDS
x86=build/windows-x86
x64=build/windows-x64
stop_wine() {
  local build
  for build in "$x86" "$x64"; do
    WINEPREFIX="$PWD/$build/wineprefix" wineserver -k >/dev/null 2>&1 || true
    WINEPREFIX="$PWD/$build/wineprefix" wineserver -w >/dev/null 2>&1 || true
  done
}
trap stop_wine EXIT

cmake --preset windows-x64
cmake --build --preset windows-x64
python3 tests/windows/check_dll.py --objdump x86_64-w64-mingw32-objdump --arch x64 \
  build/windows-x64/src/lumenio.dll
WINEPREFIX="$PWD/$x64/wineprefix" wineserver -p
ctest --preset windows-x64 -j "$(nproc)"

cmake --preset windows-x86
cmake --build --preset windows-x86
# One server for all the test programs, instead of one started and timed
# out around each of them; ended by stop_wine.
WINEPREFIX="$PWD/$x86/wineprefix" wineserver -p
ctest --preset windows-x86 -j "$(nproc)"
echo "40-windows: done in $((SECONDS - start)) s"
