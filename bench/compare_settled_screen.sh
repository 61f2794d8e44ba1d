#!/usr/bin/env bash
# Does the launcher still look the same? Opens two builds of it in turn
# under Xvfb (software rendering), waits until each sits on its settled
# screen (offline: no server is reachable from a bench run), captures the
# window and compares the shots with compare_settled_screen.py: only the
# embers may differ. Keeps the shots and the difference mask in OUT_DIR.
#
# Usage: bench/compare_settled_screen.sh BEFORE_EXECUTABLE AFTER_EXECUTABLE [OUT_DIR]
set -euo pipefail
[[ $# -ge 2 ]] || { echo "usage: $0 BEFORE_EXECUTABLE AFTER_EXECUTABLE [OUT_DIR]" >&2; exit 2; }
before=$(realpath "$1"); after=$(realpath "$2"); out=${3:-$(mktemp -d)}
here=$(cd "$(dirname "$0")" && pwd)
settle=${KIV_SETTLE:-10}
mkdir -p "$out"

shoot() {  # EXECUTABLE PNG
  local tmp xvfb launcher window
  tmp=$(mktemp -d)
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$tmp/display" 2>/dev/null &
  xvfb=$!
  for _ in $(seq 100); do [[ -s $tmp/display ]] && break; sleep 0.05; done
  mkdir -p "$tmp/home" "$tmp/data"
  env DISPLAY=:$(cat "$tmp/display") GDK_BACKEND=x11 WAYLAND_DISPLAY= NO_AT_BRIDGE=1 GTK_THEME=Adwaita \
      HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/home/.cache" XDG_RUNTIME_DIR="$tmp" \
      "$1" >"$tmp/out" 2>&1 &
  launcher=$!
  sleep "$settle"
  window=$(DISPLAY=:$(cat "$tmp/display") xdotool search --onlyvisible --name '^Kiv Wardens$' | head -1)
  DISPLAY=:$(cat "$tmp/display") import -window "$window" "$2"
  kill "$launcher" "$xvfb"; wait "$launcher" "$xvfb" 2>/dev/null || true
  rm -rf "$tmp"
}

shoot "$before" "$out/before.png"
shoot "$after" "$out/after.png"
echo "shots and mask in $out"
python3 "$here/compare_settled_screen.py" "$out/before.png" "$out/after.png" "$out/difference.png"
