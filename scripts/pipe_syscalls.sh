#!/usr/bin/env bash
# What one "status" round trip over the service's pipe costs in system calls
# and context switches, beside the plain socket echo of the pipe benchmark:
# counts that do not move with the load of a shared machine, as its times
# do. Runs bench/pipe_bench (client and server process) under perf with one
# and with three repetitions of a side and takes the difference, so that
# what the start and the end of a run cost drops out; the counts are of
# both processes, per round trip. Then the pipe's system calls one by one.
#   usage: scripts/pipe_syscalls.sh [BUILD_DIR]
# BUILD_DIR is a release build with bench/pipe_bench (default build/release).
# perf needs the kernel's tracepoints (run as root).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
bench=$build/bench/pipe_bench
[ -x "$bench" ] || { echo "build pipe_bench in $build first" >&2; exit 1; }
command -v perf >/dev/null || { echo "perf is needed (apt-get install linux-perf)" >&2; exit 1; }
work=$(mktemp -d /tmp/bm-pipecalls-XXXXXX)
trap 'rm -rf "$work"' EXIT

# The round trips of one repetition, from the benchmark's name.
trips=$("$bench" --benchmark_list_tests --benchmark_filter=StatusOverPipe | sed -n 's/.*iterations:\([0-9]*\).*/\1/p')
[ -n "$trips" ] || { echo "$bench has no StatusOverPipe benchmark" >&2; exit 1; }

# perf stat's counts (name and value per line) of one run of a side.
count() {  # side repetitions events output
  perf stat -x, -e "$3" -o "$work/raw" "$bench" --benchmark_filter="$1" --benchmark_repetitions="$2" \
    --benchmark_enable_random_interleaving=false >/dev/null 2>&1 || { echo "perf could not count $3" >&2; exit 1; }
  awk -F, '$1 ~ /^[0-9]/ { print $3, $1 }' "$work/raw" >"$4"
}

# Per round trip: the difference of two runs over the round trips between them.
per_trip() {  # one three
  awk -v trips=$((2 * trips)) 'NR == FNR { one[$1] = $2; next } { printf "%s %.2f\n", $1, ($2 - one[$1]) / trips }' "$1" "$2"
}

events=raw_syscalls:sys_enter,sched:sched_switch
printf '%-30s %10s %10s\n' "per round trip" "pipe" "echo"
for side in StatusOverPipe UnixSocketEchoOfTheSameSize; do
  count "$side" 1 "$events" "$work/$side.1"
  count "$side" 3 "$events" "$work/$side.3"
  per_trip "$work/$side.1" "$work/$side.3" >"$work/$side.per"
done
join "$work/StatusOverPipe.per" "$work/UnixSocketEchoOfTheSameSize.per" |
  sed -e 's/^raw_syscalls:sys_enter/system calls/' -e 's/^sched:sched_switch/context switches/' |
  awk '{ name = $1; for (i = 2; i < NF - 1; ++i) name = name " " $i; printf "%-30s %10s %10s\n", name, $(NF - 1), $NF }'

echo
echo "the pipe's system calls (client and server), per round trip:"
count StatusOverPipe 1 'syscalls:sys_enter_*' "$work/calls.1"
count StatusOverPipe 3 'syscalls:sys_enter_*' "$work/calls.3"
per_trip "$work/calls.1" "$work/calls.3" | sed 's/^syscalls:sys_enter_//' | awk '$2 >= 0.05' | sort -k2,2 -g -r |
  awk '{ printf "  %-20s %6.2f\n", $1, $2 }'
