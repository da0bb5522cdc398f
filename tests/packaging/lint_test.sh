#!/usr/bin/env bash
# Lint of what the packages ship: the manual page (mandoc, groff), both
# Debian packages (lintian: no error, no warning), the unit (systemd-analyze
# verify where the package is installed, and an offline security exposure
# of 1.5 or better), and the shell scripts (shellcheck; the init and
# maintainer scripts also parsed by dash and by busybox sh).
#
#   tests/packaging/lint_test.sh SOURCE_DIR roomwarden_VERSION_amd64.deb roomwarden_VERSION_arm64.deb
#
# Needs root for verify's throw-away root; scratch space goes below
# $ROOMWARDEN_SCRATCH (default $TMPDIR or /tmp) and is removed at the end.
# shellcheck source-path=SCRIPTDIR
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/lib.sh"

# The worst offline exposure the unit may have, in tenths (1.5).
max_exposure_tenths=15

if [[ ${1:-} == __verify ]]; then
	# In a private mount namespace: the amd64 package unpacked over an
	# overlay of /, where verify finds the binary, /bin/kill and the manual
	# page the unit names.
	deb=$2 work=$3
	root=$work/root layers=$work/layers
	mkdir -p "$root" "$layers"
	mount -t tmpfs -o mode=755 layers "$layers"
	mkdir "$layers/upper" "$layers/work"
	mount -t overlay verify-root -o "lowerdir=/,upperdir=$layers/upper,workdir=$layers/work" "$root"
	mount -t proc proc "$root/proc"
	mount -t tmpfs -o mode=755 run "$root/run"
	mount -t tmpfs -o mode=755 dev "$root/dev"
	mknod -m 666 "$root/dev/null" c 1 3
	dpkg-deb -x "$deb" "$root"
	chroot "$root" systemd-analyze verify /usr/lib/systemd/system/roomwarden.service 2>&1
	exit
fi

(($# == 3)) || {
	echo "usage: $0 SOURCE_DIR AMD64_DEB ARM64_DEB" >&2
	exit 2
}
need_root
source_dir=$(realpath "$1")
amd64_deb=$(realpath "$2")
arm64_deb=$(realpath "$3")
scratch_base=${ROOMWARDEN_SCRATCH:-${TMPDIR:-/tmp}}
mkdir -p "$scratch_base"
work=$(mktemp -d "$scratch_base/roomwarden-lint-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

page=$source_dir/packaging/roomwarden.8
unit_file=$source_dir/packaging/roomwarden.service

# lint NAME CMD...: passes when CMD succeeds and prints nothing.
lint() {
	local name=$1 output status=0
	shift
	output=$("$@" 2>&1) || status=$?
	if [[ $status == 0 && -z $output ]]; then
		pass "$name"
	else
		fail "$name" "status $status" "$output"
	fi
}

lint "mandoc -Tlint reports nothing on the manual page" mandoc -Tlint "$page"
lint "groff -man -ww -z reports nothing on the manual page" groff -man -ww -z "$page"

for deb in "$amd64_deb" "$arm64_deb"; do
	name=$(basename "$deb")
	status=0
	# Root is what runs the tests; lintian's remark about that is noise.
	output=$(lintian --fail-on error,warning --display-info "$deb" 2>&1 |
		grep -v '^running with root privileges is not recommended!$') || true
	lintian --fail-on error,warning "$deb" >/dev/null 2>&1 || status=$?
	remarks=$(grep -E '^[EW]: ' <<<"$output" || true)
	if [[ $status == 0 && -z $remarks ]]; then
		pass "lintian: no error and no warning on $name"
	else
		fail "lintian: no error and no warning on $name" "status $status" "$output"
	fi
	[[ -z $output ]] || printf '%s\n' "$output" | sed 's/^/    /'
done

status=0
output=$(unshare --mount --propagation private "$0" __verify "$amd64_deb" "$work") || status=$?
if [[ $status == 0 && -z $output ]]; then
	pass "systemd-analyze verify reports nothing on the installed unit"
else
	fail "systemd-analyze verify reports nothing on the installed unit" "status $status" "$output"
fi

status=0
security=$(systemd-analyze security --offline=yes --threshold="$max_exposure_tenths" "$unit_file" 2>&1) || status=$?
overall=$(grep -o 'Overall exposure level for [^:]*: [0-9.]*' <<<"$security" || true)
echo "    $overall"
exposure=${overall##* }
if [[ $status == 0 && $exposure =~ ^[0-9]+\.[0-9]$ ]] && ((${exposure/./} <= max_exposure_tenths)); then
	pass "systemd-analyze security rates the unit 1.5 or better"
else
	fail "systemd-analyze security rates the unit 1.5 or better" "status $status" "$security"
fi

posix_scripts=("$source_dir/packaging/roomwarden.init" "$source_dir"/packaging/debian/*)
lint "shellcheck: the init and maintainer scripts" shellcheck -s sh "${posix_scripts[@]}"
lint "shellcheck: the packaging tests" shellcheck -x "$source_dir"/tests/packaging/*.sh
for script in "${posix_scripts[@]}"; do
	lint "dash parses $(basename "$script")" dash -n "$script"
	lint "busybox sh parses $(basename "$script")" busybox sh -n "$script"
done

finish
