#!/usr/bin/env bash
# Builds roomwarden three ways and runs the whole test suite on each:
#
#   native  the release build as shipped, warnings as errors
#   asan    AddressSanitizer and UndefinedBehaviorSanitizer
#   arm64   the AArch64 cross build, test programs and daemon under qemu-user
#   demo    the demo (scripts/demo) run and checked by tests/demo_test.sh on
#           a release build; only when named
#
# The native and AArch64 daemons must need nothing at run time but libc.so.6.
#
# Usage: scripts/test.sh [deps|native|asan|arm64|demo|all]... [-- CTEST-ARGS...]
#   No variant means all (native, asan, arm64). "deps" only installs what is
#   missing. Arguments after "--" go to every ctest run (e.g. -- -L unit, or
#   -- -R Reserve).
#
# Run it as root on Debian 12: the end-to-end tests mount file systems in
# private mount namespaces, and missing tools are installed with apt-get.
#
# Environment:
#   ROOMWARDEN_TEST_DIR     where the builds go (default: <repo>/build-test)
#   ROOMWARDEN_TEST_JOBS    tests run at once (default: 4 x cores, at least 8;
#                           the tests spend most of their time waiting on the
#                           daemon's 3-second passes, not on a core)
#   ROOMWARDEN_BUILD_JOBS   compile jobs (default: cores)
#   ROOMWARDEN_NO_INSTALL   set to 1 to never call apt-get
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cores=$(nproc)
out=${ROOMWARDEN_TEST_DIR:-$repo/build-test}
test_jobs=${ROOMWARDEN_TEST_JOBS:-$((cores * 4 > 8 ? cores * 4 : 8))}
build_jobs=${ROOMWARDEN_BUILD_JOBS:-$cores}

# Debian packages, each with a file it provides, to see whether it is there.
# exfat-fuse brings the FUSE package it needs (fuse or fuse3) by itself.
required=(
  "cmake /usr/bin/cmake"
  "make /usr/bin/make"
  "g++ /usr/bin/g++"
  "googletest /usr/src/googletest/CMakeLists.txt"
  "e2fsprogs /sbin/mkfs.ext4"
  "exfatprogs /sbin/mkfs.exfat"
  "exfat-fuse /sbin/mount.exfat-fuse"
  "util-linux /usr/bin/unshare"
  "mount /bin/mount"
  "g++-aarch64-linux-gnu /usr/bin/aarch64-linux-gnu-g++"
  "binutils-aarch64-linux-gnu /usr/bin/aarch64-linux-gnu-readelf"
  "qemu-user-static /usr/bin/qemu-aarch64-static"
)

header() {
  printf '\n==== %s ====\n' "$*"
}

fail() {
  printf 'test.sh: %s\n' "$*" >&2
  exit 1
}

