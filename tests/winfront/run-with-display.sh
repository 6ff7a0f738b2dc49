#!/bin/sh
# Runs a test program on a private X display (Xvfb, 1920x1080, 24 bits) with
# a window manager when one is installed. Exits with 77 (skipped) when
# xvfb-run is missing.
if ! command -v xvfb-run >/dev/null 2>&1; then
    echo "xvfb-run is missing (Debian package xvfb): the display tests are skipped"
    exit 77
fi
exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" sh -c '
    if command -v openbox >/dev/null 2>&1; then
        openbox >/dev/null 2>&1 &
        sleep 0.5
    else
        echo "openbox is missing: running without a window manager"
    fi
    "$@"
' run-with-display "$@"
