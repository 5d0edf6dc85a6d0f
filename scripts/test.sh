#!/usr/bin/env bash
# Installs what is missing, builds everything with the sanitizers, runs every
# test, builds for Windows and runs what can run under Wine, then runs each
# fuzz target for a short fixed time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=${JOBS:-$(nproc)}
fuzz_seconds=${FUZZ_SECONDS:-45}
# A compiler cache, where one is installed, makes repeated runs cheap; a
# fresh machine simply compiles everything.
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBM_SANITIZE=ON >/dev/null
cmake --build build/asan -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build/asan && ctest --output-on-failure -j "$jobs")

# The service's and the pipe clients' threads under ThreadSanitizer: only
# the start, stop and main-loop tests and the pipe clients' tests are built,
# to keep the added time small.
tsan_tests="service_host_start_config_test service_host_main_loop_test ui_app_pipe_client_test ui_app_service_pipe_test"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBM_TSAN=ON -DBM_BENCH=OFF >/dev/null
cmake --build build/tsan -j "$jobs" --target $tsan_tests winsim
(cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --output-on-failure -j "$jobs" -R "^(${tsan_tests// /|})\$")

windows_start=$SECONDS
JOBS=$jobs bash scripts/windows.sh
echo "windows step: $((SECONDS - windows_start))s"

CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBM_FUZZ=ON >/dev/null
cmake --build build/fuzz -j "$jobs"
shopt -s nullglob
for target in build/fuzz/*/*_fuzz build/fuzz/*/*/*_fuzz; do
  name=$(basename "$target")
  corpus=$(find . -path ./build -prune -o -type d -name "${name}_corpus" -print | head -n 1)
  work=$(mktemp -d)
  [ -n "$corpus" ] && cp -r "$corpus"/. "$work"/
  echo "fuzzing $name for ${fuzz_seconds}s"
  "$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$work" 2>&1 | tail -n 3
  rm -rf "$work"
done
echo "all tests and fuzz runs passed"
