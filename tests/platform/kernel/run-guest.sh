#!/bin/bash
# Boots Debian's kernel in QEMU with an initramfs made here (busybox, the
# parport modules of the installed kernel, the built tool, library and guest
# test program, and init.sh as /init), three ISA parallel ports (0x378,
# 0x278, 0x3BC) with nothing attached, and QEMU's trace of I/O accesses on.
#
#   run-guest.sh BUILD_DIR OUT_DIR BOOT
#
# BOOT is main, lockdown or bench (see init.sh), or box: the simulated box
# answers at 0x378 (box/init.sh, box/shim.c; its log is OUT_DIR/box.log),
# or card: guest RAM in OUT_DIR/card.ram for box/card-boot.sh. Leaves
# OUT_DIR/BOOT.console (the guest's console) and, for main and lockdown,
# OUT_DIR/BOOT.trace (the parallel-port accesses and the guest's marks,
# reduced by check_trace.py).
# KVM is used when /dev/kvm can be opened and the guest prints something
# within 12 s under it; otherwise the boot is repeated under TCG.
# Exit status: 0 the guest ran to its end; 1 it did not; 77 QEMU or the
# kernel cannot run here at all.
set -euo pipefail

build=$(realpath "$1")
out=$(realpath -m "$2")
boot=$3
here=$(dirname "$(realpath "$0")")
mkdir -p "$out"

kernel=$(ls -1v /boot/vmlinuz-* 2>/dev/null | tail -n 1 || true)
qemu=$(command -v qemu-system-x86_64 || true)
if [ -z "$kernel" ] || [ -z "$qemu" ] || [ ! -r "$kernel" ] || ! command -v busybox >/dev/null; then
  echo "run-guest: cannot run: needs qemu-system-x86_64, busybox and a readable /boot/vmlinuz-*" \
       "(scripts/packages.d/kernel.txt)" >&2
  exit 77
fi
release=${kernel#/boot/vmlinuz-}
modules=/lib/modules/$release/kernel

root=$(mktemp -d)
chmod 755 "$root"
cleanup() { rm -rf "$root"; [ -n "${qemu_pid:-}" ] && kill "$qemu_pid" 2>/dev/null || true; }
trap cleanup EXIT
mkdir -p "$root"/{bin,usr/bin,proc,sys,dev,tmp,etc,lib/modules}
cp "$(command -v busybox)" "$root/bin/busybox"
cp "$here/init.sh" "$root/init"
[ "$boot" = box ] && cp "$here/box/init.sh" "$root/init"
[ "$boot" = card ] && cp "$here/box/card-init.sh" "$root/init"
for m in parport/parport parport/parport_pc; do
  found=$(ls "$modules/drivers/$m.ko"* 2>/dev/null | head -n 1)
  [ -n "$found" ] || { echo "run-guest: $modules/drivers/$m.ko missing" >&2; exit 77; }
  case "$found" in
  *.xz) xz -dc "$found" > "$root/lib/modules/$(basename "$m").ko" ;;
  *.zst) zstd -qdc "$found" > "$root/lib/modules/$(basename "$m").ko" ;;
  *) cp "$found" "$root/lib/modules/" ;;
  esac
done
found=$(ls "$modules/drivers/char/ppdev.ko"* | head -n 1)
case "$found" in
*.xz) xz -dc "$found" > "$root/lib/modules/ppdev.ko" ;;
*) cp "$found" "$root/lib/modules/ppdev.ko" ;;
esac
programs=("$build/tools/lumenio/lumenio" "$build/tests/platform/kernel/lumenio-kernel-guest")
[ "$boot" = box ] && programs+=("$build/tests/platform/kernel/box/lumenio-kernel-box-guest")
for p in "${programs[@]}"; do
  [ -x "$p" ] || { echo "run-guest: $p not built" >&2; exit 1; }
  cp "$p" "$root/usr/bin/"
done
cp -L "$build/src/liblumenio.so.0" "$root/lib/"
# The shared libraries the programs need, where the dynamic loader looks.
for lib in $(ldd "${programs[@]}" "$build/src/liblumenio.so.0" |
             awk '/=> \//{print $3} /^\t\/lib/{print $1}' | sort -u); do
  case "$lib" in */liblumenio.so*) continue ;; esac
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done
mkdir -p "$root/lib64"
[ -e "$root/lib64/ld-linux-x86-64.so.2" ] || cp -L /lib64/ld-linux-x86-64.so.2 "$root/lib64/"
printf 'root:x:0:0::/:/bin/sh\ndmx:x:1000:1000::/tmp:/bin/sh\nother:x:1001:1001::/tmp:/bin/sh\n' \
  > "$root/etc/passwd"
