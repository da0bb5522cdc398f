# shellcheck shell=bash
# Helpers shared by the packaging tests (sourced, bash).
#
# Each test prints "ok - NAME" or "not ok - NAME" per check, with what was
# seen when a check fails, and ends with "N passed, N failed"; its status is
# 0 only when nothing failed.

passed=0
failed=0

pass() {
	passed=$((passed + 1))
	printf 'ok - %s\n' "$1"
}

# fail NAME [DETAILS...]: the details are printed indented below.
fail() {
	failed=$((failed + 1))
	printf 'not ok - %s\n' "$1"
	shift
	if (($# > 0)); then
		printf '%s\n' "$@" | sed 's/^/    /'
	fi
}

# check NAME CMD...: passes when CMD succeeds.
check() {
	local name=$1
	shift
	if "$@"; then
		pass "$name"
	else
		fail "$name" "command failed: $*"
	fi
}

# check_eq NAME EXPECTED ACTUAL
check_eq() {
	if [[ $2 == "$3" ]]; then
		pass "$1"
	else
		fail "$1" "expected: $(printf '%q' "$2")" "actual:   $(printf '%q' "$3")"
	fi
}

# check_match NAME REGEX ACTUAL
check_match() {
	if [[ $3 =~ $2 ]]; then
		pass "$1"
	else
		fail "$1" "expected to match: $2" "actual: $(printf '%q' "$3")"
	fi
}

# wait_until SECONDS CMD...: polls CMD every 0.2 s until it succeeds, or
# fails once SECONDS have passed.
wait_until() {
	local deadline=$((SECONDS + $1))
	shift
	until "$@"; do
		((SECONDS < deadline)) || return 1
		sleep 0.2
	done
}

# finish: the closing line and the status of the test.
finish() {
	printf '%d passed, %d failed\n' "$passed" "$failed"
	((failed == 0))
}

# need_root: the packaging tests mount file systems and boot systems.
need_root() {
	if ((EUID != 0)); then
		echo "$0: needs root (mount namespaces, overlays, dpkg in throw-away roots)" >&2
		exit 1
	fi
}
