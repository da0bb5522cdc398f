#!/usr/bin/env bash
# shellcheck source-path=SCRIPTDIR
# shellcheck disable=SC2016 # commands for shells inside the container, quoted for them
# The amd64 package and its hardened unit under a real systemd, and its
# installation where no systemd runs.
#
#   tests/packaging/unit_test.sh roomwarden_VERSION_amd64.deb
#
# 1. Without systemd (a chroot on a throw-away overlay of /): dpkg -i enables
#    the unit and succeeds, dpkg --purge takes everything away again.
# 2. Under systemd 252 booted as PID 1 in private namespaces (on another
#    throw-away overlay), driven with systemctl and journalctl:
#    - dpkg -i enables and starts the service; it is active without a card,
#      says in its status text that it waits for one, and runs with exactly
#      the three capabilities of the unit, no new privileges and a system
#      call filter;
#    - a card mounted at /storage/sda1 after the start is seen inside the
#      sandbox, and the default configuration is written;
#    - an edit of /etc/roomwarden.conf reloads it, and so does
#      "systemctl reload" with a new file the watch cannot see;
#    - the reload that raises the reserve reclaims the card oldest first, in
#      directories of other users (0700) and sticky ones, which need
#      CAP_DAC_OVERRIDE and CAP_FOWNER;
#    - the sandbox refuses writes outside its writable paths (EROFS from
#      inside the service's mount namespace; "fopen ... file fail" for a
#      configuration in /var/lib named by a drop-in), while options given by
#      a drop-in are written to /etc/roomwarden.conf keeping its owner and
#      mode (CAP_CHOWN, CAP_FOWNER);
#    - "systemctl reload" with the card pulled returns, and the service
#      stays active while the daemon waits for the card;
#    - "systemctl stop" ends it with "got SIG 15, exiting..." and status 0;
#      a daemon that ends by itself with status 0 is started again;
#    - on an xfs card, whose call that waits for freed blocks the unit's
#      capabilities do not allow, a file of many extents is counted whole
#      before another one is deleted;
#    - a reinstall keeps an administrator's "systemctl disable";
#    - dpkg -r stops it and keeps the configuration, dpkg --purge leaves
#      neither unit, binary, configuration (nor a temporary of it) nor
#      enabling link.
#
# Needs root. Scratch space goes below $ROOMWARDEN_SCRATCH (default $TMPDIR
# or /tmp) and is removed at the end.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/lib.sh"
source "$here/systemd_container.sh"

unit=roomwarden.service
conf=/etc/roomwarden.conf

if [[ ${1:-} == __chroot ]]; then
	deb=$2 work=$3
	root=$work/chroot layers=$work/chroot-layers
	mkdir -p "$root" "$layers"
	mount -t tmpfs -o mode=755 layers "$layers"
	mkdir "$layers/upper" "$layers/work"
	mount -t overlay chroot-root -o "lowerdir=/,upperdir=$layers/upper,workdir=$layers/work" "$root"
	mount -t proc proc "$root/proc"
	mount -t tmpfs -o mode=755 run "$root/run"
	mount -t tmpfs -o mode=1777 tmp "$root/tmp"
	mount -t tmpfs -o mode=755 dev "$root/dev"
	mknod -m 666 "$root/dev/null" c 1 3
	rm -f "$root$conf"
	cp "$deb" "$root/root/package.deb"

	status=0
	output=$(chroot "$root" dpkg -i /root/package.deb 2>&1) || status=$?
	check_eq "without systemd: dpkg -i succeeds" 0 "$status"
	[[ $status == 0 ]] || printf '%s\n' "$output" | sed 's/^/    /'
	check_eq "without systemd: the package is installed" "install ok installed" \
		"$(chroot "$root" dpkg-query -W -f='${Status}' roomwarden 2>&1)"
	# /lib or /usr/lib, which are the same on a merged /usr.
	check_match "without systemd: the unit is enabled for multi-user.target" \
		"^(/usr)?/lib/systemd/system/$unit\$" \
		"$(readlink "$root/etc/systemd/system/multi-user.target.wants/$unit" || true)"
	check "without systemd: nothing was started, so no configuration exists" test ! -e "$root$conf"

	status=0
	output=$(chroot "$root" dpkg --purge roomwarden 2>&1) || status=$?
	check_eq "without systemd: dpkg --purge succeeds" 0 "$status"
	[[ $status == 0 ]] || printf '%s\n' "$output" | sed 's/^/    /'
	left=()
	for path in /usr/sbin/roomwarden "/usr/lib/systemd/system/$unit" \
		"/etc/systemd/system/multi-user.target.wants/$unit" /usr/share/doc/roomwarden; do
		if [[ -e $root$path || -L $root$path ]]; then
			left+=("$path")
		fi
	done
	check_eq "without systemd: the purge leaves nothing behind" "" "${left[*]}"
	echo "$passed $failed" >"$work/chroot.counts"
	exit 0
