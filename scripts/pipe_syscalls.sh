#!/usr/bin/env bash
# What one "status" round trip over the service's pipe costs in system calls
# and context switches, beside the plain socket echo of the pipe benchmark:
# counts that do not move with the load of a shared machine, as its times
# do. Runs bench/pipe_bench (client and server process) under perf with one
# and with three repetitions of a side and takes the difference, so that
# what the start and the end of a run cost drops out; the counts are of
# both processes, per round trip. Then the pipe's system calls one by one.
#   usage: scripts/pipe_syscalls.sh [BUILD_DIR]
#          scripts/pipe_syscalls.sh --counts DIR TRIPS
# BUILD_DIR is a release build with bench/pipe_bench (default build/release).
# perf needs the kernel's tracepoints (run as root). With --counts the
# counts are read from DIR as an earlier run left them (perf stat's CSV
# output: pipe.1, pipe.3, echo.1, echo.3, calls.1 and calls.3, with TRIPS
# round trips in a repetition) instead of being taken.
set -euo pipefail
cd "$(dirname "$0")/.."

# perf stat's CSV counts as "event value" lines.
values() { awk -F, '$1 ~ /^[0-9]/ { print $3, $1 }' "$1"; }

# Per round trip: the difference of the runs with three repetitions and
# with one, over the round trips of the two repetitions between them.
per_trip() {  # one three trips
  awk -v trips=$((2 * $3)) 'NR == FNR { one[$1] = $2; next } { printf "%s %.2f\n", $1, ($2 - one[$1]) / trips }' \
    <(values "$1") <(values "$2")
}

report() {  # dir trips
  printf '%-30s %10s %10s\n' "per round trip" "pipe" "echo"
  join <(per_trip "$1/pipe.1" "$1/pipe.3" "$2" | sort) <(per_trip "$1/echo.1" "$1/echo.3" "$2" | sort) |
    sed -e 's/^raw_syscalls:sys_enter/system calls/' -e 's/^sched:sched_switch/context switches/' |
    sort -r | awk '{ name = $1; for (i = 2; i < NF - 1; ++i) name = name " " $i; printf "%-30s %10s %10s\n", name, $(NF - 1), $NF }'
  echo
  echo "the pipe's system calls (client and server), per round trip:"
  per_trip "$1/calls.1" "$1/calls.3" "$2" | sed 's/^syscalls:sys_enter_//' | awk '$2 >= 0.05' | sort -k2,2gr -k1,1 |
    awk '{ printf "  %-20s %6.2f\n", $1, $2 }'
}

if [ "${1:-}" = "--counts" ]; then
  [ -d "${2:-}" ] && [ -n "${3:-}" ] || { echo "usage: $0 --counts DIR TRIPS" >&2; exit 1; }
  report "$2" "$3"
  exit 0
fi

build=${1:-build/release}
bench=$build/bench/pipe_bench
[ -x "$bench" ] || { echo "build pipe_bench in $build first" >&2; exit 1; }
command -v perf >/dev/null || { echo "perf is needed (apt-get install linux-perf)" >&2; exit 1; }
work=$(mktemp -d /tmp/bm-pipecalls-XXXXXX)
trap 'rm -rf "$work"' EXIT

# The round trips of one repetition, from the benchmark's name.
trips=$("$bench" --benchmark_list_tests --benchmark_filter=StatusOverPipe | sed -n 's/.*iterations:\([0-9]*\).*/\1/p')
[ -n "$trips" ] || { echo "$bench has no StatusOverPipe benchmark" >&2; exit 1; }

count() {  # benchmark repetitions events output
  perf stat -x, -e "$3" -o "$4" "$bench" --benchmark_filter="$1" --benchmark_repetitions="$2" \
    --benchmark_enable_random_interleaving=false >/dev/null 2>&1 || { echo "perf could not count $3" >&2; exit 1; }
}
for repetitions in 1 3; do
  count StatusOverPipe $repetitions raw_syscalls:sys_enter,sched:sched_switch "$work/pipe.$repetitions"
  count UnixSocketEchoOfTheSameSize $repetitions raw_syscalls:sys_enter,sched:sched_switch "$work/echo.$repetitions"
  count StatusOverPipe $repetitions 'syscalls:sys_enter_*' "$work/calls.$repetitions"
done
report "$work" "$trips"
