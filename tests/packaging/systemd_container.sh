# shellcheck shell=bash
# A real systemd as PID 1 of private pid, mount, uts, ipc, net and cgroup
# namespaces, on a throw-away overlay of the host's root file system (the
# upper layer is a tmpfs, so nothing reaches the host's disk). Sourced by the
# tests, bash:
#
#   container_boot SCRATCH TARGET UNIT_FILE... [-- FILE...]
#       boots systemd with TARGET (which should want systemd-journald.socket
#       and systemd-journald.service) as its default; the unit files go to
#       /etc/systemd/system and the files after "--" to /root of the
#       container. SCRATCH is a directory of the caller's, emptied and
#       removed again by container_stop.
#   ctl CMD...       runs CMD inside the container, 60 seconds at most
#   container_root   prints the host's path of the container's root
#   container_stop   shuts systemd down and removes every trace
#
# Mounts made inside the container after boot reach the mount namespaces of
# its services (the root is made recursively shared, as on a device booted
# by systemd), so a card can be "inserted" while a service runs.
#
# Needs root, overlayfs, and cgroup2 either at /sys/fs/cgroup or at
# /sys/fs/cgroup/unified.

if [[ ${1:-} == __inner ]]; then
	# PID 1 of the new namespaces until it becomes systemd.
	set -euo pipefail
	scratch=$2 target=$3
	root=$scratch/root layers=$scratch/layers
	mkdir -p "$root" "$layers"
	mount -t tmpfs -o mode=755 roomwarden-layers "$layers"
	mkdir "$layers/upper" "$layers/work"
	mount -t overlay roomwarden-root -o "lowerdir=/,upperdir=$layers/upper,workdir=$layers/work" "$root"
	mount -t proc -o nosuid,nodev,noexec proc "$root/proc"
	# Most sysctls are the host's: read-only.
	mount --bind "$root/proc/sys" "$root/proc/sys"
	mount -o remount,bind,ro "$root/proc/sys"
	mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$root/sys"
	# The cgroup namespace's root is the cgroup the caller made for us.
	mount -t cgroup2 -o nosuid,nodev,noexec cgroup2 "$root/sys/fs/cgroup"
	mount -t tmpfs -o mode=755,nosuid dev "$root/dev"
	for node in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
		IFS=: read -r name major minor <<<"$node"
		mknod -m 666 "$root/dev/$name" c "$major" "$minor"
	done
	mkdir "$root/dev/pts" "$root/dev/shm"
	mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$root/dev/pts"
	mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"
	ln -s pts/ptmx "$root/dev/ptmx"
	ln -s /proc/self/fd "$root/dev/fd"
	ln -s /proc/self/fd/0 "$root/dev/stdin"
	ln -s /proc/self/fd/1 "$root/dev/stdout"
	ln -s /proc/self/fd/2 "$root/dev/stderr"
	touch "$root/dev/console" "$scratch/console.log"
	mount --bind "$scratch/console.log" "$root/dev/console"
	mount -t tmpfs -o mode=755,nosuid,nodev run "$root/run"
	mount -t tmpfs -o mode=1777,nosuid,nodev tmp "$root/tmp"
	cp "$scratch/units/"* "$root/etc/systemd/system/"
	cp -a "$scratch/files/." "$root/root/"
	# What the host's image holds must not leak into the tests: no
	# configuration of the daemon, and no policy that forbids starting
	# services from maintainer scripts.
	rm -f "$root/etc/roomwarden.conf" "$root/usr/sbin/policy-rc.d"
	cd "$root"
	mkdir .oldroot
	pivot_root . .oldroot
	umount -l /.oldroot
	rmdir /.oldroot
	cd /
	mount --make-rshared /
	exec /usr/bin/env -i container=other TERM=dumb PATH=/usr/sbin:/usr/bin:/sbin:/bin \
		/usr/bin/setpriv --bounding-set=-sys_module,-sys_time,-sys_rawio,-syslog,-mac_admin,-mac_override,-sys_pacct,-wake_alarm,-block_suspend \
		/lib/systemd/systemd --unit="$target" --show-status=no
fi

container_script=$(realpath "${BASH_SOURCE[0]}")
container_scratch=
container_cgroup=
container_unshare=
container_pid1=

container_boot() {
	container_scratch=$1
	local target=$2
	shift 2
	mkdir -p "$container_scratch/units" "$container_scratch/files"
	while (($# > 0)) && [[ $1 != -- ]]; do
		cp "$1" "$container_scratch/units/"
		shift
	done
	if (($# > 0)); then
		shift
		cp "$@" "$container_scratch/files/"
	fi

	local cgroup_base
	if [[ $(stat -fc %T /sys/fs/cgroup) == cgroup2fs ]]; then
		cgroup_base=/sys/fs/cgroup
	elif [[ -d /sys/fs/cgroup/unified && $(stat -fc %T /sys/fs/cgroup/unified) == cgroup2fs ]]; then
		cgroup_base=/sys/fs/cgroup/unified
	else
		echo "container_boot: no cgroup2 hierarchy" >&2
		return 1
	fi
	container_cgroup=$(mktemp -d "$cgroup_base/roomwarden-test.XXXXXX")

	(
		echo "$BASHPID" >"$container_cgroup/cgroup.procs"
		exec unshare --pid --fork --mount --uts --ipc --net --cgroup --propagation private \
			bash "$container_script" __inner "$container_scratch" "$target"
	) >"$container_scratch/boot.log" 2>&1 &
	container_unshare=$!

	# PID 1 is unshare's child, once it has become systemd and opened its
	# private bus.
	local deadline=$((SECONDS + 30)) child
	for (( ; ; )); do
		child=$(cat /proc/"$container_unshare"/task/*/children 2>/dev/null | awk '{ print $1; exit }' || true)
		if [[ -n $child && $(cat "/proc/$child/comm" 2>/dev/null) == systemd && -S /proc/$child/root/run/systemd/private ]]; then
			container_pid1=$child
			break
		fi
		if ! kill -0 "$container_unshare" 2>/dev/null || ((SECONDS >= deadline)); then
			echo "container_boot: systemd did not come up" >&2
			cat "$container_scratch/boot.log" "$container_scratch/console.log" >&2 2>/dev/null || true
			return 1
		fi
		sleep 0.05
	done
	local state
	state=$(ctl systemctl is-system-running --wait || true)
	echo "container: systemd is up (host pid $container_pid1, state $state)"
}

ctl() {
	timeout 60 nsenter -t "$container_pid1" -a "$@"
}

container_root() {
	echo "/proc/$container_pid1/root"
}

container_stop() {
	if [[ -n $container_pid1 ]] && kill -0 "$container_pid1" 2>/dev/null; then
		ctl systemctl exit 0 >/dev/null 2>&1 || true
		local deadline=$((SECONDS + 20))
		while kill -0 "$container_unshare" 2>/dev/null && ((SECONDS < deadline)); do
			sleep 0.1
		done
	fi
	if [[ -n $container_unshare ]] && kill -0 "$container_unshare" 2>/dev/null; then
		# Ending PID 1 ends everything in its namespaces, mounts included.
		[[ -z $container_pid1 ]] || kill -KILL "$container_pid1" 2>/dev/null || true
		wait "$container_unshare" 2>/dev/null || true
	fi
	container_unshare='' container_pid1=''
	if [[ -n $container_cgroup && -d $container_cgroup ]]; then
		find "$container_cgroup" -depth -type d -exec rmdir {} + 2>/dev/null || true
		container_cgroup=
	fi
	if [[ -n $container_scratch ]]; then
		rm -rf "$container_scratch"
		container_scratch=
	fi
}
