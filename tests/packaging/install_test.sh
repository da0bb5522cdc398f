#!/usr/bin/env bash
# The install layout and what the Debian packages hold.
#
#   tests/packaging/install_test.sh SOURCE_DIR BUILD_DIR AMD64_DEB ARM64_DEB
#
# `cmake --install BUILD_DIR --prefix P` must put exactly the daemon, the
# manual page, the unit, the BusyBox init script and the example
# configuration under P, as they are in the source except that the unit and
# the script name the daemon in P (nothing in etc/), and so must an install
# into a device image (DESTDIR, prefix /usr); each
# package must hold the same below /usr (the manual page and changelog
# compressed, a copyright file), the binary of its architecture needing
# libc.so.6 only, the control fields and maintainer scripts Debian wants,
# and no configuration file of its own.
#
# Scratch space goes below $ROOMWARDEN_SCRATCH (default $TMPDIR or /tmp) and
# is removed at the end.
# shellcheck source-path=SCRIPTDIR
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/lib.sh"

(($# == 4)) || {
	echo "usage: $0 SOURCE_DIR BUILD_DIR AMD64_DEB ARM64_DEB" >&2
	exit 2
}
source_dir=$(realpath "$1")
build=$(realpath "$2")
amd64_deb=$(realpath "$3")
arm64_deb=$(realpath "$4")
scratch_base=${ROOMWARDEN_SCRATCH:-${TMPDIR:-/tmp}}
mkdir -p "$scratch_base"
work=$(mktemp -d "$scratch_base/roomwarden-install-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

version=$(sed -n 's/^project(roomwarden VERSION \([0-9.]*\) .*/\1/p' "$source_dir/CMakeLists.txt")
packaging=$source_dir/packaging

# files_with_modes DIR: "MODE PATH" of every file and link below DIR.
files_with_modes() {
	(cd "$1" && find . \( -type f -o -type l \) -printf '%m %P\n' | sort -k2)
}

same_content() {
	cmp -s "$1" "$2"
}

# ---------------------------------------------------------------------------
# cmake --install

# The unit and init script name the daemon where the install put it.
# installed_as_source FILE SOURCE DAEMON: FILE is SOURCE naming DAEMON.
installed_as_source() {
	cmp -s "$1" <(sed "s|/usr/sbin/roomwarden|$3|g" "$2")
}

prefix=$work/prefix
image=$work/image
for install in "prefix $prefix $prefix P" "image /usr $image/usr /usr"; do
	read -r kind install_prefix root shown_prefix <<<"$install"
	status=0
	if [[ $kind == prefix ]]; then
		what="cmake --install --prefix P"
		output=$(cmake --install "$build" --prefix "$install_prefix" 2>&1) || status=$?
	else
		what="DESTDIR=IMAGE cmake --install --prefix /usr"
		output=$(DESTDIR=$image cmake --install "$build" --prefix "$install_prefix" 2>&1) || status=$?
	fi
	check_eq "$what succeeds" 0 "$status"
	[[ $status == 0 ]] || printf '%s\n' "$output" | sed 's/^/    /'
	check_eq "$what puts exactly these files there" \
		"644 lib/systemd/system/roomwarden.service
755 sbin/roomwarden
644 share/doc/roomwarden/roomwarden.conf
644 share/man/man8/roomwarden.8
755 share/roomwarden/init.d/roomwarden" \
		"$(files_with_modes "$root")"
	for pair in "share/man/man8/roomwarden.8 roomwarden.8" \
		"share/doc/roomwarden/roomwarden.conf roomwarden.conf"; do
		read -r installed source <<<"$pair"
		check "$what: $installed is packaging/$source" same_content "$root/$installed" "$packaging/$source"
	done
	for pair in "lib/systemd/system/roomwarden.service roomwarden.service" \
		"share/roomwarden/init.d/roomwarden roomwarden.init"; do
		read -r installed source <<<"$pair"
		check "$what: $installed is packaging/$source naming $shown_prefix/sbin/roomwarden" \
			installed_as_source "$root/$installed" "$packaging/$source" "$install_prefix/sbin/roomwarden"
	done
done
check_eq "the image's unit starts /usr/sbin/roomwarden" "ExecStart=/usr/sbin/roomwarden" \
	"$(grep '^ExecStart=' "$image/usr/lib/systemd/system/roomwarden.service")"

# A second install over a device's own configuration leaves it alone.
mkdir -p "$prefix/etc"
printf 'monitor:/media/card\nreserve:512' >"$prefix/etc/roomwarden.conf"
cmake --install "$build" --prefix "$prefix" >/dev/null 2>&1 || true
check_eq "an install never touches etc/roomwarden.conf" $'monitor:/media/card\nreserve:512' \
	"$(cat "$prefix/etc/roomwarden.conf")"

# ---------------------------------------------------------------------------
# The packages

# field DEB NAME
field() {
	dpkg-deb -f "$1" "$2"
}

for pair in "$amd64_deb amd64 X86-64" "$arm64_deb arm64 AArch64"; do
	read -r deb arch machine <<<"$pair"
	name=$(basename "$deb")
	check_eq "$arch: the file is named roomwarden_<version>_<arch>.deb" "roomwarden_${version}_$arch.deb" "$name"
	check_eq "$arch: Package, Version and Architecture" "roomwarden $version $arch" \
		"$(field "$deb" Package) $(field "$deb" Version) $(field "$deb" Architecture)"
	check_match "$arch: it depends on libc6 only" '^libc6 \(>= 2\.[0-9]+\)$' "$(field "$deb" Depends)"
	check_eq "$arch: section and priority" "admin optional" "$(field "$deb" Section) $(field "$deb" Priority)"
	check_match "$arch: a maintainer with an address" '^[^<]+ <[^@>]+@[^>]+>$' "$(field "$deb" Maintainer)"
	check_match "$arch: a summary and a long description" $'^[a-z][^\n]{9,79}\n .{20,}' "$(field "$deb" Description)"

	unpacked=$work/$arch
	dpkg-deb -x "$deb" "$unpacked"
	check_eq "$arch: the package holds exactly these files" \
		"644 usr/lib/systemd/system/roomwarden.service
755 usr/sbin/roomwarden
644 usr/share/doc/roomwarden/changelog.gz
644 usr/share/doc/roomwarden/copyright
644 usr/share/doc/roomwarden/roomwarden.conf
644 usr/share/man/man8/roomwarden.8.gz
755 usr/share/roomwarden/init.d/roomwarden" \
		"$(files_with_modes "$unpacked")"
	check "$arch: the compressed manual page is packaging/roomwarden.8" \
		same_content <(gzip -dc "$unpacked/usr/share/man/man8/roomwarden.8.gz") "$packaging/roomwarden.8"
	check_eq "$arch: the compressed files carry no time stamp" "0 0" \
		"$(for file in man/man8/roomwarden.8.gz doc/roomwarden/changelog.gz; do
			od -An -tu4 -j4 -N4 "$unpacked/usr/share/$file" | tr -d ' '
		done | paste -sd' ')"
	check_eq "$arch: the changelog's entry is this version" "roomwarden ($version) unstable; urgency=medium" \
		"$(gzip -dc "$unpacked/usr/share/doc/roomwarden/changelog.gz" | head -n 1)"
	for pair2 in "usr/lib/systemd/system/roomwarden.service roomwarden.service" \
		"usr/share/roomwarden/init.d/roomwarden roomwarden.init" \
		"usr/share/doc/roomwarden/roomwarden.conf roomwarden.conf" \
		"usr/share/doc/roomwarden/copyright copyright"; do
		read -r installed source <<<"$pair2"
		check "$arch: $installed is packaging/$source" same_content "$unpacked/$installed" "$packaging/$source"
	done

	binary=$unpacked/usr/sbin/roomwarden
	check_eq "$arch: the daemon is built for $machine" "$machine" \
		"$(readelf -h "$binary" | sed -n 's/^ *Machine: *//p' | sed 's/Advanced Micro Devices //')"
	check_eq "$arch: the daemon needs libc.so.6 only" "libc.so.6" \
		"$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | paste -sd' ')"
	check "$arch: the daemon is stripped" test -z "$(readelf -S "$binary" | grep -E '\.(symtab|debug_info)' || true)"
	check_match "$arch: the daemon is linked with relro and bound at start" "BIND_NOW" "$(readelf -d "$binary")"

	control=$work/$arch.control
	dpkg-deb -e "$deb" "$control"
	check_eq "$arch: the control files" \
		"644 control
644 md5sums
755 postinst
755 postrm
755 prerm" \
		"$(files_with_modes "$control")"
	for script in postinst prerm postrm; do
		check "$arch: $script is packaging/debian/$script" same_content "$control/$script" "$packaging/debian/$script"
	done
done

finish
