#!/usr/bin/env bash
# Delta updates: what a v1 → v2 update sends with deltas, beside chunk
# reuse alone (`publish --no-deltas`) and per-file `zstd -19 --patch-from`,
# and what making them costs at publish time. Bytes are nginx's own count
# of body bytes sent for the update (chunk and delta objects, the index
# and the manifest). Pairs:
#  - a generated pack file (BYTES): assets of 64 KiB to 2 MiB, half of
#    them incompressible, a rebuild that patches 30 assets in place (a
#    hundred scattered bytes each) and inserts 5 new ones;
#  - with two more kivpatch binaries OLD NEW: two builds of a real program,
#    shipped as a one-file release each.
# Peak RSS is the update's. Targets: bytes ≤ 0.35× chunk reuse alone,
# publish ≤ 4× --no-deltas, update peak < 256 MiB.
# usage: bench/delta_update.sh [BYTES] KIVPATCH [OLD NEW]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/results.sh"
source "$here/serve_store.sh"
bytes=$((64 << 20))
[[ ${1:-} =~ ^[0-9]+$ ]] && { bytes=$1; shift; }
(($# == 1 || $# == 3)) || { echo "usage: bench/delta_update.sh [BYTES] KIVPATCH [OLD NEW]" >&2; exit 2; }
kivpatch=$(realpath "$1")
for tool in nginx openssl curl zstd python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "delta_update: $tool is missing (scripts/deps installs it)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/var/tmp}/kiv-delta.XXXXXX")
nginx_pid=""
cleanup() {
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  [[ ${KIV_KEEP_BENCH:-} == 1 ]] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

now() { python3 -c 'import time; print(f"{time.monotonic():.3f}")'; }
elapsed() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.3f}')" "$1" "$2"; }
sent_bytes() { awk '{ n += $4 } END { print n + 0 }' "$1"; }

# One pair: v1 and v2 trees (bin/game the launch file) published into a
# store with deltas and one without, each served and updated v1 → v2.
run_pair() {
  local name=$1 v1=$2 v2=$3 big=$4
  local d=$work/$name
  mkdir -p "$d"
  declare -A publish_s sent peak
  for mode in deltas plain; do
    local store=$d/store-$mode extra=()
    [[ $mode == plain ]] && extra=(--no-deltas)
    "$kivpatch" publish "$v1" --store "$store" --version 1.0.0 --platform linux --launch bin/game -q
    local t0 t1
    t0=$(now)
    "$kivpatch" publish "$v2" --store "$store" --version 2.0.0 --platform linux --launch bin/game -q "${extra[@]}"
    t1=$(now)
    publish_s[$mode]=$(elapsed "$t0" "$t1")
    # v1 installed from the store as it was, then v2 over it.
    cp "$store/linux/releases/1.0.0.json" "$d/v1.json"
    cp "$store/linux/latest.json" "$d/v2.json"
    cp "$d/v1.json" "$store/linux/latest.json"
    KIV_SERVE_LOG=$d/log-$mode serve_store "$d/serve-$mode" "$store" linux/latest.json
    "$kivpatch" update --dir "$d/game-$mode" --base "$base" --ca-file "$d/serve-$mode/tls/ca.pem" --platform linux -q >/dev/null
    cp "$d/v2.json" "$store/linux/latest.json"
    : >"$d/log-$mode"
    peak[$mode]=$(peak_mib "$kivpatch" update --dir "$d/game-$mode" --base "$base" --ca-file "$d/serve-$mode/tls/ca.pem" --platform linux -q)
    sleep 0.5  # nginx writes its log as each request ends
    sent[$mode]=$(sent_bytes "$d/log-$mode")
    kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true; nginx_pid=""
    (cd "$v2" && find . -type f -exec b3sum {} + | sort -k2) >"$d/want"
    (cd "$d/game-$mode" && find . -path ./.kiv -prune -o -type f -exec b3sum {} + | sort -k2) >"$d/got"
    cmp -s "$d/want" "$d/got" || { echo "delta_update: the $mode install of $name is not v2" >&2; exit 1; }
  done
  # Per-file zstd patches of every file that changed.
  local patch_bytes=0 t0 t1
  t0=$(now)
  while IFS= read -r -d '' f; do
    local rel=${f#"$v2"/}
    if [[ -f $v1/$rel ]] && ! cmp -s "$v1/$rel" "$f"; then
      zstd -q -19 --long=31 --patch-from="$v1/$rel" "$f" -o "$d/patch" -f 2>/dev/null
      patch_bytes=$((patch_bytes + $(stat -c %s "$d/patch")))
    elif [[ ! -f $v1/$rel ]]; then
      zstd -q -19 "$f" -o "$d/patch" -f
      patch_bytes=$((patch_bytes + $(stat -c %s "$d/patch")))
    fi
  done < <(find "$v2" -type f -print0)
  t1=$(now)
  echo "== $name ($big)"
  printf '  bytes sent with deltas     %12d\n' "${sent[deltas]}"
  printf '  bytes sent, chunks alone   %12d   ratio %s (target <= 0.35)\n' "${sent[plain]}" "$(ratio "${sent[deltas]}" "${sent[plain]}")"
  printf '  zstd -19 --patch-from      %12d   ratio %s   (%s s to make)\n' "$patch_bytes" "$(ratio "${sent[deltas]}" "$patch_bytes")" "$(elapsed "$t0" "$t1")"
  printf '  update peak RSS            %9s MiB (chunks alone: %s MiB; target < 256)\n' "${peak[deltas]}" "${peak[plain]}"
  record_row "publish v2 with deltas, $name" "${publish_s[deltas]}" "publish --no-deltas" "${publish_s[plain]}" ""
  if [[ -n ${BENCH_RESULTS:-} ]]; then
    printf 'delta bytes, %s\t%s\tchunk reuse alone (bytes)\t%s\t%s\t%s\n' "$name" "${sent[deltas]}" "${sent[plain]}" \
      "$(ratio "${sent[deltas]}" "${sent[plain]}")" "${peak[deltas]}" >>"$BENCH_RESULTS"
  fi
}

echo "== generating a $((bytes >> 20)) MiB pack and its rebuild"
mkdir -p "$work/pack1/bin" "$work/pack2/bin"
python3 - "$work/pack1/data.pak" "$work/pack2/data.pak" "$bytes" <<'PY'
import random, sys
rng = random.Random(7)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(2000)]
assets, total = [], 0
while total < int(sys.argv[3]):
    size = rng.randint(64 << 10, 2 << 20)
    if rng.random() < 0.5:
        blob = rng.randbytes(size)  # compressed textures and sounds
    else:
        blob = b" ".join(rng.choice(words) for _ in range(size // 5))[:size]  # scripts, levels, tables
    assets.append(bytearray(blob))
    total += size
with open(sys.argv[1], "wb") as f:
    for a in assets: f.write(a)
for i in rng.sample(range(len(assets)), min(30, len(assets))):
    a = assets[i]
    for _ in range(100):
        a[rng.randrange(len(a))] = rng.randrange(256)
for _ in range(5):
    assets.insert(rng.randrange(len(assets)), bytearray(rng.randbytes(256 << 10)))
with open(sys.argv[2], "wb") as f:
    for a in assets: f.write(a)
PY
for v in pack1 pack2; do printf '#!/bin/sh\n' >"$work/$v/bin/game"; chmod +x "$work/$v/bin/game"; done
run_pair pack "$work/pack1" "$work/pack2" "$((bytes >> 20)) MiB pack, 30 assets patched, 5 inserted"

if (($# == 3)); then
  mkdir -p "$work/prog1/bin" "$work/prog2/bin"
  cp "$2" "$work/prog1/bin/game"
  cp "$3" "$work/prog2/bin/game"
  run_pair program "$work/prog1" "$work/prog2" "two builds of kivpatch, $(($(stat -c %s "$3") >> 20)) MiB"
fi
