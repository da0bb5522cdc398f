#!/usr/bin/env bash
# Measures what the daemon costs a device while it idles: the size of the
# stripped binary, its resident memory, and the system calls of one idle pass
# (the card has room to spare, so a pass only checks the configuration watch
# and the free space, then waits 3 seconds).
#
# Usage: scripts/footprint.sh        (as root: it mounts a tmpfs card in a
#                                     private mount namespace)
#
# Environment:
#   ROOMWARDEN_FOOTPRINT_DIR   builds and scratch files (default: <repo>/build-footprint)
#   ROOMWARDEN_IDLE_SECONDS    idle time before memory is read (default: 7)
#   ROOMWARDEN_TRACE_SECONDS   time system calls are counted (default: 10)
#
# How memory is measured, and why two ways:
#
#   The AArch64 daemon runs here under qemu-user, and qemu's own VmRSS is not
#   the daemon's: it adds qemu's code, its heap and its buffer of translated
#   code. The guest lives in qemu's address space at guest address plus
#   guest_base (zero on a 64-bit host), and qemu maps each guest mapping as a
#   host mapping of its own. Run with "-d page", qemu logs the guest's page
#   layout after every guest mmap, so the last layout in the log names the
#   guest's mappings; the pages of those mappings that /proc/PID/smaps counts
#   as resident are the pages the guest has mapped and touched. That is the
#   guest's resident set as its own kernel would count it, with two
#   differences: qemu gives the guest no vDSO page, and the host's page size
#   (4 KiB here) may not be the device's.
#
#   As a cross-check, the x86-64 build of the same source, linked the same
#   way (static libstdc++ and libgcc, glibc shared), runs natively and its
#   VmRSS and VmHWM are read straight from /proc/PID/status.
#
# System calls are counted two ways as well: strace -f -c attached to the
# native daemon after start-up, and qemu's own log of the guest's calls
# ("-d strace") for the AArch64 daemon. Under qemu the guest's clock_gettime
# calls are real system calls; on a device they go through the vDSO and never
# enter the kernel, so they are also shown apart.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${ROOMWARDEN_FOOTPRINT_DIR:-$repo/build-footprint}
idle_seconds=${ROOMWARDEN_IDLE_SECONDS:-7}
trace_seconds=${ROOMWARDEN_TRACE_SECONDS:-10}
target_root=/usr/aarch64-linux-gnu
qemu="qemu-aarch64-static"

fail() {
  printf 'footprint.sh: %s\n' "$*" >&2
  exit 1
}

# ---------------------------------------------------------------------------
# Inside the private mount namespace: run each daemon on a tmpfs card.

daemon_pid=
daemon_log=

# Starts "$@" as the daemon with its standard output in $daemon_log, and waits
# until it has printed its settings, i.e. is in its cycle.
start_daemon() {
  : >"$daemon_log"
  "$@" >"$daemon_log" 2>&1 </dev/null &
  daemon_pid=$!
  # What is measured must be the program itself, not a shell around it.
  local program
  program=$(readlink -f "$(command -v "$1")")
  [[ $(readlink "/proc/$daemon_pid/exe") == "$program" ]] ||
    fail "process $daemon_pid is $(readlink "/proc/$daemon_pid/exe"), not $program"
  local deadline=$((SECONDS + 60))
  until grep -q '^Reserved space:' "$daemon_log"; do
    kill -0 "$daemon_pid" 2>/dev/null || fail "daemon ended early: $(cat "$daemon_log")"
    ((SECONDS < deadline)) || fail "daemon not ready after 60 s: $(cat "$daemon_log")"
    sleep 0.05
  done
}

stop_daemon() {
  kill -TERM "$daemon_pid"
  local status=0
  wait "$daemon_pid" || status=$?
  daemon_pid=
  ((status == 0)) || fail "daemon ended with status $status: $(cat "$daemon_log")"
  grep -q '^got SIG 15' "$daemon_log" || fail "daemon did not report SIGTERM: $(cat "$daemon_log")"
}

status_kb() { # PID FIELD
  sed -n "s/^$2:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$1/status"
}

