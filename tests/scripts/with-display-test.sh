#!/usr/bin/env bash
# scripts/with-display started five times at once without a display: each gets a virtual display
# of its own that answers, and none fails for another's. A screen size given is the display's.
set -u
with=$1
command -v Xvfb >/dev/null || { echo "Xvfb is not installed: skipped"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for i in 1 2 3 4 5; do
  (env -u DISPLAY -u WAYLAND_DISPLAY "$with" sh -c 'xdpyinfo | sed -n "s/^name of display: *//p"' >"$work/$i" 2>"$work/$i.err"
   echo $? >"$work/$i.rc") &
done
wait
failed=0
for i in 1 2 3 4 5; do
  if [ "$(cat "$work/$i.rc")" != 0 ] || ! grep -q '^:[0-9]' "$work/$i"; then
    echo "start $i failed:"; cat "$work/$i" "$work/$i.err"; failed=1
  fi
done
if [ "$(cat "$work"/[1-5] | sort -u | wc -l)" != 5 ]; then echo "two starts shared a display:"; cat "$work"/[1-5]; failed=1; fi
size=$(env -u DISPLAY -u WAYLAND_DISPLAY "$with" --screen 1280x1024x24 sh -c 'xdpyinfo | sed -n "s/^ *dimensions: *\([0-9x]*\) .*/\1/p"' 2>/dev/null)
if [ "$size" != 1280x1024 ]; then echo "--screen 1280x1024x24 gave a display of '$size'"; failed=1; fi
exit $failed