fi

(($# == 1)) || {
	echo "usage: $0 roomwarden_VERSION_amd64.deb" >&2
	exit 2
}
need_root
deb=$(realpath "$1")
deb_name=$(basename "$deb")
scratch_base=${ROOMWARDEN_SCRATCH:-${TMPDIR:-/tmp}}
mkdir -p "$scratch_base"
work=$(mktemp -d "$scratch_base/roomwarden-unit-test.XXXXXX")

loops=()
cleanup() {
	container_stop
	local loop
	for loop in "${loops[@]}"; do
		losetup -d "$loop" 2>/dev/null || true
	done
	rm -rf "$work"
}
trap cleanup EXIT

# ---------------------------------------------------------------------------
# 1. Installation without systemd.

echo "# installation without systemd"
# In a private mount namespace (the script runs itself again there): a
# chroot on an overlay of /, with an empty /run, so that no systemd is seen.
# It prints its own check lines and leaves its counts in $work/chroot.counts.
unshare --mount --propagation private "$0" __chroot "$deb" "$work" || true
if [[ -r $work/chroot.counts ]]; then
	read -r chroot_passed chroot_failed <"$work/chroot.counts"
	passed=$((passed + chroot_passed))
	failed=$((failed + chroot_failed))
else
	fail "without systemd: the chroot test ran to its end"
fi

# ---------------------------------------------------------------------------
# 2. Under systemd.

journal() {
	ctl journalctl -u "$unit" -o cat --no-pager 2>/dev/null
}

# journal_count TEXT: how many journal lines are exactly TEXT.
journal_count() {
	journal | grep -cxF -- "$1" || true
}

# journal_has_at_least N TEXT
journal_has_at_least() {
	(($(journal_count "$2") >= $1))
}

show() {
	ctl systemctl show -P "$1" "$unit"
}

status_text_matches() {
	[[ $(show StatusText) =~ $1 ]]
}

is_active() {
	[[ $(ctl systemctl is-active "$unit") == active ]]
}

is_inactive() {
	[[ $(ctl systemctl is-active "$unit" || true) == inactive ]]
}

conf_is() {
	[[ $(ctl cat "$conf" 2>/dev/null) == "$1" ]]
}

# The journal's lines from the daemon's deletions, in order.
deletions() {
	journal | grep -E '^(Free space is smaller than [0-9]+ MB, delete file |Delete empty dir |Fail to delete file )' || true
}

# card_file PATH MEGABYTES DATE [OWNER [MODE]]: a file of that size and
# modification time on a card.
card_file() {
	ctl sh -c 'dd if=/dev/zero of="$1" bs=1M count="$2" status=none && touch -d "$3" "$1" &&
		chown "$4" "$1" && chmod "$5" "$1"' sh "$1" "$2" "$3" "${4:-0:0}" "${5:-0644}"
}

# card_dir PATH DATE [OWNER [MODE]]
card_dir() {
	ctl sh -c 'mkdir -p "$1" && chown "$3" "$1" && chmod "$4" "$1" && touch -d "$2" "$1"' \
		sh "$1" "$2" "${3:-0:0}" "${4:-0755}"
}

cat >"$work/roomwarden-test.target" <<'EOF'
[Unit]
Description=roomwarden package test
Wants=systemd-journald.socket systemd-journald.service
EOF

echo "# under systemd"
container_boot "$work/container" roomwarden-test.target "$work/roomwarden-test.target" -- "$deb"
# Where cards are mounted on the device; no card yet.
ctl mkdir -p /storage

status=0
output=$(ctl dpkg -i "/root/$deb_name" 2>&1) || status=$?
check_eq "dpkg -i succeeds without a card, within a minute" 0 "$status"
[[ $status == 0 ]] || printf '%s\n' "$output" | sed 's/^/    /'
check_eq "the unit is enabled" enabled "$(ctl systemctl is-enabled "$unit" 2>&1 || true)"
check "the service is active without a card" wait_until 10 is_active
check "its status text says it waits for the card" \
	wait_until 10 status_text_matches '^Waiting for the card at /storage/sda1/?$'
check "it has written no configuration yet" ctl test ! -e "$conf"

pid=$(show MainPID)
proc_status=$(ctl cat "/proc/$pid/status" 2>&1 || true)
# CAP_CHOWN (0), CAP_DAC_OVERRIDE (1), CAP_FOWNER (3).
check_match "it has exactly CAP_CHOWN, CAP_DAC_OVERRIDE and CAP_FOWNER" \
	$'CapEff:\t000000000000000b\n' "$proc_status"$'\n'
check_match "its bounding set holds no other capability" $'CapBnd:\t000000000000000b\n' "$proc_status"$'\n'
check_match "it can gain no privileges" $'NoNewPrivs:\t1\n' "$proc_status"$'\n'
check_match "it runs under a system call filter" $'Seccomp:\t2\n' "$proc_status"$'\n'

# The card arrives after the start.
ctl sh -c 'mkdir -p /storage/sda1 && mount -t tmpfs -o size=200m,mode=0755 card /storage/sda1'
card_in_sandbox() {
	[[ $(ctl nsenter -t "$pid" -m stat -f -c %T /storage/sda1) == tmpfs ]]
}
check "the card is seen inside the service's mount namespace" wait_until 10 card_in_sandbox
check "the default configuration is written to /etc/roomwarden.conf" \
	wait_until 10 conf_is $'monitor:/storage/sda1/\nreserve:128'
check_eq "the configuration it creates is root's and readable by root only" "0:0 600" \
	"$(ctl stat -c '%u:%g %a' "$conf")"
check "the status text reports the free space against the reserve" \
	wait_until 10 status_text_matches '^Free space [0-9]+ MB, reserve 128 MB, 0 files deleted since start$'

# An edit in place reloads the configuration.
ctl sh -c 'printf "monitor:/storage/sda1\nreserve:0" >/etc/roomwarden.conf'
check "an edit of the file reloads it" \
	wait_until 10 journal_has_at_least 1 "Configure file has been changed, begin to reload config ..."
check "the reload prints the new reserve" wait_until 10 journal_has_at_least 1 "Reserved space:       0 MB"

# A card of recordings, days apart, that is short of the default reserve:
# 100 MB free of 200. The directory of the oldest day belongs to another
# user, mode 0700 (deleting there needs CAP_DAC_OVERRIDE); the next one is
# sticky and its files belong to yet another user (CAP_FOWNER). With a
# reserve of 0 nothing is deleted while it is filled.
card=/storage/sda1
card_dir "$card/DCIM" "2026-12-01 07:00"
card_dir "$card/DCIM/2026-12-01" "2026-12-01 08:00" 1234:1234 0700
card_file "$card/DCIM/2026-12-01/clip-0800.mp4" 10 "2026-12-01 08:00" 1234:1234 0600
card_file "$card/DCIM/2026-12-01/clip-0900.mp4" 10 "2026-12-01 09:00" 1234:1234 0600
card_dir "$card/DCIM/2026-12-02" "2026-12-02 08:00" 1235:1235 1777
card_file "$card/DCIM/2026-12-02/clip-0800.mp4" 10 "2026-12-02 08:00" 1236:1236
card_file "$card/DCIM/2026-12-02/clip-0900.mp4" 10 "2026-12-02 09:00" 1236:1236
card_dir "$card/DCIM/2026-12-03" "2026-12-03 08:00"
card_file "$card/DCIM/2026-12-03/clip-0800.mp4" 10 "2026-12-03 08:00"
card_file "$card/DCIM/2026-12-03/clip-0900.mp4" 10 "2026-12-03 09:00"
card_dir "$card/DCIM/2026-12-04" "2026-12-04 08:00"
card_file "$card/DCIM/2026-12-04/clip-0800.mp4" 40 "2026-12-04 08:00"
# Touching the files changed the directories' times again.
for day in 01 02 03 04; do
	ctl touch -d "2026-12-$day 08:00" "$card/DCIM/2026-12-$day"
done
ctl touch -d "2026-12-01 07:00" "$card/DCIM"

# The new settings go into a new file while the watched one is renamed
# away: no event reaches the daemon, only SIGHUP makes it read them.
ctl sh -c 'mv /etc/roomwarden.conf /etc/roomwarden.conf.old &&
	printf "monitor:/storage/sda1\nreserve:128" >/etc/roomwarden.conf'
status=0
output=$(ctl systemctl reload "$unit" 2>&1) || status=$?
check_eq "systemctl reload succeeds" 0 "$status"
[[ $status == 0 ]] || printf '%s\n' "$output" | sed 's/^/    /'
check "systemctl reload reloads the configuration" \
	wait_until 10 journal_has_at_least 2 "Configure file has been changed, begin to reload config ..."
check "the reload prints the reserve of the new file" \
	wait_until 10 journal_has_at_least 2 "Reserved space:       128 MB"
check "the service is active again after the reload" wait_until 10 is_active
check "the status text counts three deletions" \
	wait_until 15 status_text_matches '^Free space 130 MB, reserve 128 MB, 3 files deleted since start$'
expected_deletions="Free space is smaller than 128 MB, delete file $card/DCIM/2026-12-01/clip-0800.mp4
Free space is smaller than 128 MB, delete file $card/DCIM/2026-12-01/clip-0900.mp4
Delete empty dir 2026-12-01
Free space is smaller than 128 MB, delete file $card/DCIM/2026-12-02/clip-0800.mp4"
check_eq "the card is reclaimed oldest first, other users' and sticky directories included" \
	"$expected_deletions" "$(deletions)"
check_eq "the newer recordings are kept" \
	"$card/DCIM/2026-12-02/clip-0900.mp4
$card/DCIM/2026-12-03/clip-0800.mp4
$card/DCIM/2026-12-03/clip-0900.mp4
$card/DCIM/2026-12-04/clip-0800.mp4" \
	"$(ctl find "$card" -type f | sort)"

# The sandbox, seen from inside the service's mount namespace.
pid=$(show MainPID)
output=$(ctl nsenter -t "$pid" -m touch /usr/roomwarden-probe 2>&1 || true)
check_match "inside the sandbox /usr is read-only" "Read-only file system" "$output"
output=$(ctl nsenter -t "$pid" -m touch /var/lib/roomwarden-probe 2>&1 || true)
check_match "inside the sandbox /var/lib is read-only" "Read-only file system" "$output"
check "inside the sandbox /etc is writable" ctl nsenter -t "$pid" -m sh -c 'touch /etc/.roomwarden-probe && rm /etc/.roomwarden-probe'
check "outside the sandbox /usr is writable (the refusal is the sandbox's)" \
	ctl sh -c 'touch /usr/roomwarden-probe && rm /usr/roomwarden-probe'

# The card is pulled and a reload asked for: the daemon waits for the card
# inside the reload, and must not keep systemd (and "systemctl reload", and
# every job queued behind it) in the reload meanwhile.
ctl sh -c 'umount /storage/sda1 && rmdir /storage/sda1'
check "the daemon sees the card go" wait_until 10 journal_has_at_least 1 "Directory /storage/sda1 disappears!"
status=0
output=$(ctl timeout 15 systemctl reload "$unit" 2>&1) || status=$?
check_eq "systemctl reload returns while the card is out" 0 "$status"
check "the service is active, not reloading, while it waits for the card" wait_until 5 is_active
check "its status text says it waits for the card" \
	wait_until 10 status_text_matches '^Waiting for the card at /storage/sda1/?$'
ctl sh -c 'mkdir -p /storage/sda1 && mount -t tmpfs -o size=200m,mode=0755 card /storage/sda1'
check "the reload ends when the card is back" \
	wait_until 15 status_text_matches '^Free space [0-9]+ MB, reserve 128 MB, 3 files deleted since start$'

# Stop.
status=0
output=$(ctl systemctl stop "$unit" 2>&1) || status=$?
check_eq "systemctl stop succeeds" 0 "$status"
check "the service is inactive after the stop" wait_until 10 is_inactive
check "the stop is answered with the signal message" \
	wait_until 10 journal_has_at_least 1 "got SIG 15, exiting..."
check_eq "the daemon ended with status 0" 0 "$(show ExecMainStatus)"
check_eq "systemd counts the stop as a success" success "$(show Result)"

# An xfs card. xfs gives a removed file's blocks back in the background, a
# file of many extents over tens of milliseconds, and its call that waits
# for that needs CAP_SYS_ADMIN, which the unit does not grant: a recording
# of 10,240 extents (written in turns with another stream, which stays
# outside the monitored folder) must still be counted whole before another
# file goes. The image is made with every setting given and attached here;
# the container gets a node of its loop device.
modprobe xfs 2>/dev/null || true
if ! command -v mkfs.xfs >/dev/null || ! grep -qw xfs /proc/filesystems; then
	fail "an xfs card can be made (mkfs.xfs from xfsprogs, and xfs in the kernel)"
else
	xfs_image=$work/xfs.img
	truncate -s 300M "$xfs_image"
	mkfs.xfs -q -f -b size=4096 -m crc=1 -i size=512 -l size=64m "$xfs_image"
	xfs_loop=$(losetup --find --show "$xfs_image")
	loops+=("$xfs_loop")
	ctl mknod /dev/roomwarden-xfs b "$((16#$(stat -c %t "$xfs_loop")))" "$((16#$(stat -c %T "$xfs_loop")))"
	xfs_card=/storage/sdc1
	ctl sh -c 'mkdir -p "$1" && mount -t xfs /dev/roomwarden-xfs "$1" && mkdir "$1/DCIM"' sh "$xfs_card"
	ctl python3 -c '
import mmap, os, sys
a = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_DIRECT)
b = os.open(sys.argv[2], os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_DIRECT)
chunk = mmap.mmap(-1, 4096)
chunk.write(b"Z" * 4096)
for _ in range(10240):
    os.write(a, chunk)
    os.write(b, chunk)
