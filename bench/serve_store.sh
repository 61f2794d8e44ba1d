# Serves a store over HTTPS for the end-to-end benchmarks: a throw-away CA
# and certificate, nginx with keep-alive and sendfile, no access log. On a
# free 127.0.0.1 port, or on HOST inside the network namespace NETNS.
# KIV_SERVE_LOG=FILE logs "METHOD URI STATUS BODY_BYTES CONNECTION PROTOCOL
# END_SECONDS REQUEST_SECONDS" per request there; KIV_SERVE_HTTP=http2 offers
# HTTP/2 beside HTTP/1.1 (the default, http1.1, speaks HTTP/1.1 alone).
# Sourced; sets `port`, `base` and `nginx_pid`.
# usage: serve_store WORK ROOT PROBE [HOST NETNS]   (PROBE: a path that must answer)
serve_store() {
  local work=$1 root=$2 probe=$3 host=${4:-127.0.0.1} netns=${5:-}
  local run=()
  [[ -n $netns ]] && run=(ip netns exec "$netns")
  mkdir -p "$work/tls" "$work/nginx/tmp"
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=kiv bench CA" \
    -keyout "$work/tls/ca.key" -out "$work/tls/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=$host" -keyout "$work/tls/server.key" \
    -out "$work/tls/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:%s\n' "$host" >"$work/tls/ext"
  openssl x509 -req -in "$work/tls/server.csr" -CA "$work/tls/ca.pem" -CAkey "$work/tls/ca.key" -CAcreateserial \
    -days 1 -extfile "$work/tls/ext" -out "$work/tls/server.pem" 2>/dev/null
  port=$("${run[@]}" python3 -c 'import socket, sys; s=socket.socket(); s.bind((sys.argv[1], 0)); print(s.getsockname()[1])' "$host")
  "$(dirname "${BASH_SOURCE[0]}")/../scripts/nginx/conf" "$work/nginx" "$host:$port" "$root" "$work/tls/server.pem" \
    "$work/tls/server.key" "${KIV_SERVE_LOG:-off}" "${KIV_SERVE_HTTP:-http1.1}" >"$work/nginx/nginx.conf"
  "${run[@]}" nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
  nginx_pid=$!
  for _ in $(seq 100); do curl -sf --cacert "$work/tls/ca.pem" "https://$host:$port/$probe" -o /dev/null && break; sleep 0.1; done
  base="https://$host:$port"
}

# The limit an install is measured against: a script that fetches every
# object a manifest names from the store being served, six transfers at a
# time, then decompresses them all and digests the results, stage after
# stage. Needs `base` from serve_store.
# usage: write_fetch_limit WORK MANIFEST OUT SCRIPT   (OUT: a scratch folder)
write_fetch_limit() {
  local work=$1 manifest=$2 out=$3 script=$4
  python3 - "$manifest" "$base" "$out/z" >"$work/curl.cfg" <<'PY'
import json, sys
manifest, base, out = json.load(open(sys.argv[1])), sys.argv[2], sys.argv[3]
seen = set()
for f in manifest["files"]:
    for c in f["chunks"]:
        if c["hash"] not in seen:
            seen.add(c["hash"])
            print(f'url = "{base}/chunks/{c["hash"][:2]}/{c["hash"]}"\noutput = "{out}/{c["hash"]}.zst"')
PY
  cat >"$script" <<SH
set -e
rm -rf "$out"; mkdir -p "$out/z" "$out/d"
curl -sf --parallel --parallel-max 6 --cacert "$work/tls/ca.pem" -K "$work/curl.cfg"
cd "$out/z" && find . -name '*.zst' -print0 | xargs -0 zstd -q -d --output-dir-flat "$out/d"
cd "$out/d" && find . -type f -print0 | xargs -0 b3sum >/dev/null
SH
}

# The TCP handshake takes one round trip: prints "TCP handshake N ms" and,
# as NAME, warns when it was not about RTT_MS (0: no check), a sign that
# the link is not as shaped. Needs `base` and WORK's CA from serve_store.
# usage: check_handshake NAME WORK PROBE RTT_MS
check_handshake() {
  curl -s -o /dev/null --cacert "$2/tls/ca.pem" -w '%{time_connect}' "$base/$3" |
    python3 -c "
import sys
name, ms, rtt = sys.argv[1], float(sys.stdin.read()) * 1e3, float(sys.argv[2])
print(f'TCP handshake {ms:.1f} ms')
if rtt and not 0.9 * rtt <= ms <= 1.5 * rtt:
    print(f'{name}: the handshake took {ms:.1f} ms, not about the {rtt:g} ms round trip: the link is not as shaped', file=sys.stderr)
" "$1" "$4"
}

# Bytes on the wire for the release a store holds: its manifest and each
# distinct object once. Prints "BYTES OBJECTS".
# usage: wire_bytes STORE
wire_bytes() {
  python3 - "$1" <<'PY'
import json, os, sys
store = sys.argv[1]
manifest = os.path.join(store, "linux", "latest.json")
seen, total = set(), os.path.getsize(manifest)
for f in json.load(open(manifest))["files"]:
    for c in f["chunks"]:
        if c["hash"] not in seen:
            seen.add(c["hash"])
            total += os.path.getsize(os.path.join(store, "chunks", c["hash"][:2], c["hash"]))
print(total, len(seen))
PY
}
