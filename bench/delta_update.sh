#!/usr/bin/env bash
# Delta updates: what a v1 → v2 update sends with deltas, beside chunk
# reuse alone (`publish --no-deltas`) and per-file `zstd -19 --long=31
# --patch-from`, what making them costs at publish time, and how long the
# update takes with and without them, on loopback and over a shaped link
# (bench/delay_line at RATE and RTT, as root). Bytes are nginx's own count
# of body bytes sent for the update (chunk and delta objects, the index
# and the manifest). Pairs:
#  - a generated pack file (BYTES): assets of 64 KiB to 2 MiB, half of
#    them incompressible, a rebuild that patches 30 assets in place (a
#    hundred scattered bytes each) and inserts 5 new ones;
#  - with OLD NEW: two builds of a real program, either two files (shipped
#    as bin/game) or two release trees whose bin/ holds the programs (what
#    bench/program_pair.sh makes).
# Peak RSS is the update's. Targets: bytes ≤ 0.35× chunk reuse alone,
# publish ≤ 4× --no-deltas, update time ≤ 0.5× over the shaped link and
# ≤ 1.2× on loopback, update peak < 256 MiB.
# usage: bench/delta_update.sh [--no-patch-from] [BYTES] KIVPATCH [OLD NEW]
#   --no-patch-from  leaves out the zstd -19 reference (minutes per pair)
# Environment: KIV_NET_RTT_MS (20), KIV_NET_RATE_MBIT (200), KIV_BENCH_RUNS
#              (3), KIV_DELAY_LINE (default: bench/delay_line of KIVPATCH's
#              build), KIV_DELTA_LEVEL (publish's --delta-level; its
#              default when unset), KIV_KEEP_BENCH=1 keeps the work directory.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/results.sh"
source "$here/serve_store.sh"
source "$here/shaped_link.sh"
patch_from=1
[[ ${1:-} == --no-patch-from ]] && { patch_from=0; shift; }
bytes=$((64 << 20))
[[ ${1:-} =~ ^[0-9]+$ ]] && { bytes=$1; shift; }
(($# == 1 || $# == 3)) || { echo "usage: bench/delta_update.sh [--no-patch-from] [BYTES] KIVPATCH [OLD NEW]" >&2; exit 2; }
kivpatch=$(realpath "$1")
rtt_ms=${KIV_NET_RTT_MS:-20}
rate_mbit=${KIV_NET_RATE_MBIT:-200}
runs=${KIV_BENCH_RUNS:-3}
delay_line=${KIV_DELAY_LINE:-$(dirname "$kivpatch")/../bench/delay_line}
for tool in nginx openssl curl zstd python3 hyperfine b3sum /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "delta_update: $tool is missing (scripts/deps installs it)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/var/tmp}/kiv-delta.XXXXXX")
nginx_pid=""
stop_nginx() {
  [[ -n $nginx_pid ]] || return 0
  kill "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
}
cleanup() {
  stop_nginx
  shaped_link_down
  [[ ${KIV_KEEP_BENCH:-} == 1 ]] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

now() { python3 -c 'import time; print(f"{time.monotonic():.3f}")'; }
elapsed() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.3f}')" "$1" "$2"; }
sent_bytes() { awk '{ n += $4 } END { print n + 0 }' "$1"; }

# One pair: v1 and v2 trees published into a store with deltas and one
# without, both served by one nginx; a v1 install from each, kept aside,
# and the v1 → v2 update over it measured.
run_pair() {
  local name=$1 v1=$2 v2=$3 launch=$4 big=$5
  local d=$work/$name
  mkdir -p "$d/www"
  declare -A publish_s sent peak loop_s net_s
  for mode in deltas plain; do
    local store=$d/www/$mode extra=()
    [[ $mode == plain ]] && extra=(--no-deltas)
    [[ $mode == deltas && -n ${KIV_DELTA_LEVEL:-} ]] && extra=(--delta-level "$KIV_DELTA_LEVEL")
    "$kivpatch" publish "$v1" --store "$store" --version 1.0.0 --platform linux --launch "$launch" -q
    local t0 t1
    t0=$(now)
    "$kivpatch" publish "$v2" --store "$store" --version 2.0.0 --platform linux --launch "$launch" -q "${extra[@]}"
    t1=$(now)
    publish_s[$mode]=$(elapsed "$t0" "$t1")
    cp "$store/linux/latest.json" "$d/v2-$mode.json"
    # v1 installed from the store as it was, kept aside for every run.
    cp "$store/linux/releases/1.0.0.json" "$store/linux/latest.json"
  done
  KIV_SERVE_LOG=$d/log serve_store "$d/serve" "$d/www" deltas/linux/latest.json
  local ca=$d/serve/tls/ca.pem
  for mode in deltas plain; do
    "$kivpatch" update --dir "$d/v1-$mode" --base "$base/$mode" --ca-file "$ca" --platform linux -q >/dev/null
    cp "$d/v2-$mode.json" "$d/www/$mode/linux/latest.json"
    # On disk before the clock starts, as a player's install is: the
    # update's flush would otherwise wait for the copy's write-back.
    printf 'rm -rf "%s" && cp -a "%s" "%s" && sync -f "%s"\n' "$d/game-$mode" "$d/v1-$mode" "$d/game-$mode" \
      "$d/game-$mode" >"$d/prepare-$mode"
    sh "$d/prepare-$mode"
    : >"$d/log"
    peak[$mode]=$(peak_mib "$kivpatch" update --dir "$d/game-$mode" --base "$base/$mode" --ca-file "$ca" --platform linux -q)
    sleep 0.5  # nginx writes its log as each request ends
    sent[$mode]=$(sent_bytes "$d/log")
    (cd "$v2" && find . -type f -exec b3sum {} + | sort -k2) >"$d/want"
    (cd "$d/game-$mode" && find . -path ./.kiv -prune -o -type f -exec b3sum {} + | sort -k2) >"$d/got"
    cmp -s "$d/want" "$d/got" || { echo "delta_update: the $mode install of $name is not v2" >&2; exit 1; }
  done
  # Update times: each run starts again from the v1 install kept aside.
  timed() {  # MODE LABEL
    hyperfine -N --style none --runs "$runs" --prepare "sh $d/prepare-$1" --export-json "$d/$2-$1.json" \
      "$kivpatch update --dir $d/game-$1 --base $base/$1 --ca-file $ca --platform linux -q" >/dev/null
    median_of "$d/$2-$1.json"
  }
  for mode in deltas plain; do loop_s[$mode]=$(timed "$mode" loop); done
  stop_nginx
  if shaped_link_up "$delay_line" "$rate_mbit" "$rtt_ms" "$d/delay_line.log" 2>"$d/link.err"; then
    serve_store "$d/serve-net" "$d/www" deltas/linux/latest.json "$link_server_ip" "$link_ns"
    ca=$d/serve-net/tls/ca.pem
    for mode in deltas plain; do net_s[$mode]=$(timed "$mode" net); done
    stop_nginx
    shaped_link_down
  else
    shaped_link_down
    echo "delta_update: skipped: the update times over a shaped link ($(head -1 "$d/link.err"))"
  fi

  echo "== $name ($big)"
  printf '  bytes sent with deltas     %12d\n' "${sent[deltas]}"
  printf '  bytes sent, chunks alone   %12d   ratio %s (target <= 0.35)\n' "${sent[plain]}" "$(ratio "${sent[deltas]}" "${sent[plain]}")"
  if ((patch_from)); then
    # Per-file zstd patches of every file that changed.
    local patch_bytes=0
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
    printf '  zstd -19 --patch-from      %12d   ratio %s   (%s s to make)\n' "$patch_bytes" "$(ratio "${sent[deltas]}" "$patch_bytes")" "$(elapsed "$t0" "$t1")"
  fi
  printf '  update peak RSS            %9s MiB (chunks alone: %s MiB; target < 256)\n' "${peak[deltas]}" "${peak[plain]}"
  record_row "publish v2 with deltas, $name" "${publish_s[deltas]}" "publish --no-deltas" "${publish_s[plain]}" ""
  record_row "update v1 → v2 with deltas, $name, loopback" "${loop_s[deltas]}" "chunk reuse alone" "${loop_s[plain]}" "${peak[deltas]}"
  [[ -n ${net_s[deltas]:-} ]] && record_row "update v1 → v2 with deltas, $name, ${rate_mbit} Mbit/s ${rtt_ms} ms" \
    "${net_s[deltas]}" "chunk reuse alone" "${net_s[plain]}" ""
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
run_pair pack "$work/pack1" "$work/pack2" bin/game "$((bytes >> 20)) MiB pack, 30 assets patched, 5 inserted"

if (($# == 3)); then
  if [[ -d $2 ]]; then
    # Release trees: the launcher is the launch file where there is one.
    old=$(realpath "$2") new=$(realpath "$3")
    launch=bin/kiv-wardens
    [[ -f $new/$launch ]] || launch=bin/$(ls "$new/bin" | head -1)
    run_pair program "$old" "$new" "$launch" "$(ls "$new/bin" | tr '\n' ' ')$(du -sm "$new" | cut -f1) MiB"
  else
    mkdir -p "$work/prog1/bin" "$work/prog2/bin"
    cp "$2" "$work/prog1/bin/game"
    cp "$3" "$work/prog2/bin/game"
    run_pair program "$work/prog1" "$work/prog2" bin/game "two builds of one program, $(($(stat -c %s "$3") >> 20)) MiB"
  fi
fi
