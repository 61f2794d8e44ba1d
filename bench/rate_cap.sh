#!/usr/bin/env bash
# `kivpatch update --limit-rate` measured where it counts, at the server:
# a fresh install of BYTES of incompressible data in 64 KiB chunks (six
# connections at once) from tests/fixtures/fault_server.py, which logs
# when the kernel took each piece of each body. Reports the average rate
# from the first piece to the last and the busiest one-second window, each
# against the cap; the cap is kept when both ratios stay near 1 (the
# busiest second must not pass 1.5).
# usage: bench/rate_cap.sh [KIVPATCH] [BYTES] [RATE]   (defaults: build's, 64 MiB, 8M)
# Environment: KIV_KEEP_BENCH=1 keeps the work directory; BENCH_RESULTS:
#              see results.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/results.sh"
kivpatch=$(realpath "${1:-$here/../build/cli/kivpatch}")
bytes=${2:-$((64 << 20))}
rate=${3:-8M}
work=$(mktemp -d /tmp/kiv-bench-rate.XXXXXX)
server_pid=""
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [[ ${KIV_KEEP_BENCH:-} == 1 ]] || rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/src/bin" "$work/src/data" "$work/tls"
printf '#!/bin/sh\n' >"$work/src/bin/game" && chmod +x "$work/src/bin/game"
head -c "$bytes" /dev/urandom >"$work/src/data/world.pak"
"$kivpatch" publish "$work/src" --store "$work/store" --version 1.0.0 --platform linux --launch bin/game \
  --chunk-size 64K --quiet >/dev/null

openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=kiv bench CA" \
  -keyout "$work/tls/ca.key" -out "$work/tls/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$work/tls/server.key" \
  -out "$work/tls/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$work/tls/ext"
openssl x509 -req -in "$work/tls/server.csr" -CA "$work/tls/ca.pem" -CAkey "$work/tls/ca.key" -CAcreateserial \
  -days 1 -extfile "$work/tls/ext" -out "$work/tls/server.pem" 2>/dev/null
echo '{}' >"$work/rules.json"
python3 "$here/../tests/fixtures/fault_server.py" --root "$work/store" --rules "$work/rules.json" \
  --log "$work/requests.log" --cert "$work/tls/server.pem" --key "$work/tls/server.key" \
  --port-file "$work/port" --sent-log "$work/sent.log" &
server_pid=$!
for _ in $(seq 100); do [[ -f $work/port ]] && break; sleep 0.1; done
base="https://127.0.0.1:$(cat "$work/port")"

"$kivpatch" update --dir "$work/game" --base "$base" --ca-file "$work/tls/ca.pem" --platform linux \
  --limit-rate "$rate" --quiet >/dev/null
cmp -s "$work/src/data/world.pak" "$work/game/data/world.pak" ||
  { echo "rate_cap: the installed file differs from the source" >&2; exit 1; }

cap=$(python3 -c 'import sys; t=sys.argv[1]; s={"k":10,"m":20,"g":30}.get(t[-1].lower(),0); print(int(t[:-1] if s else t) << s)' "$rate")
read -r average busiest < <(python3 - "$work/sent.log" <<'PY'
import sys
pieces = [tuple(map(float, line.split())) for line in open(sys.argv[1])]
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
)
cap_mib=$(python3 -c "import sys; print(f'{int(sys.argv[1]) / 2**20:.3f}')" "$cap")
size=$((bytes >> 20))
record_row "update --limit-rate $rate, $size MiB: average MiB/s at the server" "$average" "the cap, MiB/s" "$cap_mib" ""
record_row "update --limit-rate $rate, $size MiB: busiest second, MiB" "$busiest" "the cap, MiB/s" "$cap_mib" ""
