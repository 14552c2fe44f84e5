#!/bin/busybox sh
# /init of the kernel step's card boot (lumenio.boot=card, box/card-boot.sh):
# the simulated card runs on the build host over the guest RAM at 0xD0000. The
# chipset's PAM register for 0xD0000-0xD7FFF (config offset 0x5C of the host
# bridge) is set to 0x33, read and write to RAM, or the range stays
# read-only as the BIOS leaves it; then the tool probes, captures from and
# sends to the card.
/bin/busybox --install -s /bin
export PATH=/bin:/usr/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
TOOL=/usr/bin/lumenio
run() {
  timeout 60 "$@" 2>&1
  echo "exit $?"
}
echo "=== boot card"
printf '\063' | dd of=/proc/bus/pci/00/00.0 bs=1 seek=92 count=1 conv=notrunc 2>&1
echo "guest: PAM 0x5C $(dd if=/proc/bus/pci/00/00.0 bs=1 skip=92 count=1 2>/dev/null | od -An -tx1)"
# Start the card host's card: "GO" just past the window, which it clears.
printf 'GO' | dd of=/dev/mem bs=1 seek=$((0xD0800)) count=2 conv=notrunc 2>/dev/null
for _ in $(seq 100); do
  [ "$(dd if=/dev/mem bs=1 skip=$((0xD0800)) count=2 2>/dev/null | od -An -tx1 | tr -d ' ')" = 0000 ] && break
  sleep 0.1
done
echo "guest: card window $(dd if=/dev/mem bs=1 skip=$((0xD0000)) count=16 2>/dev/null | od -An -c | tr -s ' ')"
echo "=== case card-probe"
run $TOOL probe --window 0xD00
echo "=== end card-probe"
echo "=== case card-capture"
run $TOOL capture 0xD00 --count 2
echo "=== end card-capture"
echo "=== case card-send"
run $TOOL send 0xD00 1-8=200
echo "=== end card-send"
echo "=== done card"
poweroff -f
