#!/usr/bin/env bash
# Captures the update streams of Debian's TigerVNC server (Xvnc) and of
# x11vnc (libvncserver) on an Xvfb display, for each encoding they offer,
# while a small scripted desktop animates. Every server listens on 127.0.0.1
# only and is stopped at the end.
#
#   tools/capture/make_captures.sh <build dir> <output dir>
set -euo pipefail

build=${1:?build directory}
out=${2:?output directory}
capture="$build/tools/capture/op_rfbcapture"
scene="$build/tools/capture/op_desktop_scene"
geometry=240x180
mkdir -p "$out"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

wait_for_port() {
  for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done
  echo "port $1 did not open" >&2; return 1
}

# capture_one <display> <port> <name> <encodings> <quality>
capture_one() {
  DISPLAY=$1 "$scene" 10 150 >/dev/null &
  local scene_pid=$!
  "$capture" "$2" "$4" "$5" 2 "$out/$3.cap.gz"
  kill "$scene_pid"; wait "$scene_pid" 2>/dev/null || true
  sleep 0.3
}

# TigerVNC: its own X server.
Xvnc :31 -geometry $geometry -depth 24 -SecurityTypes None -rfbport 5931 -localhost -AlwaysShared \
  -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
wait_for_port 5931
capture_one :31 5931 xvnc-hextile 5,1 -1
capture_one :31 5931 xvnc-rre 2,1 -1
capture_one :31 5931 xvnc-tight 7,1 -1
capture_one :31 5931 xvnc-tight-jpeg 7,1 6
capture_one :31 5931 xvnc-zrle 16,1 -1

# x11vnc on Xvfb.
Xvfb :32 -screen 0 ${geometry}x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
sleep 0.5
x11vnc -display :32 -rfbport 5932 -localhost -shared -forever -nopw -quiet -wait 5 -defer 5 >/dev/null 2>&1 &
pids+=($!)
wait_for_port 5932
capture_one :32 5932 x11vnc-rre 2,1 -1
capture_one :32 5932 x11vnc-corre 4,1 -1
capture_one :32 5932 x11vnc-hextile 5,1 -1
capture_one :32 5932 x11vnc-zlib 6,1 -1
capture_one :32 5932 x11vnc-tight 7,1 -1
capture_one :32 5932 x11vnc-tight-jpeg 7,1 6
capture_one :32 5932 x11vnc-ultra 9,1 -1
capture_one :32 5932 x11vnc-zrle 16,1 -1