# Prints "resident-kB anonymous-kB" for the guest mappings named in qemu's
# last page layout (log $1) among the host mappings of qemu process $2.
# Anonymous pages include the written (copied) pages of private file
# mappings, as RssAnon does for a native process.
guest_resident_kb() {
  local log=$1 pid=$2 base=0 line
  line=$(grep '^guest_base' "$log" | tail -n 1)
  [[ $line == *'(nil)'* || -z $line ]] || base=$((16#${line##*0x}))

  # The last layout block: the lines after the last "page layout changed".
  local -a range_start=() range_end=()
  local from
  from=$(grep -n '^page layout changed' "$log" | tail -n 1 | cut -d: -f1)
  [[ -n $from ]] || fail "no page layout in $log"
  while read -r line; do
    [[ $line =~ ^([0-9a-f]+)-([0-9a-f]+)\  ]] || break
    range_start+=($((16#${BASH_REMATCH[1]} + base)))
    range_end+=($((16#${BASH_REMATCH[2]} + base)))
  done < <(tail -n +"$((from + 2))" "$log")

  local total=0 anon=0 vma_start=0 vma_end=0 i overlap=0 lo hi size rss
  while read -r line; do
    if [[ $line =~ ^([0-9a-f]+)-([0-9a-f]+)\  ]]; then
      vma_start=$((16#${BASH_REMATCH[1]}))
      vma_end=$((16#${BASH_REMATCH[2]}))
      overlap=0
      for i in "${!range_start[@]}"; do
        lo=$((vma_start > range_start[i] ? vma_start : range_start[i]))
        hi=$((vma_end < range_end[i] ? vma_end : range_end[i]))
        ((hi > lo)) && overlap=$((overlap + hi - lo))
      done
    elif [[ $line =~ ^(Rss|Anonymous):\ +([0-9]+)\ kB ]] && ((overlap > 0)); then
      # Host mappings follow the guest's, so the overlap is all or nothing;
      # a part, should one occur, counts in proportion.
      size=$((vma_end - vma_start))
      rss=$((BASH_REMATCH[2] * overlap / size))
      if [[ ${BASH_REMATCH[1]} == Rss ]]; then
        total=$((total + rss))
      else
        anon=$((anon + rss))
      fi
    fi
  done <"/proc/$pid/smaps"
  echo "$total $anon"
}

# Prints "calls passes" from the lines of a qemu -d strace log between line
# numbers $2 and $3, with calls matching $4 (an extended regex) left out when
# given. Each idle pass does exactly one statfs.
guest_calls() {
  local log=$1 first=$2 last=$3 skip=${4:-}
  sed -n "$((first + 1)),${last}p" "$log" | grep -E '^[0-9]+ [a-z0-9_]+\(' |
    awk -v skip="$skip" '{ name = $2; sub(/\(.*/, "", name)
      if (name == "statfs") passes++
      if (skip == "" || name !~ skip) calls++ }
      END { printf "%d %d\n", calls, passes }'
}

work=
card=

cleanup() {
  [[ -z $daemon_pid ]] || kill -KILL "$daemon_pid" 2>/dev/null || true
  [[ -z $card ]] || umount "$card" 2>/dev/null || true
  [[ -z $work ]] || rm -rf "$work"
}

inside() {
  trap cleanup EXIT
  work=$(mktemp -d "$out/run.XXXXXX")
  card=$work/card
  local conf=$work/roomwarden.conf
  mkdir "$card"
  mount -t tmpfs -o size=64m roomwarden-card "$card"
  # A few files on the card, as on a device; with a 1 MB reserve and 64 MB
  # free, none is due for deletion and every pass is idle.
  local i
  for i in 1 2 3 4; do
    head -c 1048576 /dev/zero >"$card/clip$i.mp4"
  done
  printf 'monitor:%s\nreserve:1' "$card" >"$conf"
  local options=(-m "$card" -r 1 -c "$conf")
  daemon_log=$work/daemon.log

  # Native x86-64: memory, then system calls of the idle passes only
  # (strace attaches after start-up).
  start_daemon "$out/native/roomwarden" "${options[@]}"
  sleep "$idle_seconds"
  local native_rss native_hwm native_anon native_pss
  native_rss=$(status_kb "$daemon_pid" VmRSS)
  native_hwm=$(status_kb "$daemon_pid" VmHWM)
  native_anon=$(status_kb "$daemon_pid" RssAnon)
  native_pss=$(awk '$1 == "Pss:" { print $2 }' "/proc/$daemon_pid/smaps_rollup")
  timeout -s INT "$trace_seconds" strace -f -c -o "$work/strace.txt" -p "$daemon_pid" 2>/dev/null || true
  stop_daemon
  local native_calls native_passes
  native_calls=$(awk '$NF == "total" { print $4 }' "$work/strace.txt")
  native_passes=$(awk '$NF == "statfs" { print $4 }' "$work/strace.txt")
  [[ -n $native_calls && -n $native_passes && $native_passes -gt 0 ]] ||
    fail "strace counted no idle pass: $(cat "$work/strace.txt")"

  # AArch64 under qemu-user, logging the guest's page layout and its calls.
  local qlog=$work/qemu.log
  start_daemon "$qemu" -L "$target_root" -d page,strace -D "$qlog" "$out/arm64/roomwarden" "${options[@]}"
  local mark_start mark_end
  mark_start=$(wc -l <"$qlog")
  sleep "$idle_seconds"
  local qemu_rss qemu_hwm guest
  qemu_rss=$(status_kb "$daemon_pid" VmRSS)
  qemu_hwm=$(status_kb "$daemon_pid" VmHWM)
  guest=$(guest_resident_kb "$qlog" "$daemon_pid")
  mark_end=$(wc -l <"$qlog")
  stop_daemon
  local guest_rss=${guest% *} guest_anon=${guest#* }
  local all_calls passes device_calls
  read -r all_calls passes < <(guest_calls "$qlog" "$mark_start" "$mark_end")
  read -r device_calls _ < <(guest_calls "$qlog" "$mark_start" "$mark_end" '^clock_gettime$')
  ((passes > 0)) || fail "qemu logged no idle pass"

  local native_size native_stripped arm_size arm_stripped
  native_size=$(stat -c %s "$out/native/roomwarden")
  native_stripped=$(stat -c %s "$out/stripped/roomwarden.x86-64")
  arm_size=$(stat -c %s "$out/arm64/roomwarden")
  arm_stripped=$(stat -c %s "$out/stripped/roomwarden.aarch64")

  per_pass() { awk -v c="$1" -v p="$2" 'BEGIN { printf "%.1f (%d in %d passes)", c / p, c, p }'; }

  printf '\n%-36s %-30s %s\n' "" "AArch64 (qemu-user)" "x86-64 (native)"
  printf '%-36s %-30s %s\n' "binary, bytes" "$arm_size" "$native_size"
  printf '%-36s %-30s %s\n' "stripped, bytes" "$arm_stripped" "$native_stripped"
  printf '%-36s %-30s %s\n' "resident when idle (VmRSS), kB" "$guest_rss (guest pages)" "$native_rss"
  printf '%-36s %-30s %s\n' "  anonymous (this daemon's own), kB" "$guest_anon" "$native_anon"
  printf '%-36s %-30s %s\n' "  file-backed (binary, libc), kB" "$((guest_rss - guest_anon))" "$((native_rss - native_anon))"
  printf '%-36s %-30s %s\n' "proportional share (Pss), kB" "-" "$native_pss"
  printf '%-36s %-30s %s\n' "peak resident (VmHWM), kB" "-" "$native_hwm"
  printf '%-36s %-30s %s\n' "qemu process VmRSS / VmHWM, kB" "$qemu_rss / $qemu_hwm" "-"
  printf '%-36s %-30s %s\n' "system calls per idle pass" "$(per_pass "$all_calls" "$passes")" "$(per_pass "$native_calls" "$native_passes")"
  printf '%-36s %-30s %s\n' "  without clock_gettime (vDSO)" "$(per_pass "$device_calls" "$passes")" "-"
  printf '\nnative idle system calls (strace -f -c over %s s):\n' "$trace_seconds"
  sed -n '/^% time/,$p' "$work/strace.txt"
  printf '\nAArch64 guest calls of one idle pass, after a wait (qemu -d strace):\n'
  sed -n "$((mark_start + 1)),${mark_end}p" "$qlog" | grep -E '^[0-9]+ [a-z0-9_]+\(' |
    sed 's/^[0-9]* //; s/(.*//' |
    awk 'waited { print "  " $0 } $0 == "ppoll" { if (waited) exit; waited = 1 }'
}

if [[ ${1:-} == --inside ]]; then
  inside
  exit 0
fi

# ---------------------------------------------------------------------------
# Outside: tools, builds, sizes; then the measurements in a namespace.

((EUID == 0)) || fail "run as root: the daemon's card is a tmpfs mounted in a private mount namespace"

missing=()
for entry in "cmake:cmake" "g++:g++" "aarch64-linux-gnu-g++:g++-aarch64-linux-gnu" \
  "aarch64-linux-gnu-strip:binutils-aarch64-linux-gnu" "strip:binutils" "$qemu:qemu-user-static" \
  "strace:strace" "unshare:util-linux" "make:make"; do
  command -v "${entry%%:*}" >/dev/null || missing+=("${entry#*:}")
done
if ((${#missing[@]} > 0)); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update </dev/null
  apt-get install -y --no-install-recommends "${missing[@]}" </dev/null
fi

echo "==== builds (release, tests off) ===="
cmake -S "$repo" -B "$out/native" -DROOMWARDEN_TESTS=OFF >/dev/null
cmake --build "$out/native" --target roomwarden -j "$(nproc)" >/dev/null
cmake -S "$repo" -B "$out/arm64" -DROOMWARDEN_TESTS=OFF \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/aarch64-linux-gnu.cmake" >/dev/null
cmake --build "$out/arm64" --target roomwarden -j "$(nproc)" >/dev/null
mkdir -p "$out/stripped"
strip -o "$out/stripped/roomwarden.x86-64" "$out/native/roomwarden"
aarch64-linux-gnu-strip -o "$out/stripped/roomwarden.aarch64" "$out/arm64/roomwarden"

echo "==== idle daemon on a tmpfs card: ${idle_seconds} s before memory is read, ${trace_seconds} s of strace ===="
unshare --mount --propagation private -- "$0" --inside
