#!/usr/bin/env bash
# Fuzzes the settings parsers with libFuzzer (clang, AddressSanitizer,
# UndefinedBehaviorSanitizer) for a bounded time:
#
#   config_reader  arbitrary bytes (up to 64 KiB) as the configuration file
#   ignore_list    arbitrary text for the ignore-list parser
#   command_line   arbitrary argument vectors (arguments split at NUL bytes)
#
# First every file of the repository's corpus (tests/fuzz/corpus/<harness>,
# regressions/ included) is run once, as a regression test. Then the three
# harnesses fuzz at the same time, each for SECONDS (default 60), starting
# from a copy of the corpus in a scratch directory, so the repository's
# corpus is never changed. Any finding (a violated invariant, a crash, a
# leak, a timeout, running out of memory) fails the run; the input is kept
# in <builds>/fuzz/findings/ and the fuzzer's output in <builds>/fuzz/logs/.
# A fixed finding goes into tests/fuzz/corpus/<harness>/regressions/.
#
# Usage: scripts/fuzz.sh [SECONDS]
#
# Environment:
#   ROOMWARDEN_TEST_DIR     where the builds go (default: <repo>/build-test);
#                           this script uses its fuzz/ folder
#   ROOMWARDEN_FUZZ_SECONDS fuzzing time per harness (default 60; the
#                           argument wins)
#   ROOMWARDEN_FUZZ_SEED    libFuzzer's random seed, to repeat a run (by
#                           default a new one each run; the logs name it)
#   ROOMWARDEN_BUILD_JOBS   compile jobs (default: cores)
#   ROOMWARDEN_NO_INSTALL   set to 1 to never call apt-get
#
# As root the scratch directory is a tmpfs in a private mount namespace
# (the configuration writer syncs every file it writes, which a disk makes
# slow); otherwise a plain directory.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${ROOMWARDEN_TEST_DIR:-$repo/build-test}/fuzz
build=$out/build
work=$out/work
findings=$out/findings
logs=$out/logs
corpus=$repo/tests/fuzz/corpus
dicts=$repo/tests/fuzz/dict
harnesses=(config_reader ignore_list command_line)

fail() {
  printf 'fuzz.sh: %s\n' "$*" >&2
  exit 1
}

# The lines of a fuzzer's log that say what it found.
show_finding() {
  printf -- '--- %s\n' "$1" >&2
  grep -E -A3 'invariant violated|^==[0-9]+==ERROR|^SUMMARY: |^ALARM: ' "$1" | head -n 40 >&2 || tail -n 20 "$1" >&2
}

max_len() {
  case $1 in
  config_reader) echo 65536 ;;
  *) echo 4096 ;;
  esac
}

export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# Runs inside the private mount namespace: nothing mounted here outlives it.
fuzz_all() {
  local seconds=$1
  if [[ ${2:-} == tmpfs ]]; then
    mount -t tmpfs -o size=1g,mode=0700 roomwarden-fuzz "$work"
  fi
  local harness pids=() status seed=()
  [[ -z ${ROOMWARDEN_FUZZ_SEED:-} ]] || seed=(-seed="$ROOMWARDEN_FUZZ_SEED")
  for harness in "${harnesses[@]}"; do
    mkdir -p "$work/$harness/corpus" "$work/$harness/tmp"
    cp -R "$corpus/$harness/." "$work/$harness/corpus/"
    # Each fuzzer in a scratch directory of its own: libFuzzer may write
    # files of its own into the current directory.
    (
      cd "$work/$harness"
      TMPDIR=$work/$harness/tmp exec "$build/tests/fuzz/fuzz_$harness" \
        -max_total_time="$seconds" -max_len="$(max_len "$harness")" \
        -timeout=30 -report_slow_units=30 -rss_limit_mb=2048 \
        -dict="$dicts/$harness.dict" -print_final_stats=1 \
        -artifact_prefix="$findings/$harness-" "${seed[@]}" \
        "$work/$harness/corpus"
    ) >"$logs/$harness.log" 2>&1 &
    pids+=($!)
  done
  local i
  for i in "${!harnesses[@]}"; do
    status=0
    wait "${pids[$i]}" || status=$?
    echo "$status" >"$logs/${harnesses[$i]}.status"
  done
  for harness in "${harnesses[@]}"; do
    local files
    files=$(find "$work/$harness/corpus" -type f | wc -l)
    echo "$harness: status $(cat "$logs/$harness.status");" \
      "$(grep -m1 '^Done ' "$logs/$harness.log" || echo 'did not finish');" \
      "corpus $files inputs; $(grep -m1 '^stat::peak_rss_mb' "$logs/$harness.log" || true);" \
      "$(grep -m1 '^INFO: Seed:' "$logs/$harness.log" || true)"
  done
  return 0
}

