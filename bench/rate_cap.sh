#!/usr/bin/env bash
# `kivpatch update --limit-rate` measured where it counts, at the server:
# a fresh install of BYTES of incompressible data in 64 KiB chunks from
# each of two servers, each reporting the average rate from the first byte
# to the last and the busiest one-second window, against the cap; the cap
# is kept when the average is within 10 % of it and the busiest second
# stays under 1.5 times it.
#  - tests/fixtures/fault_server.py (HTTP/1.1, one request per connection
#    at a time), which logs when the kernel took each piece of each body:
#    the exact pace;
#  - nginx offering HTTP/2 beside HTTP/1.1, whose log gives each response's
#    end ($msec), duration ($request_time) and bytes ($bytes_sent): each
#    response's bytes are spread evenly over its time, which blurs the pace
#    by at most one 64 KiB response.
# usage: bench/rate_cap.sh [KIVPATCH] [BYTES] [RATE]   (defaults: build's, 64 MiB, 8M)
# Environment: KIV_BEFORE=KIVPATCH adds the same rows for an older build;
#              KIV_KEEP_BENCH=1 keeps the work directory; BENCH_RESULTS:
#              see results.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/results.sh"
source "$here/serve_store.sh"
kivpatch=$(realpath "${1:-$here/../build/cli/kivpatch}")
bytes=${2:-$((64 << 20))}
rate=${3:-8M}
builds=("$kivpatch")
[[ -n ${KIV_BEFORE:-} ]] && builds+=("$(realpath "$KIV_BEFORE")")
work=$(mktemp -d /tmp/kiv-bench-rate.XXXXXX)
server_pid="" nginx_pid=""
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  [[ ${KIV_KEEP_BENCH:-} == 1 ]] || rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/src/bin" "$work/src/data"
printf '#!/bin/sh\n' >"$work/src/bin/game" && chmod +x "$work/src/bin/game"
head -c "$bytes" /dev/urandom >"$work/src/data/world.pak"
"$kivpatch" publish "$work/src" --store "$work/store" --version 1.0.0 --platform linux --launch bin/game \
  --chunk-size 64K --quiet >/dev/null

KIV_SERVE_LOG=$work/access.log KIV_SERVE_HTTP=http2 serve_store "$work" "$work/store" linux/latest.json
nginx_base=$base
echo '{}' >"$work/rules.json"
python3 "$here/../tests/fixtures/fault_server.py" --root "$work/store" --rules "$work/rules.json" \
  --log "$work/requests.log" --cert "$work/tls/server.pem" --key "$work/tls/server.key" \
  --port-file "$work/port" --sent-log "$work/sent.log" &
server_pid=$!
for _ in $(seq 100); do [[ -f $work/port ]] && break; sleep 0.1; done
fault_base="https://127.0.0.1:$(cat "$work/port")"

install() {  # BUILD BASE
  rm -rf "$work/game"
  "$1" update --dir "$work/game" --base "$2" --ca-file "$work/tls/ca.pem" --platform linux --limit-rate "$rate" \
    --quiet >/dev/null
  cmp -s "$work/src/data/world.pak" "$work/game/data/world.pak" ||
    { echo "rate_cap: the installed file differs from the source" >&2; exit 1; }
}

# "AVERAGE BUSIEST" in MiB/s from the fault server's pieces: (seconds, bytes)
# as the kernel took them.
from_pieces() {
  python3 - "$work/sent.log" <<'PY'
import sys
pieces = [tuple(map(float, line.split()[:2])) for line in open(sys.argv[1])]
span = pieces[-1][0] - pieces[0][0]
total = sum(n for _, n in pieces)
average = (total - pieces[0][1]) / span
busiest, end, window = 0, 0, 0
for begin in range(len(pieces)):
    while end < len(pieces) and pieces[end][0] < pieces[begin][0] + 1:
        window += pieces[end][1]
        end += 1
    busiest = max(busiest, window)
    window -= pieces[begin][1]
print(f"{average / 2**20:.3f} {busiest / 2**20:.3f}")
PY
}

# The same from nginx's log: each response's bytes spread over its time,
# in one-millisecond bins.
from_responses() {
  python3 - "$work/access.log" <<'PY'
import sys
spans = []
for line in open(sys.argv[1]):
    f = line.split()
    if f[1].startswith("/chunks/"):
        end, took, sent = float(f[6]), float(f[7]), int(f[3])
        spans.append((end - took, end, sent))
first = min(s for s, _, _ in spans)
last = max(e for _, e, _ in spans)
bins = [0.0] * (int((last - first) * 1000) + 2)
for start, end, sent in spans:
    a, b = int((start - first) * 1000), int((end - first) * 1000)
    for i in range(a, b + 1):
        bins[i] += sent / (b - a + 1)
average = sum(sent for _, _, sent in spans) / (last - first)
busiest = window = 0.0
for i, v in enumerate(bins):
    window += v - (bins[i - 1000] if i >= 1000 else 0)
    busiest = max(busiest, window)
print(f"{average / 2**20:.3f} {busiest / 2**20:.3f}")
PY
}

cap=$(python3 -c 'import sys; t=sys.argv[1]; s={"k":10,"m":20,"g":30}.get(t[-1].lower(),0); print(int(t[:-1] if s else t) << s)' "$rate")
cap_mib="$(python3 -c "import sys; print(f'{int(sys.argv[1]) / 2**20:.3f}')" "$cap") MiB/s"
size=$((bytes >> 20))
for k in "${builds[@]}"; do
  label=""; [[ $k != "${builds[0]}" ]] && label=" (KIV_BEFORE build)"
  : >"$work/sent.log"
  install "$k" "$fault_base"
  read -r average busiest < <(from_pieces)
  record_row "update --limit-rate $rate, $size MiB, fault server (HTTP/1.1): average at the server$label" \
    "$average MiB/s" "the cap" "$cap_mib" ""
  record_row "update --limit-rate $rate, $size MiB, fault server (HTTP/1.1): busiest second at the server$label" \
    "$busiest MiB/s" "the cap" "$cap_mib" ""
  : >"$work/access.log"
  install "$k" "$nginx_base"
  sleep 0.5  # nginx logs a response once it has ended
  protocols=$(awk '$2 ~ /^\/chunks\// { p[$6] = 1 } END { for (k in p) printf "%s ", k }' "$work/access.log")
  read -r average busiest < <(from_responses)
  record_row "update --limit-rate $rate, $size MiB, nginx (${protocols% }): average at the server$label" \
    "$average MiB/s" "the cap" "$cap_mib" ""
  record_row "update --limit-rate $rate, $size MiB, nginx (${protocols% }): busiest second at the server$label" \
    "$busiest MiB/s" "the cap" "$cap_mib" ""
done
