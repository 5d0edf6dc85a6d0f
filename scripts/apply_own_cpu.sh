#!/usr/bin/env bash
# How much of an apply's CPU time is the service's own code and how much the
# stand-ins for Windows in platform/. Samples the apply benchmark with the
# simulated engine keeping its state in memory (perf, unwinding by DWARF),
# taking the applies it measures (not the first of each run, which records
# the programs' hashes): every sample of every thread taken while a measured
# apply ran counts (the benchmark writes when each began and ended), so the
# helper threads the resolution starts side by side count with it. A sample
# counts as platform time when the innermost frame of the program (past the
# heap allocator) is code linked from the platform library, and as own time
# otherwise (the C and C++ libraries count for the code that called them);
# one with no frame of the program at all (a thread's start or end in the
# kernel) is neither and is shown apart. A frame's library is found from its
# address in the program's linker map, so code in anonymous namespaces and
# static functions count where they belong. Prints the split, how much of the
# own time the C library's heap allocator took (its cost at one call depends
# on what everything before freed, the stand-ins included), and the own
# functions that cost most (with what they call outside the program).
#   usage: scripts/apply_own_cpu.sh [--instructions] [--compacted] [BUILD_DIR] [ENTRIES] [REPETITIONS]
# BUILD_DIR is a release build with bench/apply_bench (default build/rel).
# With --instructions it counts instructions instead (valgrind's callgrind,
# from the entry of one measured apply to its return, every thread): the
# same split, repeatable on a machine others load, where CPU time is not.
# With --compacted each measured apply follows a compaction of the heap (as
# after a quiet while), not another apply.
set -euo pipefail
cd "$(dirname "$0")/.."
instructions=0
benchmark=BM_ApplyConfigInMemory
while [ $# -gt 0 ]; do
  case $1 in
    --instructions) instructions=1; shift ;;
    --compacted) benchmark=BM_ApplyConfigInMemoryCompacted; shift ;;
    *) break ;;
  esac
done
build=${1:-build/rel}
entries=${2:-4096}
repetitions=${3:-5}
bench=$build/bench/apply_bench
[ -x "$bench" ] && [ -f "$bench.map" ] || { echo "build apply_bench in $build first (it writes $bench.map)" >&2; exit 1; }
work=$(mktemp -d /tmp/bm-owncpu-XXXXXX)
trap 'rm -rf "$work"' EXIT
nm --defined-only "$bench" | awk '$2 == "W" || $2 == "w" || $2 == "V" || $2 == "v" { print $3 }' >"$work/weak.txt"
measured=$(nm --defined-only "$bench" | awk '$3 ~ /MeasuredApply/ && !found++ { print $3 }')
[ -n "$measured" ] || { echo "$bench has no MeasuredApply" >&2; exit 1; }

if [ "$instructions" = 1 ]; then
  command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 1; }
  # Counters zeroed as the measured apply begins and written out as it
  # returns: what every thread ran meanwhile.
  # Run without its debug information, which this valgrind may not read
  # (DWARF 5); the addresses, and so the linker map's attribution, stay.
  profiled=$work/$(basename "$bench")
  objcopy --strip-debug "$bench" "$profiled"
  if ! valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" --dump-instr=yes --dump-line=no \
    --compress-pos=no --compress-strings=no --demangle=no --zero-before="$measured" --dump-after="$measured" \
    "$profiled" --benchmark_filter="$benchmark/entries:$entries/" --benchmark_min_time=0.0001 >"$work/valgrind.log" 2>&1; then
    tail -20 "$work/valgrind.log" >&2
    echo "callgrind failed" >&2
    exit 1
  fi
  dump=$(ls "$work"/callgrind.out.* 2>/dev/null | sort -V | head -1)
  [ -n "$dump" ] || { tail -20 "$work/valgrind.log" >&2; echo "callgrind wrote no profile of a measured apply" >&2; exit 1; }
  awk -v mapFile="$bench.map" -v weakFile="$work/weak.txt" -v program="$(realpath "$profiled")" -v runs=1 \
      -f scripts/linker_map.awk -f scripts/own_instructions.awk "$dump" |
    awk '{ v[$1] = $2 } END {
      printf "instructions per apply of %s entries: %.1f M, own code %.1f M (%.1f%%), platform %.1f M\n",
             entries, v["total"] / 1e6, v["own"] / 1e6, 100 * v["own"] / (v["total"] ? v["total"] : 1), v["platform"] / 1e6
    }' entries="$entries"
  exit 0
fi
command -v perf >/dev/null || { echo "perf is needed" >&2; exit 1; }

# Each repetition is one apply that records the programs' hashes and one
# measured apply; only the measured ones are counted. perf itself aborts now
# and then while unwinding (the benchmark alone does not): it is tried again.
for attempt in 1 2 3; do
  rm -f "$work/windows.txt"
  if BM_APPLY_WINDOWS="$work/windows.txt" perf record -q -k CLOCK_MONOTONIC -F 999 --call-graph dwarf,16384 \
       -o "$work/perf.data" "$bench" \
       --benchmark_filter="$benchmark/entries:$entries/" --benchmark_min_time=0.0001 \
       --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true >"$work/bench.txt" 2>/dev/null; then
    break
  fi
  [ "$attempt" = 3 ] && { echo "perf record failed three times" >&2; exit 1; }
done
grep -E 'median' "$work/bench.txt" || true
applies=$(wc -l <"$work/windows.txt")
[ "$applies" -gt 0 ] || { echo "the benchmark measured no apply" >&2; exit 1; }
perf script -i "$work/perf.data" -F time,ip,sym,symoff,dso --no-demangle 2>/dev/null |
  awk -v mapFile="$bench.map" -v weakFile="$work/weak.txt" -v program="$(realpath "$bench")" \
      -v root= -v windows="$work/windows.txt" -v runs="$applies" -v rate=999 -f scripts/linker_map.awk -f scripts/own_cpu_split.awk \
      >"$work/split.txt"

awk -v applies="$applies" '
  $1 == "samples" { samples = $2 } $1 == "own" { own = $2 } $1 == "platform" { plat = $2 }
  $1 == "heap" { heap = $2 } $1 == "unmapped" { unmapped = $2 } $1 == "outside" { outside = $2 }
  END {
    printf "samples in the measured applies (every thread): %d, own code %.1f ms, platform %.1f ms per apply (%d applies, 999 samples a second)\n",
           samples, own, plat, applies
    printf "own CPU per apply: %.1f ms\n", own
    printf "  of which in the heap allocator: %.1f ms\n", heap
    if (outside > 0) printf "  without a frame of the program (neither side): %.1f ms\n", outside
    if (unmapped > 0) printf "  frames outside the linker map (counted as own): %d\n", unmapped
  }' "$work/split.txt"
awk '$1 == "function" { print $2 "\t" $3 }' "$work/split.txt" | c++filt |
  awk -F '\t' '{ printf "%8.1f ms  %s\n", $1, $2 }'
