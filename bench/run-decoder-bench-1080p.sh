#!/usr/bin/env bash
# The decoder benchmark on 1920 x 1080 streams: makes the captures that are
# missing (Xvnc and x11vnc, every encoding each offers, scenes text, mixed and
# photo; see testdata/captures/README.md) and runs op_decoder_bench over them
# in 3 passes, printing per capture the median ratio to libvncclient and its
# spread.
#
#   bench/run-decoder-bench-1080p.sh <build dir> [captures dir] [op_decoder_bench options]
#
# The captures go to <build dir>/captures-1080 unless a directory is given;
# they take about 1.5 GB and are too large to keep in the repository. The
# build directory must be configured with -DOPVIEW_BUILD_BENCH=ON. The
# environment may set BENCH_SECONDS (CPU seconds per decoder and capture in
# each pass, default 0.5), BENCH_REPEAT (default 3) and CAPTURE_DISPLAY (the
# first of the two X displays used while capturing, default 41).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: $0 <build dir> [captures dir] [op_decoder_bench options]}
shift
captures=$build/captures-1080
if [[ $# -gt 0 && $1 != --* ]]; then
  captures=$1
  shift
fi

cmake --build "$build" --target op_decoder_bench op_rfbcapture op_desktop_scene
"$here/../tools/capture/make_captures.sh" --keep --geometry 1920x1080 --scenes text,mixed,photo \
  --display "${CAPTURE_DISPLAY:-41}" "$build" "$captures"

echo "machine: $(nproc) cores, $(uptime)"
"$build/bench/op_decoder_bench" --repeat "${BENCH_REPEAT:-3}" "$@" "$captures" "${BENCH_SECONDS:-0.5}"
