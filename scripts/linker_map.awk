# Which library a program's code at an address was linked from, read from
# the linker's map (GNU ld's -Map), and so which side of the split between
# the service's own code and the stand-ins for Windows in platform/ it
# counts for. Loaded before the script that splits:
#   awk -f linker_map.awk -f own_cpu_split.awk ...
#
# Variables (-v):
#   mapFile   the program's linker map
#   weakFile  mangled names of the program's weak symbols, one a line

# Reads the map's code sections (sorted by address) and the weak names.
function loadLinkerMap(   line, mapped, count, field, start, size, object, i, j, s, e, l) {
  mapped = 0
  ranges = 0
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
  # Insertion sort: the map lists sections almost in address order.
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

# The object (library member) whose code holds `address`, "" where no
# section of the map covers it.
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

# "platform" or "own" for code linked from the library member `lib`.
function sideOfLibrary(lib) {
  return lib ~ /(^|\/)libbm_platform[a-z_]*\.a\(/ ? "platform" : "own"
}

# For a weak symbol (an inline function the linker may have taken from
# either side): the stand-ins' own names are theirs; the rest counts for
# the caller ("").
function sideOfWeak(name) {
  return name ~ /^_ZN?K?6winsim/ ? "platform" : ""
}