' "$xfs_card/DCIM/a.mp4" "$xfs_card/other.stream"
	ctl touch -d "2026-11-01 08:00" "$xfs_card/DCIM/a.mp4"
	card_file "$xfs_card/DCIM/b.mp4" 3 "2026-11-02 08:00"
	card_file "$xfs_card/DCIM/c.mp4" 3 "2026-11-03 08:00"
	ctl sync -f "$xfs_card"
	# Met by a.mp4's data alone, and not without it.
	read -r xfs_avail xfs_block_size < <(ctl stat -f -c '%a %S' "$xfs_card")
	read -r xfs_blocks xfs_unit < <(ctl stat -c '%b %B' "$xfs_card/DCIM/a.mp4")
	xfs_reserve=$(((xfs_avail * xfs_block_size + xfs_blocks * xfs_unit) / 1048576))
	ctl sh -c 'printf "monitor:%s/DCIM\nreserve:%s" "$1" "$2" >/etc/roomwarden.conf' sh "$xfs_card" "$xfs_reserve"
	ctl systemctl start "$unit"
	check "on an xfs card the service reclaims, and reports the pass" wait_until 15 status_text_matches \
		"^Free space [0-9]+ MB, reserve $xfs_reserve MB, [1-9][0-9]* files deleted since start\$"
	check_eq "on an xfs card the recording of many extents is counted whole: one file goes" \
		"Free space is smaller than $xfs_reserve MB, delete file $xfs_card/DCIM/a.mp4" \
		"$(deletions | grep -F "$xfs_card/" || true)"
	check_eq "the younger files on the xfs card are kept" "$xfs_card/DCIM/b.mp4
