#!/usr/bin/env bash
# Compares zstd levels for chunk objects on the generated mixed corpus: the
# corpus is cut into 1 MiB pieces (the average chunk), each compressed as a
# frame of its own, as the publisher does. Speeds are bytes per CPU second
# of one thread (user + system), which stays steady on a busy machine.
# usage: bench/zstd_levels.sh [CORPUS_BYTES] [LEVEL...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bytes=${1:-$((256 << 20))}
shift || true
levels=("$@")
((${#levels[@]})) || levels=(1 2 3 4 5 6 9 12 15 19)

work=$(mktemp -d "${TMPDIR:-/var/tmp}/kiv-levels.XXXXXX")
trap 'rm -rf "$work"' EXIT
python3 "$here/gen_tree.py" "$work/tree" "$bytes" 3 >/dev/null
mkdir "$work/pieces"
find "$work/tree" -type f -print0 | sort -z | xargs -0 cat | split -b 1M -a 4 - "$work/pieces/p"
rm -rf "$work/tree"
raw=$(du -sb --apparent-size "$work/pieces" | cut -f1)

cpu() { /usr/bin/time -f '%U %S' -o "$work/cpu" "$@" && awk '{print $1 + $2}' "$work/cpu"; }
mbps() { python3 -c "import sys; print(f'{int(sys.argv[1]) / 1e6 / max(float(sys.argv[2]), 1e-9):.0f}')" "$1" "$2"; }

printf '%-6s %8s %14s %16s\n' level ratio "compress MB/s" "decompress MB/s"
for level in "${levels[@]}"; do
  rm -rf "$work/packed" && mkdir "$work/packed"
  c=$(cpu zstd -q -T1 -"$level" "$work"/pieces/p* --output-dir-flat "$work/packed")
  d=$(cpu sh -c "zstd -q -d -c '$work'/packed/*.zst >/dev/null")
  packed=$(du -sb --apparent-size "$work/packed" | cut -f1)
  printf '%-6s %8s %14s %16s\n' "$level" "$(python3 -c "print(f'{$raw / $packed:.3f}')")" "$(mbps "$raw" "$c")" "$(mbps "$raw" "$d")"
done
