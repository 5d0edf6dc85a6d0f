#!/usr/bin/env bash
# The Windows build: cross-compiles every library and program of the system
# with mingw-w64 and warnings as errors, runs the tests that need no
# simulated machine under Wine, starts each Windows program with --help, and
# photographs the user interface's main window drawn under Wine.
# Everything it makes, the Wine prefix included, stays in build/windows.
#
# "windows.sh build" only builds, "windows.sh run" only runs what a build
# made (the test command builds while other tests run); no argument does both.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
build=build/windows
step=${1:-all}
case $step in build | run | all) ;; *) echo "usage: windows.sh [build|run]" >&2; exit 2 ;; esac

# The Windows programs and the exit code of "<program> --help", one line
# each: the path inside the build folder, then the code (Wine passes on
# its low 8 bits only), for example
#   "service/host/BrackmoorSvc.exe 0"
programs=(
  "service/host/BrackmoorSvc.exe 0"
  "modules/lan-messages/BMMessages.exe 0"
)

# Wine runs the build's own tools too (the translation tables), so its
# prefix is set up first. One Wine server serves the whole run, so each
# program starts quickly; the first start makes the prefix.
wine=/usr/lib/wine/wine64
export WINEDEBUG=-all WINEPREFIX="$PWD/$build/wineprefix" WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
/usr/lib/wine/wineserver -p
trap '/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true' EXIT
"$wine" cmd /c exit >/dev/null 2>&1 || true
# Wine's DirectWrite draws only with fonts registered in the prefix, and
# finds none of Windows' own: Wine's Tahoma, its last resort for a family it
# lacks, is registered so that the user interface's texts are drawn.
fonts="$WINEPREFIX/drive_c/windows/Fonts"
for font in "tahoma.ttf:Tahoma (TrueType)" "tahomabd.ttf:Tahoma Bold (TrueType)"; do
  file=${font%%:*}
  if [ -f "/usr/share/wine/fonts/$file" ] && ! [ -f "$fonts/$file" ]; then
    mkdir -p "$fonts"
    cp "/usr/share/wine/fonts/$file" "$fonts/"
    "$wine" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\Fonts' /v "${font#*:}" /d "$file" /f \
      >/dev/null 2>&1 || true
  fi
done

