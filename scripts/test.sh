#!/usr/bin/env bash
# Installs what is missing, builds everything once with clang and the
# sanitizers, runs every test and each fuzz target for a short fixed time from
# that one build, runs the tests that start the programs against an optimised
# build, runs the service's threads under ThreadSanitizer, and runs what can
# run under Wine of the Windows build; the last three builds are made in the
# background meanwhile. Each step says how long it took.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=${JOBS:-$(nproc)}
fuzz_seconds=${FUZZ_SECONDS:-20}
# A compiler cache, where one is installed, makes repeated runs cheap; a
# fresh machine simply compiles everything.
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
stage_start=$SECONDS
stage_done() {
  echo "$1 step: $((SECONDS - stage_start))s"
  stage_start=$SECONDS
}

# The later steps' builds (optimised, ThreadSanitizer, Windows) go on in the
# background at the lowest priority from the start: they take the processor
# time that the checking build and the tests leave idle (the tests wait on
# the programs they start), and the fuzzing's leftovers. Their own process
# group, so that a failing step takes them down with it.
release=build/release-tests
tsan=build/tsan
tsan_tests="service_host_start_config_test service_host_main_loop_test ui_app_pipe_client_alone_test ui_app_service_pipe_alone_test"
later_builds() {
  # The tests that start the programs (the end-to-end tests and the
  # programs' own), built as the run command builds, with the same compiler
  # (clang) and options: only what they need.
  # A folder configured with another compiler starts afresh: cmake would
  # drop the options given here when it switches.
  grep -qs '^CMAKE_CXX_COMPILER:.*clang++$' "$release/CMakeCache.txt" || rm -f "$release/CMakeCache.txt"
  cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DBM_BENCH=OFF >/dev/null
  mapfile -t program_tests < <(ctest --test-dir "$release" -N -L '^program$' | sed -n 's/^ *Test *#[0-9]*: //p')
  cmake --build "$release" -j "$jobs" --target "${program_tests[@]}"
  touch "$release/.built"
  # The service's and the pipe clients' threads under ThreadSanitizer: only
  # the start, stop and main-loop tests and the pipe clients' tests. clang,
  # as the checking build: it compiles this unoptimised code in about half
  # the time the default compiler takes.
  cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DBM_TSAN=ON -DBM_BENCH=OFF >/dev/null
  cmake --build "$tsan" -j "$jobs" --target $tsan_tests winsim
  touch "$tsan/.built"
  JOBS=$jobs bash scripts/windows.sh build
}
# Each later step starts once its own build is done, while the builds after
# it go on beside it. The builds' status, once they ended:
later_status=
later_ended() {
  [ -n "$later_status" ] && return 0
  kill -0 "$later" 2>/dev/null && return 1
  later_status=0
  wait "$later" || later_status=$?
}
later_failed() {
  echo "the optimised, ThreadSanitizer and Windows builds: FAILED; the end of their log ($later_log):"
  tail -n 60 "$later_log"
  exit 1
}
built() {
  local marker=$1
  until [ -e "$marker" ]; do
    if later_ended; then
      [ -e "$marker" ] && [ "$later_status" = 0 ] && break
      later_failed
    fi
    sleep 1
  done
  stage_done "waiting for its build"
}
rm -f "$release/.built" "$tsan/.built"
mkdir -p build
later_log=build/later-builds.log
set -m
(
  # Where a container refuses either, the builds simply run as they are.
  renice -n 19 -p "$BASHPID" >/dev/null 2>&1 || true
  ionice -c 2 -n 7 -p "$BASHPID" >/dev/null 2>&1 || true
  later_builds
) </dev/null >"$later_log" 2>&1 &
later=$!
set +m
trap 'kill -- "-$later" 2>/dev/null || true' EXIT

# One build serves the tests and the fuzz targets: every object carries the
# sanitizers and libFuzzer's coverage, so compiling is paid once.
check=build/clang-asan
cmake -S . -B "$check" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DBM_SANITIZE=ON -DBM_FUZZ=ON >/dev/null
cmake --build "$check" -j "$jobs"
stage_done "check build"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd "$check" && ctest --output-on-failure -j "$jobs")
stage_done "tests"

# Each fuzz target is single-threaded, so up to $jobs of them run at once,
# each for the same fixed time. A crash's input is kept in the build folder.
fuzz_one() {
  local target=$1 name work corpus status=0
  name=$(basename "$target")
  corpus=$(find . -path ./build -prune -o -type d -name "${name}_corpus" -print | head -n 1)
  work=$(mktemp -d)
  [ -n "$corpus" ] && cp -r "$corpus"/. "$work"/
  "$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$check/fuzz-artifacts/$name-" "$work" >"$check/fuzz-logs/$name.log" 2>&1 || status=$?
  rm -rf "$work"
  return "$status"
}
mkdir -p "$check/fuzz-artifacts" "$check/fuzz-logs"
mapfile -t fuzz_targets < <(find "$check" -name CMakeFiles -prune -o -type f -executable -name '*_fuzz' -print | sort)
echo "fuzzing ${#fuzz_targets[@]} targets for ${fuzz_seconds}s each, $jobs at a time"
declare -A fuzz_names=()  # process id -> target
fuzz_failed=()
fuzz_wait() {
  local pid name status=0
  # Only the fuzz jobs: the background builds are a child of this shell too,
  # and may end while the fuzzing runs.
  wait -n -p pid "${!fuzz_names[@]}" || status=$?
  name=${fuzz_names[$pid]}
  unset "fuzz_names[$pid]"
  [ "$status" = 0 ] || fuzz_failed+=("$name")
  echo "fuzzed $name$([ "$status" = 0 ] || echo " (FAILED)"): $(grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$check/fuzz-logs/$name.log" | tr '\n' ' ')"
}
for target in "${fuzz_targets[@]}"; do
  while [ "${#fuzz_names[@]}" -ge "$jobs" ]; do fuzz_wait; done
  fuzz_one "$target" &
  fuzz_names[$!]=$(basename "$target")
done
while [ "${#fuzz_names[@]}" -gt 0 ]; do fuzz_wait; done
if [ "${#fuzz_failed[@]}" -gt 0 ]; then
  for name in "${fuzz_failed[@]}"; do
    echo "fuzz target $name failed; its log:"
    tail -n 40 "$check/fuzz-logs/$name.log"
  done
  echo "fuzzing: FAILED (inputs kept in $check/fuzz-artifacts)"
  exit 1
fi
stage_done "fuzzing"

built "$release/.built"
# The tests that start the programs once more against the optimised build: a
# fault that only such a build has (a section the linker leaves out, a race
# that only a fast program loses) fails here.
(cd "$release" && ctest --output-on-failure -j "$jobs" -L '^program$')
stage_done "release"

built "$tsan/.built"
(cd "$tsan" && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --output-on-failure -j "$jobs" -R "^(${tsan_tests// /|})\$")
stage_done "thread sanitizer"

until later_ended; do sleep 1; done
[ "$later_status" = 0 ] || later_failed
trap - EXIT
grep -E "^windows build: " "$later_log" || true
stage_done "waiting for its build"
JOBS=$jobs bash scripts/windows.sh run
stage_done "windows"

echo "all tests and fuzz runs passed"
