# Splits the instructions that callgrind counted inside one function between
# the service's own code and the stand-ins for Windows in platform/. Reads a
# callgrind profile written with --dump-instr=yes --dump-line=no
# --compress-pos=no --compress-strings=no --demangle=no and
# --toggle-collect=<the function>, so that everything it counted ran inside
# the function. A call from the program's own code (by the address of the
# call, looked up in the linker's map) into code linked from the platform
# library counts with everything it ran as platform instructions, but for
# what the stand-ins call back in the program's code; the rest is own. Weak symbols (inline functions the linker may have taken from
# either side) and shared libraries count for their caller, as in
# own_cpu_split.awk.
#
# Variables (-v): mapFile, weakFile, program (as in own_cpu_split.awk), runs
# (calls of the function the profile holds). Prints "total", "own" and
# "platform", instructions per call.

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

# "platform", "own" or "" for code of object `object`, function `name`, at
# `address`.
function side(object, name, address,   lib) {
  if (object != program) return ""
  # The C++ heap operators (a benchmark counts allocations with its own):
  # their work is for whoever allocates.
  if (name ~ /^(_Znwm|_Znam|_ZdlPv|_ZdlPvm|_ZdaPv|_ZdaPvm)$/) return ""
  if (name in weak) return name ~ /^_ZN?K?6winsim/ ? "platform" : ""
  lib = lookup(address)
  if (lib == "") return "own"
  return lib ~ /(^|\/)libbm_platform[a-z_]*\.a\(/ ? "platform" : "own"
}

BEGIN {
  mapped = 0
  while ((getline line < mapFile) > 0) {
    if (!mapped) { if (line ~ /^Linker script and memory map/) mapped = 1; continue }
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
  for (i = 2; i <= ranges; i++) {
    s = rangeStart[i]; e = rangeEnd[i]; l = rangeLib[i]
    for (j = i - 1; j >= 1 && rangeStart[j] > s; j--) {
      rangeStart[j + 1] = rangeStart[j]; rangeEnd[j + 1] = rangeEnd[j]; rangeLib[j + 1] = rangeLib[j]
    }
    rangeStart[j + 1] = s; rangeEnd[j + 1] = e; rangeLib[j + 1] = l
  }
  while ((getline line < weakFile) > 0) if (line != "") weak[line] = 1
  close(weakFile)
}

/^summary:/ || /^totals:/ { total = $2; next }
/^ob=/ { ob = substr($0, 4); next }
/^fn=/ { fn = substr($0, 4); cob = ""; next }
/^cob=/ { cob = substr($0, 5); next }
/^cfn=/ { cfn = substr($0, 5); next }
/^calls=/ {
  target = hex($2)
  if ((getline line) <= 0) exit
  split(line, field, " ")
  site = hex(field[1])
  callee = cob == "" ? ob : cob
  from = side(ob, fn, site)
  to = side(callee, cfn, target)
  # Into the stand-ins: all it ran is theirs, but for what they call back.
  if (from == "own" && to == "platform") plat += field[2]
  if (from == "platform" && to == "own") plat -= field[2]
  cob = ""
  next
}

END {
  scale = runs > 0 ? runs : 1
  printf "total %.0f\n", total / scale
  printf "own %.0f\n", (total - plat) / scale
  printf "platform %.0f\n", plat / scale
}
