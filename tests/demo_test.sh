#!/usr/bin/env bash
# End-to-end test of scripts/demo: runs it for real (as root) and checks what
# it prints, what it leaves in its output folder, its exit status, and that
# nothing of it stays on the machine (processes in its mount namespace, loop
# devices, mounts).
#
# Usage: tests/demo_test.sh [--binary PATH] [CASE...]
#   --binary PATH  the daemon the demo runs (default: the demo builds one)
#   CASE           options, tmpfs, exfat, terminal, stand-ins, judgement
#                  (default: all)
#
#   options   bad command lines are refused with status 2; --help is the usage
#   tmpfs     a 12-second run on the tmpfs card, output not a terminal
#   exfat     the same on the exFAT image through exfat-fuse
#   terminal  a run on a pseudo-terminal, stopped by a Ctrl-C typed into it
#   stand-ins daemons that do not do their job (one never deletes, one
#             deletes a clip a pass, one ends by itself): the demo must fail
#             each of them
#   judgement the demo's verdict on recorded runs, without running one: a
#             daemon that kept the reserve must be judged so, whatever
#             moment a sample of the free space fell on
#
# Exit status 0 when every case passed, 1 otherwise, 77 (skipped) when not
# run as root. Everything it makes goes into a scratch folder of its own,
# removed at the end.
set -euo pipefail
export LC_ALL=C

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
demo=$repo/scripts/demo
binary=
cases=()
while (($# > 0)); do
  case $1 in
  --binary)
    binary=$(realpath -e "$2")
    shift
    ;;
  options | tmpfs | exfat | terminal | stand-ins | judgement) cases+=("$1") ;;
  -h | --help)
    sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
    exit 0
    ;;
  *)
    echo "demo_test: unknown argument '$1'" >&2
    exit 2
    ;;
  esac
  shift
