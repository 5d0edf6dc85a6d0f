#!/usr/bin/env bash
# The per-round-trip counts of the pipe's system call script, on perf stat
# output whose answer is known: what a run's start and end cost drops out
# (the run of three repetitions less the run of one, over the two
# repetitions' round trips), the pipe and the echo stand side by side, and
# the pipe's calls come one by one, most first, without those that a round
# trip makes less than once in twenty.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
scripts=$(dirname "$here")
work=$(mktemp -d /tmp/bm-pipecalls-test-XXXXXX)
trap 'rm -rf "$work"' EXIT

stat() {  # file, then "value event" pairs
  local file=$1
  shift
  { echo "# started on Tue Dec 15 23:48:12 2026"; echo; } >"$file"
  while [ $# -gt 0 ]; do
    echo "$1,,$2,1056033,100.00,," >>"$file"
    shift 2
  done
}
# 1,000 round trips a repetition: a run of three has 2,000 more than a run of one.
stat "$work/pipe.1" 50000 raw_syscalls:sys_enter 9000 sched:sched_switch
stat "$work/pipe.3" 124000 raw_syscalls:sys_enter 16000 sched:sched_switch
stat "$work/echo.1" 30000 raw_syscalls:sys_enter 8000 sched:sched_switch
stat "$work/echo.3" 58000 raw_syscalls:sys_enter 11600 sched:sched_switch
stat "$work/calls.1" 7000 syscalls:sys_enter_close 100 syscalls:sys_enter_read 9000 syscalls:sys_enter_recvfrom \
  300 syscalls:sys_enter_openat 5000 syscalls:sys_enter_sendmsg
stat "$work/calls.3" 15000 syscalls:sys_enter_close 150 syscalls:sys_enter_read 19000 syscalls:sys_enter_recvfrom \
  500 syscalls:sys_enter_openat 11000 syscalls:sys_enter_sendmsg

cat >"$work/expected" <<'EXPECTED'
per round trip                       pipe       echo
system calls                        37.00      14.00
context switches                     3.50       1.80

the pipe's system calls (client and server), per round trip:
  recvfrom               5.00
  close                  4.00
  sendmsg                3.00
  openat                 0.10
EXPECTED
bash "$scripts/pipe_syscalls.sh" --counts "$work" 1000 >"$work/actual"
if ! diff -u "$work/expected" "$work/actual"; then
  echo "FAILED: the counts per round trip" >&2
  exit 1
fi
