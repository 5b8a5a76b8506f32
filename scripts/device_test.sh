#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The armhf suite on an emulated 32-bit ARM device: Debian's armhf kernel
# (linux-image-armmp) boots in qemu-system-arm (virt, Cortex-A15, 2 cores,
# 256 MiB) from an initramfs of busybox-static, the cross toolchain's C and
# C++ run time and the stripped test programs.  There the programs see what
# a device gives them: a 32-bit kernel with a 3 GiB user split, little
# memory, busybox init with the kernel's own sysctl defaults, /tmp on tmpfs.
#
# Every test case runs in a process of its own (as ctest runs them), each
# with a time limit; then the soak test at its default length and the
# descriptor and address-space tests run once more, each program whole.
# The last line is "N passed, N failed"; the exit status is non-zero on any
# failure, hang, or a device that did not finish.
#
#   bash scripts/device_test.sh            build, pack, boot, run
#   DEVICE_CASE_TIMEOUT=600                time limit of one test case (s)
#   DEVICE_RUN_TIMEOUT=2700                time limit of the whole boot (s)
#   DEVICE_SMP=2 DEVICE_MEM=256            cores and MiB of the device
#
# Work files (packages, root, initramfs, console log) are in build/device/.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
work=$src/build/device
case_timeout=${DEVICE_CASE_TIMEOUT:-600}
run_timeout=${DEVICE_RUN_TIMEOUT:-2700}
smp=${DEVICE_SMP:-2}
mem=${DEVICE_MEM:-256}
triple=arm-linux-gnueabihf
sysroot=/usr/$triple/lib

# Test cases that fail on the device for a known reason being mended: they
# run, their results are printed, and they count neither way.  None now.
known=()
# Run once more, whole, after the per-case pass: the soak test at its
# default length, descriptor exhaustion, threads within a 32-bit address space.
extra=(soak_test fd_exhaustion_test server_threads_test)

say() { printf 'device: %s\n' "$*"; }

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
for tool in qemu-system-arm cpio gzip $triple-strip; do
  command -v "$tool" >/dev/null || { echo "device: $tool is missing: bash scripts/setup.sh all" >&2; exit 1; }
done

# --- kernel and busybox, armhf packages from Debian -------------------------
mkdir -p "$work/debs"
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  say "adding the armhf architecture to apt"
  $SUDO dpkg --add-architecture armhf
  $SUDO apt-get update -qq
fi
fetch() {  # <package:armhf>: download it into $work/debs unless it is there
  local name=${1%%:*}
  if ! ls "$work/debs/${name}_"*.deb >/dev/null 2>&1; then
    say "apt-get download $1"
    (cd "$work/debs" && apt-get download "$1" 2>&1 | grep -v "^W: Download is performed unsandboxed" || true)
  fi
  ls "$work/debs/${name}_"*.deb >/dev/null 2>&1 || { echo "device: could not download $1" >&2; exit 1; }
}
fetch linux-image-armmp:armhf
fetch busybox-static:armhf
# The meta package names the kernel package of the day.
kpkg=$(dpkg-deb -f "$work"/debs/linux-image-armmp_*.deb Depends | sed -n 's/^\(linux-image-[^ ,]*-armmp\).*/\1/p')
[ -n "$kpkg" ] || { echo "device: linux-image-armmp names no kernel" >&2; exit 1; }
fetch "$kpkg:armhf"
rm -rf "$work/kernel" "$work/busybox" "$work/console.log.raw"
dpkg-deb -x "$work/debs/${kpkg}_"*.deb "$work/kernel"
dpkg-deb -x "$work"/debs/busybox-static_*.deb "$work/busybox"
kernel=$(ls "$work"/kernel/boot/vmlinuz-* | head -n 1)

# --- the armhf test programs ------------------------------------------------
say "building the armhf preset"
cmake --preset armhf >/dev/null
cmake --build --preset armhf -j"${DEVICE_JOBS:-6}"
b=$src/build/armhf

