#!/usr/bin/env bash
# The full crash check of the service pipe: 1,000 rounds of a service killed
# with kill -9 while a client sends configurations (the test command runs
# 20). Every round's config.json must load and hold every acknowledged change.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build/dbg}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
ninja -C "$build" -j3 e2e_ui_pipe_test BrackmoorSvc bm_pipe_client winsim
WINSIM_TEST_TOOLS="$PWD/$build/platform/tools" BM_CRASH_ROUNDS=${ROUNDS:-1000} \
  "$build/tests/e2e_ui_pipe_test" --gtest_filter='*KilledServiceNeverLosesAnAcknowledgedConfiguration' | grep -v '^20'