$xfs_card/DCIM/c.mp4" "$(ctl find "$xfs_card/DCIM" -type f | sort)"
	ctl systemctl stop "$unit"
	ctl umount "$xfs_card"
	losetup -d "$xfs_loop"
	loops=()
fi

# Options given in a drop-in are written to the configuration, which keeps
# the owner and mode it had (the daemon gives the new file back to its
# owner: CAP_CHOWN, then sets the mode of a file no longer its own:
# CAP_FOWNER).
ctl mkdir -p "/etc/systemd/system/$unit.d"
ctl sh -c 'printf "[Service]\nExecStart=\nExecStart=/usr/sbin/roomwarden -m /storage/sda1 -r 100\n" \
	>/etc/systemd/system/roomwarden.service.d/options.conf'
ctl chown 1234:1235 "$conf"
ctl chmod 0640 "$conf"
ctl systemctl daemon-reload
ctl systemctl start "$unit"
check "options from a drop-in are written to the configuration" \
	wait_until 10 conf_is $'monitor:/storage/sda1\nreserve:100'
check_eq "the rewritten configuration keeps its owner and mode" "1234:1235 640" \
	"$(ctl stat -c '%u:%g %a' "$conf")"

# A configuration outside the writable paths cannot be written.
ctl mkdir -p /var/lib/roomwarden
ctl sh -c 'printf "[Service]\nExecStart=\nExecStart=/usr/sbin/roomwarden -m /storage/sda1 -c /var/lib/roomwarden/roomwarden.conf\n" \
	>/etc/systemd/system/roomwarden.service.d/options.conf'