done
((${#cases[@]} > 0)) || cases=(options tmpfs exfat terminal stand-ins judgement)

if ((EUID != 0)); then
  echo "demo_test: skipped: the demo needs root (it mounts its card in a private mount namespace)"
  exit 77
fi
# The pseudo-terminal case types into `script` (util-linux).
command -v script >/dev/null || {
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends bsdutils </dev/null >/dev/null
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/roomwarden-demo-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
binary_args=()
[[ -z $binary ]] || binary_args=(--binary "$binary")

failures=0
case_failures=0
current=

fail() {
  printf '  FAIL %s: %s\n' "$current" "$*"
  case_failures=$((case_failures + 1))
}

check() { # DESCRIPTION COMMAND...
  local what=$1
  shift
  "$@" || fail "$what"
}

contains() { grep -qF -- "$2" "$1"; }
matches() { grep -qE -- "$2" "$1"; }
lacks() { ! grep -qF -- "$2" "$1"; }
lacks_match() { ! grep -qE -- "$2" "$1"; }
fits() { [[ $1 =~ $2 ]]; } # TEXT REGEX

# "yes (N of N; ...)" with N above 0.
restored_every_time() {
  [[ $1 =~ ^yes\ \(([0-9]+)\ of\ ([0-9]+)\;\ the\ longest\ dip\ took\ [0-9.]+\ s,\ a\ pass\ is\ 3\ s\)$ ]] &&
    ((BASH_REMATCH[1] > 0 && BASH_REMATCH[1] == BASH_REMATCH[2]))
}

# The value after "KEY:" on the summary line of the demo's output $1.
summary_value() {
  sed -n "s/^$2:  *//p" "$1" | tail -n 1
}

ended() { ! kill -0 "$1" 2>/dev/null || [[ $(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null) == Z ]]; }

wait_until() { # SECONDS COMMAND...
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

# ---- What every run must leave behind: nothing --------------------------------

namespace_empty() {
  local link
  for link in /proc/[0-9]*/ns/mnt; do
    [[ $(readlink "$link" 2>/dev/null) != "$1" ]] || return 1
  done
}

no_loop_backed_by() {
  local file
  for file in /sys/block/loop*/loop/backing_file; do
    [[ -r $file ]] || continue
    [[ $(cat "$file" 2>/dev/null) != *"$1"* ]] || return 1
  done
}

# Takes hold of the mount namespace of the demo writing into $1, once it has
# one: while a reference is held, its number cannot pass to a new namespace
# of another program, so whatever process is found in it afterwards is the
# demo's. Sets held and held_fd.
held=
held_fd=
namespace_written() { [[ -s $1/namespace ]] || ! kill -0 "$2" 2>/dev/null; }
hold_namespace() { # OUTPUT-DIR DEMO-PID
  local out=$1 pid=$2 proc namespace
  held=
  if ! wait_until 600 namespace_written "$out" "$pid"; then
    fail "the demo wrote no namespace within 600 s"
    return
  fi
  namespace=$(cat "$out/namespace" 2>/dev/null || true)
  [[ $namespace =~ ^mnt:\[[0-9]+\]$ ]] || { fail "the demo recorded no mount namespace: '$namespace'"; return; }
  for proc in /proc/[0-9]*; do
    [[ $(readlink "$proc/ns/mnt" 2>/dev/null) == "$namespace" ]] || continue
    [[ $(tr '\0' ' ' <"$proc/cmdline" 2>/dev/null) == *" --inside "*" $out "* ]] || continue
    exec {held_fd}<"$proc/ns/mnt" || continue
    if [[ $(readlink "/proc/$$/fd/$held_fd") == "$namespace" ]]; then
      held=$namespace
      return
    fi
    exec {held_fd}<&-
  done
  fail "no process of the demo in its namespace $namespace"
}

check_nothing_left() { # OUTPUT-DIR
  local out=$1 image
  if [[ -n $held ]]; then
    # The demo has ended, so its namespace must be empty by now; a short
    # grace for processes the kernel is still tearing down.
    check "processes are left in the demo's namespace $held" wait_until 5 namespace_empty "$held"
    exec {held_fd}<&-
    held=
  fi
  check "the demo's root mount point $out/root is still there" test ! -e "$out/root"
  # The namespace was private: not one of its mounts may show up here.
  check "a mount of the demo shows up outside its namespace" lacks_match /proc/self/mountinfo "roomwarden-demo|$scratch"
  image=$(sed -n 's/^image=//p' "$out/result" 2>/dev/null || true)
  if [[ -n $image ]]; then
    check "a loop device is still backed by ${image##*/}" no_loop_backed_by "${image##*/}"
  fi
}

# ---- A full run of the demo, output not a terminal -----------------------------

is_svg() {
  [[ -f $1 && $(head -n 1 "$1") == '<?xml'* && $(tail -n 3 "$1") == *'</svg>'* ]] && grep -q '<svg' "$1"
}

# Checks a finished run: its output $1, its output folder $2, the card $3.
check_run() {
  local log=$1 out=$2 card=$3

  check "the output has terminal control characters, but it is not a terminal" lacks_match "$log" $'[\r\033]'
  # The daemon's own lines, as it printed them.
  check "no 'Monitoring directory: /storage/sda1' from the daemon" contains "$log" "Monitoring directory: /storage/sda1"
  check "no 'Reserved space:       128 MB' from the daemon" contains "$log" "Reserved space:       128 MB"
  check "no 'got SIG 15, exiting...' from the daemon" matches "$log" '^got SIG 15, exiting\.\.\.$'
  # The default configuration the daemon wrote, byte for byte.
  check "the daemon's configuration is not the default one" \
    cmp -s "$out/roomwarden.conf" <(printf 'monitor:/storage/sda1/\nreserve:128')

  # The first deletion is the oldest clip of the fill.
  local first deleted_lines first_deleted
  first=$(sed -n 's/^demo: filled the card with [0-9]* clips ([0-9]* MB), from \([^ ,]*\) to .*/\1/p' "$log")
  first_deleted=$(awk 'sub(/^Free space is smaller than 128 MB, delete file /, "") { print; exit }' "$log")
  deleted_lines=$(grep -c '^Free space is smaller than 128 MB, delete file /storage/sda1/' "$log" || true)
  check "the fill named no first clip" test -n "$first"
  check "the first deletion is $first_deleted, not the oldest clip /storage/sda1/$first" \
    test "$first_deleted" == "/storage/sda1/$first"

  # The summary agrees with itself and with the daemon's lines.
  local before written deleted on_card lowest restored oldest
  before=$(summary_value "$log" "clips before the start" | cut -d, -f1)
  written=$(summary_value "$log" "clips written")
  deleted=$(summary_value "$log" "clips deleted" | cut -d, -f1)
  on_card=$(summary_value "$log" "clips on the card")
  lowest=$(summary_value "$log" "lowest free space" | cut -d' ' -f1)
  restored=$(summary_value "$log" "reserve restored within one pass")
  oldest=$(summary_value "$log" "oldest clip kept" | cut -d' ' -f1)
  check "clips written is '$written', not some written and none failed" fits "$written" '^[1-9][0-9]* \(0 failed\)$'
  written=${written%% *}
  check "the summary counts $deleted deletions, the daemon printed $deleted_lines" test "$deleted" == "$deleted_lines"
  check "the daemon deleted nothing" test "${deleted_lines:-0}" -gt 0
  check "clips on the card: $on_card, not $before + $written - $deleted" \
    test "$on_card" == "$((before + written - deleted))"
  check "the lowest free space '$lowest' is not below the 128 MB reserve" \
    awk -v v="$lowest" 'BEGIN { exit !(v ~ /^[0-9]+\.[0-9]$/ && v > 0 && v < 128) }'
  # Twelve seconds at the recorder's pace take the card below the reserve
  # several times; each dip must have been judged, and restored in time.
  check "the reserve was not restored within one pass each time: $restored" restored_every_time "$restored"
  check "the oldest clip kept, '$oldest', is no clip" \
    fits "$oldest" '^/storage/sda1/[0-9]{4}-[0-9]{2}-[0-9]{2}/[0-9]{2}/clip-[0-9]{6}\.mp4$'
  check "the oldest clip kept, $oldest, was deleted" lacks "$log" "delete file $oldest"
  check "the summary does not say the daemon kept the reserve" contains "$log" "result: the daemon kept the reserve"
  check "the summary does not say that nothing was left behind" matches "$log" '^left behind: +nothing'

  # Without a terminal, a plain status line once a second.
  local statuses
  statuses=$(grep -c '^demo: free  *[0-9]* MB \[[#|-]*\] reserve 128 MB, [0-9]* clips, [0-9]* deleted, [0-9]* s$' "$log" || true)
  check "$statuses status lines in a 12-second run, not one a second" test "$statuses" -ge 10 -a "$statuses" -le 15

  # The plot: in the output, and as an SVG file at the path printed.
  local svg
  svg=$(sed -n 's/^plot: //p' "$log")
  check "the plot is not in the output folder: $svg" test "$svg" == "$out/free-space.svg"
  check "$svg is not an SVG file" is_svg "$svg"
  check "the SVG plot has no reserve line" contains "$svg" "reserve 128 MB"
  check "no plot in the terminal" matches "$log" 'seconds since the daemon started'

  check_nothing_left "$out"
  if [[ $card == exfat ]]; then
    check "the card is not the exFAT image through exfat-fuse" matches "$log" '^demo: card: an exFAT image of 512 MB on /dev/loop[0-9]+ through exfat-fuse'
  else
    check "the card is not a tmpfs of 512 MB" contains "$log" "demo: card: a tmpfs of 512 MB at /storage/sda1"
  fi
}

# Starts the demo in the background with output to $1 and the arguments
# after it (the one after --output is its output folder); sets demo_pid and
# holds its namespace.
demo_pid=
start_demo() { # LOG ARGUMENTS...
  local log=$1 out='' arg previous=''
  shift
  for arg in "$@"; do
    [[ $previous != --output ]] || out=$arg
    previous=$arg
  done
  "$demo" "$@" >"$log" 2>&1 </dev/null &
  demo_pid=$!
  hold_namespace "$out" "$demo_pid"
}

run_card() {
  local card=$1 out=$scratch/$1 status=0
  start_demo "$scratch/$card.log" --card "$card" --duration 12 --output "$out" "${binary_args[@]}"
  wait "$demo_pid" || status=$?
  check "the demo ended with status $status" test "$status" -eq 0
  check_run "$scratch/$card.log" "$out" "$card"
  ((case_failures == 0)) || sed 's/^/  | /' "$scratch/$card.log"
}

# ---- Ctrl-C on a terminal --------------------------------------------------------

case_terminal() {
  local out=$scratch/terminal typescript=$scratch/terminal.typescript keys=$scratch/keys
  mkfifo "$keys"
  exec {typing}<>"$keys"
  # A pseudo-terminal, as a user's: what is typed into the fifo reaches it as
  # keys, so a Ctrl-C there is the terminal's SIGINT to its foreground job.
  local command
  printf -v command '%q ' "$demo" --output "$out" "${binary_args[@]}"
  # A job started with & ignores SIGINT, and so would everything it starts:
  # the terminal's own job gets it back, as a shell would give it.
  # script runs the command through $SHELL, /bin/sh where that is unset: a
  # shell that stays in between would take the Ctrl-C itself and end with
  # 130 while the demo is still stopping, so the shell is named and execs it.
  env --default-signal=INT SHELL=/bin/bash script -qfec "exec $command" "$typescript" <&"$typing" >/dev/null 2>&1 &
  local pid=$!
  hold_namespace "$out" "$pid"
  if ! wait_until 120 grep -q 'delete file /storage/sda1/' "$typescript"; then
    fail "no deletion within 120 s"
  fi
  printf '\003' >&"$typing"
  if ! wait_until 60 ended "$pid"; then
    fail "the demo did not end within 60 s of a Ctrl-C"
    kill -TERM "$pid" 2>/dev/null || true
  fi
  local status=0
  wait "$pid" || status=$?
  exec {typing}>&-
  check "the demo ended with status $status after a Ctrl-C" test "$status" -eq 0
  local log=$scratch/terminal.log
  tr -d '\r' <"$typescript" >"$log"
  check "the status line is not redrawn in place" grep -q $'\033\\[K\033\\[3[12]mfree ' "$log"
  check "the status line is not shown in plain lines" lacks_match "$log" '^demo: free '
  check "the summary does not say it stopped on Ctrl-C" matches "$log" '^ran: +[0-9.]+ s, stopped on a signal \(Ctrl-C\)$'
  check "no 'got SIG 15, exiting...' from the daemon" matches "$log" '^got SIG 15, exiting\.\.\.$'
  check "the daemon saw the Ctrl-C itself" lacks "$log" "got SIG 2,"
  check "the summary does not say the daemon kept the reserve" contains "$log" "result: the daemon kept the reserve"
  check_nothing_left "$out"
  ((case_failures == 0)) || sed 's/^/  | /' "$log"
}

# ---- Daemons that do not do their job: the demo must say so ------------------

# A stand-in daemon: prints the daemon's settings and writes its default
# configuration as the daemon does, and stops on SIGTERM with its message;
# in between it does less than its job.
write_stand_in() { # NAME
  local path=$scratch/$1-daemon
  {
    cat <<'EOF'
#!/bin/bash
trap 'echo "got SIG 15, exiting..."; exit 0' TERM
printf 'monitor:/storage/sda1/\nreserve:128' >/etc/roomwarden.conf
echo "Monitoring directory: /storage/sda1"
echo "Reserved space:       128 MB"
EOF
    case $1 in
    lazy) echo 'while :; do sleep 0.1; done' ;;
    sluggish)
      cat <<'EOF'
while sleep 3; do
  oldest=$(find /storage/sda1 -name '*.mp4' -printf '%T@ %p\n' | sort -n | head -n 1 | cut -d' ' -f2)
  rm -f "$oldest" && echo "Free space is smaller than 128 MB, delete file $oldest"
done
EOF
      ;;
    quitting) echo 'sleep 1; exit 0' ;;
    esac
  } >"$path"
  chmod +x "$path"
}

# stand-in | seconds the demo runs | what the demo must say
stand_ins=(
  "lazy|8|reserve restored within one pass: no (still below after"
  "sluggish|10|reserve restored within one pass: no ("
  "quitting|8|the daemon ended by itself"
)

case_stand_ins() {
  local row name seconds says out log status failed_before
  for row in "${stand_ins[@]}"; do
    IFS='|' read -r name seconds says <<<"$row"
    out=$scratch/run-$name log=$scratch/run-$name.log status=0 failed_before=$case_failures
    write_stand_in "$name"
    start_demo "$log" --duration "$seconds" --output "$out" --binary "$scratch/$name-daemon"
    wait "$demo_pid" || status=$?
    check "$name: the demo ended with status $status, not 1" test "$status" -eq 1
    check "$name: the demo did not say: $says" contains "$log" "$says"
    check "$name: the demo did not report a failure" contains "$log" "result: FAILED"
    check_nothing_left "$out"
    ((case_failures == failed_before)) || sed 's/^/  | /' "$log"
  done
}

# ---- The verdict on a recorded run ----------------------------------------------

# The demo's summary of the run recorded in folder $1 (result, samples.tsv,
# daemon.log, recorder.log), as its own summarise function makes it, taken
# from scripts/demo with the helpers it calls.
judge_recorded() { # OUTPUT-DIR
  (
    # shellcheck disable=SC2034 # read by the demo's functions
    out=$1 duration=12 verdicts=()
    eval "$(sed -n -e '/^readonly \(card_dir\|config_file\|pass_seconds\|dip_slack\)=/p' \
      -e '/^\(result\|times\|summarise\)() {/,/^}/p' "$demo")"
    # shellcheck disable=SC2317 # called by summarise
    describe_card_outside() { echo "a recorded card"; }
    summarise
  )
}

# A run recorded at whole-second offsets from its start (1800000000): the
# free space sampled (seconds MB), the daemon's deletions (seconds), the
# recorder's clips (from to MB). Writes the run's folder $1.
record_run() { # OUTPUT-DIR SAMPLES DELETIONS CLIPS
  local out=$1 t0=1800000000
  mkdir -p "$out"
  printf '%s\n' started=$t0 reserve_mb=128 stopping=$((t0 + 9)) stop_reason=duration daemon_status=0 \
    config_written=yes prefilled_clips=1 >"$out/result"
  awk -v t0=$t0 'NF { printf "%.6f\t%d\n", t0 + $1, $2 * 1048576 }' <<<"$2" >"$out/samples.tsv"
  {
    awk -v t0=$t0 'NF { printf "%.6f\tFree space is smaller than 128 MB, delete file /storage/sda1/clip-%d.mp4\n", t0 + $1, NR }' <<<"$3"
    printf '%.6f\tgot SIG 15, exiting...\n' $((t0 + 9))
  } >"$out/daemon.log"
  awk -v t0=$t0 'NF { printf "%.6f\t%.6f\t/storage/sda1/new-%d.mp4\t%d\tok\n", t0 + $1, t0 + $2, NR, $3 * 1048576 }' \
    <<<"$4" >"$out/recorder.log"
}

case_judgement() {
  # The card falls below the reserve at 1 s; the daemon's pass at 3 s
  # deletes until it measures the reserve again (3.015 s to 3.021 s), and a
  # clip of 5 MB written right after takes the space below it again: the
  # sample at 3.10 s shows 124 MB, 129 MB without the clip. So the dip from
  # 1 s was over within one pass. The sample at 3.0196 s fell in the middle
  # of the deletions, and must not count as the space they left. The next
  # dip, from 3.10 s, ends with the pass at 6 s.
  local out=$scratch/judgement log=$scratch/judgement.log
  record_run "$out" \
    "0 150
     1.0 125
     2.0 110
     3.0 100
     3.0196 112
     3.10 124
     4.0 122
     5.0 118
     6.0 116
     6.10 130
     7.0 130
     8.0 130" \
    "3.015
     3.018
     3.021
     6.015
     6.018" \
    "3.05 3.07 5"
  judge_recorded "$out" >"$log" 2>&1 || fail "the demo's summary ended with status $?"
  local restored
  restored=$(summary_value "$log" "reserve restored within one pass")
  check "a sample during the deletions made the dip from 1 s count as not restored: $restored" \
    restored_every_time "$restored"
  ((case_failures == 0)) || sed 's/^/  | /' "$log"
}

# ---- The command line -----------------------------------------------------------

case_options() {
  local status out
  out=$("$demo" --help) || fail "--help ended with status $?"
  [[ $out == *"Usage: scripts/demo [options]"* && $out == *"--card tmpfs|exfat"* && $out == *"--duration SECONDS"* ]] ||
    fail "--help printed no usage: $out"
  # Refused before anything is installed, built or mounted.
  local row arguments expected
  local rows=(
    "--card floppy|--card is tmpfs or exfat"
    "--duration 0|--duration is a whole number of seconds above 0"
    "--duration 1.5|--duration is a whole number of seconds above 0"
    "--duration|--duration needs a value"
    "--size 100|--size is a number of MB from"
    "--size 512MB|--size is a number of MB from"
    "--frobnicate|unknown argument '--frobnicate'"
  )
  for row in "${rows[@]}"; do
    arguments=${row%%|*}
    expected=${row#*|}
    status=0
    # shellcheck disable=SC2086 # the arguments are words
    out=$("$demo" $arguments 2>&1) || status=$?
    [[ $status == 2 ]] || fail "'$arguments' ended with status $status, not 2"
    [[ $out == *"$expected"* ]] || fail "'$arguments' did not say '$expected': $out"
  done
}

for current in "${cases[@]}"; do
  case_failures=0
  started=$SECONDS
  case $current in
  options) case_options ;;
  tmpfs | exfat) run_card "$current" ;;
  terminal) case_terminal ;;
  stand-ins) case_stand_ins ;;
  judgement) case_judgement ;;
  esac
  if ((case_failures == 0)); then
    printf 'ok   %s (%d s)\n' "$current" $((SECONDS - started))
  else
    printf 'FAILED %s (%d s)\n' "$current" $((SECONDS - started))
    failures=$((failures + 1))
  fi
done
passed=$((${#cases[@]} - failures))
echo "demo_test: $passed passed, $failures failed"
((failures == 0))
