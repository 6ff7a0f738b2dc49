#!/usr/bin/env bash
# Checks the Debian packages made from an already built folder (default
# build/normal; nothing is compiled here): CPack makes them into
# <build>/packages, lintian must report no error, and unpacked into a
# temporary root (dpkg -x: nothing is installed on the machine) the
# programs run from there:
# - --help of each program, and each one's --version against the package's;
# - a headless opcontrol session against opagent, started from a folder the
#   programs cannot write (/proc), so the viewer must find its crash handler
#   beside its installation and log into the user's state folder;
# - opplay of the session's recording, through the desktop entry's command;
# - the recording type for a sample file (xdg-mime against the unpacked
#   data), the desktop entry and AppStream data validated;
# - each manual page rendered with man -l.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/normal}")
out=$build/packages
started=$SECONDS

fail() {
    echo "check-packages: $*" >&2
    exit 1
}

echo "-- building the packages (cpack in $build)"
rm -rf "$out"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$build/cpack.log" 2>&1 ||
    { cat "$build/cpack.log"; fail "cpack failed"; }
rm -rf "$out/_CPack_Packages"
debs=("$out"/*.deb)
[ ${#debs[@]} -eq 3 ] || fail "expected 3 packages, found: ${debs[*]}"
for deb in "${debs[@]}"; do
    echo "   $(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
done

echo "-- lintian"
# Errors fail the check; warnings are shown.
lintian_status=0
lintian --fail-on error --tag-display-limit 0 "${debs[@]}" >"$build/lintian.log" 2>&1 || lintian_status=$?
grep -v "root privileges is not recommended" "$build/lintian.log" || true
[ "$lintian_status" -eq 0 ] || fail "lintian reported errors"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/opview-packages.XXXXXX")
agent=
cleanup() {
    if [ -n "$agent" ]; then
        kill -TERM "$agent" 2>/dev/null || true
        wait "$agent" 2>/dev/null || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT
root=$tmp/root
for deb in "${debs[@]}"; do dpkg -x "$deb" "$root"; done
bin=$root/usr/bin
# Headless and with a state folder of its own; the packaged programs first.
export QT_QPA_PLATFORM=offscreen XDG_STATE_HOME=$tmp/state PATH=$bin:$PATH
unset DISPLAY WAYLAND_DISPLAY XDG_CURRENT_DESKTOP KDE_FULL_SESSION GNOME_DESKTOP_SESSION_ID

echo "-- the programs' --help and --version"
for program in opview opcontrol opagent; do
    (cd "$tmp" && "$bin/$program" --help >/dev/null) || fail "$program --help failed"
done
# opplay's --help ends with 1 by design.
code=0
(cd "$tmp" && "$bin/opplay" --help >/dev/null) || code=$?
[ "$code" -eq 1 ] || fail "opplay --help ended with $code"
version=$(dpkg-deb -f "$out"/opview_*.deb Version)
for program in opview opplay opcontrol opagent; do
    [ "$(cd "$tmp" && "$bin/$program" --version)" = "$program ${version%-*}" ] ||
        fail "$program --version does not say ${version%-*}"
done

echo "-- a headless session: opcontrol and opview against opagent, from /proc"
"$bin/opagent" --seconds 120 >"$tmp/agent.port" 2>"$tmp/agent.log" &
agent=$!
# The agent prints its port first.
timeout 10 bash -c "until [ -s '$tmp/agent.port' ]; do sleep 0.1; done" || true
port=$(head -n 1 "$tmp/agent.port")
[ -n "$port" ] || { cat "$tmp/agent.log"; fail "opagent did not start"; }
cat >"$tmp/session.txt" <<'SCRIPT'
wait ready-for-update 30000
record start
wait record-start 10000
sleep 1500
close
SCRIPT
recording=$tmp/session.as2
code=0
(cd /proc && "$bin/opcontrol" --script "$tmp/session.txt" --record "$recording" "127.0.0.1:$port" -- --color 16) \
    >"$tmp/controller.log" 2>&1 || code=$?
[ "$code" -eq 0 ] || { cat "$tmp/controller.log"; fail "the session ended with $code"; }
grep -q "^# started $bin/opview" "$tmp/controller.log" || fail "opcontrol did not start the packaged opview"
[ -s "$recording" ] || fail "the session left no recording"
# The working folder was not writable: the logs and the crash database are
# in the state folder, and the viewer found its handler beside itself.
viewer_log=$(ls "$tmp"/state/opview/Log/Quorvista.*.log 2>/dev/null) || fail "no viewer log in \$XDG_STATE_HOME/opview/Log"
ls "$tmp"/state/opcontrol/Log/opcontrol.*.log >/dev/null 2>&1 || fail "no opcontrol log in \$XDG_STATE_HOME/opcontrol/Log"
[ -d "$tmp/state/opview/Crashpad/db/pending" ] || fail "no crash database in \$XDG_STATE_HOME/opview/Crashpad/db"
! grep -q "crash reporting is off" "$viewer_log" || { cat "$tmp/controller.log"; fail "the viewer did not start its crash handler"; }
kill -TERM "$agent" 2>/dev/null || true
wait "$agent" 2>/dev/null || true
agent=

echo "-- opplay of the recording, through the desktop entry's command"
desktop=$root/usr/share/applications/com.tandrel.opplay.desktop
command=$(sed -n 's/^Exec=//p' "$desktop")
command=${command//\/usr\//$root\/usr\/}
code=0
(cd "$tmp" && OPVIEW_SCREENSHOT=$tmp/played.png ${command//%f/$recording}) >"$tmp/player.log" 2>&1 || code=$?
[ "$code" -eq 0 ] && ! grep -q "^opplay:" "$tmp/player.log" || { cat "$tmp/player.log"; fail "opplay ended with $code"; }
[ -s "$tmp/played.png" ] || fail "opplay showed no picture"

echo "-- desktop entry, AppStream data, recording type"
desktop-file-validate "$desktop" || fail "the desktop entry is not valid"
appstreamcli validate --no-net "$root"/usr/share/metainfo/*.xml || fail "the AppStream data is not valid"
# The type and application databases of the unpacked data alone.
export XDG_DATA_DIRS=$root/usr/share XDG_DATA_HOME=$tmp/data-home
update-mime-database "$root/usr/share/mime"
update-desktop-database "$root/usr/share/applications"
cp "$recording" "$tmp/no-extension"
echo "not a recording" >"$tmp/text.txt"
for sample in "$recording" "$tmp/no-extension"; do
    type=$(xdg-mime query filetype "$sample")
    [ "$type" = application/x-opview-recording ] || fail "$(basename "$sample") is $type"
done
[ "$(xdg-mime query filetype "$tmp/text.txt")" != application/x-opview-recording ] || fail "a text file is taken for a recording"
[ "$(xdg-mime query default application/x-opview-recording)" = com.tandrel.opplay.desktop ] ||
    fail "recordings do not open with the player"

echo "-- manual pages"
for page in opview opplay opcontrol opagent; do
    file=$root/usr/share/man/man1/$page.1.gz
    rendered=$(MANWIDTH=80 man --warnings -l "$file" 2>"$tmp/man.err")
    [ ! -s "$tmp/man.err" ] || { cat "$tmp/man.err"; fail "$page(1) renders with warnings"; }
    grep -q "^NAME" <<<"$rendered" || fail "$page(1) does not render"
done

echo "-- packages checked in $((SECONDS - started)) s; contents:"
for deb in "${debs[@]}"; do
    echo "   $(basename "$deb"):"
    dpkg-deb -c "$deb" | awk '$6 !~ /\/$/ {print "     " $6}'
done
