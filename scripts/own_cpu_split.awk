# Splits profiled CPU time under one function between the service's own code
# and the stand-ins for Windows in platform/. Reads the text of
#   perf script -F ip,sym,symoff,dso --no-demangle
# (one call chain per sample, leaf first, samples separated by blank lines).
# A frame of the profiled program is attributed by its address to the
# library its code was linked from (the linker's map), never by its name:
# functions in anonymous namespaces, static ones and equal names in two
# libraries are told apart. Inline functions the linker may have taken from
# either side (weak symbols) and frames of shared libraries and the kernel
# count for the code that called them.
#
# Loaded after linker_map.awk (awk -f linker_map.awk -f own_cpu_split.awk).
# Variables (-v):
#   mapFile, weakFile  as in linker_map.awk
#   program   the program's path as perf names its frames
#   root      regular expression on the mangled name of the function measured;
#             empty: every sample of the profile counts
#   runs      how many calls of it the profile holds
#   rate      samples per second of CPU time (perf record -F)
#   top       how many of the costliest own functions to list (default 12)
#   windows   optional file of time windows, "<start> <end>" in seconds a
#             line: only samples taken inside one count (the profile then
#             carries the time, perf script -F time,...)
#   threads   optional file of thread ids, one a line: only those threads'
#             samples count (the profile then carries them, perf script
#             -F tid,time,...)
# Prints "samples" (under the root), "own", "platform", "heap" (own samples
# inside the heap allocator) and "outside" (samples without any frame of the
# program, with an empty root), each per run in milliseconds, and the costliest
# own functions, mangled, one per line after "function", and the calls into
# the stand-ins that cost most, one per line after "entry"; a frame of the
# program whose address no map line covers is counted in "unmapped".

# The C library's heap allocator and the C++ operators that reach it.
function isHeap(name) {
  return name ~ /^(__GI___libc_malloc|__GI___libc_free|__GI___libc_realloc|__libc_malloc|__libc_free|__libc_calloc|__libc_realloc|malloc|free|cfree|realloc|calloc|_int_malloc|_int_free|_int_free_merge_chunk|_int_free_create_chunk|_int_free_maybe_consolidate|_int_realloc|malloc_consolidate|unlink_chunk|tcache_get|tcache_put|_Znwm|_Znam|_ZdlPv|_ZdlPvm|_ZdaPv|_ZdaPvm)(\.[a-z0-9_.]+)?$/
}

# "platform", "own" or "" (counts for its caller).
function side(i,   lib) {
  if (dso[i] != program) return ""
  if (sym[i] ~ /@plt$/) return ""
  if (sym[i] in weak) return sideOfWeak(sym[i])
  lib = lookup(ip[i])
  if (lib == "") { unmapped++; if (debug) print "unmapped " sym[i] " " ip[i] > "/dev/stderr"; return "own" }
  return sideOfLibrary(lib)
}

function inWindow(t,   i) {
  for (i = 1; i <= windowCount; i++) if (t >= windowStart[i] && t <= windowEnd[i]) return 1
  return 0
}

function flush(   i, r, s, decider, inHeap, entry) {
  if (n == 0) return
  if (windowCount > 0 && !inWindow(sampleTime)) { n = 0; return }
  if (threadCount > 0 && !(sampleThread in thread)) { n = 0; return }
  r = 0
  if (root == "") r = n + 1
  else for (i = 1; i <= n; i++) if (dso[i] == program && sym[i] ~ root) { r = i; break }
  if (r) {
    total++
    # The innermost frame of the program that is not the heap allocator
    # decides: the stand-ins' own work, or the system's code (also when the
    # stand-ins called it back). What it calls outside the program counts
    # for it, the heap's work too.
    decider = 0
    inHeap = 0
    for (i = 1; i < r; i++) {
      if (isHeap(sym[i])) { inHeap = 1; continue }
      s = side(i)
      if (s != "") { decider = i; break }
    }
    if (decider && s == "platform") {
      plat++
      # The call into the stand-ins: the outermost platform frame before
      # the system's code.
      entry = decider
      for (i = decider + 1; i < r; i++) {
        s = side(i)
        if (s == "own") break
        if (s == "platform") entry = i
      }
      entryCost[sym[entry]]++
    } else if (decider || r <= n) {
      own++
      if (inHeap) heap++
      cost[decider ? sym[decider] : sym[r]]++
    } else {
      outside++  # no frame of the program: thread starts, the kernel alone
    }
  }
  n = 0
}

BEGIN {
  if (top == "") top = 12
  loadLinkerMap()
  windowCount = 0
  if (windows != "") {
    while ((getline line < windows) > 0) {
      if (split(line, field, " ") < 2) continue
      windowCount++
      windowStart[windowCount] = field[1] + 0
      windowEnd[windowCount] = field[2] + 0
    }
    close(windows)
  }
  threadCount = 0
  if (threads != "") {
    while ((getline line < threads) > 0) if (line != "") { thread[line + 0 ""] = 1; threadCount++ }
    close(threads)
  }
}

/^[ \t]*$/ { flush(); next }

# A sample's time, before its frames (perf script -F time,...), after its
# thread's id with -F tid,time,...
/^ *([0-9]+ +)?[0-9]+\.[0-9]+: *$/ { flush(); sampleTime = $NF + 0; sampleThread = NF > 1 ? $1 : ""; next }

{
  # "<ip> <symbol>+0x<offset> (<dso>)"; the symbol may be "[unknown]".
  line = $0
  sub(/^[ \t]+/, "", line)
  at = index(line, " ")
  address = substr(line, 1, at - 1)
  rest = substr(line, at + 1)
  open = 0
  for (i = length(rest); i > 0; i--) if (substr(rest, i, 1) == "(") { open = i; break }
  where = open ? substr(rest, open + 1, length(rest) - open - 1) : ""
  name = open ? substr(rest, 1, open - 2) : rest
  sub(/\+0x[0-9a-f]+$/, "", name)
  n++
  ip[n] = hex(address)
  sym[n] = name
  dso[n] = where
}

END {
  flush()
  scale = 1000 / rate / (runs > 0 ? runs : 1)
  printf "samples %d\n", total
  printf "own %.1f\n", own * scale
  printf "platform %.1f\n", plat * scale
  printf "heap %.1f\n", heap * scale
  printf "outside %.1f\n", outside * scale
  printf "unmapped %d\n", unmapped
  listed = 0
  while (listed < top) {
    best = ""
    for (f in cost) if (!(f in shown) && (best == "" || cost[f] > cost[best] || (cost[f] == cost[best] && f < best))) best = f
    if (best == "") break
    shown[best] = 1
    listed++
    printf "function %.1f %s\n", cost[best] * scale, best
  }
  listed = 0
  while (listed < top) {
    best = ""
    for (f in entryCost) if (!(f in entryShown) && (best == "" || entryCost[f] > entryCost[best] || (entryCost[f] == entryCost[best] && f < best))) best = f
    if (best == "") break
    entryShown[best] = 1
    listed++
    printf "entry %.1f %s\n", entryCost[best] * scale, best
  }
}
