#!/bin/sh
# Runs the soak on a private X display (Xvfb with the openbox window
# manager), then draws its samples (samples.csv) into soak.png with gnuplot
# (Debian package gnuplot-nox). The path of op_soak comes first, then its
# options:
#   bench/soak/run-soak.sh build/normal/bench/soak/op_soak --minutes 60 --out build/soak
#   bench/soak/run-soak.sh build/normal/bench/soak/op_soak --minutes 10 --viewers 8 --out build/soak-8
if ! command -v xvfb-run >/dev/null 2>&1; then
    echo "xvfb-run is missing (Debian package xvfb)" >&2
    exit 77
fi
out=soak
previous=
for arg in "$@"; do
    [ "$previous" = "--out" ] && out=$arg
    previous=$arg
done
xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" sh -c '
    openbox >/dev/null 2>&1 &
    sleep 0.5
    "$@"
    status=$?
    kill $! 2>/dev/null
    exit $status
' run-soak "$@"
status=$?
if [ -f "$out/samples.csv" ]; then
    if command -v gnuplot >/dev/null 2>&1; then
        gnuplot -e "csv='$out/samples.csv'; png='$out/soak.png'" "$(dirname "$0")/soak.gnuplot" &&
            echo "plot: $out/soak.png"
    else
        echo "gnuplot is missing (Debian package gnuplot-nox): no plot drawn" >&2
    fi
fi
exit $status
