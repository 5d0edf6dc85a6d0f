#!/usr/bin/env bash
# How much of an apply's CPU time is the service's own code and how much the
# stand-ins for Windows in platform/. Samples the apply benchmark with the
# simulated engine keeping its state in memory (perf, unwinding by DWARF),
# then counts a sample inside ApplyConfig as platform time when any frame
# between it and ApplyConfig is a function of the platform library, and as
# own time otherwise (the C and C++ libraries count for the code that called
# them). Prints the split, how much of the own time the C library's heap
# allocator took (its cost at one call depends on what everything before
# freed, the stand-ins included), and the own functions that cost most.
#   usage: scripts/apply_own_cpu.sh [BUILD_DIR] [ENTRIES] [REPETITIONS]
# BUILD_DIR is a release build with bench/apply_bench (default build/rel).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/rel}
entries=${2:-4096}
repetitions=${3:-5}
bench=$build/bench/apply_bench
platform=$build/platform/libbm_platform.a
[ -x "$bench" ] && [ -f "$platform" ] || { echo "build apply_bench in $build first" >&2; exit 1; }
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

# The platform's functions: its strong text symbols, and inline ones of its
# own namespace.
nm -C --defined-only "$platform" 2>/dev/null |
  awk '($2 == "T" || $2 == "t" || (($2 == "W" || $2 == "w") && $3 ~ /^winsim::/)) {
         $1 = ""; $2 = ""; sub(/^  /, ""); sub(/\(.*/, ""); if ($0 !~ /^(std::|__gnu|operator)/) print }' |
  sort -u >"$work/platform.txt"

perf script -i "$work/perf.data" -F ip,sym 2>/dev/null |
  awk -v applies="$applies" -v platformFile="$work/platform.txt" '
    BEGIN { while ((getline line < platformFile) > 0) platform[line] = 1 }
    function flush(   i, root, inPlatform, mine) {
      if (n == 0) return
      root = 0
      for (i = 1; i <= n; i++) if (frame[i] == "ApplyConfig") { root = i; break }
      if (root) {
        total++
        inPlatform = 0
        for (i = 1; i < root; i++) if (frame[i] in platform) { inPlatform = 1; break }
        if (inPlatform) plat++
        else {
          own++
          for (i = 1; i < root; i++)
            if (frame[i] ~ /^(__GI___libc_malloc|__GI___libc_free|__libc_malloc|__libc_free|malloc|free|cfree|_int_malloc|_int_free|_int_realloc|malloc_consolidate|operator new|operator delete)[ \t]*$/) { heap++; break }
          mine = frame[1]
          for (i = 1; i <= root; i++)
            if (frame[i] !~ /^(_|std::|operator|tcache|malloc|cfree|unlink_chunk|void std::|\[unknown\])/) { mine = frame[i]; break }
          cost[mine]++
        }
      }
      n = 0
    }
    /^[ \t]*$/ { flush(); next }
    { sub(/^[ \t]*[0-9a-f]+ /, ""); sub(/\(.*/, ""); sub(/\+0x[0-9a-f]+$/, ""); frame[++n] = $0 }
    END {
      flush()
      printf "samples in ApplyConfig: %d, own code %d (%.1f%%), platform %d\n", total, own, 100 * own / (total ? total : 1), plat
      printf "own CPU per apply: %.1f ms (%d applies, 999 samples a second)\n", own / 999 / applies * 1000, applies
      printf "  of which in the heap allocator: %.1f ms\n", heap / 999 / applies * 1000
      for (f in cost) printf "%8.1f ms  %s\n", cost[f] / 999 / applies * 1000, f | "sort -rn | head -12"
    }'
