#!/usr/bin/env bash
# A realistic pair for delta updates: this project's own programs
# (`kivpatch` and the `kiv-wardens` launcher, which link every library of
# ours statically) built twice with the release preset, at two adjacent
# commits, and stripped as a shipped build would be. Both builds run in the
# same source folder one after the other, so no path differs between them
# but what the commits changed; ccache makes the second build (and any
# rerun) cheap.
# Out: OUT/v1 and OUT/v2, each bin/kivpatch and bin/kiv-wardens.
# Default pair: 6ddeb0b → 8370c83 ("One join of a server and a store path
# ...", a small change in the engine's install code: 30 lines in 6 files).
# usage: bench/program_pair.sh OUT [OLD_COMMIT NEW_COMMIT]
# Environment: KIV_PAIR_STRIP=0 ships them unstripped; KIV_PAIR_PRESET=dev
#              builds them RelWithDebInfo instead (-O2 -g: with
#              KIV_PAIR_STRIP=0, a build shipped with its debug info).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
(($# == 1 || $# == 3)) || { echo "usage: bench/program_pair.sh OUT [OLD_COMMIT NEW_COMMIT]" >&2; exit 2; }
out=$(realpath -m "$1")
old=${2:-6ddeb0b}
new=${3:-8370c83}
repo=$(git -C "$here" rev-parse --show-toplevel)
preset=${KIV_PAIR_PRESET:-release}
build_dir=$(python3 -c "import json, sys; p = {c['name']: c for c in json.load(open(sys.argv[1]))['configurePresets']}; print(p[sys.argv[2]].get('binaryDir', p['dev']['binaryDir']).split('/')[-1])" "$repo/CMakePresets.json" "$preset")
for tool in cmake ninja git strip python3; do
  command -v "$tool" >/dev/null || { echo "program_pair: $tool is missing (scripts/deps installs it)" >&2; exit 1; }
done

src=$out/src
mkdir -p "$out"
cleanup() { git -C "$repo" worktree remove --force "$src" 2>/dev/null || true; }
trap cleanup EXIT
[[ -e $src ]] && cleanup
git -C "$repo" worktree add --detach "$src" "$old" >/dev/null

build() {  # COMMIT DEST
  git -C "$src" checkout -q --detach "$1"
  (cd "$src" && cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" --target kivpatch_cli kiv-wardens >/dev/null)
  rm -rf "$2"
  mkdir -p "$2/bin"
  cp "$src/$build_dir/cli/kivpatch" "$src/$build_dir/app/kiv-wardens" "$2/bin/"
  [[ ${KIV_PAIR_STRIP:-1} == 0 ]] || strip "$2/bin/kivpatch" "$2/bin/kiv-wardens"
  echo "program_pair: $(git -C "$src" rev-parse --short HEAD) → $2 ($(du -sh "$2" | cut -f1))"
}
build "$old" "$out/v1"
build "$new" "$out/v2"
