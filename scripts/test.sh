#!/usr/bin/env bash
# The test command: installs what is missing, builds the normal and the
# sanitizer (AddressSanitizer + UndefinedBehaviorSanitizer) configurations and
# runs the whole CTest suite in both. Fails when any step or test fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh

jobs=$(nproc)
run_config() {
    local name=$1
    shift
    echo "== configuration: $name"
    cmake -S . -B "build/$name" -G Ninja -DOPVIEW_WERROR=ON "$@" >/dev/null
    cmake --build "build/$name" -j "$jobs"
    ctest --test-dir "build/$name" --output-on-failure -j "$jobs"
}

run_config normal -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_config sanitize -DCMAKE_BUILD_TYPE=Debug -DOPVIEW_SANITIZE=address,undefined
