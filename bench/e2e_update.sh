#!/usr/bin/env bash
# Fresh install and v1 → v2 update with the kivpatch command, for one or
# more builds of it side by side in the same run (same tree, same server,
# same load), each against the first: what a change to the engine costs.
#  - fresh: `kivpatch update` into an empty directory;
#  - update: from an installed v1 to a v2 in which about a tenth of the
#    files changed, a few were dropped and a few added.
# Before each timed run the install is reset and the file system synced,
# so no run pays for another's write-back.
# usage: bench/e2e_update.sh [BYTES] KIVPATCH [KIVPATCH...]
#   BYTES     size of the generated tree (default: 1 GiB)
# KIV_BENCH_RUNS (default 3) runs per figure; KIV_KEEP_BENCH=1 keeps the work directory.
# BENCH_RESULTS: see results.sh. BENCH_PHASES: a file to which the first
# build's stage times (`update --timings`, median of KIV_BENCH_RUNS runs)
# of the fresh install and of the update are appended, for bench/run's chart.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/results.sh"
bytes=$((1 << 30))
[[ ${1:-} =~ ^[0-9]+$ ]] && { bytes=$1; shift; }
(($# >= 1)) || { echo "usage: bench/e2e_update.sh [BYTES] KIVPATCH [KIVPATCH...]" >&2; exit 2; }
builds=()
for b in "$@"; do
  [[ -x $b ]] || { echo "e2e_update: no kivpatch at $b" >&2; exit 1; }
  builds+=("$(realpath "$b")")
done
runs=${KIV_BENCH_RUNS:-3}
for tool in nginx openssl curl hyperfine python3; do
  command -v "$tool" >/dev/null || { echo "e2e_update: $tool is missing (scripts/deps installs it)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/var/tmp}/kiv-e2e-update.XXXXXX")
nginx_pid=""
cleanup() {
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  [[ ${KIV_KEEP_BENCH:-} == 1 ]] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

echo "== generating $((bytes >> 20)) MiB tree and its next release"
python3 "$here/gen_tree.py" "$work/v1" "$bytes" 11
cp -a "$work/v1" "$work/v2"
python3 - "$work/v2" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(5)
files = sorted(os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs if f != "game")
for path in rng.sample(files, len(files) // 10):  # changed
    size = os.path.getsize(path)
    with open(path, "r+b") as f:
        f.seek(rng.randrange(max(size, 1)))
        f.write(rng.randbytes(min(size, 64 << 10) or 1))
for path in rng.sample(files, len(files) // 50):  # dropped
    if os.path.exists(path):
        os.remove(path)
for i in range(len(files) // 50):  # added
    os.makedirs(os.path.join(root, "added"), exist_ok=True)
    with open(os.path.join(root, "added", f"new{i}.bin"), "wb") as f:
        f.write(rng.randbytes(rng.randint(4 << 10, 4 << 20)))
PY
for v in v1 v2; do
  "${builds[0]}" publish "$work/$v" --store "$work/store/$v" --version "${v#v}.0.0" --platform linux --launch bin/game >/dev/null
done

echo "== nginx on 127.0.0.1 (HTTPS)"
source "$here/serve_store.sh"
serve_store "$work" "$work/store" v1/linux/latest.json

# A pristine v1 install to start each update from.
"${builds[0]}" update --dir "$work/game-v1" --base "$base/v1" --ca-file "$work/tls/ca.pem" --platform linux >/dev/null 2>&1

same_tree() {
  cmp <(cd "$1" && find . -path ./.kiv -prune -o -type f -print0 | sort -z | xargs -0 sha1sum) \
      <(cd "$2" && find . -type f -print0 | sort -z | xargs -0 sha1sum) >/dev/null
}

mean() { python3 -c "import json,sys; r=json.load(open(sys.argv[1]))['results'][0]; print(f\"{r['mean']:.3f} {r['user'] + r['system']:.3f}\")" "$1"; }

declare -A fresh update
for i in "${!builds[@]}"; do
  k=${builds[$i]}
  echo "== build $i: $k"
  hyperfine -N --style basic --runs "$runs" --prepare "sh -c 'rm -rf $work/game && sync'" --export-json "$work/fresh$i.json" \
    "$k update --dir $work/game --base $base/v2 --ca-file $work/tls/ca.pem --platform linux" >/dev/null
  same_tree "$work/game" "$work/v2" || { echo "e2e_update: build $i installed a wrong tree" >&2; exit 1; }
  hyperfine -N --style basic --runs "$runs" \
    --prepare "sh -c 'rm -rf $work/game && cp -a $work/game-v1 $work/game && sync'" --export-json "$work/update$i.json" \
    "$k update --dir $work/game --base $base/v2 --ca-file $work/tls/ca.pem --platform linux" >/dev/null
  same_tree "$work/game" "$work/v2" || { echo "e2e_update: build $i updated to a wrong tree" >&2; exit 1; }
  fresh[$i]=$(mean "$work/fresh$i.json")
  update[$i]=$(mean "$work/update$i.json")
done

echo
echo "tree: $((bytes >> 20)) MiB, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $runs runs each, mean"
printf '%-6s %-10s %-10s %-10s %-10s %s\n' build "fresh s" "cpu s" "update s" "cpu s" "ratio to build 0 (fresh, update wall)"
read -r f0 _ <<<"${fresh[0]}"
read -r u0 _ <<<"${update[0]}"
for i in "${!builds[@]}"; do
  read -r fw fc <<<"${fresh[$i]}"
  read -r uw uc <<<"${update[$i]}"
  printf '%-6s %-10s %-10s %-10s %-10s %s\n' "$i" "$fw" "$fc" "$uw" "$uc" \
    "$(python3 -c "print(f'{$fw / $f0:.2f}  {$uw / $u0:.2f}')")"
done
for i in "${!builds[@]}"; do
  read -r fw _ <<<"${fresh[$i]}"
  read -r uw _ <<<"${update[$i]}"
  if ((i == 0)); then
    record_row "v1 → v2 update, $((bytes >> 20)) MiB, a tenth of the files changed" "$uw"
  else
    record_row "fresh install, build $i" "$fw" "build 0" "$f0"
    record_row "v1 → v2 update, build $i" "$uw" "build 0" "$u0"
  fi
done

# Where the time goes: each stage's end as the command itself reports it,
# in runs of their own (timed runs print nothing).
if [[ -n ${BENCH_PHASES:-} ]]; then
  k=${builds[0]}
  for kind in fresh update; do
    for r in $(seq "$runs"); do
      rm -rf "$work/game"
      [[ $kind == update ]] && cp -a "$work/game-v1" "$work/game"
      sync
      "$k" update --timings --dir "$work/game" --base "$base/v2" --ca-file "$work/tls/ca.pem" --platform linux \
        2>"$work/timings.$kind.$r" >/dev/null
    done
    python3 "$here/phase_times.py" "$kind" "$work"/timings."$kind".* >>"$BENCH_PHASES"
  done
fi