if [[ ${1:-} == --in-namespace ]]; then
  fuzz_all "$2" tmpfs
  exit 0
fi

seconds=${1:-${ROOMWARDEN_FUZZ_SECONDS:-60}}
[[ $seconds =~ ^[1-9][0-9]*$ ]] || fail "SECONDS must be a positive number, not '$seconds'"

# Debian packages, each with a file it provides. clang does not pull in the
# sanitizer and libFuzzer runtimes (libclang-rt) by itself; llvm-14 brings
# the symbolizer that makes the reports readable.
required=(
  "cmake /usr/bin/cmake"
  "make /usr/bin/make"
  "clang /usr/bin/clang++"
  "libclang-rt-14-dev /usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a"
  "llvm-14 /usr/bin/llvm-symbolizer-14"
)
missing=()
for entry in "${required[@]}"; do
  read -r package file <<<"$entry"
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' || [[ ! -e $file ]]; then
    missing+=("$package")
  fi
done
if ((${#missing[@]} > 0)); then
  echo "missing: ${missing[*]}"
  [[ ${ROOMWARDEN_NO_INSTALL:-0} != 1 ]] || fail "ROOMWARDEN_NO_INSTALL=1, so not installing: ${missing[*]}"
  ((EUID == 0)) || fail "installing needs root: apt-get install ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update </dev/null
  apt-get install -y --no-install-recommends "${missing[@]}" </dev/null
fi
export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-14

echo "==== fuzz: build"
cmake -S "$repo" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DROOMWARDEN_FUZZ=ON -DROOMWARDEN_TESTS=OFF -DROOMWARDEN_WERROR=ON
targets=()
for harness in "${harnesses[@]}"; do
  targets+=(--target "fuzz_$harness")
done
cmake --build "$build" -j "${ROOMWARDEN_BUILD_JOBS:-$(nproc)}" "${targets[@]}"

rm -rf "$work" "$findings" "$logs"
mkdir -p "$work" "$findings" "$logs"

echo "==== fuzz: every corpus file once"
for harness in "${harnesses[@]}"; do
  mapfile -d '' inputs < <(find "$corpus/$harness" -type f -print0 | sort -z)
  ((${#inputs[@]} > 0)) || fail "no corpus in $corpus/$harness"
  mkdir -p "$work/replay-$harness"
  if ! (cd "$work/replay-$harness" && TMPDIR=$work/replay-$harness \
    "$build/tests/fuzz/fuzz_$harness" -runs=1 -timeout=30 -artifact_prefix="$findings/$harness-" \
    "${inputs[@]}") >"$logs/replay-$harness.log" 2>&1; then
    show_finding "$logs/replay-$harness.log"
    fail "$harness: a corpus input fails (log: $logs/replay-$harness.log)"
  fi
  echo "$harness: ${#inputs[@]} inputs, every check held"
done
rm -rf "$work"/replay-*

echo "==== fuzz: ${seconds}s per harness, in parallel"
if ((EUID == 0)); then
  unshare -m --propagation private -- "$BASH" "${BASH_SOURCE[0]}" --in-namespace "$seconds"
else
  echo "not root: fuzzing in a plain directory (slower)"
  fuzz_all "$seconds"
fi

failed=()
for harness in "${harnesses[@]}"; do
  status=$(cat "$logs/$harness.status" 2>/dev/null || echo "none")
  [[ $status == 0 ]] || failed+=("$harness (status $status)")
done
mapfile -t artifacts < <(find "$findings" -type f | sort)
if ((${#failed[@]} > 0 || ${#artifacts[@]} > 0)); then
  for harness in "${harnesses[@]}"; do
    [[ $(cat "$logs/$harness.status" 2>/dev/null) == 0 ]] || show_finding "$logs/$harness.log"
  done
  for entry in "${failed[@]}"; do printf 'failed: %s\n' "$entry" >&2; done
  for entry in "${artifacts[@]}"; do printf 'finding: %s\n' "$entry" >&2; done
  fail "findings: fix them, then add each input to tests/fuzz/corpus/<harness>/regressions/"
fi
echo "no finding"
