# The threads of a profile that ran a function: the ids of the threads with
# a sample whose call chain holds a frame matching `root` (a regular
# expression on the mangled name), one a line. Reads the text of
#   perf script -F tid,time,ip,sym,symoff,dso --no-demangle
# Variables (-v): root; windows (optional, as in own_cpu_split.awk): only
# samples inside one count.

function inWindow(t,   i) {
  for (i = 1; i <= windowCount; i++) if (t >= windowStart[i] && t <= windowEnd[i]) return 1
  return 0
}

BEGIN {
  if (windows != "") {
    while ((getline line < windows) > 0) {
      if (split(line, field, " ") < 2) continue
      windowCount++
      windowStart[windowCount] = field[1] + 0
      windowEnd[windowCount] = field[2] + 0
    }
    close(windows)
  }
}

/^ *[0-9]+ +[0-9]+\.[0-9]+: *$/ { tid = $1; counted = windowCount == 0 || inWindow($2 + 0); next }

/^[ \t]*$/ { next }

counted && !(tid in found) {
  name = $2
  sub(/\+0x[0-9a-f]+$/, "", name)
  if (name ~ root) { found[tid] = 1; print tid }
}
