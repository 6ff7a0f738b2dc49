#!/bin/sh
# Runs the whole-path benchmark on a private X display
# (scripts/with-desktop.sh) of 2560x1440, so that a viewer's window holds the
# 1920x1080 remote screen at 100 %. Arguments go to wholepath_bench, whose path
# comes first:
#   bench/wholepath/run-wholepath.sh build/bench/bench/wholepath/wholepath_bench --lock
exec "$(dirname "$0")/../../scripts/with-desktop.sh" --screen 2560x1440 "$@"
