#!/usr/bin/env bash
# The BusyBox init script on a small BusyBox system: Debian's busybox as
# init (PID 1 of private pid and mount namespaces), its sh, start-stop-daemon,
# logger and syslogd, in a root of its own on a tmpfs, with the daemon and
# the script as `cmake --install` puts them into a device image, and a card
# of recordings.
#
#   tests/packaging/busybox_test.sh BUILD_DIR
#
# The device boots: rcS starts syslogd, then the script (as S60roomwarden)
# starts the daemon with the options of /etc/default/roomwarden; the
# daemon's lines reach syslog through logger. Then: status (0 running, 1
# stale pid file, 3 stopped), reload (SIGHUP), stop (SIGTERM, waiting until
# the daemon is gone; SIGKILL after the bound for one that does not end),
# start when already running, restart, and a pid file naming another
# program, which is never signalled.
#
# Needs root and busybox. Scratch space goes below $ROOMWARDEN_SCRATCH
# (default $TMPDIR or /tmp) and is removed at the end; the host's /dev, /run
# and syslog are never touched.
# shellcheck source-path=SCRIPTDIR
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/lib.sh"

busybox=$(command -v busybox || true)
script=/etc/init.d/S60roomwarden

if [[ ${1:-} == __inner ]]; then
	# PID 1 of the new namespaces: builds the device's root and becomes
	# its init.
	build=$2 root=$3
	mount -t tmpfs -o mode=755 device-root "$root"
	mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,etc/init.d,etc/default,dev,proc,run,tmp,var/log,storage/sda1,root}
	ln -s ../run "$root/var/run"
	# As a device image is made.
	DESTDIR=$root cmake --install "$build" --prefix /usr >/dev/null
	cp "$busybox" "$root/bin/busybox"
	# The libraries of busybox and the daemon, at the same paths.
	for library in $( (ldd "$busybox" && ldd "$root/usr/sbin/roomwarden") |
		awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// && $2 != "=>" { print $1 }' | sort -u); do
		mkdir -p "$root$(dirname "$library")"
		cp -L "$library" "$root$library"
	done
	mount -t proc proc "$root/proc"
	chroot "$root" /bin/busybox --install -s
	mount -t tmpfs -o mode=755 dev "$root/dev"
	mknod -m 666 "$root/dev/null" c 1 3
	mknod -m 666 "$root/dev/zero" c 1 5
	# init's console is a plain file here.
	touch "$root/dev/console"
	mount -t tmpfs -o mode=755 run "$root/run"

	# The card: five recordings of 10 MB, a the oldest, on 64 MB. With a
	# reserve of 16 MB (14 MB free) deleting a is enough.
	mount -t tmpfs -o size=64m card "$root/storage/sda1"
	day=1
	for name in a b c d e; do
		dd if=/dev/zero of="$root/storage/sda1/$name" bs=1M count=10 status=none
		touch -d "2026-12-0$day 08:00" "$root/storage/sda1/$name"
		day=$((day + 1))
	done

	cp "$root/usr/share/roomwarden/init.d/roomwarden" "$root$script"
	cat >"$root/etc/default/roomwarden" <<-'EOF'
		ROOMWARDEN_OPTS="-m /storage/sda1 -r 16"
	EOF
	cat >"$root/etc/inittab" <<-'EOF'
		::sysinit:/etc/init.d/rcS
	EOF
	cat >"$root/etc/init.d/rcS" <<-'EOF'
		#!/bin/sh
		for script in /etc/init.d/S??*; do
			[ -x "$script" ] && "$script" start
		done
	EOF
	cat >"$root/etc/init.d/S01syslogd" <<-'EOF'
		#!/bin/sh
		[ "$1" = start ] || exit 0
		syslogd -O /var/log/messages
		# The first lines of the daemon must find the socket.
		tries=100
		while [ ! -S /dev/log ] && [ "$tries" -gt 0 ]; do
			sleep 0.1
			tries=$((tries - 1))
		done
	EOF
	chmod 755 "$root/etc/init.d/rcS" "$root/etc/init.d/S01syslogd"
	cd "$root"
	exec chroot "$root" /bin/busybox init
fi

(($# == 1)) || {
	echo "usage: $0 BUILD_DIR" >&2
	exit 2
}
need_root
[[ -n $busybox ]] || {
	echo "$0: busybox is not installed" >&2
	exit 1
}
build=$(realpath "$1")
scratch_base=${ROOMWARDEN_SCRATCH:-${TMPDIR:-/tmp}}
mkdir -p "$scratch_base"
work=$(mktemp -d "$scratch_base/roomwarden-busybox-test.XXXXXX")
mkdir "$work/root"
unshare_pid=
init_pid=

cleanup() {
	# Ending init ends every process of its namespace, and the last process
	# of the mount namespace takes its mounts along.
	[[ -z $init_pid ]] || kill -KILL "$init_pid" 2>/dev/null || true
	[[ -z $unshare_pid ]] || wait "$unshare_pid" 2>/dev/null || true
	rm -rf "$work"
}
trap cleanup EXIT

unshare --pid --fork --mount --propagation private bash "$0" __inner "$build" "$work/root" \
	>"$work/boot.log" 2>&1 &
unshare_pid=$!

deadline=$((SECONDS + 20))
while :; do
	child=$(cat /proc/"$unshare_pid"/task/*/children 2>/dev/null | awk '{ print $1; exit }' || true)
	if [[ -n $child && $(readlink "/proc/$child/exe" 2>/dev/null) == */bin/busybox ]]; then
		init_pid=$child
		break
	fi
	if ! kill -0 "$unshare_pid" 2>/dev/null || ((SECONDS >= deadline)); then
		echo "the BusyBox system did not boot:" >&2
		cat "$work/boot.log" >&2
		exit 1
	fi
	sleep 0.05
done
device=/proc/$init_pid/root

# dev CMD...: runs CMD on the device, in its namespaces and root, with a
# clean environment.
dev() {
	timeout 60 nsenter -t "$init_pid" -m -p -r -w /bin/busybox env -i PATH=/sbin:/usr/sbin:/bin:/usr/bin "$@"
}

# syslog_count TEXT: lines of the daemon in syslog that are exactly TEXT.
syslog_count() {
	awk -v tail=" roomwarden: $1" 'substr($0, length($0) - length(tail) + 1) == tail' \
		"$device/var/log/messages" 2>/dev/null | wc -l
}

# syslog_has_at_least N TEXT
syslog_has_at_least() {
	(($(syslog_count "$2") >= $1))
}

daemon_pids() {
	dev pidof roomwarden || true
}

is_gone() {
	[[ -z $(daemon_pids) ]]
}

# script_run ACTION: runs the init script; sets $out (standard output and
# error) and $rc.
script_run() {
	rc=0
	out=$(dev "$script" "$1" 2>&1) || rc=$?
}

check "at boot the daemon's settings reach syslog through logger" \
	wait_until 15 syslog_has_at_least 1 "Monitoring directory: /storage/sda1"
script_run status
check_eq "status: 0 while it runs" 0 "$rc"
pid=$(daemon_pids)
check_eq "status names the daemon's pid" "roomwarden is running (pid $pid)" "$out"
check_eq "the pid file names the daemon itself" "$pid" "$(cat "$device/var/run/roomwarden.pid" 2>&1)"
check_eq "the options of /etc/default/roomwarden reach the daemon" \
	$'monitor:/storage/sda1\nreserve:16' "$(cat "$device/etc/roomwarden.conf" 2>&1)"
check "the card is reclaimed" \
	wait_until 15 syslog_has_at_least 1 "Free space is smaller than 16 MB, delete file /storage/sda1/a"
check_eq "only the oldest recording is deleted" "b c d e" "$(cd "$device/storage/sda1" && echo *)"

script_run reload
check_eq "reload: 0" 0 "$rc"
check "reload makes the daemon read its configuration again" \
	wait_until 10 syslog_has_at_least 1 "Configure file has been changed, begin to reload config ..."

script_run start
check_eq "start while running: 0" 0 "$rc"
check_eq "start while running says so" "roomwarden is already running (pid $pid)" "$out"
check_eq "start while running starts no second daemon" "$pid" "$(daemon_pids)"

script_run stop
check_eq "stop: 0" 0 "$rc"
check_eq "stop says it stopped" "roomwarden stopped" "$out"
check "stop returns only once the daemon is gone" is_gone
check "the daemon answered SIGTERM with its message" \
	wait_until 10 syslog_has_at_least 1 "got SIG 15, exiting..."
check "stop removes the pid file" test ! -e "$device/var/run/roomwarden.pid"
script_run status
check_eq "status: 3 when stopped" 3 "$rc"
script_run stop
check_eq "stop when stopped: 0" 0 "$rc"

script_run start
check_eq "start: 0" 0 "$rc"
first=$(daemon_pids)
script_run status
check_eq "status after start: 0" 0 "$rc"
script_run restart
check_eq "restart: 0" 0 "$rc"
second=$(daemon_pids)
check "restart runs a new daemon" test -n "$second" -a "$second" != "$first"
check_eq "restart leaves exactly one daemon" 1 "$(wc -w <<<"$second")"

# A pid file left by a daemon that is gone, whose number now belongs to
# another program (syslogd here): not running, and nothing is signalled.
script_run stop
syslogd=$(dev pidof syslogd)
echo "$syslogd" >"$device/var/run/roomwarden.pid"
script_run status
check_eq "status with a stale pid file: 1" 1 "$rc"
script_run stop
check_eq "stop with a stale pid file: 0" 0 "$rc"
check_eq "the program that has the number is left alone" "$syslogd" "$(dev pidof syslogd)"
script_run start
check_eq "start over a stale pid file: 0" 0 "$rc"
check "and the daemon runs" test -n "$(daemon_pids)"

# A daemon that does not end on SIGTERM (stopped, so the signal waits) is
# killed once the bound has passed.
echo "ROOMWARDEN_STOP_TIMEOUT=1" >>"$device/etc/default/roomwarden"
stuck=$(daemon_pids)
dev kill -STOP "$stuck"
started=$SECONDS
script_run stop
check_eq "stop of a daemon that does not end: 0" 0 "$rc"
check_match "it says the daemon did not stop in time" "did not stop within 1 seconds, killing it" "$out"
check "the daemon is gone" is_gone
check "stop took the bound and not much more" test $((SECONDS - started)) -le 5
script_run status
check_eq "status after that: 3" 3 "$rc"

finish