install_missing() {
  header "dependencies"
  local missing=() entry package file
  for entry in "${required[@]}"; do
    read -r package file <<<"$entry"
    # Both: a file left by hand proves nothing, and a package may be half-removed.
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' || [[ ! -e $file ]]; then
      missing+=("$package")
    fi
  done
  if ((${#missing[@]} == 0)); then
    echo "all present"
    return
  fi
  echo "missing: ${missing[*]}"
  [[ ${ROOMWARDEN_NO_INSTALL:-0} != 1 ]] || fail "ROOMWARDEN_NO_INSTALL=1, so not installing: ${missing[*]}"
  ((EUID == 0)) || fail "installing needs root: apt-get install ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Without recommends: qemu-user-static would bring binfmt-support, which
  # registers AArch64 binaries with the kernel; the tests name their
  # emulator themselves and must not depend on that.
  apt-get update </dev/null
  apt-get install -y --no-install-recommends "${missing[@]}" </dev/null
}

# Fails unless the ELF file's only NEEDED entry is libc.so.6.
check_needs_only_libc() {
  local binary=$1 needed
  needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  echo "NEEDED of $binary: ${needed:-none}"
  [[ $needed == "libc.so.6 " ]] || fail "$binary must need libc.so.6 only, needs: ${needed:-nothing}"
}

check_machine() {
  local binary=$1 machine=$2 actual
  actual=$(readelf -h "$binary" | sed -n 's/^ *Machine: *//p')
  echo "machine of $binary: $actual"
  [[ $actual == "$machine" ]] || fail "$binary is built for $actual, not $machine"
}

configure_and_build() {
  local dir=$1
  shift
  header "$variant: configure"
  cmake -S "$repo" -B "$dir" "$@"
  header "$variant: build"
  cmake --build "$dir" -j "$build_jobs"
}

run_ctest() {
  local dir=$1
  header "$variant: ctest -j $test_jobs"
  # No test at all means the suite did not run: that is a failure too.
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$test_jobs" "${ctest_args[@]}"
}

run_native() {
  local dir=$out/native
  configure_and_build "$dir" -DROOMWARDEN_WERROR=ON
  header "$variant: run-time libraries"
  check_needs_only_libc "$dir/roomwarden"
  run_ctest "$dir"
}

run_asan() {
  local dir=$out/asan logs=$out/asan/sanitizer-logs
  configure_and_build "$dir" -DROOMWARDEN_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
  # The end-to-end tests run the daemon with its output in a pipe they may
  # not show, so AddressSanitizer's reports (LeakSanitizer's among them) go
  # to files of their own, named after program and process, and are looked
  # for after the run. UndefinedBehaviorSanitizer's reports stay on standard
  # error; halt_on_error ends the process with a failure status instead.
  rm -rf "$logs"
  mkdir -p "$logs"
  export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_string_checks=1:log_path=$logs/asan:log_exe_name=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  local status=0
  run_ctest "$dir" || status=$?
  header "$variant: sanitizer reports"
  local found=0 report
  while IFS= read -r report; do
    printf -- '--- %s\n' "$report"
    cat "$report"
    found=1
  done < <(find "$logs" -type f -size +0c | sort)
  ((found == 0)) || fail "sanitizer reports found in $logs"
  echo "none"
  return "$status"
}

run_arm64() {
  local dir=$out/arm64
  configure_and_build "$dir" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/aarch64-linux-gnu.cmake" -DROOMWARDEN_WERROR=ON
  header "$variant: run-time libraries"
  check_machine "$dir/roomwarden" AArch64
  check_needs_only_libc "$dir/roomwarden"
  run_ctest "$dir"
}

# The demo installs what it needs itself (gnuplot-nox, exfat-fuse).
run_demo() {
  local dir=$out/demo status=0
  configure_and_build "$dir" -DCMAKE_BUILD_TYPE=Release -DROOMWARDEN_TESTS=OFF -DROOMWARDEN_WERROR=ON
  header "$variant: tests/demo_test.sh"
  "$repo/tests/demo_test.sh" --binary "$dir/roomwarden" || status=$?
  # 77: skipped, not root.
  ((status == 0 || status == 77))
}

variants=()
ctest_args=()
while (($# > 0)); do
  case $1 in
  deps | native | asan | arm64 | demo) variants+=("$1") ;;
  all) variants+=(native asan arm64) ;;
  --)
    shift
    ctest_args=("$@")
    break
    ;;
  -h | --help)
    sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
    exit 0
    ;;
  *) fail "unknown variant '$1' (deps, native, asan, arm64, demo or all)" ;;
  esac
  shift
done
((${#variants[@]} > 0)) || variants=(native asan arm64)

((EUID == 0)) || echo "test.sh: not root: the end-to-end tests need root to mount file systems" >&2
echo "repo: $repo"
echo "builds: $out; $build_jobs compile jobs, $test_jobs tests at once"

install_missing
mkdir -p "$out"

# Each variant runs in a subshell of its own, so that one failing still lets
# the others run; the summary at the end says which failed.
results=()
failed=0
for variant in "${variants[@]}"; do
  [[ $variant != deps ]] || continue
  started=$SECONDS
  set +e
  (
    set -e
    case $variant in
    native) run_native ;;
    asan) run_asan ;;
    arm64) run_arm64 ;;
    demo) run_demo ;;
    esac
  )
  status=$?
  set -e
  took=$((SECONDS - started))
  if ((status == 0)); then
    results+=("$variant: ok (${took}s)")
  else
    results+=("$variant: FAILED, status $status (${took}s)")
    failed=1
  fi
done

if ((${#results[@]} > 0)); then
  header "summary"
  printf '%s\n' "${results[@]}"
fi
exit "$failed"
