#!/usr/bin/env bash
# The launcher window's cost while it sits idle, and how fast it starts,
# under Xvfb with software rendering (no GPU).
#
# Start-up: STARTS launches, each from exec until the window is mapped, the
# page first paints and the heading shows (bench/launcher_paint_probe);
# the first launch warms the caches and is not counted, the rest give
# medians. Each launch is followed by one of bench/bare_web_view, the least
# a WebKitGTK window takes to show a page, watched by the same probe: the
# reference of the same run. Idle: with the last launch settled on its screen, the CPU of
# the UI process, its web and network processes and Xvfb over SECONDS, in
# per cent of one core, and their resident memory.
#
# Usage: bench/launcher_idle_cpu.sh [EXECUTABLE] [SECONDS] [STARTS]
# Environment: KIV_PAINT_PROBE (default build/bench/launcher_paint_probe),
#              KIV_BARE_VIEW (default build/bench/bare_web_view; skipped if absent),
#              KIV_SETTLE (seconds after start-up before measuring, 10),
#              BENCH_RESULTS (see results.sh): the start medians in seconds,
#              the idle CPU in CPU seconds per second, the RSS in the peak column.
set -euo pipefail
source "$(dirname "$0")/results.sh"
exe=$(realpath "${1:-build/app/kiv-wardens}"); secs=${2:-20}; starts=${3:-6}
probe=$(realpath "${KIV_PAINT_PROBE:-build/bench/launcher_paint_probe}")
bare=$(realpath -m "${KIV_BARE_VIEW:-$(dirname "$probe")/bare_web_view}")
settle=${KIV_SETTLE:-10}
[[ -x $exe && -x $probe ]] || { echo "usage: $0 [EXECUTABLE] [SECONDS] [STARTS] (build $probe first)" >&2; exit 2; }

tmp=$(mktemp -d)
xvfb=""; launcher=""
cleanup() {
  [[ -n $launcher ]] && kill "$launcher" 2>/dev/null || true
  [[ -n $xvfb ]] && kill "$xvfb" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$tmp/display" 2>/dev/null &
xvfb=$!
for _ in $(seq 100); do [[ -s $tmp/display ]] && break; sleep 0.05; done
export DISPLAY=:$(cat "$tmp/display") GDK_BACKEND=x11 WAYLAND_DISPLAY= NO_AT_BRIDGE=1
mkdir -p "$tmp/home" "$tmp/data"
export HOME=$tmp/home XDG_DATA_HOME=$tmp/data XDG_CACHE_HOME=$tmp/home/.cache XDG_RUNTIME_DIR=$tmp

median() { sort -n | awk '{v[NR]=$1} END {print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }

end_process() { kill "$1"; while kill -0 "$1" 2>/dev/null; do sleep 0.05; done; }
for i in $(seq "$starts"); do
  [[ -n $launcher ]] && end_process "$launcher"
  if [[ -x $bare ]]; then
    "$probe" "$bare" >"$tmp/bare.$i" 2>/dev/null || { echo "start $i: the bare page never showed" >&2; exit 1; }
    sleep 0.5
    end_process "$(awk '/^pid/{print $2}' "$tmp/bare.$i")"
  fi
  "$probe" "$exe" >"$tmp/start.$i" 2>/dev/null || { echo "start $i: the heading never showed" >&2; exit 1; }
  launcher=$(awk '/^pid/{print $2}' "$tmp/start.$i")
  sleep 1
done
for key in mapped_ms first_paint_ms heading_ms; do
  vals=$(for i in $(seq 2 "$starts"); do awk -v k=$key '$1==k{print $2}' "$tmp/start.$i"; done)
  [[ -z $vals ]] && vals=$(awk -v k=$key '$1==k{print $2}' "$tmp/start.1")
  m=$(echo "$vals" | median)
  echo "start $key median $m (runs: $(echo $vals))"
  declare "start_$key=$m"
done
bare_s=""
if [[ -x $bare ]]; then
  vals=$(for i in $(seq 2 "$starts"); do awk '$1=="heading_ms"{print $2}' "$tmp/bare.$i"; done)
  [[ -z $vals ]] && vals=$(awk '$1=="heading_ms"{print $2}' "$tmp/bare.1")
  m=$(echo "$vals" | median)
  echo "bare page heading_ms median $m (runs: $(echo $vals))"
  bare_s=$(echo "$m / 1000" | bc -l | xargs printf '%.3f')
fi
seconds() { echo "$1 / 1000" | bc -l | xargs printf '%.3f'; }
record_row "launcher start, exec to window mapped" "$(seconds "$start_mapped_ms")"
record_row "launcher start, exec to the page's load (heading shown)" "$(seconds "$start_heading_ms")" \
  ${bare_s:+"a bare page in a WebKitGTK view" "$bare_s"}

sleep "$settle"
pids="$launcher $(ps -o pid= --ppid "$launcher") $xvfb"
ticks() { awk '{print $14+$15}' "/proc/$1/stat"; }
declare -A before
for p in $pids; do before[$p]=$(ticks "$p"); done
sleep "$secs"
hz=$(getconf CLK_TCK); total=0
for p in $pids; do
  used=$(( $(ticks "$p") - before[$p] )); total=$((total + used))
  comm=$(cat /proc/$p/comm); rss=$(( $(awk '/^VmRSS/{print $2}' /proc/$p/status) / 1024 ))
  # PSS shares the libraries' pages out between the processes that map them.
  pss=$(( $(awk '/^Pss:/{print $2}' /proc/$p/smaps_rollup) / 1024 ))
  printf 'idle %-16s cpu %5.1f %%  rss %4d MiB  pss %4d MiB\n' "$comm" "$(echo "$used * 100 / ($secs * $hz)" | bc -l)" \
    "$rss" "$pss"
  if [[ $p != "$xvfb" ]]; then
    record_row "launcher RSS, $comm" "" "" "" "$rss"
    record_row "launcher PSS, $comm" "" "" "" "$pss"
  fi
done
printf 'idle total cpu %5.1f %% of one core\n' "$(echo "$total * 100 / ($secs * $hz)" | bc -l)"
record_row "launcher idle, window shown: CPU seconds per second of UI, web, network and X" \
  "$(echo "$total / ($secs * $hz)" | bc -l | xargs printf '%.3f')"
