#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs a viewer.
# Until the session core and the demo agent exist, this starts opview against
# a control endpoint that is not listening and shows how the program ends:
# its exit code and the log file it wrote.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh
cmake -S . -B build/normal -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/normal -j "$(nproc)" --target opview opplay

workdir=$(mktemp -d)
trap 'rm -rf "$workdir"' EXIT
set +e
(cd "$workdir" && "$OLDPWD/build/normal/viewer/opview" --signaling 127.0.0.1:5500 --color 100)
code=$?
set -e
echo "opview exited with code $code"
echo "log written to $workdir/Log:"
cat "$workdir"/Log/*.log
