#!/usr/bin/env bash
# Builds roomwarden three ways (five with the 32-bit builds) and runs the
# whole test suite on each, then packs and tests the Debian packages, and
# fuzzes the settings parsers for a bounded time:
#
#   native     the release build as shipped, warnings as errors
#   asan       AddressSanitizer and UndefinedBehaviorSanitizer
#   arm64      the AArch64 cross build, test programs and daemon under qemu-user
#   packaging  the amd64 and arm64 packages (cpack -G DEB) and the install
#              layout: lint of the manual page, packages, unit and scripts;
#              the package and its unit under a real systemd; the BusyBox
#              init script on a BusyBox system (tests/packaging/)
#   fuzz       scripts/fuzz.sh: the parsers under libFuzzer, about a minute
#   demo       the demo (scripts/demo) run and checked by tests/demo_test.sh
#              on the shipped build
#   bench      scripts/bench --quick and its self-test: the benchmark at a
#              small size, so that it keeps working (figures not checked)
#   soak       the release daemon for two minutes of a simulated recorder and
#              a card's disturbances, checked every second (scripts/soak 2)
#
# and, only when named (not part of "all": the whole command must stay
# within about 20 minutes on two cores), the 32-bit builds:
#
#   i386       the 32-bit x86 cross build, test programs and daemon run
#              natively on the x86-64 host
#   armhf      the 32-bit Arm cross build, test programs and daemon under
#              qemu-user
#
# The native, AArch64 and 32-bit daemons must need nothing at run time but
# libc.so.6.
#
# Usage: scripts/test.sh [--allow-skips] [deps|native|asan|arm64|packaging|fuzz|demo|bench|soak|all|i386|armhf]... [-- CTEST-ARGS...]
#   No variant means all, which is every variant but i386 and armhf.
#   "deps" only installs what is missing, for every variant. Arguments
#   after "--" go to every ctest run (e.g. -- -L unit, or -- -R Reserve).
#   A test that skips itself (not root, no loop devices, a tool missing)
#   fails the run unless --allow-skips is given: a suite that could not run
#   has not passed.
#
# Run it as root on Debian 12: the end-to-end tests mount file systems in
# private mount namespaces, and missing tools are installed with apt-get.
#
# Environment:
#   ROOMWARDEN_TEST_DIR     where the builds go (default: <repo>/build-test)
#   ROOMWARDEN_TEST_JOBS    tests run at once (default: 6 x cores, 16 to 64;
#                           the tests spend most of their time waiting on the
#                           daemon's 3-second passes, not on a core)
#   ROOMWARDEN_BUILD_JOBS   compile jobs (default: cores)
#   ROOMWARDEN_NO_INSTALL   set to 1 to never call apt-get
#   ROOMWARDEN_KEEP_SCRATCH set to keep a failed end-to-end test's scratch
#                           directory under /tmp for a look (removed otherwise)
#   ROOMWARDEN_FUZZ_SECONDS fuzzing time per parser (default 60)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cores=$(nproc)
out=${ROOMWARDEN_TEST_DIR:-$repo/build-test}
test_jobs=$((cores * 6 > 16 ? cores * 6 : 16))
test_jobs=${ROOMWARDEN_TEST_JOBS:-$((test_jobs < 64 ? test_jobs : 64))}
build_jobs=${ROOMWARDEN_BUILD_JOBS:-$cores}

