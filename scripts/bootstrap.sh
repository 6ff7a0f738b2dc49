#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking the
# project needs. Idempotent: packages already present are not touched, and the
# package lists are only refreshed when something is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  # long fuzzing's coverage report (llvm-profdata, llvm-cov)
  llvm
  # libraries linked by the programs
  libboost-dev libboost-log-dev libboost-program-options-dev
  libboost-filesystem-dev libboost-date-time-dev libboost-thread-dev
  zlib1g-dev libjpeg62-turbo-dev libturbojpeg0-dev liblzo2-dev libssl-dev
  # the player's video export (H.264 in MP4 through FFmpeg's libraries) and
  # the tools its tests decode the videos with (ffmpeg, ffprobe)
  libavcodec-dev libavformat-dev libswscale-dev libavutil-dev ffmpeg
  # ISA-L's inflate (optional at build time; the decoders fall back to zlib)
  libisal-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # independent RFB peers used as encoders and as a benchmark anchor
  libvncserver-dev tigervnc-standalone-server x11vnc xvfb xauth
  # the scripted desktop shown while capturing those peers (tools/capture)
  libx11-dev
  # the window front end (Qt 6 Widgets) and what its display tests drive:
  # fonts for the offscreen platform, a window manager, window tools
  qt6-base-dev libgl-dev fonts-dejavu-core openbox xdotool x11-utils
  # the keyboard and clipboard display tests: keyboard layouts and xclip
  x11-xkb-utils xkb-data xclip
  # the cursor check of the display tests (XFIXES) and the whole-path
  # benchmark: repainted areas (DAMAGE) and TigerVNC's viewer as the peer
  libxfixes-dev libxdamage-dev tigervnc-viewer
  # crash reporting: uploads over TLS; its tests read minidumps with LLDB and
  # run a local HTTPS service (Python) with a certificate made by openssl
  libcurl4-openssl-dev lldb openssl python3
  # packaging (scripts/package.sh) and its check in the test command
  # (scripts/check-packages.sh): the packages' dependencies (dpkg-shlibdeps),
  # lintian, the manual pages (scdoc, man), the desktop entry, AppStream and
  # recording-type tools (xdg-mime reads the type database with mimetype);
  # rsvg-convert renders the icons (packaging/icons/render.sh)
  dpkg-dev lintian scdoc man-db desktop-file-utils appstream shared-mime-info
  xdg-utils libfile-mimeinfo-perl librsvg2-bin
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "bootstrap: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi

echo "bootstrap: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
