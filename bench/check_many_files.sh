#!/usr/bin/env bash
# The quick check of an intact install of many small files
# (bench/gen_many.py, 100,000 files by default): `kivpatch check` against
# nginx on 127.0.0.1 (HTTPS), which fetches the manifest, reads the install
# record and looks at every file's metadata, beside `find -printf %s` over
# the same tree in the same run. Medians of KIV_BENCH_RUNS (default 5),
# warm caches; peak RSS of one more run. Every KIVPATCH after the first is
# an older build timed beside it (before/after).
# bench/run size: 100,000 files (about a minute).
# usage: bench/check_many_files.sh [FILES] KIVPATCH [KIVPATCH...]
# KIV_KEEP_BENCH=1 keeps the work directory.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/results.sh"
count=100000
[[ ${1:-} =~ ^[0-9]+$ ]] && { count=$1; shift; }
(($# >= 1)) || { echo "usage: bench/check_many_files.sh [FILES] KIVPATCH [KIVPATCH...]" >&2; exit 2; }
builds=()
for b in "$@"; do
  [[ -x $b ]] || { echo "check_many_files: no kivpatch at $b" >&2; exit 1; }
  builds+=("$(realpath "$b")")
done
runs=${KIV_BENCH_RUNS:-5}
for tool in nginx openssl curl hyperfine python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "check_many_files: $tool is missing (scripts/deps installs it)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/var/tmp}/kiv-check.XXXXXX")
nginx_pid=""
cleanup() {
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  [[ ${KIV_KEEP_BENCH:-} == 1 ]] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

echo "== generating and installing $count files"
python3 "$here/gen_many.py" "$work/tree" "$count" 7
"${builds[0]}" publish "$work/tree" --store "$work/store" --version 1.0.0 --platform linux --launch bin/game >/dev/null
source "$here/serve_store.sh"
serve_store "$work" "$work/store" linux/latest.json
"${builds[0]}" update --dir "$work/game" --base "$base" --ca-file "$work/tls/ca.pem" --platform linux >/dev/null 2>&1
echo "manifest $(($(stat -c %s "$work/store/linux/latest.json") >> 20)) MiB"

echo "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $runs runs, medians"
hyperfine -N --style none --warmup 1 --runs "$runs" --export-json "$work/find.json" \
  "find $work/game -printf %s\n" >/dev/null
find_s=$(median_of "$work/find.json")
for i in "${!builds[@]}"; do
  k=${builds[$i]}
  check="$k check --dir $work/game --base $base --ca-file $work/tls/ca.pem --platform linux"
  # Up to date, or the figure would time something else.
  $check | grep -q "\"needs_update\":false" || { echo "check_many_files: build $i does not find the install current:" >&2; $check >&2; exit 1; }
  hyperfine -N --style none --warmup 1 --runs "$runs" -i --export-json "$work/check.$i.json" "$check" >/dev/null
  peak=$(peak_mib $check)
  name="quick check, $count files"
  ((i > 0)) && name="$name, older build $i"
  record_row "$name" "$(median_of "$work/check.$i.json")" "find -printf %s" "$find_s" "$peak"
done
