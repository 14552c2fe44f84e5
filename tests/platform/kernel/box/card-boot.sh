#!/bin/bash
# The card on a real kernel, the kernel step's last boot: boots
# the step's guest with its RAM in a shared file, runs the simulated card
# over the window at 0xD0000 of that file on the build host
# (lumenio-kernel-card-host), and checks that the tool in the guest
# identified the card, captured its input and sent levels to it.
#
#   tests/platform/kernel/box/card-boot.sh [BUILD_DIR [OUT_DIR]]
#
# QEMU has no device that hands ISA memory accesses to another process, so
# the card host polls the window while the guest runs: it sees the guest's
# writes only after they happen and answers in its own time, and the library
# gives up on a card after its poll budget (about 0.1 s under emulation).
# On a loaded machine the card could therefore miss a request; it passed 20
# boots of 20 pinned to two CPUs while parallel builds ran (load 14-24), so
# the step runs it. Exit status 0: every check held.
set -euo pipefail
here=$(dirname "$(realpath "$0")")
build=$(realpath "${1:-build/default}")
out=$(realpath -m "${2:-$build/kernel-card}")
mkdir -p "$out"
host=$build/tests/platform/kernel/box/lumenio-kernel-card-host
[ -x "$host" ] || { echo "card-boot: $host not built" >&2; exit 1; }
rm -f "$out/card.stop" "$out/card.ram"
truncate -s 256M "$out/card.ram"
"$host" "$out/card.ram" "$out/card.stop" > "$out/card.host" 2>&1 &
host_pid=$!
trap 'touch "$out/card.stop"; wait "$host_pid" 2>/dev/null || true' EXIT
echo tcg > "$out/accel"
status=0
"$here/../run-guest.sh" "$build" "$out" card || status=$?
touch "$out/card.stop"
wait "$host_pid" || status=1
trap - EXIT
[ "$status" = 0 ] || { echo "card-boot: the boot did not finish (status $status)" >&2; exit 1; }
failed=0
expect() { # expect PATTERN WHAT
  if ! tr -s ' \r\n' ' ' < "$out/card.console" | grep -Eq "$1"; then
    echo "card-boot: FAILED: $2" >&2
    failed=1
  fi
}
expect 'guest: PAM 0x5C 33' "the PAM register did not take 0x33"
expect '"DMXOEM 512 V1.2"' "probe did not read the card's revision text"
expect 'frame 1: start code 0, 8 levels 1-8 \| 11 22 33 44 55 66 77 88' "capture did not get the card's input"
expect '=== case card-send .*exit 0 === end card-send' "send did not exit 0"
grep -q '^card: levels 200 200 200 200 200 200 200 200$' "$out/card.host" ||
  { echo "card-boot: FAILED: the card's level buffer does not hold what was sent" >&2; failed=1; }
cat "$out/card.host"
[ "$failed" = 0 ] && echo "card-boot: the card answered through /dev/mem"
exit "$failed"
