#!/usr/bin/env bash
# How much of an apply's CPU time is the service's own code and how much the
# stand-ins for Windows in platform/. Samples the apply benchmark with the
# simulated engine keeping its state in memory (perf, unwinding by DWARF),
# then counts a sample inside ApplyConfig as platform time when any frame
# between it and ApplyConfig is code linked from the platform library, and
# as own time otherwise (the C and C++ libraries count for the code that
# called them). A frame's library is found from its address in the
# program's linker map, so code in anonymous namespaces and static functions
# count where they belong. Prints the split, how much of the own time the C
# library's heap allocator took (its cost at one call depends on what
# everything before freed, the stand-ins included), and the own functions
# that cost most (with what they call outside the program).
#   usage: scripts/apply_own_cpu.sh [BUILD_DIR] [ENTRIES] [REPETITIONS]
# BUILD_DIR is a release build with bench/apply_bench (default build/rel).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/rel}
entries=${2:-4096}
repetitions=${3:-5}
bench=$build/bench/apply_bench
[ -x "$bench" ] && [ -f "$bench.map" ] || { echo "build apply_bench in $build first (it writes $bench.map)" >&2; exit 1; }
command -v perf >/dev/null || { echo "perf is needed" >&2; exit 1; }
work=$(mktemp -d /tmp/bm-owncpu-XXXXXX)
trap 'rm -rf "$work"' EXIT

# Each repetition is one apply that records the programs' hashes and one
# measured apply.
perf record -q -F 999 --call-graph dwarf,16384 -o "$work/perf.data" "$bench" \
  --benchmark_filter="BM_ApplyConfigInMemory/entries:$entries/" --benchmark_min_time=0.0001 \
  --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true >"$work/bench.txt" 2>/dev/null
grep -E 'median' "$work/bench.txt" || true
applies=$((2 * repetitions))

nm --defined-only "$bench" | awk '$2 == "W" || $2 == "w" || $2 == "V" || $2 == "v" { print $3 }' >"$work/weak.txt"
perf script -i "$work/perf.data" -F ip,sym,symoff,dso --no-demangle 2>/dev/null |
  awk -v mapFile="$bench.map" -v weakFile="$work/weak.txt" -v program="$(realpath "$bench")" \
      -v root='^_Z11ApplyConfigR6Config' -v runs="$applies" -v rate=999 -f scripts/own_cpu_split.awk >"$work/split.txt"

awk -v applies="$applies" '
  $1 == "samples" { samples = $2 } $1 == "own" { own = $2 } $1 == "platform" { plat = $2 }
  $1 == "heap" { heap = $2 } $1 == "unmapped" { unmapped = $2 }
  END {
    printf "samples in ApplyConfig: %d, own code %.1f ms, platform %.1f ms per apply (%d applies, 999 samples a second)\n",
           samples, own, plat, applies
    printf "own CPU per apply: %.1f ms\n", own
    printf "  of which in the heap allocator: %.1f ms\n", heap
    if (unmapped > 0) printf "  frames outside the linker map (counted as own): %d\n", unmapped
  }' "$work/split.txt"
awk '$1 == "function" { print $2 "\t" $3 }' "$work/split.txt" | c++filt |
  awk -F '\t' '{ printf "%8.1f ms  %s\n", $1, $2 }'