# Debian packages, each with a file it provides, to see whether it is there.
# exfat-fuse brings the FUSE package it needs (fuse or fuse3) by itself;
# faultfs, the tests' failing card, needs only libfuse3 (root mounts it
# without fusermount3). The fault tests run strace, the soak Python 3, the
# editor tests vim, the tests of inode numbers above 2^32 mkfs.xfs.
required=(
  "cmake /usr/bin/cmake"
  "make /usr/bin/make"
  "g++ /usr/bin/g++"
  "gcc /usr/bin/cc"
  "libfuse3-dev /usr/include/fuse3/fuse.h"
  "strace /usr/bin/strace"
  "python3 /usr/bin/python3"
  "googletest /usr/src/googletest/CMakeLists.txt"
  "e2fsprogs /sbin/mkfs.ext4"
  "exfatprogs /sbin/mkfs.exfat"
  "exfat-fuse /sbin/mount.exfat-fuse"
  "xfsprogs /sbin/mkfs.xfs"
  "btrfs-progs /sbin/mkfs.btrfs"
  "util-linux /usr/bin/unshare"
  "strace /usr/bin/strace"
  "mount /bin/mount"
  "vim /usr/bin/vim.basic"
  "g++-aarch64-linux-gnu /usr/bin/aarch64-linux-gnu-g++"
  "binutils-aarch64-linux-gnu /usr/bin/aarch64-linux-gnu-readelf"
  "qemu-user-static /usr/bin/qemu-aarch64-static"
)
# The 32-bit builds' cross compilers, and for i386 the host's 32-bit loader,
# C library and C++ runtime, which its test programs run with. Debian's
# g++-multilib would do for i386 too, but removes g++-aarch64-linux-gnu.
i386_required=(
  "g++-i686-linux-gnu /usr/bin/i686-linux-gnu-g++"
  "binutils-i686-linux-gnu /usr/bin/i686-linux-gnu-readelf"
  "libc6-i386 /lib/ld-linux.so.2"
  "lib32stdc++6 /usr/lib32/libstdc++.so.6"
)
armhf_required=(
  "g++-arm-linux-gnueabihf /usr/bin/arm-linux-gnueabihf-g++"
  "binutils-arm-linux-gnueabihf /usr/bin/arm-linux-gnueabihf-readelf"
  "qemu-user-static /usr/bin/qemu-arm-static"
)
# The packaging tests' tools besides those: linters, the systemd they boot,
# the BusyBox they run, man for the unit's Documentation= check.
packaging_required=(
  "lintian /usr/bin/lintian"
  "mandoc /usr/bin/mandoc"
  "groff-base /usr/bin/groff"
  "man-db /usr/bin/man"
  "shellcheck /usr/bin/shellcheck"
  "busybox /bin/busybox"
  "systemd /lib/systemd/systemd"
  "procps /usr/bin/pgrep"
  "dash /bin/dash"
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
  for entry in "$@"; do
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
  # Another apt-get or dpkg on the machine may hold the lock a while: wait.
  apt-get -o DPkg::Lock::Timeout=600 update </dev/null
  apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}" </dev/null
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
  local dir=$1 log status=0
  header "$variant: ctest -j $test_jobs"
  log=$dir/ctest-output.log
  # No test at all means the suite did not run: that is a failure too.
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$test_jobs" "${ctest_args[@]}" |& tee "$log" ||
    status=$?
  ((status == 0)) || return "$status"
  local skipped
  skipped=$(grep -E '^[[:space:]]*[0-9]+ - .*\(Skipped\)$' "$log" || true)
  if [[ -n $skipped ]]; then
    printf '%s\n' "$skipped"
    ((allow_skips)) || fail "$(wc -l <<<"$skipped") tests skipped themselves; run as root on a machine with loop devices, or pass --allow-skips"
    echo "test.sh: skipped tests allowed (--allow-skips)"
  fi
}

