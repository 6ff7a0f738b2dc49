#!/bin/sh
# Runs the whole-path benchmark on a private X display: Xvfb at 2560x1440
# (so that a viewer's window holds the 1920x1080 remote screen at 100 %) with
# the openbox window manager. Arguments go to wholepath_bench, whose path
# comes first:
#   bench/wholepath/run-wholepath.sh build/bench/bench/wholepath/wholepath_bench --lock
if ! command -v xvfb-run >/dev/null 2>&1; then
    echo "xvfb-run is missing (Debian package xvfb)" >&2
    exit 77
fi
exec xvfb-run -a -s "-screen 0 2560x1440x24 -nolisten tcp" sh -c '
    openbox >/dev/null 2>&1 &
    sleep 0.5
    "$@"
    status=$?
    kill $! 2>/dev/null
    exit $status
' run-wholepath "$@"
