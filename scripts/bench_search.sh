#!/usr/bin/env bash
# Measures the oldest-file search on a card full of recordings: how long the
# first search takes on a directory of many files, and how many system calls
# (status reads above all) it makes per entry. Each entry's status should be
# read once per listing, so the status reads should be close to one per file.
#
# Usage: scripts/bench_search.sh      (as root: it mounts a tmpfs card in a
#                                      private mount namespace)
#
# Environment:
#   ROOMWARDEN_BENCH_DIR     the release build (default: <repo>/build-bench)
#   ROOMWARDEN_BENCH_FILES   recordings in the directory (default: 20000)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${ROOMWARDEN_BENCH_DIR:-$repo/build-bench}
files=${ROOMWARDEN_BENCH_FILES:-20000}

if [[ ${1:-} != --inside ]]; then
  ((EUID == 0)) || { echo "bench_search.sh: run as root (it mounts a tmpfs)" >&2; exit 1; }
  command -v strace >/dev/null || { echo "bench_search.sh: needs strace (apt-get install strace)" >&2; exit 1; }
  cmake -S "$repo" -B "$build" -DROOMWARDEN_TESTS=OFF -DCMAKE_BUILD_TYPE=MinSizeRel >/dev/null
  cmake --build "$build" >/dev/null
  exec unshare --mount --propagation private "$0" --inside
fi

scratch=$(mktemp -d /tmp/roomwarden-bench.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
card=$scratch/card
mkdir -p "$card"
# One page a recording and 4 MiB to spare: tmpfs counts whole pages, so a
# reserve of 5 MB makes the daemon delete 256 recordings from one batch.
mount -t tmpfs -o size=$((files * 4 + 4096))k bench "$card"
mkdir "$card/rec"
perl -e '
  my ($dir, $count) = @ARGV;
  my $page = "r" x 4096;
  for my $i (1 .. $count) {
    my $name = sprintf("%s/clip%06d.mp4", $dir, $i);
    open(my $f, ">", $name) or die "$name: $!";
    print $f $page;
    close($f);
    utime(1600000000 + $i, 1600000000 + $i, $name);
  }' "$card/rec" "$files"

daemon=$build/roomwarden
run_once() {
  local log=$1
  shift
  "$@" "$daemon" -m "$card" -r 5 -c "$scratch/roomwarden.conf" >"$log" 2>&1 &
  local pid=$! start end
  start=$(date +%s%N)
  until grep -q 'delete file' "$log"; do sleep 0.005; done
  end=$(date +%s%N)
  # Under strace the daemon is strace's child: stop the daemon itself, and
  # strace ends with it.
  pkill -TERM -P "$pid" || kill -TERM "$pid"
  wait "$pid" || true
  echo $(((end - start) / 1000000))
}

# Restores what a run deleted, so that both runs search the same directory.
refill() {
  perl -e '
    my ($dir, $count) = @ARGV;
    my $page = "r" x 4096;
    for my $i (1 .. $count) {
      my $name = sprintf("%s/clip%06d.mp4", $dir, $i);
      next if -e $name;
      open(my $f, ">", $name) or die "$name: $!";
      print $f $page;
      close($f);
      utime(1600000000 + $i, 1600000000 + $i, $name);
    }' "$card/rec" "$files"
}

ms=$(run_once "$scratch/plain.log")
refill
# The first deletion ends the first search; strace counts up to the end.
run_once "$scratch/trace.log" strace -f -c -o "$scratch/counts" >/dev/null
calls() { awk -v name="$1" '$NF == name { print $4 }' "$scratch/counts"; }

printf '%-44s %s\n' "recordings in one directory" "$files"
printf '%-44s %s ms\n' "start-up and first search, until 1st deletion" "$ms"
printf '%-44s %s\n' "status reads (newfstatat) in the whole run" "$(calls newfstatat)"
printf '%-44s %s\n' "directory reads (getdents64)" "$(calls getdents64)"
printf '%-44s %s\n' "removals (unlinkat)" "$(calls unlinkat)"
echo
echo "system calls of the whole run (strace -c):"
cat "$scratch/counts"