# --- the root ---------------------------------------------------------------
root=$work/root
rm -rf "$root"
mkdir -p "$root"/{bin,sbin,lib,etc,proc,sys,dev,tmp,root,run,qor}
# A mktemp-style 0700 root would refuse every test that drops to an
# unprivileged user.
chmod 0755 "$root"
chmod 1777 "$root/tmp"
cp "$work/busybox/bin/busybox" "$root/bin/busybox"
for lib in ld-linux-armhf.so.3 libc.so.6 libm.so.6 libdl.so.2 libpthread.so.0 librt.so.1 \
           libresolv.so.2 libnss_files.so.2 libgcc_s.so.1 libstdc++.so.6; do
  cp -L "$sysroot/$lib" "$root/lib/$lib"
done
# The library and the test programs' own shared objects.
cp -L "$b/libqor.so.1" "$root/lib/"
cp -L "$b"/lib/libgtest*.so.* "$root/lib/" 2>/dev/null || true
cp -L "$b/tests/delayshim/libqor_delay_shim.so" "$b/tests/linkorder/libqor_naive_sendmsg.so" "$root/lib/"
programs=()
for p in "$b"/tests/*_test "$b/tests/stress/soak_test"; do
  [ -x "$p" ] && programs+=("$p")
done
cp "${programs[@]}" "$root/qor/"
cp "$b"/tests/linkorder/sendmsg_link* "$b/examples/qor_demo" "$b/examples/qor_demo_cxx" "$root/qor/"
"$triple-strip" --strip-unneeded "$root"/lib/libqor* "$root"/qor/*
printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n' >"$root/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' >"$root/etc/group"
printf 'passwd: files\ngroup: files\nhosts: files\n' >"$root/etc/nsswitch.conf"
printf '127.0.0.1 localhost\n::1 localhost\n' >"$root/etc/hosts"

gtest_names=()
for p in "${programs[@]}"; do gtest_names+=("$(basename "$p")"); done
{
  echo "GTEST_PROGRAMS='${gtest_names[*]}'"
  echo "PLAIN_PROGRAMS='sendmsg_link sendmsg_link_lib_first sendmsg_link_interposed:--expect-interposed qor_demo qor_demo_cxx'"
  echo "KNOWN='${known[*]}'"
  echo "EXTRA='${extra[*]}'"
  echo "CASE_TIMEOUT=$case_timeout"
} >"$root/qor/run.conf"

cat >"$root/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin:/sbin HOME=/root
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev 2>/dev/null
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
mount -t tmpfs -o mode=1777 tmpfs /tmp
ip link set lo up
hostname device
. /qor/run.conf
cd /tmp

# One result line per case: "@@ <PASS|FAIL|SKIP|HANG|KNOWN-...> <program> <case>",
# the output of each case that did not pass before it.
result() {  # <program> <case> <status> <output file>
  case "$3" in
    PASS|SKIP|KNOWN-*|EXTRA-PASS) ;;
    *) echo "@@ output of $1 $2 (its last 100 lines):"; tail -n 100 "$4" ;;
  esac
  echo "@@ $3 $1 $2"
}
classify() {  # <rc> <output file> <gtest: 1|0>
  if [ "$1" -eq 137 ] || [ "$1" -eq 143 ]; then echo HANG
  elif [ "$3" = 1 ] && grep -q '^\[  SKIPPED \] 1 test' "$2"; then echo SKIP
  elif [ "$1" -eq 0 ] && { [ "$3" = 0 ] || grep -q '^\[  PASSED  \] 1 test' "$2"; }; then echo PASS
  else echo FAIL
  fi
}
run() {  # <program> <filter|""> <timeout>: sets rc, output in /tmp/case.out
  env_pre=""
  [ "$1" = cxx_test ] && env_pre="LD_PRELOAD=/lib/libqor_delay_shim.so"
  if [ -n "$2" ]; then
    env $env_pre timeout -s KILL "$3" /qor/$1 --gtest_filter="$2" >/tmp/case.out 2>&1 </dev/null
  else
    env $env_pre timeout -s KILL "$3" /qor/$1 >/tmp/case.out 2>&1 </dev/null
  fi
  rc=$?
}
echo "@@ BEGIN $(uname -r) $(nproc) cores $(awk '/MemTotal/ {print $2, $3}' /proc/meminfo)"
for p in $GTEST_PROGRAMS; do
  /qor/$p --gtest_list_tests >/tmp/list.out 2>&1 </dev/null || { echo "@@ output of $p list:"; cat /tmp/list.out; echo "@@ FAIL $p (list)"; continue; }
  for c in $(awk '/^[^ ]/ {s = $1} /^  / {print s $1}' /tmp/list.out | grep -v 'DISABLED_'); do
    run "$p" "$c" "$CASE_TIMEOUT"
    st=$(classify "$rc" /tmp/case.out 1)
    for k in $KNOWN; do [ "$k" = "$p:$c" ] && st=KNOWN-$st; done
    result "$p" "$c" "$st" /tmp/case.out
  done
done
for e in $PLAIN_PROGRAMS; do
  p=${e%%:*}; a=""
  [ "$p" != "$e" ] && a=${e#*:}
  timeout -s KILL "$CASE_TIMEOUT" /qor/$p $a >/tmp/case.out 2>&1 </dev/null
  rc=$?
  result "$p" "-" "$(classify "$rc" /tmp/case.out 0)" /tmp/case.out
done
for p in $EXTRA; do
  run "$p" "" "$CASE_TIMEOUT"
  st=$(classify "$rc" /tmp/case.out 0)
  grep -E '^\[  (PASSED|FAILED|SKIPPED) ' /tmp/case.out | sed "s/^/@@ extra $p /"
  result "$p" "(whole)" "EXTRA-$st" /tmp/case.out
done
echo "@@ END"
sync
poweroff -f
EOF
chmod 0755 "$root/init"

say "packing the initramfs"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet | gzip -1) >"$work/initrd.gz"
say "initramfs $(du -h "$work/initrd.gz" | cut -f1), kernel $(basename "$kernel")"

# --- boot and run -----------------------------------------------------------
log=$work/console.log
say "booting: qemu-system-arm -M virt -cpu cortex-a15 -smp $smp -m $mem (console in $log)"
start=$(date +%s)
set +e
timeout -s KILL "$run_timeout" qemu-system-arm -M virt -cpu cortex-a15 -smp "$smp" -m "$mem" \
  -kernel "$kernel" -initrd "$work/initrd.gz" \
  -append "console=ttyAMA0 rdinit=/init quiet loglevel=3 panic=-1" \
  -nic none -display none -no-reboot -monitor none -serial "file:$log.raw" </dev/null
qrc=$?
set -e
secs=$(( $(date +%s) - start ))
tr -d '\r' <"$log.raw" >"$log"

# --- results ----------------------------------------------------------------
# Print the output of whatever did not pass, then the lists and counts.
awk '/^@@ output of/ {show = 1; print; next} /^@@ (PASS|FAIL|SKIP|HANG|KNOWN|EXTRA|END)/ {show = 0} show' "$log"
passed=$(grep -c '^@@ PASS ' "$log" || true)
failed=$(grep -cE '^@@ (FAIL|HANG) ' "$log" || true)
skipped=$(grep -c '^@@ SKIP ' "$log" || true)
extra_bad=$(grep -cE '^@@ EXTRA-(FAIL|HANG) ' "$log" || true)
grep '^@@ BEGIN' "$log" | sed 's/^@@ BEGIN/device: kernel/' || true
if [ "$skipped" -gt 0 ]; then say "skipped here:"; grep '^@@ SKIP ' "$log" | sed 's/^@@ SKIP /  /'; fi
if grep -q '^@@ KNOWN' "$log"; then say "known, being mended (not counted):"; grep '^@@ KNOWN' "$log" | sed 's/^@@ KNOWN-/  /'; fi
grep -E '^@@ (FAIL|HANG) ' "$log" | sed 's/^@@ /device: /' || true
say "extra run (whole programs):"
grep -E '^@@ (extra|EXTRA)' "$log" | sed 's/^@@ /  /' || true
say "ran in ${secs}s"
status=0
if ! grep -q '^@@ END' "$log"; then
  say "the device did not finish (qemu status $qrc; last lines of $log follow)"
  tail -n 20 "$log"
  failed=$((failed + 1))
  status=1
fi
[ "$failed" -eq 0 ] && [ "$extra_bad" -eq 0 ] || status=1
echo "$passed passed, $failed failed"
exit $status
