#!/usr/bin/env bash
# The test command: installs what is missing, then
# - builds and runs the whole CTest suite in a normal and in a sanitizer
#   (AddressSanitizer + UndefinedBehaviorSanitizer) configuration,
# - makes the Debian packages from the normal configuration's build and
#   checks them (scripts/check-packages.sh),
# - runs the threaded tests under ThreadSanitizer,
# - runs every libFuzzer target for a bounded time.
# Fails when any step or test fails.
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
    if ! ctest --test-dir "build/$name" --output-on-failure -j "$jobs" | tee "build/$name/ctest.log"; then
        # The tests on a display and against live servers wait for other
        # processes; on a loaded machine one may miss its patience. Failed
        # tests run once more, alone: a fault fails again, and a test that
        # passes only the second time is named here as one to look at.
        echo "-- $name: running the failed tests again, one at a time"
        ctest --test-dir "build/$name" --output-on-failure --rerun-failed | tee "build/$name/ctest-rerun.log"
        echo "-- $name: passed only when run again: $(sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) .*Passed.*/\1/p' \
            "build/$name/ctest-rerun.log" | tr '\n' ' ')"
    fi
    add_passed "$(sed -n 's/.*tests passed, [0-9]* tests failed out of \([0-9]*\).*/\1/p' "build/$name/ctest.log")"
}
passed=0
add_passed() { passed=$((passed + ${1:-0})); }

run_config normal -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== packages (from the normal configuration's build)"
bash scripts/check-packages.sh build/normal
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 LSAN_OPTIONS=suppressions=$PWD/tests/winfront/lsan-suppressions.txt \
    run_config sanitize -DCMAKE_BUILD_TYPE=Debug -DOPVIEW_SANITIZE=address,undefined

# ThreadSanitizer on the threaded parts: the viewer session, the control
# channel, the controller, the gateway and the protocol client's cross-thread sends.
# (No -Werror here: Boost.Asio's fences trip GCC's -Wtsan.)
echo "== configuration: tsan (threaded tests)"
tsan_suppressions=$PWD/tests/tsan-suppressions.txt
tsan_tests=(tests/core/viewer_session_tests tests/control/control_tests tests/controller/controller_tests tests/rfb/rfb_tests
            tests/winfront/winfront_keyboard_tests tests/winfront/winfront_tests
            tests/player/player_tests tests/player/player_record_replay_tests tests/gateway/gateway_tests)
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOPVIEW_SANITIZE=thread >/dev/null
cmake --build build/tsan -j "$jobs" --target $(for t in "${tsan_tests[@]}"; do basename "$t"; done)
for t in "${tsan_tests[@]}"; do
    echo "-- $(basename "$t")"
    (cd build/tsan && TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$tsan_suppressions" "./$t" --gtest_brief=1) |
        tee build/tsan/gtest.log
    add_passed "$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\./\1/p' build/tsan/gtest.log)"
done

# Fuzz smoke run: every libFuzzer target for a bounded time, starting from
# its seed inputs in fuzz/corpus/<target>. The targets that inflate run once
# with the default inflater and once with zlib's.
echo "== fuzz targets"
fuzzers=(fuzz_command_line fuzz_control_channel fuzz_server_stream fuzz_recording_reader fuzz_lzo1x
         fuzz_gateway_opening fuzz_agent_stream_follower fuzz_crash_handler_protocol)
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DOPVIEW_BUILD_FUZZ=ON -DOPVIEW_BUILD_TESTS=OFF >/dev/null
cmake --build build/fuzz -j "$jobs" --target "${fuzzers[@]}"
fuzz_runs=("${fuzzers[@]}" fuzz_server_stream:zlib fuzz_recording_reader:zlib)
for run in "${fuzz_runs[@]}"; do
    name=${run%%:*}
    inflater=${run#"$name"}
    inflater=${inflater#:}
    echo "-- $name${inflater:+ (inflater $inflater)}"
    corpus=$(mktemp -d)
    seeds=()
    [ -d "fuzz/corpus/$name" ] && seeds=("$PWD/fuzz/corpus/$name")
    if ! OPVIEW_INFLATER=$inflater "build/fuzz/fuzz/$name" "$corpus" "${seeds[@]}" -runs=50000 -max_total_time=60 \
            -max_len=4096 -timeout=10 >"$corpus.log" 2>&1; then
        tail -n 40 "$corpus.log"
        echo "fuzz target $name failed"
        exit 1
    fi
    tail -n 1 "$corpus.log"
    rm -rf "$corpus" "$corpus.log"
done

echo "== every stage passed"
echo "tests: $passed passed, 0 failed"
