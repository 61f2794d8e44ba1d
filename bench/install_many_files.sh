#!/usr/bin/env bash
# A fresh install of a game of many small files (bench/gen_many.py,
# 100,000 files by default, about 160 MiB): `kivpatch update` from nginx on
# 127.0.0.1 (HTTPS) beside, in the same run, the reference pipeline for the
# same objects: one curl --parallel --parallel-max 6 over its own
# connection pool, zstd -d of them all, b3sum of the results. Medians of
# KIV_BENCH_RUNS (default 3); peak RSS of one more run. Every KIVPATCH
# after the first is an older build timed beside it (before/after).
# bench/run size: 20,000 files (100,000 take several minutes on 2 loaded
# cores, mostly removing the trees between runs).
# usage: bench/install_many_files.sh [FILES] KIVPATCH [KIVPATCH...]
# KIV_KEEP_BENCH=1 keeps the work directory.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/results.sh"
count=100000
[[ ${1:-} =~ ^[0-9]+$ ]] && { count=$1; shift; }
(($# >= 1)) || { echo "usage: bench/install_many_files.sh [FILES] KIVPATCH [KIVPATCH...]" >&2; exit 2; }
builds=()
for b in "$@"; do
  [[ -x $b ]] || { echo "install_many_files: no kivpatch at $b" >&2; exit 1; }
  builds+=("$(realpath "$b")")
done
runs=${KIV_BENCH_RUNS:-3}
for tool in nginx openssl curl zstd b3sum hyperfine python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "install_many_files: $tool is missing (scripts/deps installs it)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/var/tmp}/kiv-many.XXXXXX")
nginx_pid=""
cleanup() {
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  [[ ${KIV_KEEP_BENCH:-} == 1 ]] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

echo "== generating $count files"
python3 "$here/gen_many.py" "$work/tree" "$count" 7
"${builds[0]}" publish "$work/tree" --store "$work/store" --version 1.0.0 --platform linux --launch bin/game >/dev/null
source "$here/serve_store.sh"
serve_store "$work" "$work/store" linux/latest.json

write_fetch_limit "$work" "$work/store/linux/latest.json" "$work/ref" "$work/ref.sh"

same_tree() {
  cmp <(cd "$1" && find . -path ./.kiv -prune -o -type f -print0 | sort -z | xargs -0 b3sum) \
      <(cd "$2" && find . -type f -print0 | sort -z | xargs -0 b3sum) >/dev/null
}

echo "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $runs runs, medians"
hyperfine -N --style none --runs "$runs" --prepare "sh -c 'rm -rf $work/ref && sync'" --export-json "$work/ref.json" \
  "bash $work/ref.sh" >/dev/null
ref_s=$(median_of "$work/ref.json")
for i in "${!builds[@]}"; do
  k=${builds[$i]}
  update="$k update --dir $work/game --base $base --ca-file $work/tls/ca.pem --platform linux"
  hyperfine -N --style none --runs "$runs" --prepare "sh -c 'rm -rf $work/game && sync'" \
    --export-json "$work/update.$i.json" "$update" >/dev/null
  same_tree "$work/game" "$work/tree" || { echo "install_many_files: build $i installed a wrong tree" >&2; exit 1; }
  rm -rf "$work/game"
  peak=$(peak_mib $update)
  name="fresh install, $count small files"
  ((i > 0)) && name="$name, older build $i"
  record_row "$name" "$(median_of "$work/update.$i.json")" "curl x6 + zstd -d + b3sum" "$ref_s" "$peak"
  rm -rf "$work/game"
done
