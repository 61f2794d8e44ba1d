#!/usr/bin/env bash
# End-to-end figures for the kivpatch command on a generated ~1 GiB game:
#  1. publish throughput, against zstd -T2 at the same level plus b3sum over
#     the same bytes (the limit of hashing and compressing them), both
#     writing their output to disk and waiting for it (publish syncs the
#     store before it writes the manifest);
#  2. a fresh `kivpatch update` from nginx on 127.0.0.1 over HTTPS, against
#     the limit pipeline of the same run: curl --parallel --parallel-max 6 of
#     every chunk object, zstd -d, b3sum; with the peak memory of each;
#  3. the full check of the intact install (`update --repair`, which reads
#     every file and finds nothing to do) and `verify`, against
#     `b3sum --num-threads 2` of the same files, warm caches.
# usage: bench/e2e_install.sh [KIVPATCH] [BYTES]
#   KIVPATCH  the built command (default: build/cli/kivpatch)
#   BYTES     size of the generated tree (default: 1 GiB)
# KIV_KEEP_BENCH=1 keeps the work directory; BENCH_RESULTS: see results.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/results.sh"
kivpatch=$(realpath "${1:-$here/../build/cli/kivpatch}")
bytes=${2:-$((1 << 30))}
level=3  # the publisher's default; keep in step with cli/publisher.hpp
runs=${KIV_BENCH_RUNS:-3}

