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
# Variables (-v):
#   mapFile   the program's linker map (GNU ld's -Map)
#   weakFile  mangled names of the program's weak symbols, one a line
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

function lookup(address,   low, high, middle) {
  low = 1; high = ranges
  while (low <= high) {
    middle = int((low + high) / 2)
    if (address < rangeStart[middle]) high = middle - 1
    else if (address >= rangeEnd[middle]) low = middle + 1
    else return rangeLib[middle]
  }
  return ""
}

function hex(text,   i, c, value) {
  sub(/^0x/, "", text)
  value = 0
  for (i = 1; i <= length(text); i++) {
    c = index("0123456789abcdef", tolower(substr(text, i, 1)))
    if (c == 0) return -1
    value = value * 16 + c - 1
  }
  return value
}

# The C library's heap allocator and the C++ operators that reach it.
function isHeap(name) {
  return name ~ /^(__GI___libc_malloc|__GI___libc_free|__GI___libc_realloc|__libc_malloc|__libc_free|__libc_calloc|__libc_realloc|malloc|free|cfree|realloc|calloc|_int_malloc|_int_free|_int_free_merge_chunk|_int_free_create_chunk|_int_free_maybe_consolidate|_int_realloc|malloc_consolidate|unlink_chunk|tcache_get|tcache_put|_Znwm|_Znam|_ZdlPv|_ZdlPvm|_ZdaPv|_ZdaPvm)(\.[a-z0-9_.]+)?$/
}

# "platform", "own" or "" (counts for its caller).
function side(i,   lib) {
  if (dso[i] != program) return ""
  if (sym[i] ~ /@plt$/) return ""
  if (sym[i] in weak) return sym[i] ~ /^_ZN?K?6winsim/ ? "platform" : ""
  lib = lookup(ip[i])
  if (lib == "") { unmapped++; if (debug) print "unmapped " sym[i] " " ip[i] > "/dev/stderr"; return "own" }
  return lib ~ /(^|\/)libbm_platform[a-z_]*\.a\(/ ? "platform" : "own"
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
  mapped = 0
  while ((getline line < mapFile) > 0) {
    if (!mapped) { if (line ~ /^Linker script and memory map/) mapped = 1; continue }
    # An input section of code: its name, then (on the same line or the
    # next) its address, its size and the object it came from.
    if (line ~ /^ \.text/) {
      count = split(line, field, /[ \t]+/)
      if (count < 5) {
        if ((getline line < mapFile) <= 0) break
        count = split(line, field, /[ \t]+/)
        start = field[2]; size = field[3]; object = field[4]
      } else {
        start = field[3]; size = field[4]; object = field[5]
      }
      if (start !~ /^0x/ || size !~ /^0x/ || object == "") continue
      ranges++
      rangeStart[ranges] = hex(start)
      rangeEnd[ranges] = rangeStart[ranges] + hex(size)
      rangeLib[ranges] = object
    }
  }
  close(mapFile)
  if (ranges == 0) { print "no code sections in the linker map " mapFile > "/dev/stderr"; exit 2 }
  # Sorted by address for the lookup (insertion sort of an almost sorted list).
  for (i = 2; i <= ranges; i++) {
    s = rangeStart[i]; e = rangeEnd[i]; l = rangeLib[i]
    for (j = i - 1; j >= 1 && rangeStart[j] > s; j--) {
      rangeStart[j + 1] = rangeStart[j]; rangeEnd[j + 1] = rangeEnd[j]; rangeLib[j + 1] = rangeLib[j]
    }
    rangeStart[j + 1] = s; rangeEnd[j + 1] = e; rangeLib[j + 1] = l
  }
  while ((getline line < weakFile) > 0) if (line != "") weak[line] = 1
  close(weakFile)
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
