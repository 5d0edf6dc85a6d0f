#!/usr/bin/env bash
# The resident memory of a steady BrackmoorSvc with a large configuration:
# a simulated machine of its own, N program files (4,096 by default), the
# service installed, its configuration naming every program (every fourth
# blocked, every eighth allowed inbound too), then started again and left to
# settle. Prints the service process's VmRSS (with its anonymous and file
# parts), VmHWM and the highest VmRSS seen since the line before, 5 and 15 s
# after the start, then during one set_config of the configuration with one
# program more (as after a user's click; VmHWM is then the apply's peak) and
# 5, 15 and 30 s after it, then the mapped files that are resident.
# Blocklist and update checks are turned off: the service would reach out
# to the internet for them, and the figure is about the filters.
#   usage: scripts/service_memory.sh [BUILD_DIR] [ENTRIES]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/rel}
entries=${2:-4096}
case $build in /*) ;; *) build=$PWD/$build ;; esac
winsim=$build/platform/tools/winsim
svc=$build/service/host/BrackmoorSvc
[ -x "$winsim" ] && [ -x "$svc" ] || { echo "build winsim and BrackmoorSvc in $build first" >&2; exit 1; }

export WINSIM_ROOT=$(mktemp -d /tmp/bm-memory-XXXXXX)
cleanup() {
  "$svc" --uninstall >/dev/null 2>&1 || true
  rm -rf "$WINSIM_ROOT"
}
trap cleanup EXIT
data=$WINSIM_ROOT/drive_c/ProgramData/Brackmoor
$winsim init >/dev/null

wait_state() {  # running or stopped
  for _ in $(seq 1 1200); do
    $winsim sc query BrackmoorSvc | grep -q ": $1 " && return 0
    sleep 0.1
  done
  echo "BrackmoorSvc did not reach $1" >&2
  return 1
}

# 64 programs to a folder, as the apply benchmark has them.
apps=""
for ((i = 0; i < entries; i++)); do
  folder=$WINSIM_ROOT/drive_c/Bench/F$((i / 64))
  mkdir -p "$folder"
  echo "program $i" > "$folder/app$i.exe"
  action=allow; [ $((i % 4)) -eq 0 ] && action=block
  inbound=false; [ $((i % 8)) -eq 1 ] && inbound=true
  apps+="${apps:+,}{\"path\":\"C:\\\\Bench\\\\F$((i / 64))\\\\app$i.exe\",\"action\":\"$action\",\"inbound\":$inbound}"
done

"$svc" --install >/dev/null
wait_state running
$winsim sc stop BrackmoorSvc >/dev/null
wait_state stopped
# The stored configuration with its application list replaced (too long a
# text for sed's command line).
printf '%s' "$apps" > "$WINSIM_ROOT/apps.json"
awk -v file="$WINSIM_ROOT/apps.json" '
  BEGIN { getline apps < file }
  { at = index($0, "\"apps\": []")
    if (at) $0 = substr($0, 1, at - 1) "\"apps\": [" apps "]" substr($0, at + 10)
    sub(/"blocklists_auto_update": true/, "\"blocklists_auto_update\": false")
    sub(/"updates_auto_check": true/, "\"updates_auto_check\": false")
    print }' "$data/config.json" > "$data/config.json.edit"
mv "$data/config.json.edit" "$data/config.json"
grep -q '"updates_auto_check": false' "$data/config.json" || { echo "update checks were not turned off" >&2; exit 1; }
grep -q 'app0.exe' "$data/config.json" || { echo "the configuration was not changed" >&2; exit 1; }
$winsim sc start BrackmoorSvc >/dev/null
wait_state running

# The service itself, not the service manager's watch over it: the newest
# process of that program.
pid=$(pgrep -n -f "^$svc" || true)
[ -n "$pid" ] || { echo "no BrackmoorSvc process" >&2; exit 1; }
filters=$($winsim wfp list filters | grep -c '^filter' || true)
echo "entries: $entries  filters in the engine: $filters  service pid: $pid"
# VmRSS is also read ten times a second between the lines, so the peak of
# each pass shows even where the kernel's high-water mark runs ahead of it.
peak=0
sample_until() {
  local until=$1 rss
  while [ $SECONDS -lt "$until" ]; do
    rss=$(awk '$1 == "VmRSS:" {print $2}' "/proc/$pid/status")
    [ "$rss" -gt "$peak" ] && peak=$rss
    sleep 0.1
  done
}
line() {  # what the line is after
  local status
  status=$(cat "/proc/$pid/status")
  field() { awk -v f="$1:" '$1 == f {printf "%6.1f", $2 / 1024}' <<<"$status"; }
  echo "$1: VmRSS $(field VmRSS) MiB (anon $(field RssAnon), file $(field RssFile))  VmHWM $(field VmHWM) MiB  peak VmRSS since the last line $(awk -v k="$peak" 'BEGIN {printf "%.1f", k / 1024}') MiB"
}
start=$SECONDS
for t in 5 15; do
  peak=0
  sample_until $((start + t))
  line "after $(printf '%3d' "$t") s"
done

# One set_config as the user interface sends it after a click: the
# configuration in force with one program more allowed. The kernel's
# high-water mark is set back to the resident size first (clear_refs 5),
# so the VmHWM read after the reply is the peak of this apply.
folder=$WINSIM_ROOT/drive_c/Bench/Click
mkdir -p "$folder"
echo "clicked program" >"$folder/click.exe"
awk '{ at = index($0, "\"apps\": [")
       if (at) $0 = substr($0, 1, at + 8) "{\"path\":\"C:\\\\Bench\\\\Click\\\\click.exe\",\"action\":\"allow\"}," substr($0, at + 9)
       print }' "$data/config.json" >"$WINSIM_ROOT/config.edit"
grep -q 'click.exe' "$WINSIM_ROOT/config.edit" || { echo "the request was not made" >&2; exit 1; }
{ printf '{"cmd":"set_config","config":'; cat "$WINSIM_ROOT/config.edit"; printf '}'; } >"$WINSIM_ROOT/request.json"
echo 5 >"/proc/$pid/clear_refs"
peak=0
sent=$SECONDS
WINSIM_IDENTITY=admin $winsim open '\\.\pipe\Brackmoor' --access read,write --send-file "$WINSIM_ROOT/request.json" \
  --reply >"$WINSIM_ROOT/reply.txt" &
sender=$!
while kill -0 "$sender" 2>/dev/null; do
  rss=$(awk '$1 == "VmRSS:" {print $2}' "/proc/$pid/status")
  [ "$rss" -gt "$peak" ] && peak=$rss
  sleep 0.02
done
wait "$sender" || true
grep -q '"ok":true' "$WINSIM_ROOT/reply.txt" || { echo "the set_config failed: $(head -c 300 "$WINSIM_ROOT/reply.txt")" >&2; exit 1; }
line "set_config of $((entries + 1)) entries answered (VmHWM: its peak)"
for t in 5 15 30; do
  peak=0
  sample_until $((sent + t))
  line "$(printf '%3d' "$t") s after the set_config"
done
# What the resident memory is: the heap and other private memory, the
# program's and libraries' mapped files, shared memory.
awk '/^Rss(Anon|File|Shmem)/ {printf "%s %.1f MiB  ", $1, $2 / 1024} END {print ""}' "/proc/$pid/status"
# The mapped files that hold most of it.
awk '/^[0-9a-f]+-[0-9a-f]+ / {name = $6} /^Rss:/ && name != "" {rss[name] += $2}
     END {for (n in rss) if (rss[n] >= 200) printf "%8.1f MiB  %s\n", rss[n] / 1024, n}' "/proc/$pid/smaps" | sort -rn
