#!/usr/bin/env bash
# A fresh `kivpatch update --base A --base B` whose primary A dies midway:
# A is tests/fixtures/fault_server.py, which serves the store until DIE
# bytes of bodies have left it and then resets every connection, the
# bodies still on their way included; B is nginx with the same store. The
# update must end intact from B, and B should be asked only for what A had
# not delivered whole. Reports, per build:
#  - bytes from B against the bytes A had not delivered whole (a ratio
#    above 1 is what B sent again of what A had already delivered);
#  - what was in flight when A died (the bodies it cut, their whole size
#    and what of them had left A), in the log;
#  - the update's time against a fresh install from B alone.
# usage: bench/dying_primary.sh [KIVPATCH] [BYTES] [DIE]   (defaults: build's, 64 MiB, 16 MiB)
# Environment: KIV_BEFORE=KIVPATCH adds the same rows for an older build;
#              KIV_BENCH_RUNS (3), KIV_KEEP_BENCH=1 keeps the work
#              directory, BENCH_RESULTS (see results.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/results.sh"
source "$here/serve_store.sh"
kivpatch=$(realpath "${1:-$here/../build/cli/kivpatch}")
bytes=${2:-$((64 << 20))}
die=${3:-$((16 << 20))}
runs=${KIV_BENCH_RUNS:-3}
for tool in nginx openssl curl hyperfine python3; do
  command -v "$tool" >/dev/null || { echo "dying_primary: $tool is missing (scripts/deps installs it)" >&2; exit 1; }
done
builds=("$kivpatch")
[[ -n ${KIV_BEFORE:-} ]] && builds+=("$(realpath "$KIV_BEFORE")")
for k in "${builds[@]}"; do [[ -x $k ]] || { echo "dying_primary: no kivpatch at $k" >&2; exit 1; }; done