ctl systemctl daemon-reload
ctl systemctl restart "$unit"
check "a configuration in /var/lib is refused by the sandbox" \
	wait_until 10 journal_has_at_least 1 "fopen /var/lib/roomwarden/roomwarden.conf file fail"
check "nothing was written there" ctl test ! -e /var/lib/roomwarden/roomwarden.conf
ctl rm -r "/etc/systemd/system/$unit.d"
ctl systemctl daemon-reload

# A daemon that ends by itself (status 0: nothing deletable on this card,
# whose only file is ignored) is started again.
ctl sh -c 'mkdir -p /storage/sdb1 && mount -t tmpfs -o size=16m card2 /storage/sdb1 &&
	dd if=/dev/zero of=/storage/sdb1/keep.txt bs=1M count=10 status=none'
ctl sh -c 'printf "monitor:/storage/sdb1\nignore:keep.txt\nreserve:128" >/etc/roomwarden.conf'
ctl systemctl restart "$unit"
check "a daemon that found nothing deletable says so" wait_until 15 journal_has_at_least 1 \
	"Directory is empty or there is no file to be deleted, the reserved space is too big!!!"
restarted() {
	(($(show NRestarts) >= 1))
}
check "and is started again by systemd" wait_until 30 restarted
check "the ignored file is kept" ctl test -e /storage/sdb1/keep.txt

