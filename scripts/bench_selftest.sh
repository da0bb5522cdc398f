#!/usr/bin/env bash
# Checks that scripts/bench catches a daemon that does not do its job: each
# case runs `scripts/bench --quick` on one small layout with a faulty daemon
# in front of the real one and expects it to fail with the right reason
# (and the real daemon to pass); and the report is checked on raw numbers
# whose figures are known.
#
# Usage: scripts/bench_selftest.sh     (as root, like scripts/bench)
#
# Environment:
#   ROOMWARDEN_SELFTEST_DIR   scratch and logs (default: <repo>/build-bench-selftest);
#                             the daemon is built where scripts/bench builds it
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=${ROOMWARDEN_SELFTEST_DIR:-$repo/build-bench-selftest}
((EUID == 0)) || { echo "bench_selftest.sh: run as root (scripts/bench mounts tmpfs cards)" >&2; exit 1; }

rm -rf "$dir"
mkdir -p "$dir/fakes"
trap 'rm -rf "$dir/fakes" "$dir"/out-*' EXIT

passed=0
failed=0
pass() {
  echo "ok - $1"
  passed=$((passed + 1))
}
flunk() {
  echo "not ok - $1"
  failed=$((failed + 1))
}

# The control: the real daemon, which scripts/bench builds (and installs what
# it needs for), passes every check.
if "$repo/scripts/bench" --quick --only flat-1k,hours-1k --out "$dir/out-real" >"$dir/real.log" 2>&1; then
  pass "the real daemon passes"
else
  flunk "the real daemon fails (log: $dir/real.log)"
  echo "0 passed, 1 failed"
  exit 1
fi
real=$repo/build-bench/roomwarden

# Each fake is started as `FAKE -m CARD -r RESERVE -c CONF [-i marker]`; its
# body comes on standard input, with $real naming the real daemon.
fake() { # NAME
  {
    printf '#!/usr/bin/env bash\nreal=%q\n' "$real"
    cat
  } >"$dir/fakes/$1"
  chmod +x "$dir/fakes/$1"
}

# Drops the ignore list: the markers get deleted.
fake no-ignore <<'EOF'
args=()
while (($# > 0)); do
  if [[ $1 == -i ]]; then shift 2; continue; fi
  args+=("$1"); shift
done
exec "$real" "${args[@]}"
EOF

# Stops at a reserve of 1 MB: the card never reaches its own.
fake short-reserve <<'EOF'
args=("$@")
for i in "${!args[@]}"; do [[ ${args[i]} != -r ]] || args[i+1]=1; done
exec "$real" "${args[@]}"
EOF

# Ends with status 3 on SIGTERM.
fake bad-exit <<'EOF'
"$real" "$@" &
pid=$!
trap 'kill -TERM $pid; wait $pid; exit 3' TERM
wait $pid
EOF

# Prints a deletion line for every file and deletes nothing.
fake prints-only <<'EOF'
card=$2 reserve=$4
find "$card" -type f ! -name marker | sort | while read -r path; do
  echo "Free space is smaller than $reserve MB, delete file $path"
done
trap 'echo "got SIG 15, exiting..."; exit 0' TERM
while :; do sleep 0.1; done
EOF

check() { # NAME EXPECTED-TEXT BENCH-ARGS...
  local name=$1 expected=$2 status=0
  shift 2
  "$repo/scripts/bench" --quick --out "$dir/out-$name" "$@" >"$dir/$name.log" 2>&1 || status=$?
  local leftovers
  leftovers=$(find "$dir/out-$name" -maxdepth 1 -name 'work.*' | head -n 1)
  if ((status == 0)); then
    flunk "$name: scripts/bench succeeded (log: $dir/$name.log)"
  elif ! grep -qF -- "$expected" "$dir/$name.log"; then
    flunk "$name: no \"$expected\" in the output (log: $dir/$name.log)"
  elif [[ -n $leftovers ]]; then
    flunk "$name: scratch left behind: $leftovers"
  else
    pass "$name"
  fi
}

check no-ignore "deleted an ignored file" --only hours-1k --binary "$dir/fakes/no-ignore"
check short-reserve "no reserve within 5 s" --only hours-1k --deadline 5 --binary "$dir/fakes/short-reserve"
check bad-exit "ended with status 3 on SIGTERM" --only hours-1k --binary "$dir/fakes/bad-exit"
check prints-only "deletions printed but only" --only flat-1k --binary "$dir/fakes/prints-only"

# The report, on raw numbers of two layouts of which one doubles the other.
# Ratios are medians of the ratios within runs, not ratios of medians: for
# flat-1k, daemon 20/20/90 ms against find 10/5/30 ms gives 2, 4 and 3 within
# the runs, so 3.00 x, where the medians 20 and 10 would give 2.
report=$dir/out-report
mkdir -p "$report"
cat >"$report/bench-meta.txt" <<'EOF'
floor_files=30
loop_bound=300 deletions or 10 s
EOF
cat >"$report/bench-runs.csv" <<'EOF'
id,kind,count,run,entries,deletable,markers,reserve_mb,find_ms,daemon_ms,first_ms,vmhwm_kb,loop_deleted,loop_ms,floor_ms
flat-1k,flat,1000,1,1000,1000,0,4,10,20,1,1024,300,3000,150
flat-1k,flat,1000,2,1000,1000,0,4,5,20,1,2048,300,3000,150
flat-1k,flat,1000,3,1000,1000,0,4,30,90,1,3072,300,3000,150
flat-2k,flat,2000,1,2000,2000,0,8,20,50,1,1024,2000,40000,300
EOF
cat >"$report/bench-traces.csv" <<'EOF'
id,deletable,calls,status_reads_c,status_reads,listed,getdents_calls
flat-1k,1000,4000,1050,1050,1000,3
EOF
printf 'passes,calls,one_pass\n5,20,statfs ppoll read access\n' >"$report/bench-idle.csv"
# The shell loop: 10 ms a deletion on the full tree and 5 ms on the almost
# empty card give 1000 x 7.5 ms = 7.5 s; speed-ups 375, 375 and 83. For
# flat-2k the loop deleted the whole tree, in 40 s: that is its time.
expected_cells=(
  "| flat-1k | 1,000 files in one directory | 10.0 ms | 20.0 ms | 3.00 x | 7.50 s | 375 x | 4.0 | 1.05 | 2.0 MiB | 3 |"
  "| flat-2k | 2,000 files in one directory | 20.0 ms | 50.0 ms | 2.50 x | 40.0 s | 800 x | – | – | 1.0 MiB | 1 |"
  "| 1,000 files in one directory → 2,000 | 20.0 ms | 50.0 ms | 2.50 x | 2.00 x |"
  "System calls per idle pass: 4.0 (20 calls in 5 passes; one pass: statfs ppoll read access)."
)
if perl "$repo/scripts/bench_report.pl" "$report" >"$dir/report.log" 2>&1; then
  for cell in "${expected_cells[@]}"; do
    if grep -qxF -- "$cell" "$report/bench.md"; then
      pass "report: $cell"
    else
      flunk "report: no line \"$cell\" in $report/bench.md:"
      sed 's/^/  | /' "$report/bench.md"
    fi
  done
else
  flunk "report: bench_report.pl failed: $(cat "$dir/report.log")"
fi

echo "$passed passed, $failed failed"
((failed == 0))
