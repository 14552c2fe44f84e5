#!/bin/busybox sh
# /init of the kernel step's box boot (lumenio.boot=box): the simulated box
# answers behind QEMU's parallel port at 0x378 (box/shim.c). Runs every case
# of box/cases.hpp through direct I/O as root with no parport driver loaded,
# then loads parport_pc and ppdev and runs them again as a user of group lp
# through ppdev; then the tool's own commands on the box through each path.
# Each case is announced on the console ("=== case NAME") and marked on the
# second serial port, which the box host reads (box/box_host.hpp).
/bin/busybox --install -s /bin
export PATH=/bin:/usr/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp

B=/usr/bin/lumenio-kernel-box-guest
G=/usr/bin/lumenio-kernel-guest
TOOL=/usr/bin/lumenio
USER_LP="1000 1000 7"

chmod 666 /dev/ttyS1
stty -F /dev/ttyS1 raw -echo 115200
exec 3>/dev/ttyS1

begin() {
  case_name=$1
  $B mark "case $1"
  echo "=== case $1 (uptime $(cut -d" " -f1 /proc/uptime))"
}
end() {
  $B mark "end"
  echo "=== end $case_name"
}
run() {
  timeout 120 "$@" 2>&1
  echo "exit $?"
}
# tools PATH: the tool's commands on the box, each a case of its own.
tools() {
  begin "$1/tool-probe"
  run $TOOL probe --port 0x378
  end
  for op in DMXSENSE DMXIDENT DMXREV DMXCAPTURE DMXSEND; do
    begin "$1/tool-trace-$op"
    $B mark "input 0 1,2,3,4,5,6,7,8"
    run $TOOL trace $op --port 0x378 --channels 8 --levels 1,128,85,170,255,0,60,195
    end
  done
  begin "$1/tool-capture"
  $B mark "input 0 9,8,7,6,5,4,3,2,1,0,255"
  run $TOOL capture 0x378 --count 2
  end
  begin "$1/tool-send"
  run $TOOL send 0x378 1-512=255
  end
  begin "$1/tool-monitor"
  $B mark "input 0 100,200"
  run timeout -s INT 1 $TOOL monitor 0x378
  end
}

echo "=== boot box"
echo "=== case raw/cases (uptime $(cut -d" " -f1 /proc/uptime))"
run $B cases raw
echo "=== end raw/cases"
tools raw

for m in parport parport_pc ppdev; do insmod "/lib/modules/$m.ko" || echo "guest: insmod $m failed"; done
for d in /dev/parport*; do chgrp 7 "$d"; chmod 660 "$d"; done
for p in /proc/sys/dev/parport/parport*; do
  [ -e "$p/base-addr" ] && echo "guest: $(basename "$p") base $(cat "$p/base-addr")"
done

echo "=== case ppdev/cases (uptime $(cut -d" " -f1 /proc/uptime))"
# shellcheck disable=SC2086 # the three ids are three words
run $G asuser $USER_LP $B cases ppdev
echo "=== end ppdev/cases"
tools ppdev

if dmesg | grep -E -i "oops|BUG:|general protection|Call Trace"; then
  echo "guest: kernel fault"
else
  echo "guest: no kernel fault"
fi
echo "=== done box"
$B mark "done"
poweroff -f
