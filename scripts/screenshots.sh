#!/usr/bin/env bash
# Writes every screenshot of the user interface into screenshots/: builds the
# tests that draw windows, pages, dialogs and pop-ups head-less (those that
# call Screenshot) in the checking build and runs them with BM_SCREENSHOTS
# pointing there. Open each picture and look at it.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
check=build/clang-asan
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
cmake -S . -B "$check" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DBM_SANITIZE=ON -DBM_FUZZ=ON >/dev/null

# A test file <folder>/tests/<name>_test.cpp is the program <folder>_<name>_test.
targets=()
while IFS= read -r file; do
  folder=${file%/tests/*}
  name=$(basename "$file" .cpp)
  targets+=("${folder//\//_}_$name")
done < <(grep -rlE '(^|[^A-Za-z_])Screenshot\(' --include='*_test.cpp' ui tests 2>/dev/null | sort)
[ "${#targets[@]}" -gt 0 ] || { echo "no test draws a screenshot"; exit 1; }
cmake --build "$check" -j "$jobs" --target "${targets[@]}"

out=$PWD/screenshots
mkdir -p "$out"
export BM_SCREENSHOTS=$out WINSIM_DISPLAY=headless WINSIM_TEST_TOOLS=$PWD/$check/platform/tools
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/cmake/lsan.supp
before=$(date +%s)
for target in "${targets[@]}"; do
  program=$(find "$PWD/$check" -name CMakeFiles -prune -o -type f -executable -name "$target" -print | head -n 1)
  log=$PWD/$check/screenshots-$target.log
  (cd "$(dirname "$program")" && "$program" >"$log" 2>&1) || { tail -n 40 "$log"; echo "$target failed"; exit 1; }
done
echo "screenshots written to $out:"
find "$out" -name '*.png' -newermt "@$before" -printf '  %f\n' | sort
