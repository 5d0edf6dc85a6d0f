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
# Loaded after linker_map.awk. Variables (-v): mapFile, weakFile, program (as
# in own_cpu_split.awk), runs
# (calls of the function the profile holds). Prints "total", "own" and
# "platform", instructions per call.

# "platform", "own" or "" for code of object `object`, function `name`, at
# `address`.
function side(object, name, address,   lib) {
  if (object != program) return ""
  # The C++ heap operators (a benchmark counts allocations with its own):
  # their work is for whoever allocates.
  if (name ~ /^(_Znwm|_Znam|_ZdlPv|_ZdlPvm|_ZdaPv|_ZdaPvm)$/) return ""
  if (name in weak) return sideOfWeak(name)
  lib = lookup(address)
  if (lib == "") return "own"
  return sideOfLibrary(lib)
}

BEGIN { loadLinkerMap() }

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
