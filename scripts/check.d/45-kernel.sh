# The Linux backends on a real kernel: boots Debian's kernel in QEMU (KVM
# when it works, TCG otherwise) with an emulated parallel port at each of the
# three bases, loads parport_pc and ppdev inside, and runs the guest's cases
# (tests/platform/kernel/init.sh): ppdev as root and as a user in group lp,
# direct I/O without ppdev, users without access, a port held by another
# program, a client signalled while the port is held, the card window under
# STRICT_DEVMEM, the tool's own `trace DMXSEND --vcd` through ppdev and
# through direct I/O, and a second boot with lockdown=integrity. On the host,
# tests/platform/kernel/check_trace.py checks what the programs printed and,
# from QEMU's trace of every parallel-port access, that the register
# sequences equal the simulated box's, that Control bits 5-7 are never
# written and that nothing else of the three bases is touched; of the tool's
# trace, that its listing is what reached the port and that its waveform
# strobes the levels sent. A third boot, box, has the simulated box answer
# behind QEMU's port at 0x378 (tests/platform/kernel/box/): every box
# operation through direct I/O and ppdev, with and without the box's faults,
# and the tool's commands, checked by box/check_box.py against the reference
# and `lumenio trace --sim`, with the strobe's width timed inside QEMU. Last,
# box/card-boot.sh: the simulated card over the guest's RAM at 0xD0000.
#
# Needs the default build (10-default.sh); runs beside the lint step (see
# scripts/check), QEMU keeping about one core busy. Skipped, loudly, only
# where QEMU or the kernel cannot run at all; in CI that is an error.
# check: beside 15-lint
set -euo pipefail

start=$SECONDS
build=build/default
out=$build/kernel-guest
guest=$build/tests/platform/kernel/lumenio-kernel-guest
reference=$build/tests/platform/kernel/lumenio-kernel-reference
box=$build/tests/platform/kernel/box
if [ ! -x "$guest" ] || [ ! -x "$reference" ] || [ ! -x "$build/tools/lumenio/lumenio" ] ||
   [ ! -x "$box/lumenio-kernel-box-reference" ] || [ ! -x "$box/lumenio-kernel-card-host" ]; then
  cmake --preset default
  cmake --build --preset default --target lumenio lumenio-tool lumenio-kernel-guest \
    lumenio-kernel-reference lumenio-kernel-box-shim lumenio-kernel-box-guest \
    lumenio-kernel-box-reference lumenio-kernel-card-host
fi

skip() {
  if [ "${CI:-}" = true ]; then
    echo "45-kernel: FAILED: $1 (see scripts/packages.d/kernel.txt)" >&2
    exit 1
  fi
  echo "45-kernel: SKIPPED: $1 (scripts/setup installs what it needs)"
  exit 0
}
command -v python3 >/dev/null || skip "python3 missing"

rm -rf "$out"
for boot in main lockdown box; do
  status=0
  tests/platform/kernel/run-guest.sh "$build" "$out" "$boot" || status=$?
  if [ "$status" = 77 ]; then
    skip "QEMU or the kernel cannot run here"
  elif [ "$status" != 0 ]; then
    echo "45-kernel: the $boot boot did not finish; its console:" >&2
    tail -n 40 "$out/$boot.console" >&2 || true
    exit 1
  fi
done
status=0
python3 tests/platform/kernel/check_trace.py check "$out" "$reference" main lockdown || status=1
python3 tests/platform/kernel/box/check_box.py "$out" "$box/lumenio-kernel-box-reference" \
  "$build/tools/lumenio/lumenio" || status=1
tests/platform/kernel/box/card-boot.sh "$build" "$out/card" || status=1
[ "$status" = 0 ] || exit 1
echo "45-kernel: done in $((SECONDS - start)) s"