work=$(mktemp -d "${TMPDIR:-/var/tmp}/kiv-dying.XXXXXX")
nginx_pid="" fault_pid=""
stop_fault() {
  [[ -n $fault_pid ]] || return 0
  kill "$fault_pid" 2>/dev/null || true
  wait "$fault_pid" 2>/dev/null || true
  fault_pid=""
}
cleanup() {
  stop_fault
  if [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null; then wait "$nginx_pid" 2>/dev/null || true; fi
  if [[ ${KIV_KEEP_BENCH:-} == 1 ]]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

echo "== generating and publishing a $((bytes >> 20)) MiB tree"
python3 "$here/gen_tree.py" "$work/src" "$bytes" 21 >/dev/null
"${builds[0]}" publish "$work/src" --store "$work/store" --version 1.0.0 --platform linux --launch bin/game --quiet >/dev/null
release=$(python3 - "$work/store" <<'PY'
import json, os, sys
store = sys.argv[1]
seen, total = set(), 0
for f in json.load(open(os.path.join(store, "linux", "latest.json")))["files"]:
    for c in f["chunks"]:
        if c["hash"] not in seen:
            seen.add(c["hash"])
            total += os.path.getsize(os.path.join(store, "chunks", c["hash"][:2], c["hash"]))
print(total)
PY
)

# The mirror offers HTTP/2, as a CDN would; the fault server speaks HTTP/1.1.
KIV_SERVE_LOG=$work/mirror.log KIV_SERVE_HTTP=http2 serve_store "$work/mirror" "$work/store" linux/latest.json
mirror=$base

# A fresh primary per run: its byte count and its death start from zero.
start_primary() {  # RUN_DIR
  local d=$1
  mkdir -p "$d"
  printf '{"#die_after_bytes": %d}\n' "$die" >"$d/rules.json"
  python3 "$here/../tests/fixtures/fault_server.py" --root "$work/store" --rules "$d/rules.json" \
    --log "$d/requests.log" --bodies-log "$d/bodies.log" --cert "$work/mirror/tls/server.pem" \
    --key "$work/mirror/tls/server.key" --port-file "$d/port" 2>"$d/stderr.log" &
  fault_pid=$!
  for _ in $(seq 100); do [[ -f $d/port ]] && break; sleep 0.1; done
  primary="https://127.0.0.1:$(cat "$d/port")"
}

# nginx logs a response once it has ended; the update may return first.
mirror_settled() {
  local before=-1 now
  for _ in $(seq 50); do
    now=$(wc -l <"$work/mirror.log")
    [[ $now == "$before" ]] && return 0
    before=$now
    sleep 0.1
  done
}

# Prints "FROM_MIRROR NOT_DELIVERED CUT CUT_BYTES CUT_SENT" for one run:
# chunk bytes the mirror sent, the release's bytes the primary had not
# delivered whole, and the bodies it cut (how many, their whole size, what
# of them left it).
account() {  # RUN_DIR
  python3 - "$1/bodies.log" "$work/mirror.log" "$release" <<'PY'
import sys
bodies, mirror_log, release = sys.argv[1], sys.argv[2], int(sys.argv[3])
whole, cut, cut_bytes, cut_sent = set(), 0, 0, 0
for line in open(bodies):
    target, sent, length = line.split()
    if not target.startswith("/chunks/"):
        continue
    sent, length = int(sent), int(length)
    if sent == length:
        whole.add((target, length))
    else:
        cut, cut_bytes, cut_sent = cut + 1, cut_bytes + length, cut_sent + sent
from_mirror = 0
for line in open(mirror_log):
    f = line.split()
    if f[1].startswith("/chunks/") and f[2] == "200":
        from_mirror += int(f[3])
print(from_mirror, release - sum(n for _, n in whole), cut, cut_bytes, cut_sent)
PY
}

mib() { python3 -c "import sys; print(f'{int(sys.argv[1]) / 2**20:.1f} MiB')" "$1"; }

for k in "${builds[@]}"; do
  label=""; [[ $k != "${builds[0]}" ]] && label=" (KIV_BEFORE build)"
  echo "== $k"
  update=("$k" update --dir "$work/game" --ca-file "$work/mirror/tls/ca.pem" --platform linux --quiet)
  hyperfine -N --style basic --runs "$runs" --prepare "rm -rf $work/game" --export-json "$work/alone.json" \
    "${update[*]} --base $mirror" >/dev/null
  alone=$(median_of "$work/alone.json")
  times=() ratios=() worst=""
  for run in $(seq "$runs"); do
    d=$work/run-$run; rm -rf "$d" "$work/game"
    start_primary "$d"
    : >"$work/mirror.log"
    t0=$(date +%s.%N)
    "${update[@]}" --base "$primary" --base "$mirror" >/dev/null ||
      { echo "dying_primary: the update failed with the primary dying after $(mib "$die")" >&2; exit 1; }
    times+=("$(python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.3f}')" "$t0" "$(date +%s.%N)")")
    stop_fault
    diff -r -q -x .kiv "$work/src" "$work/game" >/dev/null ||
      { echo "dying_primary: the installed tree differs from the source" >&2; exit 1; }
    mirror_settled
    read -r from_mirror not_delivered cut cut_bytes cut_sent < <(account "$d")
    echo "   run $run: ${times[-1]} s; bodies the primary cut: $cut ($(mib "$cut_bytes"), $(mib "$cut_sent") of them" \
      "had left it); the mirror sent $(mib "$from_mirror") for $(mib "$not_delivered") not delivered whole"
    # The worst run is the row: the one where the mirror sent the most beyond.
    if [[ -z $worst ]] || ((from_mirror - not_delivered > ${worst%% *})); then
      worst="$((from_mirror - not_delivered)) $from_mirror $not_delivered"
    fi
  done
  dying=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")
  read -r _ from_mirror not_delivered <<<"$worst"
  size=$((bytes >> 20)) at=$((die >> 20))
  record_row "primary reset after $at MiB of $size MiB, mirror finishes: bytes from the mirror, worst of $runs$label" \
    "$(mib "$from_mirror")" "bytes the primary had not delivered whole" "$(mib "$not_delivered")" ""
  record_row "primary reset after $at MiB of $size MiB, mirror finishes: time$label" "$dying" \
    "fresh install from the mirror alone" "$alone" ""
done