# An upgrade (here a reinstall) keeps an administrator's "disable".
ctl systemctl disable "$unit" >/dev/null 2>&1
status=0
output=$(ctl dpkg -i "/root/$deb_name" 2>&1) || status=$?
check_eq "a reinstall succeeds" 0 "$status"
[[ $status == 0 ]] || printf '%s\n' "$output" | sed 's/^/    /'
check_eq "a reinstall keeps the unit disabled" disabled "$(ctl systemctl is-enabled "$unit" 2>&1 || true)"
ctl systemctl enable "$unit" >/dev/null 2>&1

# Removal and purge.
ctl systemctl start "$unit" || true
status=0
output=$(ctl dpkg -r roomwarden 2>&1) || status=$?
check_eq "dpkg -r succeeds" 0 "$status"
[[ $status == 0 ]] || printf '%s\n' "$output" | sed 's/^/    /'
check "dpkg -r stops the daemon" wait_until 10 is_inactive
check "dpkg -r keeps the configuration" ctl test -e "$conf"
ctl rm -f /etc/roomwarden.conf.old
# As an interrupted write of the daemon leaves it.
leftover=/etc/.roomwarden.conf.Ab12Cd.new
ctl touch "$leftover"
status=0
output=$(ctl dpkg --purge roomwarden 2>&1) || status=$?
check_eq "dpkg --purge succeeds" 0 "$status"
[[ $status == 0 ]] || printf '%s\n' "$output" | sed 's/^/    /'
left=()
for path in /usr/sbin/roomwarden "/usr/lib/systemd/system/$unit" "$conf" "$leftover" \
	"/etc/systemd/system/multi-user.target.wants/$unit" /usr/share/man/man8/roomwarden.8.gz; do
	if ctl test -e "$path" || ctl test -L "$path"; then
		left+=("$path")
	fi
done
check_eq "the purge leaves no unit, binary, configuration, temporary or enabling link" "" "${left[*]}"
check_eq "systemd no longer knows the unit" not-found "$(show LoadState)"
check_eq "no daemon is left running" "" "$(ctl pgrep -x roomwarden || true)"

finish
