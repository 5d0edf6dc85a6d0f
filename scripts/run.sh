#!/usr/bin/env bash
# Installs what is missing, builds, creates a simulated Windows machine and
# shows the firewall at work on it: BrackmoorSvc installed and running, an
# unknown program blocked, the same program allowed once the configuration
# names it, and the service's status.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The simulated machine stays off the real network: its blocklist refreshes and
# update checks go to a closed loopback port and fail, leaving the shipped
# lists in force and the update state "error".
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBM_TESTS=OFF \
  -DBM_BLOCKLIST_HOST=127.0.0.1:9 -DBM_UPDATE_BASE_URL=https://127.0.0.1:9/ >/dev/null
cmake --build build/release -j "$(nproc)"
export WINSIM_ROOT=${WINSIM_ROOT:-$PWD/build/machine}
winsim=$PWD/build/release/platform/tools/winsim
svc=$PWD/build/release/service/host/BrackmoorSvc
data=$WINSIM_ROOT/drive_c/ProgramData/Brackmoor
program='C:\Apps\Fabrikam\fabrikam.exe'

# A fresh machine each time; a service left running by an earlier run is
# stopped and removed first.
if [ -d "$WINSIM_ROOT/machine" ]; then "$svc" --uninstall >/dev/null 2>&1 || true; fi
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
echo "BrackmoorSvc keeps running on the simulated machine in $WINSIM_ROOT."
echo "Drive it with $winsim (--help lists its commands); remove it with: WINSIM_ROOT=$WINSIM_ROOT $svc --uninstall"
