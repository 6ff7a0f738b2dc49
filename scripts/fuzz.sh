#!/usr/bin/env bash
# Long fuzzing: runs every libFuzzer target for MINUTES (default 10) of its
# own on every core, starting from and growing its corpus in
# fuzz/corpus/<target> (at the end only the new inputs that add coverage
# are merged in; the seeds there keep their names), then measures what the
# corpora cover.
#
#   scripts/fuzz.sh [MINUTES] [TARGET...]
#
# Writes build/fuzz-report/summary.md: per target the minutes, the CPU
# minutes its workers used, executions, covered edges (libFuzzer's count) and
# crashes, and the line coverage of
# rfb/, control/, Player/, tools/gateway/, tools/controller/ and crash/ that the corpora reach
# (llvm-cov, from a build with clang's source-based coverage). A crash stops
# nothing: its input is kept in build/fuzz-report/<target>/ and listed; fix
# it and copy the input into the target's corpus as a regression seed.
# Every target's run is also appended to build/fuzz-report/ledger.tsv, so
# runs at different times add up to each target's CPU hours.
# OPVIEW_FUZZ_COVERAGE=0 skips the coverage build and report.
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=${1:-10}
shift || true
[[ $minutes =~ ^[0-9]+$ && $minutes -gt 0 ]] || { echo "usage: $0 [MINUTES] [TARGET...]" >&2; exit 2; }

bash scripts/bootstrap.sh
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] ||
  targets=(fuzz_command_line fuzz_control_channel fuzz_server_stream fuzz_recording_reader fuzz_lzo1x
           fuzz_gateway_opening fuzz_agent_stream_follower fuzz_crash_handler_protocol)

report=$PWD/build/fuzz-report
mkdir -p "$report"
jobs=$(nproc)

CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DOPVIEW_BUILD_FUZZ=ON -DOPVIEW_BUILD_TESTS=OFF >/dev/null
cmake --build build/fuzz -j "$jobs" --target "${targets[@]}"

summary=$report/summary.md
{
  echo "# Fuzzing on $(date -u +%Y-%m-%d), $minutes minutes a target on $jobs workers"
  echo
  echo "| target | minutes | CPU minutes | executions | edges | crashes |"
  echo "|---|---|---|---|---|---|"
} >"$summary"

for target in "${targets[@]}"; do
  echo "== $target ($minutes min)"
  corpus=$PWD/fuzz/corpus/$target
  mkdir -p "$corpus" "$report/$target"
  grown=$(mktemp -d)
  log=$report/$target/fuzz.log
  # -fork keeps going after a crash and uses every core; each crash's input
  # lands in the report folder.
  fuzzer=$PWD/build/fuzz/fuzz/$target
  # The shell's time counts the CPU of the fuzzer and of the workers it forks.
  TIMEFORMAT='%U %S'
  cpu=$({ time (cd "$report/$target" && "$fuzzer" "$grown" "$corpus" -fork="$jobs" -ignore_crashes=1 \
      -ignore_timeouts=1 -ignore_ooms=1 -max_total_time=$((minutes * 60)) -max_len=4096 -timeout=10 \
      -artifact_prefix="$report/$target/" \
      -rss_limit_mb=4096 >"$log" 2>&1 || true); } 2>&1)
  cpu_minutes=$(awk '{printf "%.1f", ($1 + $2) / 60}' <<<"$cpu")
  # Only what adds coverage goes into the repository's corpus; the seeds
  # already there keep their names. Some targets change their working
  # folder, so the merge's workers need the fuzzer's full path.
  "$fuzzer" -merge=1 "$corpus" "$grown" >"$report/$target/merge.log" 2>&1 || true
  rm -rf "$grown"
  executions=$(grep -o '^#[0-9]*' "$log" | tail -n 1 | tr -d '#' || true)
  edges=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | awk '{print $2}' || true)
  crashes=$(find "$report/$target" -maxdepth 1 \( -name 'crash-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  echo "| $target | $minutes | $cpu_minutes | ${executions:-?} | ${edges:-?} | $crashes |" >>"$summary"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$(date -u +%FT%TZ)" "$target" "$minutes" "$cpu_minutes" \
    "${executions:-?}" "${edges:-?}" "$crashes" >>"$report/ledger.tsv"
done

if [[ ${OPVIEW_FUZZ_COVERAGE:-1} == 0 ]]; then
  cat "$summary"
  exit 0
fi

# Line coverage of the corpora, from a build with source-based coverage.
echo "== coverage"
flags="-fprofile-instr-generate -fcoverage-mapping"
CC=clang CXX=clang++ cmake -S . -B build/fuzz-coverage -G Ninja -DOPVIEW_BUILD_FUZZ=ON -DOPVIEW_BUILD_TESTS=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build build/fuzz-coverage -j "$jobs" --target "${targets[@]}"
profiles=()
objects=()
for target in "${targets[@]}"; do
  profile=$report/$target/coverage.profraw
  (cd "$report/$target" && LLVM_PROFILE_FILE=$profile "$PWD/../../fuzz-coverage/fuzz/$target" -runs=0 \
      "$PWD/../../../fuzz/corpus/$target" >/dev/null 2>&1) || true
  [[ -s $profile ]] && profiles+=("$profile") && objects+=(-object "build/fuzz-coverage/fuzz/$target")
done
llvm-profdata merge -sparse "${profiles[@]}" -o "$report/coverage.profdata"
{
  echo
  echo "Line coverage of the corpora (llvm-cov):"
  echo
  echo '```'
  # The TOTAL line: regions, missed, cover, functions, missed, executed,
  # lines, missed, cover, ...
  lines() { awk '{print "lines " $8 ", missed " $9 ", covered " $10}'; }
  for folder in rfb control Player tools/gateway tools/controller crash; do
    [[ -d $folder ]] || continue
    echo "$folder: $(llvm-cov report "${objects[@]:1}" -instr-profile="$report/coverage.profdata" "$PWD/$folder" \
      2>/dev/null | tail -n 1 | lines)"
  done
  echo '```'
} >>"$summary"
cat "$summary"
