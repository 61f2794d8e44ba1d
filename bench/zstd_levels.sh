#!/usr/bin/env bash
# Compares zstd levels for chunk objects on the generated mixed corpus:
# ratio, compression and decompression speed of independent 1 MiB blocks
# (the average chunk), one thread, as the publisher and installer see them.
# usage: bench/zstd_levels.sh [CORPUS_BYTES] [LEVEL...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bytes=${1:-$((256 << 20))}
shift || true
levels=("$@")
((${#levels[@]})) || levels=(1 2 3 4 5 6 9 12 15 19)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$here/gen_tree.py" "$work/tree" "$bytes" 3 >/dev/null
find "$work/tree" -type f -print0 | sort -z | xargs -0 cat >"$work/corpus"

printf '%-6s %8s %14s %16s\n' level ratio "compress MB/s" "decompress MB/s"
for level in "${levels[@]}"; do
  # zstd -q -b prints: -LEVEL  PACKED (xRATIO) C MB/s D MB/s NAME
  read -r _ _ ratio crate _ drate _ < <(zstd -q -b"$level" -i3 -B1MiB "$work/corpus" 2>&1 | tr '\r' '\n' | grep 'MB/s' | tail -1)
  printf '%-6s %8s %14s %16s\n' "$level" "${ratio//[()]/}" "$crate" "$drate"
done
