#!/usr/bin/env bash
# The main job: installs what is missing, builds, starts the demo agent and
# runs a viewer session against it through the reference controlling
# application (connect, a few seconds of animation, refresh, fit, control
# hand-over, colour changes, recording start, close). On a desktop the
# viewer's window stays after those steps until the user closes it; without a
# display the viewer runs offscreen and writes a screenshot of what it showed.
# Exits with the viewer's code.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh
cmake -S . -B build/normal -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/normal -j "$(nproc)" --target opview opplay opcontrol opagent

bin=$PWD/build/normal
script=$PWD/tools/demoagent/demo-session.txt
workdir=$(mktemp -d "${TMPDIR:-/tmp}/opview-demo.XXXXXX")

"$bin/tools/demoagent/opagent" >"$workdir/agent.port" 2>"$workdir/agent.log" &
agent=$!
stop_agent() {
  kill -TERM "$agent" 2>/dev/null || true
  wait "$agent" 2>/dev/null || true
}
trap stop_agent EXIT

# The agent prints its port as its first line.
port=
for _ in $(seq 100); do
  port=$(head -n 1 "$workdir/agent.port" 2>/dev/null || true)
  [ -n "$port" ] && break
  kill -0 "$agent" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "demo: the agent did not start:" >&2
  cat "$workdir/agent.log" >&2
  exit 1
fi
echo "demo: agent listening on 127.0.0.1:$port"

screenshot=$workdir/screenshot.png
if [ -n "${DISPLAY:-}" ]; then
  # A person is watching: the same steps, then the window is theirs.
  grep -v '^close$' "$script" >"$workdir/session.txt"
  script=$workdir/session.txt
  echo "demo: the viewer's window opens on the demo desktop; F8 opens its menu;"
  echo "demo: close the window (or press Ctrl+C here) to end the session"
fi
set +e
(cd "$workdir" && OPVIEW_SCREENSHOT="$screenshot" "$bin/tools/controller/opcontrol" \
  --script "$script" "127.0.0.1:$port" -- --color 100) | tee "$workdir/controller.log"
code=${PIPESTATUS[0]}
set -e

stop_agent
trap - EXIT
echo
echo "demo: controller log (decoded control-channel messages): $workdir/controller.log"
echo "demo: agent log:"
sed 's/^/  /' "$workdir/agent.log"
if [ -f "$screenshot" ]; then
  echo "demo: screenshot of the viewer: $screenshot"
else
  echo "demo: the viewer wrote no screenshot"
fi
echo "demo: viewer logs: $workdir/Log"
echo "demo: opview exited with code $code"
exit "$code"