# The daemon as shipped, without the test programs (the default build type,
# warnings as errors): built once, for the packages, the demo, the soak and
# the benchmark's quick run.
shipped=$out/shipped
shipped_built=0
build_shipped() {
  ((shipped_built)) && return
  configure_and_build "$shipped" -DROOMWARDEN_TESTS=OFF -DROOMWARDEN_WERROR=ON
  shipped_built=1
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
  # Unoptimised: the sanitizers find the same faults, and the build takes a
  # third of the time an optimised one does on two cores.
  configure_and_build "$dir" -DROOMWARDEN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
    -DCMAKE_C_FLAGS_DEBUG="-O0 -g1"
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

# The packages come from builds of their own, without the test programs.
run_packaging() {
  local native=$shipped arm64=$out/packaging/arm64 scratch=$out/packaging/scratch
  local tests=$repo/tests/packaging
  build_shipped
  configure_and_build "$arm64" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/aarch64-linux-gnu.cmake" \
    -DROOMWARDEN_TESTS=OFF -DROOMWARDEN_WERROR=ON
  local dir
  for dir in "$native" "$arm64"; do
    header "$variant: cpack -G DEB in $dir"
    rm -f "$dir"/*.deb
    (cd "$dir" && cpack -G DEB)
  done
  local amd64_deb arm64_deb
  amd64_deb=$(echo "$native"/roomwarden_*_amd64.deb)
  arm64_deb=$(echo "$arm64"/roomwarden_*_arm64.deb)
  [[ -f $amd64_deb && -f $arm64_deb ]] || fail "cpack made no amd64 or no arm64 package"

  rm -rf "$scratch"
  mkdir -p "$scratch"
  export ROOMWARDEN_SCRATCH=$scratch
  local status=0 failures=()
  local suites=(
    "install_test.sh $repo $native $amd64_deb $arm64_deb"
    "lint_test.sh $repo $amd64_deb $arm64_deb"
    "busybox_test.sh $native"
    "unit_test.sh $amd64_deb"
  )
  local suite
  for suite in "${suites[@]}"; do
    read -r -a words <<<"$suite"
    header "$variant: ${words[0]}"
    if ! "$tests/${words[0]}" "${words[@]:1}"; then
      failures+=("${words[0]}")
      status=1
    fi
  done
  header "$variant: suites"
  echo "$((${#suites[@]} - ${#failures[@]})) passed, ${#failures[@]} failed${failures[*]:+ (${failures[*]})}"
  return "$status"
}

# A cross build (DIR, toolchain file, the machine readelf must name): built
# with warnings as errors, its daemon checked, its whole suite run through
# the toolchain's emulator (none for i686, whose programs run here).
run_cross() {
  local dir=$out/$1
  configure_and_build "$dir" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/$2" -DROOMWARDEN_WERROR=ON
  header "$variant: run-time libraries"
  check_machine "$dir/roomwarden" "$3"
  check_needs_only_libc "$dir/roomwarden"
  run_ctest "$dir"
}

run_arm64() { run_cross arm64 aarch64-linux-gnu.cmake AArch64; }
run_i386() { run_cross i386 i686-linux-gnu.cmake "Intel 80386"; }
run_armhf() { run_cross armhf arm-linux-gnueabihf.cmake ARM; }

run_fuzz() {
  header "$variant: libFuzzer"
  ROOMWARDEN_TEST_DIR=$out ROOMWARDEN_BUILD_JOBS=$build_jobs "$repo/scripts/fuzz.sh"
}

# The demo installs what it needs itself (gnuplot-nox, exfat-fuse).
run_demo() {
  local status=0
  build_shipped
  header "$variant: tests/demo_test.sh"
  "$repo/tests/demo_test.sh" --binary "$shipped/roomwarden" || status=$?
  # 77: the demo test could not run (not root): a skip, which fails the run
  # unless --allow-skips is given.
  if ((status == 77)); then
    ((allow_skips)) || fail "the demo test could not run (not root); pass --allow-skips to accept that"
    return 0
  fi
  ((status == 0))
}

run_bench() {
  header "$variant: scripts/bench --quick"
  build_shipped
  "$repo/scripts/bench" --quick --binary "$shipped/roomwarden" --out "$out/bench"
  header "$variant: scripts/bench_selftest.sh"
  "$repo/scripts/bench_selftest.sh"
}

run_soak() {
  build_shipped
  header "$variant: scripts/soak 2"
  ROOMWARDEN_BINARY=$shipped/roomwarden ROOMWARDEN_NO_INSTALL=1 "$repo/scripts/soak" 2
}

variants=()
ctest_args=()
allow_skips=0
while (($# > 0)); do
  case $1 in
  --allow-skips) allow_skips=1 ;;
  deps | native | asan | arm64 | packaging | fuzz | demo | bench | soak | i386 | armhf) variants+=("$1") ;;
  all) variants+=(native asan arm64 packaging fuzz demo bench soak) ;;
  --)
    shift
    ctest_args=("$@")
    break
    ;;
  -h | --help)
    sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
    exit 0
    ;;
  *) fail "unknown variant '$1' (deps, native, asan, arm64, packaging, fuzz, demo, bench, soak, all, i386 or armhf)" ;;
  esac
  shift
done
((${#variants[@]} > 0)) || variants=(native asan arm64 packaging fuzz demo bench soak)

((EUID == 0)) || echo "test.sh: not root: the end-to-end tests need root to mount file systems" >&2
echo "repo: $repo"
echo "builds: $out; $build_jobs compile jobs, $test_jobs tests at once"

needed=("${required[@]}")
case " ${variants[*]} " in
*" packaging "* | *" deps "*) needed+=("${packaging_required[@]}") ;;
esac
case " ${variants[*]} " in
*" i386 "* | *" deps "*) needed+=("${i386_required[@]}") ;;
esac
case " ${variants[*]} " in
*" armhf "* | *" deps "*) needed+=("${armhf_required[@]}") ;;
esac
install_missing "${needed[@]}"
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
    i386) run_i386 ;;
    armhf) run_armhf ;;
    packaging) run_packaging ;;
    fuzz) run_fuzz ;;
    demo) run_demo ;;
    bench) run_bench ;;
    soak) run_soak ;;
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
