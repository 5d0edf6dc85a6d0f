#!/usr/bin/env bash
# Installs what is missing, builds, creates a simulated Windows machine and
# shows the firewall at work on it: BrackmoorSvc installed and running, an
# unknown program blocked, the same program allowed once the configuration
# names it, the service's status, and the user interface Brackmoor: in a
# window when a display is available, else head-less with a picture of its
# main window.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The simulated machine stays off the real network: its blocklist refreshes and
# update checks go to a closed loopback port and fail, leaving the shipped
# lists in force and the update state "error".
# clang: it compiles the optimised code in about a third less processor time
# than the default compiler, and the programs run as fast (the test command
# builds its optimised tests the same way). A folder configured with another
# compiler starts afresh: cmake would drop the options given here when it
# switches.
grep -qs '^CMAKE_CXX_COMPILER:.*clang++$' build/release/CMakeCache.txt || rm -f build/release/CMakeCache.txt
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DBM_TESTS=OFF \
  -DBM_BLOCKLIST_HOST=127.0.0.1:9 -DBM_UPDATE_BASE_URL=https://127.0.0.1:9/ >/dev/null
cmake --build build/release -j "${JOBS:-$(nproc)}"
export WINSIM_ROOT=${WINSIM_ROOT:-$PWD/build/machine}
winsim=$PWD/build/release/platform/tools/winsim
svc=$PWD/build/release/service/host/BrackmoorSvc
ui=$PWD/build/release/ui/app/Brackmoor
data=$WINSIM_ROOT/drive_c/ProgramData/Brackmoor
program='C:\Apps\Fabrikam\fabrikam.exe'

# A fresh machine each time; a user interface and a service left running by
# an earlier run are ended and removed first.
end_ui() {  # as Windows ends a session: the window really closes and the program ends
  $winsim post-message Brackmoor.Main 0x0016 1 >/dev/null 2>&1 || return 0
  $winsim post-message Brackmoor.Main 0x0010 >/dev/null 2>&1 || true
  for _ in $(seq 1 100); do $winsim post-message Brackmoor.Main 0 >/dev/null 2>&1 || return 0; sleep 0.1; done
}
if [ -d "$WINSIM_ROOT/machine" ]; then
  end_ui
  "$svc" --uninstall >/dev/null 2>&1 || true
fi
rm -rf "$WINSIM_ROOT"
$winsim init
mkdir -p "$WINSIM_ROOT/drive_c/Apps/Fabrikam"
echo "a program the firewall does not know" > "$WINSIM_ROOT/drive_c/Apps/Fabrikam/fabrikam.exe"

wait_state() {  # service state word, e.g. running or stopped
  for _ in $(seq 1 600); do
    $winsim sc query BrackmoorSvc | grep -q ": $1 " && return 0
    sleep 0.1
  done
  echo "BrackmoorSvc did not reach $1" >&2
  return 1
}

echo
echo "== BrackmoorSvc --install (as an administrator)"
"$svc" --install
$winsim sc query BrackmoorSvc
echo
echo "== the filtering engine now holds the firewall's provider, sublayer and filters"
$winsim wfp list providers
$winsim wfp list sublayers
echo "filters: $($winsim wfp list filters | grep -c '^filter')"
echo
echo "== an unknown program tries to reach 203.0.113.5:443"
$winsim connect --program "$program" --out --tcp --remote 203.0.113.5:443
sleep 1
echo "-- activity.log:"
tail -n 1 "$data/activity.log"
echo
echo "== the configuration names the program (an allowed application), and the service starts again with it"
$winsim sc stop BrackmoorSvc >/dev/null
wait_state stopped
sed -i 's|"apps": \[\]|"apps": [ { "path": "C:\\\\Apps\\\\Fabrikam\\\\fabrikam.exe", "action": "allow" } ]|' "$data/config.json"
grep -A1 '"apps"' "$data/config.json"
$winsim sc start BrackmoorSvc >/dev/null
wait_state running
$winsim connect --program "$program" --out --tcp --remote 203.0.113.5:443
echo
echo "== the same address for any other program stays blocked"
$winsim connect --program 'C:\Apps\Other\other.exe' --out --tcp --remote 203.0.113.5:443 | head -n 2
echo
echo "== the service"
$winsim sc query BrackmoorSvc
$winsim sc qc BrackmoorSvc
echo "-- service.log:"
tail -n 8 "$data/service.log"
echo
echo "== the user interface, Brackmoor, connects to the service"
if [ -n "${DISPLAY:-}" ]; then
  WINSIM_DISPLAY=x11 nohup "$ui" >"$WINSIM_ROOT/brackmoor.log" 2>&1 &
  echo "Brackmoor runs in a window on $DISPLAY. Closing the window only hides it (the firewall keeps running);"
  echo "end it with: export WINSIM_ROOT=$WINSIM_ROOT; $winsim post-message Brackmoor.Main 0x0016 1; $winsim post-message Brackmoor.Main 0x0010"
else
  picture=$PWD/build/brackmoor-main-window.png
  WINSIM_DISPLAY=headless nohup "$ui" >"$WINSIM_ROOT/brackmoor.log" 2>&1 &
  for _ in $(seq 1 300); do
    $winsim post-message Brackmoor.Main 0 >/dev/null 2>&1 && break
    sleep 0.2
  done
  sleep 3  # the service's first replies reach the window
  if $winsim screenshot Brackmoor.Main "$picture" >/dev/null 2>&1; then
    echo "no display: Brackmoor ran head-less; its main window is in $picture"
  else
    echo "Brackmoor did not show its main window (its output: $WINSIM_ROOT/brackmoor.log)" >&2
  fi
  end_ui
fi
echo
echo "BrackmoorSvc keeps running on the simulated machine in $WINSIM_ROOT."
echo "Drive it with $winsim (--help lists its commands); remove it with: WINSIM_ROOT=$WINSIM_ROOT $svc --uninstall"
