#!/bin/busybox sh
# /init of the guest that scripts/check.d/45-kernel.sh boots: runs the cases
# of one boot (lumenio.boot=main, lockdown or bench on the kernel command
# line) and powers off. Each case is announced on the console ("=== case
# NAME") and marked in the I/O trace (guest mark), so that the host can check
# both what the programs printed and what reached the parallel ports.
/bin/busybox --install -s /bin
export PATH=/bin:/usr/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t securityfs none /sys/kernel/security 2>/dev/null
mount -t tmpfs tmp /tmp

G=/usr/bin/lumenio-kernel-guest
TOOL=/usr/bin/lumenio
USER_LP="1000 1000 7"  # in group lp
USER_NONE="1001 1001 -" # no group that gives access
boot=main
for word in $(cat /proc/cmdline); do
  case "$word" in lumenio.boot=*) boot=${word#lumenio.boot=} ;; esac
done

# Keep the marker port open so that the driver sets it up once, now, and not
# between the accesses of a case.
chmod 666 /dev/ttyS1
stty -F /dev/ttyS1 raw -echo 115200
exec 3>/dev/ttyS1

begin() {
  case_name=$1
  $G mark "case:$1"
  echo "=== case $1 (uptime $(cut -d" " -f1 /proc/uptime))"
}
end() {
  $G mark "case-end"
  echo "=== end $case_name"
}
# run COMMAND...: with a watchdog far above any bounded call; prints the status.
run() {
  timeout 120 "$@" 2>&1
  echo "exit $?"
}
as() { # as "UID GID GROUPS" COMMAND...
  ids=$1
  shift
  # shellcheck disable=SC2086 # the three ids are three words
  run $G asuser $ids "$@"
}
load() {
  for m in "$@"; do insmod "/lib/modules/$m.ko" || echo "guest: insmod $m failed"; done
}
devices() {
  for d in /dev/parport*; do chgrp 7 "$d"; chmod 660 "$d"; done
  for p in /proc/sys/dev/parport/parport*; do
    [ -e "$p/base-addr" ] && echo "guest: $(basename "$p") base $(cat "$p/base-addr")"
  done
}
holder() { # holder DEVICE [excl]: start it, wait until it holds the port
  $G hold "$@" > /tmp/holder.out 2>&1 &
  holder_pid=$!
  for _ in $(seq 100); do grep -q holding /tmp/holder.out && break; sleep 0.1; done
  cat /tmp/holder.out
  echo "guest: active $(cat /proc/sys/dev/parport/$parport/devices/active)"
}
# await PID: waits for PID to end, at most 60 s; kills it if it does not.
await() {
  for _ in $(seq 600); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$1" 2>/dev/null; then
    echo "guest: process $1 hung"
    kill -KILL "$1"
  fi
  wait "$1"
}
stop_holder() {
  kill -TERM "$holder_pid"
  await "$holder_pid"
  grep released /tmp/holder.out
}
# traced: the tool's own trace of DMXSEND of the script's levels on 0x378,
# as root: its listing on the console, its waveform as base64 between
# "guest: vcd" lines (the console is the only way out of the guest).
traced() {
  $G mark "op:trace"
  timeout 120 $TOOL trace DMXSEND --port 0x378 --channels 8 \
    --levels 1,128,85,170,255,0,60,195 --vcd /tmp/trace.vcd > /tmp/trace.out 2>&1
  echo "exit $?"
  cat /tmp/trace.out
  echo "guest: vcd begin"
  base64 /tmp/trace.vcd
  echo "guest: vcd end"
}
# masked WHAT COMMAND...: runs COMMAND (with the watchdog, as run) in a mount
# namespace of its own where part of the kernel's view of the ports is hidden:
#   view     a tmpfs over /proc/sys/dev (the parports' sysctl files)
#   ioports  that, and an empty file over /proc/ioports
#   active   an empty file over this port's devices/active
: > /tmp/empty
masked() {
  what=$1
  shift
  case "$what" in
  view) setup="mount -t tmpfs none /proc/sys/dev" ;;
  ioports) setup="mount -t tmpfs none /proc/sys/dev && mount --bind /tmp/empty /proc/ioports" ;;
  active) setup="mount --bind /tmp/empty /proc/sys/dev/parport/$parport/devices/active" ;;
  esac
  # shellcheck disable=SC2016 # $@ is the inner shell's
  run unshare -m sh -c "$setup && exec \"\$@\"" sh "$@"
}
oops_check() {
  if dmesg | grep -E -i "oops|BUG:|general protection|Call Trace"; then
    echo "guest: kernel fault"
  else
    echo "guest: no kernel fault"
  fi
}

