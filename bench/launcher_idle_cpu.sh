#!/usr/bin/env bash
# CPU the launcher window costs while it sits idle (the ember animation),
# under Xvfb with software rendering: the web process, the UI process and
# Xvfb together, in per cent of one core.
# Usage: bench/launcher_idle_cpu.sh [EXECUTABLE] [SECONDS]
set -u
exe=${1:-build/app/kiv-wardens}; secs=${2:-20}
export HOME=$(mktemp -d) XDG_DATA_HOME=$(mktemp -d)
Xvfb :${KIV_BENCH_DISPLAY:-77} -screen 0 1280x800x24 >/dev/null 2>&1 & xp=$!
sleep 1
DISPLAY=:${KIV_BENCH_DISPLAY:-77} $exe >/dev/null 2>&1 & lp=$!
sleep 6
ticks() { local t=0; for p in $(pgrep -f 'WebKit|kiv-wardens' ) $xp; do [ -r /proc/$p/stat ] && t=$((t + $(awk '{print $14+$15}' /proc/$p/stat))); done; echo $t; }
a=$(ticks); sleep $secs; b=$(ticks)
echo "cpu% of one core: $(( (b-a) * 100 / (secs*100) ))"
kill $lp; sleep 1; kill $xp 2>/dev/null; wait 2>/dev/null
rm -rf "$HOME" "$XDG_DATA_HOME"
