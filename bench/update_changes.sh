#!/usr/bin/env bash
# v1 → v2 update: does it cost what changed? On a generated game and a v2
# that edits inside the four largest files (an overwrite in two, a 64 KiB
# insertion, appended data), rewrites up to 100 small files, adds 25 and
# drops 20, for a fixed-size and a content-defined (cdc) store, each
# `kivpatch update` from nginx on 127.0.0.1 (HTTPS) is timed beside, in
# the same run:
#  - fetch + unpack: curl --parallel --parallel-max 6 of exactly the objects
#    the update must download, zstd -d and b3sum of them;
#  - the rewrite floor: cp of the changed files once, b3sum of the sources
#    and of the copies (a local copy read and checked, and the final check);
#  - casync extract --seed of the same v2 from a local casync store, seeded
#    with the v1 install (a local store spares casync the network).
# The row's ratio is update / (fetch + unpack + floor); casync's is
# update / casync. Medians of KIV_BENCH_RUNS (default 7, after one warm-up
# run each: a third of a second apiece is noisy); peak RSS of one
# more run. Every KIVPATCH after the first is an older build timed beside
# it (before/after).
# bench/run size: 512 MiB (about 2.5 minutes with casync, 1 minute without).
# usage: bench/update_changes.sh [BYTES] KIVPATCH [KIVPATCH...]
#   BYTES  size of the generated v1 (default: 512 MiB)
# KIV_BENCH_NO_CASYNC=1 skips casync; KIV_BENCH_PERF=DIR records one more
# run of each build with `perf record -g` into DIR; KIV_KEEP_BENCH=1 keeps the work directory.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/results.sh"
bytes=$((512 << 20))
[[ ${1:-} =~ ^[0-9]+$ ]] && { bytes=$1; shift; }
(($# >= 1)) || { echo "usage: bench/update_changes.sh [BYTES] KIVPATCH [KIVPATCH...]" >&2; exit 2; }
builds=()
for b in "$@"; do
  [[ -x $b ]] || { echo "update_changes: no kivpatch at $b" >&2; exit 1; }
  builds+=("$(realpath "$b")")
done
runs=${KIV_BENCH_RUNS:-7}
for tool in nginx openssl curl zstd b3sum hyperfine python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "update_changes: $tool is missing (scripts/deps installs it)" >&2; exit 1; }
done
use_casync=1
[[ ${KIV_BENCH_NO_CASYNC:-} == 1 ]] && use_casync=0
command -v casync >/dev/null || { echo "update_changes: casync is missing, its row is skipped" >&2; use_casync=0; }

work=$(mktemp -d "${TMPDIR:-/var/tmp}/kiv-changes.XXXXXX")
nginx_pid=""
cleanup() {
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  [[ ${KIV_KEEP_BENCH:-} == 1 ]] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

echo "== generating $((bytes >> 20)) MiB v1 and its v2"
python3 "$here/gen_tree.py" "$work/v1" "$((bytes * 3 / 4))" 11 >/dev/null
# Four large packs, a quarter of the game, as games ship their assets.
python3 - "$work/v1" "$((bytes / 16))" <<'PY'
import os, random, sys
rng = random.Random(3)
os.makedirs(os.path.join(sys.argv[1], "packs"), exist_ok=True)
for i in range(4):
    with open(os.path.join(sys.argv[1], "packs", f"pack{i}.pak"), "wb") as f:
        left = int(sys.argv[2])
        while left > 0:
            n = min(rng.randint(16 << 10, 256 << 10), left)
            f.write(rng.randbytes(n // 2) + bytes(n - n // 2))
            left -= n
PY
cp -a "$work/v1" "$work/v2"
python3 - "$work/v2" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(5)
files = sorted(os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs if f != "game")
by_size = sorted(files, key=os.path.getsize, reverse=True)
big = by_size[:4]
def rewrite(path, at, data, cut=0):
    with open(path, "rb") as f:
        body = f.read()
    with open(path, "wb") as f:
        f.write(body[:at] + data + body[at + cut:])
for path, spots in ((big[0], 1), (big[1], 3)):  # edits in place
    size = os.path.getsize(path)
    for _ in range(spots):
        rewrite(path, rng.randrange(size - (64 << 10)), rng.randbytes(64 << 10), cut=64 << 10)
rewrite(big[2], os.path.getsize(big[2]) // 3, rng.randbytes(64 << 10))  # a 64 KiB insertion
with open(big[3], "ab") as f:  # appended data
    f.write(rng.randbytes(2 << 20))
small = [p for p in by_size[4:] if os.path.getsize(p) <= (256 << 10)]
for path in rng.sample(small, min(100, len(small) // 2)):  # rewritten
    with open(path, "wb") as f:
        f.write(rng.randbytes(rng.randint(4 << 10, 256 << 10)))
rest = [p for p in by_size[4:] if p not in small]
for path in rng.sample(rest, min(20, len(rest) // 4)):  # dropped
    os.remove(path)
os.makedirs(os.path.join(root, "added"), exist_ok=True)
for i in range(25):  # added
    with open(os.path.join(root, "added", f"new{i:02}.bin"), "wb") as f:
        f.write(rng.randbytes(rng.randint(4 << 10, 1 << 20)))
PY
for kind in fixed cdc; do
  for v in v1 v2; do
    "${builds[0]}" publish "$work/$v" --store "$work/store/$kind/$v" --chunking "$kind" --version "${v#v}.0.0" --platform linux \
      --launch bin/game >/dev/null
  done
  # One shared object tree per kind, as a publisher keeps it.
  mkdir -p "$work/store/$kind/chunks"
  cp -rl "$work/store/$kind/v1/chunks/." "$work/store/$kind/chunks/"
  cp -rln "$work/store/$kind/v2/chunks/." "$work/store/$kind/chunks/" 2>/dev/null || true
  for v in v1 v2; do rm -rf "$work/store/$kind/$v/chunks"; ln -s ../chunks "$work/store/$kind/$v/chunks"; done
done

echo "== nginx on 127.0.0.1 (HTTPS)"
source "$here/serve_store.sh"
serve_store "$work" "$work/store" fixed/v1/linux/latest.json

same_tree() {
  cmp <(cd "$1" && find . -path ./.kiv -prune -o -type f -print0 | sort -z | xargs -0 b3sum) \
      <(cd "$2" && find . -type f -print0 | sort -z | xargs -0 b3sum) >/dev/null
}

printf '%s\n' "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $runs runs, medians"
for kind in fixed cdc; do
  echo "== $kind store"
  "${builds[0]}" update --dir "$work/game-v1" --base "$base/$kind/v1" --ca-file "$work/tls/ca.pem" --platform linux \
    >/dev/null 2>&1
  # What the update must fetch and rewrite: the v2 files whose path and
  # digest v1 lacks, and their chunks that no v1 file holds.
  python3 - "$work/store/$kind/v1/linux/latest.json" "$work/store/$kind/v2/linux/latest.json" "$base/$kind/v2" \
    "$work/ref/z" "$work/changed.$kind" >"$work/curl.$kind.cfg" <<'PY'
import json, sys
v1, v2 = (json.load(open(p)) for p in sys.argv[1:3])
base, out, changed = sys.argv[3], sys.argv[4], sys.argv[5]
had = {(f["path"], f["hash"]) for f in v1["files"]}
local = {c["hash"] for f in v1["files"] for c in f["chunks"]}
seen, paths = set(), []
for f in v2["files"]:
    if (f["path"], f["hash"]) in had:
        continue
    paths.append(f["path"])
    for c in f["chunks"]:
        if c["hash"] not in local and c["hash"] not in seen:
            seen.add(c["hash"])
            print(f'url = "{base}/chunks/{c["hash"][:2]}/{c["hash"]}"\noutput = "{out}/{c["hash"]}.zst"')
open(changed, "wb").write(b"".join(p.encode() + b"\0" for p in paths))
print(f"{len(paths)} files to rewrite, {len(seen)} objects to fetch", file=sys.stderr)
PY
  cat >"$work/fetch.$kind.sh" <<SH
set -e
rm -rf "$work/ref"; mkdir -p "$work/ref/z" "$work/ref/d"
curl -sf --parallel --parallel-max 6 --cacert "$work/tls/ca.pem" -K "$work/curl.$kind.cfg"
cd "$work/ref/z" && zstd -q -d *.zst --output-dir-flat "$work/ref/d"
cd "$work/ref/d" && b3sum * >/dev/null
SH
  cat >"$work/floor.$kind.sh" <<SH
set -e
rm -rf "$work/floor"; mkdir -p "$work/floor"
cd "$work/v2"
xargs -0 cp --parents -t "$work/floor" <"$work/changed.$kind"
xargs -0 b3sum <"$work/changed.$kind" >/dev/null
cd "$work/floor" && xargs -0 b3sum <"$work/changed.$kind" >/dev/null
SH
  reset_steps="rm -rf $work/game && cp -a $work/game-v1 $work/game && sync"
  reset="sh -c '$reset_steps'"
  hyperfine -N --style none --warmup 1 --runs "$runs" --prepare "sync" --export-json "$work/fetch.$kind.json" \
    "bash $work/fetch.$kind.sh" >/dev/null
  # The floor writes as many new pages as the update does, so it starts
  # from the same state: on a virtual machine that hands freed memory back
  # to its host, the first touch of such a page costs a fault in the host,
  # and how much of it was handed back depends on what ran just before.
  hyperfine -N --style none --warmup 1 --runs "$runs" --prepare "sh -c 'rm -rf $work/floor && $reset_steps'" \
    --export-json "$work/floor.$kind.json" "bash $work/floor.$kind.sh" >/dev/null
  fetch_s=$(median_of "$work/fetch.$kind.json")
  floor_s=$(median_of "$work/floor.$kind.json")
  ref_s=$(python3 -c "print(f'{$fetch_s + $floor_s:.3f}')")
  echo "fetch + unpack ${fetch_s} s, rewrite floor ${floor_s} s"
  for i in "${!builds[@]}"; do
    k=${builds[$i]}
    update="$k update --dir $work/game --base $base/$kind/v2 --ca-file $work/tls/ca.pem --platform linux"
    hyperfine -N --style none --warmup 1 --runs "$runs" --prepare "$reset" --export-json "$work/update.$kind.$i.json" "$update" >/dev/null
    same_tree "$work/game" "$work/v2" || { echo "update_changes: build $i updated to a wrong tree" >&2; exit 1; }
    eval "$reset"
    peak=$(peak_mib $update)
    if [[ -n ${KIV_BENCH_PERF:-} ]]; then
      eval "$reset"
      perf record -g -o "$KIV_BENCH_PERF/update.$kind.$i.data" -- $update >/dev/null 2>&1
    fi
    name="update v1→v2, $kind store"
    ((i > 0)) && name="$name, older build $i"
    record_row "$name" "$(median_of "$work/update.$kind.$i.json")" "fetch+unpack missing + rewrite floor" "$ref_s" "$peak"
    update_s[$i]=$(median_of "$work/update.$kind.$i.json")
  done
  if ((use_casync)) && [[ $kind == cdc ]]; then
    mkdir -p "$work/casync"
    casync make --store="$work/casync/store" "$work/casync/v2.caidx" "$work/v2" >/dev/null
    hyperfine -N --style none --runs 1 --prepare "sh -c 'rm -rf $work/casync/out && sync'" \
      --export-json "$work/casync.json" \
      "casync extract --store=$work/casync/store --seed=$work/game-v1 $work/casync/v2.caidx $work/casync/out" >/dev/null
    record_row "update v1→v2 beside casync" "${update_s[0]}" "casync extract --seed (local store)" \
      "$(median_of "$work/casync.json")" ""
  fi
  rm -rf "$work/game-v1" "$work/game"
done
