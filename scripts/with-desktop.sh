#!/bin/sh
# Runs a command on a private X display: Xvfb at 24 bits, 1920x1080 unless
# --screen says otherwise, with the openbox window manager when it is
# installed. Exits with 77 (a skipped test, for CTest) when xvfb-run is
# missing; otherwise with the command's status.
#   scripts/with-desktop.sh [--screen WIDTHxHEIGHT] COMMAND [ARGUMENT...]
screen=1920x1080
if [ "$1" = "--screen" ]; then
    screen=$2
    shift 2
fi
if ! command -v xvfb-run >/dev/null 2>&1; then
    echo "xvfb-run is missing (Debian package xvfb): nothing run on a display"
    exit 77
fi
exec xvfb-run -a -s "-screen 0 ${screen}x24 -nolisten tcp" sh -c '
    if command -v openbox >/dev/null 2>&1; then
        openbox >/dev/null 2>&1 &
        sleep 0.5
    else
        echo "openbox is missing: running without a window manager"
    fi
    "$@"
' with-desktop "$@"
