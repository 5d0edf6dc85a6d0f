#!/usr/bin/env bash
# The split of a profile between the service's own code and the stand-ins,
# on a small profile whose answer is known: one function name in an
# anonymous namespace exists in both (the linker's map tells them apart),
# the C library counts for its caller, inline functions the linker took from
# the platform library count for their caller, a call back from the
# stand-ins into the service's code is the service's, and the heap's share
# is counted (also through a program's own operator new, as a benchmark's),
# and every thread's samples inside an apply's time count. Both forms: perf's
# samples and callgrind's instruction counts.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
scripts=$(dirname "$here")
work=$(mktemp -d /tmp/bm-owncpu-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
failed=0
check() {  # what, expected file, actual file
  if ! diff -u "$2" "$3"; then
    echo "FAILED: $1" >&2
    failed=1
  fi
}

cat >"$work/map" <<'MAP'
Discarded input sections

 .text._ZN12_GLOBAL__N_17ResolveEv
                0x0000000000000000       0x40 service/engine/libbm_engine.a(unused.cpp.o)

Linker script and memory map

.text           0x0000000000001000     0x1000
 .text._ZN12_GLOBAL__N_17ResolveEv
                0x0000000000001000      0x100 service/engine/libbm_engine.a(policy.cpp.o)
 .text._ZN12_GLOBAL__N_17ResolveEv
                0x0000000000001100      0x100 platform/libbm_platform.a(files.cpp.o)
 .text._Z11ApplyConfigv
                0x0000000000001200      0x100 service/engine/libbm_engine.a(apply.cpp.o)
 .text._Z11CreateFileWPKw
                0x0000000000001300      0x100 platform/libbm_platform.a(files.cpp.o)
 .text._ZNSt6vectorIiSaIiEE9push_backEi
                0x0000000000001400      0x100 platform/libbm_platform.a(files.cpp.o)
 .text._Z8Callbackv  0x0000000000001500      0x100 service/engine/libbm_engine.a(watch.cpp.o)
 .text._Znwm    0x0000000000001600      0x100 bench/CMakeFiles/apply_bench.dir/apply_bench.cpp.o
 *fill*         0x0000000000001700       0x10
MAP
echo '_ZNSt6vectorIiSaIiEE9push_backEi' >"$work/weak"

p=/bin/prog
cat >"$work/perf" <<PERF
	1010 _ZN12_GLOBAL__N_17ResolveEv+0x10 ($p)
	1210 _Z11ApplyConfigv+0x10 ($p)
	500 main+0x1 ($p)

	1110 _ZN12_GLOBAL__N_17ResolveEv+0x10 ($p)
	1210 _Z11ApplyConfigv+0x10 ($p)

	77 memcpy+0x7 (/lib/libc.so.6)
	1020 _ZN12_GLOBAL__N_17ResolveEv+0x20 ($p)
	1210 _Z11ApplyConfigv+0x10 ($p)

	ffffffff81000000 do_syscall_64+0x1 ([kernel.kallsyms])
	1310 _Z11CreateFileWPKw+0x10 ($p)
	1030 _ZN12_GLOBAL__N_17ResolveEv+0x30 ($p)
	1210 _Z11ApplyConfigv+0x10 ($p)

	1410 _ZNSt6vectorIiSaIiEE9push_backEi+0x10 ($p)
	1040 _ZN12_GLOBAL__N_17ResolveEv+0x40 ($p)
	1210 _Z11ApplyConfigv+0x10 ($p)

	1510 _Z8Callbackv+0x10 ($p)
	1320 _Z11CreateFileWPKw+0x20 ($p)
	1210 _Z11ApplyConfigv+0x10 ($p)

	88 _int_malloc+0x8 (/lib/libc.so.6)
	99 _Znwm+0x9 (/lib/libstdc++.so.6)
	1050 _ZN12_GLOBAL__N_17ResolveEv+0x50 ($p)
	1210 _Z11ApplyConfigv+0x10 ($p)

	1060 _ZN12_GLOBAL__N_17ResolveEv+0x60 ($p)
	500 main+0x1 ($p)
PERF
cat >"$work/perf.expected" <<'OUT'
samples 7
own 5.0
platform 2.0
heap 1.0
outside 0.0
unmapped 0
function 4.0 _ZN12_GLOBAL__N_17ResolveEv
function 1.0 _Z8Callbackv
entry 1.0 _Z11CreateFileWPKw
entry 1.0 _ZN12_GLOBAL__N_17ResolveEv
OUT
awk -v mapFile="$work/map" -v weakFile="$work/weak" -v program="$p" -v root='^_Z11ApplyConfig' -v runs=1 \
    -v rate=1000 -f "$scripts/linker_map.awk" -f "$scripts/own_cpu_split.awk" "$work/perf" >"$work/perf.actual"
check "perf samples" "$work/perf.expected" "$work/perf.actual"

# With no root every sample counts, and one without a frame of the program
# is neither side's.
printf '\n\tffffffff81000000 schedule+0x1 ([kernel.kallsyms])\n\n' >>"$work/perf"
awk -v mapFile="$work/map" -v weakFile="$work/weak" -v program="$p" -v root= -v runs=1 -v rate=1000 \
    -f "$scripts/linker_map.awk" -f "$scripts/own_cpu_split.awk" "$work/perf" | head -5 >"$work/all.actual"
printf 'samples 9\nown 6.0\nplatform 2.0\nheap 1.0\noutside 1.0\n' >"$work/all.expected"
check "perf samples without a root" "$work/all.expected" "$work/all.actual"

# With time windows (the samples carry their time), only the samples taken
# inside a window count.
cat >"$work/timed" <<PERF
 100.500000: 
	1010 _ZN12_GLOBAL__N_17ResolveEv+0x10 ($p)
	1210 _Z11ApplyConfigv+0x10 ($p)

 101.250000: 
	1110 _ZN12_GLOBAL__N_17ResolveEv+0x10 ($p)
	1210 _Z11ApplyConfigv+0x10 ($p)

 102.000000: 
	1020 _ZN12_GLOBAL__N_17ResolveEv+0x20 ($p)
	1210 _Z11ApplyConfigv+0x10 ($p)
PERF
printf '101.0 101.5\n101.9 102.1\n' >"$work/windows"
awk -v mapFile="$work/map" -v weakFile="$work/weak" -v program="$p" -v root='^_Z11ApplyConfig' -v runs=1 \
    -v rate=1000 -v windows="$work/windows" -f "$scripts/linker_map.awk" -f "$scripts/own_cpu_split.awk" "$work/timed" | head -3 >"$work/timed.actual"
printf 'samples 2\nown 1.0\nplatform 1.0\n' >"$work/timed.expected"
check "perf samples inside time windows" "$work/timed.expected" "$work/timed.actual"

# Every thread of an apply: with windows and no root, a helper thread's
# samples (started by the C++ library, no frame of the apply's function on
# its stack) count inside a window, as own or platform time by the frames
# it has, and a thread's start in the kernel alone counts as neither; a
# helper's sample past the windows does not count.
cat >>"$work/timed" <<PERF

 101.300000: 
	1310 _Z11CreateFileWPKw+0x10 ($p)
	1030 _ZN12_GLOBAL__N_17ResolveEv+0x30 ($p)
	77 start_thread+0x7 (/lib/libc.so.6)

 101.400000: 
	1040 _ZN12_GLOBAL__N_17ResolveEv+0x40 ($p)
	88 execute_native_thread_routine+0x8 (/lib/libstdc++.so.6)
	77 start_thread+0x7 (/lib/libc.so.6)

 101.450000: 
	ffffffff81000000 ret_from_fork+0x1 ([kernel.kallsyms])

 103.000000: 
	1050 _ZN12_GLOBAL__N_17ResolveEv+0x50 ($p)
	77 start_thread+0x7 (/lib/libc.so.6)
PERF
awk -v mapFile="$work/map" -v weakFile="$work/weak" -v program="$p" -v root= -v runs=1 \
    -v rate=1000 -v windows="$work/windows" -f "$scripts/linker_map.awk" -f "$scripts/own_cpu_split.awk" "$work/timed" | head -5 >"$work/threads.actual"
printf 'samples 5\nown 2.0\nplatform 2.0\nheap 0.0\noutside 1.0\n' >"$work/threads.expected"
check "perf samples of every thread inside time windows" "$work/threads.expected" "$work/threads.actual"

# The thread that ran a function (a request's), and only its samples: the
# wait a caller sees is that thread's, not the others' beside it.
cat >"$work/tids" <<PERF
  7 101.100000: 
	1010 _ZN12_GLOBAL__N_17ResolveEv+0x10 ($p)
	1210 _Z11ApplyConfigv+0x10 ($p)

  8 101.200000: 
	1310 _Z11CreateFileWPKw+0x10 ($p)
	77 start_thread+0x7 (/lib/libc.so.6)

  9 100.000000: 
	1020 _ZN12_GLOBAL__N_17ResolveEv+0x20 ($p)
	1210 _Z11ApplyConfigv+0x10 ($p)

  7 101.300000: 
	1320 _Z11CreateFileWPKw+0x20 ($p)
	77 start_thread+0x7 (/lib/libc.so.6)
PERF
awk -v root='^_Z11ApplyConfig' -v windows="$work/windows" -f "$scripts/threads_with.awk" "$work/tids" >"$work/tids.actual"
echo 7 >"$work/tids.expected"
check "the threads that ran the function inside the windows" "$work/tids.expected" "$work/tids.actual"
awk -v mapFile="$work/map" -v weakFile="$work/weak" -v program="$p" -v root= -v runs=1 -v rate=1000 \
    -v windows="$work/windows" -v threads="$work/tids.actual" -f "$scripts/linker_map.awk" -f "$scripts/own_cpu_split.awk" "$work/tids" |
  head -3 >"$work/thread.actual"
printf 'samples 2\nown 1.0\nplatform 1.0\n' >"$work/thread.expected"
check "perf samples of one thread" "$work/thread.expected" "$work/thread.actual"

cat >"$work/callgrind" <<CG
positions: instr
events: Ir
summary: 1000
ob=$p
fn=_Z11ApplyConfigv
0x1200 100
cfn=_ZN12_GLOBAL__N_17ResolveEv
calls=1 0x1000
0x1210 800
cfn=_Z11CreateFileWPKw
calls=1 0x1300
0x1220 100
fn=_ZN12_GLOBAL__N_17ResolveEv
0x1000 100
cfn=_ZN12_GLOBAL__N_17ResolveEv
calls=1 0x1100
0x1010 400
cob=/lib/libc.so.6
cfn=memcpy
calls=2 0x50
0x1020 200
cfn=_ZNSt6vectorIiSaIiEE9push_backEi
calls=1 0x1400
0x1030 100
fn=_ZN12_GLOBAL__N_17ResolveEv
0x1100 400
fn=_Z11CreateFileWPKw
0x1300 40
cfn=_Z8Callbackv
calls=1 0x1500
0x1310 40
cfn=_Znwm
calls=1 0x1600
0x1320 20
CG
printf 'total 500\nown 270\nplatform 230\n' >"$work/cg.expected"
awk -v mapFile="$work/map" -v weakFile="$work/weak" -v program="$p" -v runs=2 \
    -f "$scripts/linker_map.awk" -f "$scripts/own_instructions.awk" "$work/callgrind" >"$work/cg.actual"
check "callgrind instructions" "$work/cg.expected" "$work/cg.actual"

# A profile of every thread (counters zeroed at the apply's entry and
# written at its return): a helper thread's work, reached from the C++
# library's thread start, splits like the apply's own.
cat >>"$work/callgrind" <<CG
ob=/lib/libstdc++.so.6
fn=execute_native_thread_routine
0x90 10
cob=$p
cfn=_ZN12_GLOBAL__N_17ResolveEv
calls=1 0x1000
0x94 300
ob=$p
fn=_ZN12_GLOBAL__N_17ResolveEv
0x1040 100
cfn=_Z11CreateFileWPKw
calls=1 0x1300
0x1044 200
totals: 1300
CG
printf 'total 650\nown 320\nplatform 330\n' >"$work/threads-cg.expected"
awk -v mapFile="$work/map" -v weakFile="$work/weak" -v program="$p" -v runs=2 \
    -f "$scripts/linker_map.awk" -f "$scripts/own_instructions.awk" "$work/callgrind" >"$work/threads-cg.actual"
check "callgrind instructions of every thread" "$work/threads-cg.expected" "$work/threads-cg.actual"
exit $failed
