#!/usr/bin/env bash
# Captures the update streams of Debian's TigerVNC server (Xvnc) and of
# x11vnc (libvncserver) on an Xvfb display, for each encoding they offer,
# while a scripted desktop (op_desktop_scene) animates. Every server listens
# on 127.0.0.1 only and is stopped at the end.
#
#   tools/capture/make_captures.sh [options] <build dir> <output dir>
#
# Without options it makes the small test set (240x180, scene "small"),
# named <server>-<encoding>.cap.gz. Options:
#   --geometry WxH      screen size (default 240x180)
#   --scenes a,b        scenes of op_desktop_scene: small, edges, text, photo,
#                       mixed (default small); captures of the other scenes are
#                       named <server>-<encoding>-<scene>.cap.gz
#   --bits a,b          the client's pixel sizes: 32, 16, 8 (default 32);
#                       captures at 16 or 8 bits get the suffix -16bpp or -8bpp
#   --steps N           animation steps (default per scene: small 10, edges 28,
#                       text 40, photo 20, mixed 40)
#   --step-ms M         milliseconds per step (default: small 150, edges 120, photo 400 so
#                       that the servers send most full-screen frames rather
#                       than merge them, others 100)
#   --encodings a,b     a subset of: hextile rre corre zlib tight tight-jpeg
#                       ultra zrle, made in the order given (default all)
#   --servers a,b       xvnc, x11vnc (default both)
#   --display N         Xvnc on :N and port 5900+N, Xvfb and x11vnc on :N+1
#                       and port 5901+N (default 31)
#   --keep              leave captures that exist already, make the rest
set -euo pipefail

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }

geometry=240x180
scenes=small
bits_list=32
steps=
step_ms=
encodings=hextile,rre,corre,zlib,tight,tight-jpeg,ultra,zrle
servers=xvnc,x11vnc
display=31
keep=0
while [[ $# -gt 0 && $1 == --* ]]; do
  case $1 in
    --geometry) geometry=${2:?}; shift 2 ;;
    --scenes) scenes=${2:?}; shift 2 ;;
    --bits) bits_list=${2:?}; shift 2 ;;
    --steps) steps=${2:?}; shift 2 ;;
    --step-ms) step_ms=${2:?}; shift 2 ;;
    --encodings) encodings=${2:?}; shift 2 ;;
    --servers) servers=${2:?}; shift 2 ;;
    --display) display=${2:?}; shift 2 ;;
    --keep) keep=1; shift ;;
    *) usage ;;
  esac
done
[[ $# -eq 2 ]] || usage
build=$1
out=$2
capture="$build/tools/capture/op_rfbcapture"
scene_bin="$build/tools/capture/op_desktop_scene"
for tool in "$capture" "$scene_bin"; do
  [[ -x $tool ]] || { echo "missing $tool (build op_rfbcapture and op_desktop_scene)" >&2; exit 1; }
done
[[ $geometry =~ ^[0-9]+x[0-9]+$ ]] || { echo "bad geometry $geometry" >&2; exit 2; }
[[ $display =~ ^[0-9]+$ && $display -lt 90 ]] || { echo "bad display number $display" >&2; exit 2; }
mkdir -p "$out"
work=$(mktemp -d)

pids=()
scene_pid=
capture_pid=
cleanup() {
  for p in $capture_pid $scene_pid "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

check_display_free() {
  if [[ -e /tmp/.X$1-lock ]]; then echo "display :$1 is in use; choose another with --display" >&2; exit 1; fi
}

wait_for_port() {
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done
  echo "port $1 did not open" >&2; return 1
}

# The encodings asked for: the one under test and CopyRect (1); the recorder
# adds LastRect and, for tight-jpeg, quality level 6.
declare -A codes=([hextile]=5,1 [rre]=2,1 [corre]=4,1 [zlib]=6,1 [tight]=7,1 [tight-jpeg]=7,1 [ultra]=9,1 [zrle]=16,1)
declare -A offered=([xvnc]="hextile rre tight tight-jpeg zrle" [x11vnc]="rre corre hextile zlib tight tight-jpeg ultra zrle")

scene_steps() {
  if [[ -n $steps ]]; then echo "$steps"; return; fi
  case $1 in small) echo 10 ;; edges) echo 28 ;; photo) echo 20 ;; *) echo 40 ;; esac
}
scene_step_ms() {
  if [[ -n $step_ms ]]; then echo "$step_ms"; return; fi
  case $1 in small) echo 150 ;; edges) echo 120 ;; photo) echo 400 ;; *) echo 100 ;; esac
}

# capture_name <server> <encoding> <scene> <bits>
capture_name() {
  local name=$1-$2
  [[ $3 == small ]] || name+=-$3
  [[ $4 == 32 ]] || name+=-$4bpp
  echo "$name"
}