echo "=== boot $boot"
case "$boot" in
main)
  begin raw-root
  run $TOOL probe --port 0x378
  run $G ops 0x378 sense
  end

  begin raw-user-no-access
  as "$USER_NONE" $TOOL probe --port 0x378
  end

  begin trace-raw
  traced
  end

  # A program that registers the box before any parport driver is loaded
  # (as a user: no direct I/O either), then again once parport_pc and ppdev
  # are: its frames then reach the port through ppdev.
  rm -f /tmp/go
  begin late-driver-absent
  timeout 120 $G asuser $USER_LP $G late 0x378 /tmp/go > /tmp/late.out 2>&1 &
  late=$!
  for _ in $(seq 100); do grep -q "late waiting" /tmp/late.out && break; sleep 0.1; done
  end
  load parport parport_pc ppdev
  devices
  begin late-driver
  touch /tmp/go
  await "$late"
  echo "exit $?"
  cat /tmp/late.out
  end
  rmmod ppdev # the next case is parport_pc without ppdev

  begin ppdev-absent
  run $TOOL probe --port 0x378
  end

  load ppdev
  devices
  parport=$(for p in /proc/sys/dev/parport/parport*; do
    [ "$(cut -f1 "$p/base-addr")" = 888 ] && basename "$p"; done)
  dev=/dev/$parport

  begin ppdev-root
  run $TOOL probe --port 0x378
  run $G ops 0x378
  end

  begin ppdev-user
  as "$USER_LP" $G ops 0x378
  end

  begin ppdev-user-no-access
  as "$USER_NONE" $TOOL probe --port 0x378
  end

  begin trace-ppdev
  traced
  end

  # The kernel's view hidden, as a container or a mount namespace may: root
  # finds the port in /proc/ioports and claims it through ppdev; with that
  # hidden too nothing tells whether a driver has the port, so nothing
  # touches it.
  begin view-hidden-root
  masked view $TOOL probe --port 0x378
  masked view $G ops 0x378
  end

  begin view-unreadable-root
  masked ioports $TOOL probe --port 0x378
  masked ioports $G ops 0x378 sense
  end

  holder "$dev"
  begin held-root
  run $TOOL probe --port 0x378
  run $G ops 0x378 sense
  end
  stop_holder

  # devices/active masked while another program holds the port: no claim
  # (a shared one would sleep until the holder lets go), and the holder
  # still lets go.
  holder "$dev"
  begin held-active-masked
  masked active $TOOL probe --port 0x378
  masked active $G ops 0x378 sense
  $G mark op:release
  stop_holder
  oops_check
  end

  holder "$dev" excl
  begin held-exclusive-user
  as "$USER_LP" $TOOL probe --port 0x378
  end
  stop_holder

  holder "$dev"
  begin signalled
  $G client 0x378 > /tmp/client.out 2>&1 &
  client=$!
  for _ in $(seq 100); do grep -q ready /tmp/client.out && break; sleep 0.1; done
  for _ in 1 2 3; do kill -TERM "$client"; sleep 0.2; done
  stop_holder
  sleep 0.2
  kill -USR1 "$client"
  await "$client"
  echo "exit $?"
  cat /tmp/client.out
  oops_check
  end

  # Signalled while it polls the free port through ppdev: the wait goes on,
  # nothing is retried or lost.
  begin signalled-waiting
  $G client 0x378 wait > /tmp/client.out 2>&1 &
  client=$!
  for _ in $(seq 100); do grep -q ready /tmp/client.out && break; sleep 0.1; done
  for _ in 1 2 3; do sleep 0.3; kill -TERM "$client"; done
  kill -USR1 "$client"
  await "$client"
  echo "exit $?"
  cat /tmp/client.out
  oops_check
  end

  begin card
  run $G card 0xD00
  run $TOOL probe --window 0xD00
  end
  ;;
lockdown)
  echo "guest: lockdown $(cat /sys/kernel/security/lockdown)"
  load parport parport_pc ppdev
  devices
  begin lockdown-root
  run $TOOL probe --port 0x3BC --window 0xD00
  run $G ops 0x378
  end
  ;;
bench)
  run $G bench 0x378
  load parport parport_pc ppdev
  run $G bench 0x378
  ;;
esac
oops_check
echo "=== done $boot"
$G mark "done"
poweroff -f