for tool in nginx openssl curl zstd b3sum hyperfine python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "e2e_install: $tool is missing (scripts/deps installs it)" >&2; exit 1; }
done
[[ -x $kivpatch ]] || { echo "e2e_install: no kivpatch at $kivpatch" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/var/tmp}/kiv-e2e.XXXXXX")
nginx_pid=""
cleanup() {
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  [[ ${KIV_KEEP_BENCH:-} == 1 ]] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

seconds() { python3 -c "import json,sys; print(f\"{json.load(open(sys.argv[1]))['results'][0]['$2']:.3f}\")" "$1"; }
cpu_seconds() { python3 -c "import json,sys; r=json.load(open(sys.argv[1]))['results'][0]; print(f\"{r['user'] + r['system']:.3f}\")" "$1"; }
peak_kib() { "/usr/bin/time" -f '%M' -o "$work/rss" "$@" >/dev/null 2>"$work/rss.err" && cat "$work/rss"; }
ratio() { python3 -c "import sys; print(f'{float(sys.argv[1]) / float(sys.argv[2]):.2f}')" "$1" "$2"; }

echo "== generating $((bytes >> 20)) MiB tree"
python3 "$here/gen_tree.py" "$work/tree" "$bytes" 11
find "$work/tree" -type f -print0 | sort -z >"$work/files"
xargs -0 cat <"$work/files" >/dev/null  # warm the page cache for both sides

echo "== publish (level $level), $runs runs each"
hyperfine -N --style basic --runs "$runs" --prepare "rm -rf $work/store" --export-json "$work/publish.json" \
  "$kivpatch publish $work/tree --store $work/store --version 1.0.0 --platform linux --launch bin/game" >/dev/null
hyperfine --style basic --runs "$runs" --export-json "$work/publish_limit.json" \
  "xargs -0 cat <$work/files | zstd -q -T2 -$level -c >$work/limit.zst && sync -f $work/limit.zst && xargs -0 b3sum <$work/files >/dev/null" >/dev/null
rm -f "$work/limit.zst"
rm -rf "$work/store"
publish_peak=$(peak_kib "$kivpatch" publish "$work/tree" --store "$work/store" --version 1.0.0 --platform linux --launch bin/game)
"$kivpatch" publish "$work/tree" --store "$work/store" --version 1.0.1 --platform linux --launch bin/game | sed 's/^/   /'
publish_s=$(seconds "$work/publish.json" mean)
publish_limit_s=$(seconds "$work/publish_limit.json" mean)

echo "== nginx on 127.0.0.1 (HTTPS)"
source "$here/serve_store.sh"
serve_store "$work" "$work/store" linux/latest.json

# The limit: every object of the release, 6 transfers at a time, then
# decompressed and digested.
write_fetch_limit "$work" "$work/store/linux/latest.json" "$work/limit" "$work/limit.sh"

echo "== fresh install, $runs runs each"
update="$kivpatch update --dir $work/game --base $base --ca-file $work/tls/ca.pem --platform linux"
hyperfine -N --style basic --runs "$runs" --prepare "rm -rf $work/game" --export-json "$work/update.json" "$update" >/dev/null
hyperfine -N --style basic --runs "$runs" --export-json "$work/limit.json" "bash $work/limit.sh" >/dev/null
rm -rf "$work/game"
update_peak=$(peak_kib $update)
limit_peak=$(peak_kib bash "$work/limit.sh")
cmp <(cd "$work/game" && find . -path ./.kiv -prune -o -type f -print0 | sort -z | xargs -0 b3sum) \
    <(cd "$work/tree" && find . -type f -print0 | sort -z | xargs -0 b3sum) >/dev/null ||
  { echo "e2e_install: the installed tree differs from the source" >&2; exit 1; }
update_s=$(seconds "$work/update.json" mean)
limit_s=$(seconds "$work/limit.json" mean)

mib=$(python3 -c "print(f'{$bytes / 1048576:.0f}')")
packed=$(du -sb "$work/store/chunks" | cut -f1)
line() {  # name, wall json, peak
  local wall cpu
  wall=$(seconds "$2" mean); cpu=$(cpu_seconds "$2")
  printf '%-18s %7.2f s wall %7.2f s cpu  %6.0f MiB/s' "$1" "$wall" "$cpu" "$(python3 -c "print($mib / $wall)")"
  [[ -n ${3:-} ]] && printf '  peak %7d KiB' "$3"
  echo
}
echo
echo "tree: $mib MiB, store objects: $((packed >> 20)) MiB, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
line "publish" "$work/publish.json" "$publish_peak"
line "zstd -T2 + b3sum" "$work/publish_limit.json"
echo "publish / limit: wall $(ratio "$publish_s" "$publish_limit_s"), cpu $(ratio "$(cpu_seconds "$work/publish.json")" "$(cpu_seconds "$work/publish_limit.json")")"
line "kivpatch update" "$work/update.json" "$update_peak"
line "curl+zstd+b3sum" "$work/limit.json" "$limit_peak"
echo "update / limit: wall $(ratio "$update_s" "$limit_s"), cpu $(ratio "$(cpu_seconds "$work/update.json")" "$(cpu_seconds "$work/limit.json")")"
echo "(the limit's peak is its largest single process)"
record_row "publish, $mib MiB tree" "$publish_s" "zstd -T2 -$level + b3sum" "$publish_limit_s" "$((publish_peak / 1024))"
record_row "fresh install, $mib MiB tree" "$update_s" "curl ×6 + zstd -d + b3sum" "$limit_s" "$((update_peak / 1024))"

# A tenth of a second apiece: more runs, or the figure is noise.
checks=$((runs * 4))
echo "== full check and verify of the intact install, $checks runs each after two warm-ups"
"$kivpatch" update --dir "$work/game" --base "$base" --ca-file "$work/tls/ca.pem" --platform linux >/dev/null 2>&1
hyperfine -N --style basic --warmup 2 --runs "$checks" --export-json "$work/b3sum.json" \
  "sh -c 'cd $work/game && find . -path ./.kiv -prune -o -type f -print0 | xargs -0 b3sum --num-threads 2 >/dev/null'" >/dev/null
hyperfine -N --style basic --warmup 2 --runs "$checks" --export-json "$work/repair.json" "$update --repair" >/dev/null
hyperfine -N --style basic --warmup 2 --runs "$checks" --export-json "$work/verify.json" \
  "$kivpatch verify --dir $work/game --quiet" >/dev/null
repair_peak=$(peak_kib $update --repair)
verify_peak=$(peak_kib "$kivpatch" verify --dir "$work/game" --quiet)
line "update --repair" "$work/repair.json" "$repair_peak"
line "verify" "$work/verify.json" "$verify_peak"
line "b3sum -j2" "$work/b3sum.json"
b3sum_s=$(seconds "$work/b3sum.json" mean)
record_row "full check of an intact install (update --repair), $mib MiB" "$(seconds "$work/repair.json" mean)" \
  "b3sum --num-threads 2" "$b3sum_s" "$((repair_peak / 1024))"
record_row "verify, $mib MiB" "$(seconds "$work/verify.json" mean)" "b3sum --num-threads 2" "$b3sum_s" \
  "$((verify_peak / 1024))"