# wanted <server>: the encoding, scene and pixel size triples to capture
# from the server, one "encoding scene bits" a line.
wanted() {
  local encoding scene bits
  for encoding in ${encodings//,/ }; do
    [[ " ${offered[$1]} " == *" $encoding "* ]] || continue
    for scene in ${scenes//,/ }; do
      for bits in ${bits_list//,/ }; do
        # The viewer asks for JPEG only above 8 bits per pixel.
        [[ $encoding == tight-jpeg && $bits == 8 ]] && continue
        if [[ $keep == 1 && -s $out/$(capture_name "$1" "$encoding" "$scene" "$bits").cap.gz ]]; then continue; fi
        echo "$encoding $scene $bits"
      done
    done
  done
}

# wait_for_line <word> <seconds>: until the scene prints the word.
wait_for_line() {
  local i
  for ((i = 0; i < $2 * 20; ++i)); do
    grep -qx "$1" "$work/scene.out" && return 0
    kill -0 "$scene_pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# capture_one <display> <port> <server> <encoding> <scene> <bits>
capture_one() {
  local name
  name=$(capture_name "$3" "$4" "$5" "$6")
  local quality=-1
  [[ $4 == tight-jpeg ]] && quality=6
  local n ms
  n=$(scene_steps "$5")
  ms=$(scene_step_ms "$5")
  if [[ $5 == small || $5 == edges ]]; then
    # As the small test set was made: the recorder starts with the scene.
    DISPLAY=$1 "$scene_bin" "$n" "$ms" "$5" >/dev/null &
    scene_pid=$!
    local seconds=2
    [[ $5 == edges ]] && seconds=4
    "$capture" "$2" "${codes[$4]}" "$quality" "$seconds" "$work/capture.cap.gz" "$6"
  else
    # The larger scenes take a moment to draw their first screen; the
    # recorder starts once it is up, a second before the first step. A busy
    # server slows the scene down, so the recorder is told when the scene
    # has drawn its last step rather than given a time.
    DISPLAY=$1 "$scene_bin" "$n" "$ms" "$5" >"$work/scene.out" &
    scene_pid=$!
    wait_for_line ready 30 || { echo "the $5 scene did not start" >&2; return 1; }
    "$capture" "$2" "${codes[$4]}" "$quality" 600 "$work/capture.cap.gz" "$6" &
    capture_pid=$!
    wait_for_line still 300 || { echo "the $5 scene did not finish" >&2; return 1; }
    kill -USR1 "$capture_pid"
    wait "$capture_pid"
    capture_pid=
  fi
  kill "$scene_pid"; wait "$scene_pid" 2>/dev/null || true
  scene_pid=
  # Only a finished capture takes the name, so that --keep never keeps half
  # of one.
  mv "$work/capture.cap.gz" "$out/$name.cap.gz"
  echo "$name: $(du -h "$out/$name.cap.gz" | cut -f1)"
  sleep 0.3
}

# capture_server <display> <port> <server>: what wanted lists.
capture_server() {
  local jobs job
  mapfile -t jobs < <(wanted "$3")
  for job in "${jobs[@]}"; do capture_one "$1" "$2" "$3" $job; done
}

for encoding in ${encodings//,/ }; do
  [[ -n ${codes[$encoding]:-} ]] || { echo "unknown encoding $encoding" >&2; exit 2; }
done
for scene in ${scenes//,/ }; do
  [[ $scene =~ ^(small|edges|text|photo|mixed)$ ]] || { echo "unknown scene $scene" >&2; exit 2; }
done
for bits in ${bits_list//,/ }; do
  [[ $bits =~ ^(32|16|8)$ ]] || { echo "unknown pixel size $bits" >&2; exit 2; }
done

xvnc_display=$display
x11vnc_display=$((display + 1))
if [[ ,$servers, == *,xvnc,* && -n $(wanted xvnc) ]]; then
  # TigerVNC: its own X server.
  check_display_free "$xvnc_display"
  Xvnc ":$xvnc_display" -geometry "$geometry" -depth 24 -SecurityTypes None -rfbport $((5900 + xvnc_display)) \
    -localhost -AlwaysShared -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  wait_for_port $((5900 + xvnc_display))
  capture_server ":$xvnc_display" $((5900 + xvnc_display)) xvnc
fi
if [[ ,$servers, == *,x11vnc,* && -n $(wanted x11vnc) ]]; then
  # x11vnc on Xvfb.
  check_display_free "$x11vnc_display"
  Xvfb ":$x11vnc_display" -screen 0 "${geometry}x24" -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  sleep 0.5
  x11vnc -display ":$x11vnc_display" -rfbport $((5900 + x11vnc_display)) -localhost -shared -forever -nopw -quiet \
    -wait 5 -defer 5 >/dev/null 2>&1 &
  pids+=($!)
  wait_for_port $((5900 + x11vnc_display))
  capture_server ":$x11vnc_display" $((5900 + x11vnc_display)) x11vnc
fi