printf 'root:x:0:\nlp:x:7:dmx\ndmx:x:1000:\nother:x:1001:\n' > "$root/etc/group"
initrd=$out/initrd-$boot.gz
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) > "$initrd"

append="console=ttyS0 panic=-1 lumenio.boot=$boot"
[ "$boot" = lockdown ] && append="$append lockdown=integrity"
console=$out/$boot.console
trace=$out/$boot.trace

# One boot; $1 is the accelerator. Sets qemu_pid, reducer_pid.
start() {
  rm -f "$console" "$out/$boot.fifo"
  local traceargs=() lpt0=(-chardev null,id=lpt0) serial1=(-serial null) preload=() ram=()
  if [ "$boot" = box ]; then
    lpt0=(-chardev "parallel,id=lpt0,path=$out/box.port")
    serial1=(-chardev "file,id=marks,path=$out/box.marks" -serial chardev:marks)
    preload=(env "LD_PRELOAD=$build/tests/platform/kernel/box/lumenio-kernel-box-shim.so"
             "LUMENIO_BOX_PORT=$out/box.port" "LUMENIO_BOX_MARKS=$out/box.marks"
             "LUMENIO_BOX_LOG=$out/box.log")
  elif [ "$boot" = card ]; then
    # Guest RAM in a file that box/card-boot.sh's card host maps too.
    ram=(-object "memory-backend-file,id=ram,size=256M,mem-path=$out/card.ram,share=on"
         -machine memory-backend=ram)
  elif [ "$boot" != bench ]; then
    mkfifo "$out/$boot.fifo"
    python3 "$here/check_trace.py" reduce "$out/$boot.fifo" "$trace" &
    reducer_pid=$!
    traceargs=(-trace 'parallel_ioport_*' -trace 'memory_region_ops_*' -D "$out/$boot.fifo")
  fi
  "${preload[@]}" "$qemu" -accel "$1" -machine pc -m 256 -smp 1 -nodefaults -no-user-config \
    -display none -kernel "$kernel" -initrd "$initrd" -append "$append" -no-reboot \
    -chardev file,id=console,path="$console" -serial chardev:console "${serial1[@]}" \
    "${ram[@]}" "${lpt0[@]}" -device isa-parallel,chardev=lpt0,index=0,iobase=0x378,irq=7 \
    -chardev null,id=lpt1 -device isa-parallel,chardev=lpt1,index=1,iobase=0x278,irq=5 \
    -chardev null,id=lpt2 -device isa-parallel,chardev=lpt2,index=2,iobase=0x3bc,irq=7 \
    "${traceargs[@]}" &
  qemu_pid=$!
}
# Waits for the running boot: kills it when the console has said nothing
# within $1 s of the start, or nothing new for $2 s after that.
watch() {
  local silent=0 size=0 now limit=$1
  while kill -0 "$qemu_pid" 2>/dev/null; do
    sleep 1
    now=$(stat -c %s "$console" 2>/dev/null || echo 0)
    if [ "$now" = "$size" ]; then silent=$((silent + 1)); else silent=0; size=$now; limit=$2; fi
    if [ "$silent" -ge "$limit" ]; then
      kill "$qemu_pid" 2>/dev/null || true
      wait "$qemu_pid" 2>/dev/null || true
      if [ -n "${reducer_pid:-}" ]; then wait "$reducer_pid" 2>/dev/null || true; fi
      return 1
    fi
  done
  wait "$qemu_pid" || true
  if [ -n "${reducer_pid:-}" ]; then wait "$reducer_pid" || true; fi
  return 0
}

started=$SECONDS
accel=tcg
# A boot that found KVM unusable leaves a note for the next one in OUT_DIR.
if [ -r /dev/kvm ] && [ -w /dev/kvm ] && [ "$(cat "$out/accel" 2>/dev/null)" != tcg ]; then
  echo "run-guest: $boot: trying KVM"
  accel=kvm
  start kvm
  # A stock kernel hangs early under KVM on some hosts: give it 12 s to say
  # anything, then fall back to TCG.
  if ! watch 12 240; then
    if [ -s "$console" ]; then
      echo "run-guest: $boot: the KVM guest went silent; trying TCG"
    else
      echo "run-guest: $boot: the KVM guest printed nothing in 12 s; falling back to TCG"
    fi
    accel=tcg
  fi
fi
if [ "$accel" = tcg ]; then
  start tcg
  watch 240 240 || echo "run-guest: $boot: the TCG guest went silent" >&2
fi
qemu_pid=
echo "$accel" > "$out/accel"
echo "run-guest: $boot: $accel, $((SECONDS - started)) s"
grep -q "=== done $boot" "$console" || { echo "run-guest: $boot: the guest did not finish" >&2; exit 1; }