if [ "$step" != run ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE= \
    -DBM_WERROR=ON >/dev/null
  if ! cmake --build "$build" -j "$jobs"; then
    echo "windows build: FAILED"
    exit 1
  fi
  built=$(find "$build" \( -name CMakeFiles -o -name googletest -o -name wineprefix \) -prune -o \( -name '*.exe' -o -name '*.dll' \) -print | wc -l)
  echo "windows build: passed ($built programs, tests and import checks)"
  [ "$step" = build ] && exit 0
fi

log="$PWD/$build/wine-tests.log"
if (cd "$build" && ctest -j "$jobs" -V >"$log" 2>&1); then status=0; else status=1; fi
[ "$status" = 0 ] || grep -E "Failure|Which is|Expected|FAILED|Exception|[0-9]+: " "$log" | grep -v "^[0-9]*: \[ *\(RUN\|OK\) " | tail -n 60
cases=$(grep -E "^[0-9]+: \[  PASSED  \] [0-9]+ test" "$log" | awk '{s += $5} END {print s + 0}')
echo "wine tests: $(grep -E "tests passed" "$log") ($cases test cases passed; log in $log)"
[ "$status" = 0 ] || { echo "wine tests: FAILED"; exit 1; }

for entry in ${programs[@]+"${programs[@]}"}; do
  read -r exe want <<<"$entry"
  got=0
  "$wine" "$build/$exe" --help >/dev/null 2>&1 || got=$?
  if [ "$got" != "$want" ]; then
    echo "wine: $exe --help exited with $got, not $want"
    exit 1
  fi
  echo "wine: $exe --help exited with $want"
done

# The user interface under Wine on an X server of its own: started against
# no service, its main window drawn by Wine's Direct2D and DirectWrite is
# photographed from the server. It must start and draw more than a blank,
# at the size it asks for (1180 x 760), as the picture of the same state
# drawn by the tests (main-window-no-service-light.png) is: the window
# fits itself to the screen's work area, and below 1060 units its sidebar
# turns compact, so the screen is given a size (Xvfb's own is 1024 x 768,
# where the window gets 1016 x 741) and so is Wine's desktop window, whose
# own default is 800 x 600.
shot="$PWD/$build/Brackmoor-wine.png"
rm -f "$shot"
exec 3>"$build/xvfb-display"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp >"$build/xvfb.log" 2>&1 &
xvfb=$!
exec 3>&-
trap '/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true; kill "$xvfb" 2>/dev/null || true' EXIT
for _ in $(seq 1 200); do [ -s "$build/xvfb-display" ] && break; sleep 0.1; done
if ! [ -s "$build/xvfb-display" ] || ! kill -0 "$xvfb" 2>/dev/null; then
  echo "wine: the X server for Brackmoor.exe did not start; it said:"
  tail -n 20 "$build/xvfb.log"
  exit 1
fi
display=":$(head -n 1 "$build/xvfb-display")"
# Wine's desktop process, started for the console programs above without a
# display, would keep this program's windows off the server: a new one.
/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
/usr/lib/wine/wineserver -w >/dev/null 2>&1 || true
# The main window's X window, once mapped: Wine may hold more than one
# window of that title, not all of them shown.
viewable_window() {
  local w
  for w in $(DISPLAY=$display xwininfo -root -tree 2>/dev/null | awk '/"Brackmoor 1.2.2"/ {print $1}'); do
    if DISPLAY=$display xwininfo -id "$w" 2>/dev/null | grep -q 'Map State: IsViewable'; then
      echo "$w"
      return 0
    fi
  done
  return 0
}
# Two starts: the program's own top-level window first, then inside a Wine
# desktop window, which does not depend on how Wine maps top-level windows
# on a server without a window manager. Each start logs Wine's errors and
# its DirectWrite and Direct2D complaints, so a text that cannot be drawn
# is caught as well as a blank window.
mapped=
for attempt in 1 2; do
  colours=0
  textfault=
  uilog="$PWD/$build/wine-ui-$attempt.log"
  if [ "$attempt" = 1 ]; then
    start=("$wine" "$build/ui/app/Brackmoor.exe")
  else
    start=("$wine" explorer /desktop=Brackmoor,1600x1000 "$build/ui/app/Brackmoor.exe")
  fi
  DISPLAY=$display WINEDEBUG=err+all,fixme-all,fixme+d2d,warn+dwrite "${start[@]}" >"$uilog" 2>&1 &
  ui=$!
  window=
  for _ in $(seq 1 120); do
    window=$(viewable_window || true)
    [ -n "$window" ] && break
    kill -0 "$ui" 2>/dev/null || break
    sleep 0.5
  done
  if [ -n "$window" ]; then
    mapped=1
    # Wine draws its first frame late on a loaded machine: a minute at most.
    for _ in $(seq 1 120); do
      DISPLAY=$display import -window "$window" "$shot" 2>/dev/null &&
        colours=$(identify -format '%k' "$shot" 2>/dev/null || echo 0)
      [ "${colours:-0}" -gt 2 ] && break
      sleep 0.5
    done
    # A few frames more, so that every label has been drawn at least once.
    sleep 2
    DISPLAY=$display import -window "$window" "$shot" 2>/dev/null || true
    textfault=$(grep -m 1 -E "Failed to draw text layout|Failed to create last resort font" "$uilog" || true)
  fi
  if [ "${colours:-0}" -le 2 ] || [ -n "$textfault" ]; then
    # What the failed start left behind, for whoever reads the log.
    if kill -0 "$ui" 2>/dev/null; then
      state="still running"
      # Where each of its threads waits, for a start that hangs.
      "$wine" winedbg --command "bt all" >"$uilog.stacks" 2>&1 || true
    else
      code=0; wait "$ui" || code=$?; state="exited with $code"; fi
    echo "wine: start $attempt of Brackmoor.exe showed no drawn main window${window:+ (window $window)}; the program $state," \
      "the X server $(kill -0 "$xvfb" 2>/dev/null && echo "runs on $display" || echo "is gone")${textfault:+; texts were not drawn}; its windows:"
    DISPLAY=$display xwininfo -root -tree 2>&1 | grep -E '^ +0x[0-9a-f]+ "' | head -n 15 || true
    echo "wine: the last lines Wine wrote (all in $uilog):"
    grep -v "^[0-9a-f]*:fixme:hid" "$uilog" | tail -n 25 || true
    # A program that ended by itself is at fault whatever Wine did.
    case $state in exited*) kill "$xvfb" 2>/dev/null || true; echo "wine: Brackmoor.exe ended by itself"; exit 1 ;; esac
  fi
  kill "$ui" 2>/dev/null || true
  /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  /usr/lib/wine/wineserver -w >/dev/null 2>&1 || true
  [ "${colours:-0}" -gt 2 ] && [ -z "$textfault" ] && break
done
kill "$xvfb" 2>/dev/null || true
if [ -n "$mapped" ]; then
  if [ "${colours:-0}" -le 2 ]; then
    echo "wine: Brackmoor.exe's main window stayed blank"
    exit 1
  fi
  if [ -n "$textfault" ]; then
    echo "wine: Brackmoor.exe drew its main window without its texts: $textfault"
    exit 1
  fi
  size=$(identify -format '%wx%h' "$shot")
  if [ "${size%x*}" -lt 1180 ]; then
    echo "wine: Brackmoor.exe's main window is $size, narrower than the 1180 x 760 of its picture (in $shot)"
    exit 1
  fi
  cp "$shot" screenshots/main-window-wine.png
  echo "wine: Brackmoor.exe drew its main window with its texts ($(identify -format '%wx%h' "$shot")), in $shot and screenshots/main-window-wine.png"
else
  # Running without a shown main window in both starts is a start that
  # hangs (as one did when a thread's start-up wake-up was lost).
  echo "wine: Brackmoor.exe kept running but showed no main window in either start;" \
    "where its threads wait: $build/wine-ui-*.log.stacks (addresses: x86_64-w64-mingw32-nm -C $build/ui/app/Brackmoor.exe)"
  exit 1
fi
echo "windows build and wine run passed"
