#!/usr/bin/env bash
# Publish throughput beside zstd -T0 at the same level, on one large file
# and on many small files, in the same run:
#  - one large file: the generated game (bench/gen_tree.py) in one file;
#    `kivpatch publish` into a fresh store against `zstd -T0 -3` of it;
#  - many small files (bench/gen_many.py): publish against
#    `tar -c | zstd -T0 -3` of the tree, and against `cp -r` of the tree:
#    the store holds one file per object, and creating that many files is
#    a floor no single stream has to pay.
# Both sides write their output to disk and wait for it (publish syncs the
# store before it writes the manifest; the reference ends in sync -f).
# Throughput is source bytes per wall second; the ratio is publish time /
# zstd time (≤ 1.11 is ≥ 0.9× zstd's throughput). Medians of
# KIV_BENCH_RUNS (default 3) after one warm-up run each; peak RSS of one
# more run. Every KIVPATCH after the first is an older build timed beside it.
# bench/run sizes: 256 MiB and 20,000 files (about 2 minutes; 512 MiB and
# 100,000 files take about 6 on 2 loaded cores, too long for the suite).
# usage: bench/publish_throughput.sh [BYTES [FILES]] KIVPATCH [KIVPATCH...]
# KIV_KEEP_BENCH=1 keeps the work directory.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/results.sh"
bytes=$((512 << 20))
count=100000
[[ ${1:-} =~ ^[0-9]+$ ]] && { bytes=$1; shift; }
[[ ${1:-} =~ ^[0-9]+$ ]] && { count=$1; shift; }
(($# >= 1)) || { echo "usage: bench/publish_throughput.sh [BYTES [FILES]] KIVPATCH [KIVPATCH...]" >&2; exit 2; }
builds=()
for b in "$@"; do
  [[ -x $b ]] || { echo "publish_throughput: no kivpatch at $b" >&2; exit 1; }
  builds+=("$(realpath "$b")")
done
runs=${KIV_BENCH_RUNS:-3}
level=3  # the publisher's default; keep in step with cli/publisher.hpp
for tool in zstd tar hyperfine python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "publish_throughput: $tool is missing (scripts/deps installs it)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/var/tmp}/kiv-publish.XXXXXX")
cleanup() { [[ ${KIV_KEEP_BENCH:-} == 1 ]] && echo "kept $work" || rm -rf "$work"; }
trap cleanup EXIT

echo "== generating $((bytes >> 20)) MiB in one file and $count small files"
python3 "$here/gen_tree.py" "$work/parts" "$bytes" 11 >/dev/null
mkdir -p "$work/large/bin"
find "$work/parts" -type f -print0 | sort -z | xargs -0 cat >"$work/large/bin/game"
chmod +x "$work/large/bin/game"  # the launch file
rm -rf "$work/parts"
python3 "$here/gen_many.py" "$work/small" "$count" 7 >/dev/null
cat "$work/large/bin/game" >/dev/null
tar -C "$work/small" -cf - . >/dev/null  # warm the page cache for both sides

echo "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $runs runs, medians"
for shape in large small; do
  src_bytes=$(du -sb --apparent-size "$work/$shape" | cut -f1)
  if [[ $shape == large ]]; then
    ref="sh -c 'zstd -q -T0 -$level -c $work/large/bin/game >$work/ref.zst && sync -f $work/ref.zst'"
    ref_name="zstd -T0 -$level"
    row="publish, one $((src_bytes >> 20)) MiB file"
  else
    ref="sh -c 'tar -C $work/small -cf - . | zstd -q -T0 -$level -c >$work/ref.zst && sync -f $work/ref.zst'"
    ref_name="tar | zstd -T0 -$level"
    row="publish, $count small files ($((src_bytes >> 20)) MiB)"
  fi
  hyperfine -N --style none --warmup 1 --runs "$runs" --prepare "sh -c 'rm -f $work/ref.zst && sync'" \
    --export-json "$work/ref.$shape.json" "$ref" >/dev/null
  ref_s=$(median_of "$work/ref.$shape.json")
  if [[ $shape == small ]]; then
    hyperfine -N --style none --warmup 1 --runs "$runs" --prepare "sh -c 'rm -rf $work/copy && sync'" \
      --export-json "$work/copy.json" "sh -c 'cp -r $work/small $work/copy && sync -f $work/copy'" >/dev/null
    rm -rf "$work/copy"
    copy_s=$(median_of "$work/copy.json")
  fi
  for i in "${!builds[@]}"; do
    k=${builds[$i]}
    publish="$k publish $work/$shape --store $work/store --version 1.0.0 --platform linux --launch bin/game --level $level"
    hyperfine -N --style none --warmup 1 --runs "$runs" --prepare "sh -c 'rm -rf $work/store && sync'" \
      --export-json "$work/publish.$shape.$i.json" "$publish" >/dev/null
    rm -rf "$work/store"
    peak=$(peak_mib $publish)
    rm -rf "$work/store"
    here_s=$(median_of "$work/publish.$shape.$i.json")
    name="$row"
    ((i > 0)) && name="$name, older build $i"
    record_row "$name" "$here_s" "$ref_name" "$ref_s" "$peak"
    [[ $shape == small ]] && record_row "$name, beside a copy" "$here_s" "cp -r (a new file each)" "$copy_s" ""
    echo "   throughput: publish $(python3 -c "print(f'{$src_bytes / $here_s / 1048576:.0f}')") MiB/s," \
      "$ref_name $(python3 -c "print(f'{$src_bytes / $ref_s / 1048576:.0f}')") MiB/s"
  done
done
