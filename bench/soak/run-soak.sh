#!/bin/sh
# Runs the soak on a private X display (scripts/with-desktop.sh), then draws
# its samples (samples.csv) into soak.png with gnuplot (Debian package
# gnuplot-nox). The path of op_soak comes first, then its options:
#   bench/soak/run-soak.sh build/normal/bench/soak/op_soak --minutes 60 --out build/soak
#   bench/soak/run-soak.sh build/normal/bench/soak/op_soak --minutes 10 --viewers 8 --out build/soak-8
out=soak
previous=
for arg in "$@"; do
    [ "$previous" = "--out" ] && out=$arg
    previous=$arg
done
"$(dirname "$0")/../../scripts/with-desktop.sh" "$@"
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
