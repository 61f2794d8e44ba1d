#!/usr/bin/env bash
# Builds packages and checks them as a player or a publisher would get them.
#   check_package.sh deb BUILD_DIR       kivpatch's .deb, packed with the build tree's CPack
#                                        configuration: lintian without errors, the command,
#                                        its manual page and completion and nothing else
#   check_package.sh tarball BUILD_DIR   the launcher bundle: one top-level kiv-wardens/, the
#                                        executable, its desktop entry, metadata and icons
#   check_package.sh readme BUILD_DIR SOURCE_DIR
#                                        both, made with the commands of the README's
#                                        "Packages" section, in BUILD_DIR
set -euo pipefail
kind=$1 build=$2
out=$(mktemp -d "${TMPDIR:-/tmp}/kiv-package.XXXXXX")
cleanup=("$out")
trap 'rm -rf "${cleanup[@]}"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

check_deb() {
  local deb=$1
  echo "package: $(basename "$deb")"
  [[ $(dpkg-deb -f "$deb" Package) == kivpatch ]] || fail "the package is not named kivpatch"
  [[ $(dpkg-deb -f "$deb" Recommends) == minisign ]] || fail "the package does not recommend minisign"
  # Read whole first: grep -q leaving early would fail the pipe.
  local description
  description=$(dpkg-deb -f "$deb" Description)
  [[ $(head -1 <<<"$description") == "publish and install game releases from content-addressed chunks" ]] ||
    fail "the summary is not the command's: $(head -1 <<<"$description")"
  grep -q 'only the kivpatch command, its manual page' <<<"$description" ||
    fail "the description does not say what the package holds"
  # Regular files only: the command, its manual page and completion, and
  # the documents Debian asks every package for.
  local files
  files=$(dpkg-deb -c "$deb" | awk '/^-/ {print $NF}' | sort)
  [[ $files == "$(printf '%s\n' ./usr/bin/kivpatch ./usr/share/bash-completion/completions/kivpatch \
    ./usr/share/doc/kivpatch/changelog.gz ./usr/share/doc/kivpatch/copyright \
    ./usr/share/man/man1/kivpatch.1.gz)" ]] || fail "the package holds other files than expected:"$'\n'"$files"
  # The command in the package runs, and its manual page has every section.
  dpkg-deb -x "$deb" "$out/root"
  "$out/root/usr/bin/kivpatch" --help >/dev/null || fail "the packaged kivpatch does not run"
  local section
  local page
  page=$(zcat "$out/root/usr/share/man/man1/kivpatch.1.gz")
  for section in COMMANDS SIGNING ROLLBACK '"EXIT STATUS"' ENVIRONMENT FILES; do
    grep -qx "\.SH $section" <<<"$page" || fail "no section $section in kivpatch(1)"
  done
  rm -rf "$out/root"
  lintian --fail-on error --tag-display-limit 0 "$deb" | tee "$out/lintian.log"
}

check_tarball() {
  local tarball=$1
  echo "package: $(basename "$tarball")"
  # A launcher update replaces kiv-wardens/ as a whole: nothing may lie beside it.
  local entries
  entries=$(tar -tzf "$tarball")
  if grep -v '^\(\./\)\?kiv-wardens\(/\|$\)' <<<"$entries"; then fail "entries outside kiv-wardens/"; fi
  mkdir "$out/root"
  tar -xzf "$tarball" -C "$out/root"
  local bundle=$out/root/kiv-wardens
  [[ -x $bundle/kiv-wardens ]] || fail "no executable kiv-wardens/kiv-wardens"
  [[ -f $bundle/VERSION ]] || fail "no kiv-wardens/VERSION"
  local desktop=("$bundle"/share/applications/*.desktop)
  [[ -f ${desktop[0]} ]] || fail "no desktop entry"
  local id icon
  id=$(basename "${desktop[0]}" .desktop)
  desktop-file-validate "${desktop[0]}"
  appstreamcli validate --no-net "$bundle/share/metainfo/$id.metainfo.xml"
  for icon in 32x32/apps/$id.png 128x128/apps/$id.png 256x256/apps/$id.png scalable/apps/$id.svg; do
    [[ -s $bundle/share/icons/hicolor/$icon ]] || fail "no icon $icon"
  done
  grep -qx "Icon=$id" "${desktop[0]}" || fail "the desktop entry names another icon"
  grep -q '^Exec=/.*/kiv-wardens/kiv-wardens$' "${desktop[0]}" || fail "the desktop entry does not run the bundle's executable"
  rm -rf "$out/root"
}

# The one file matching a glob.
only() {
  local what=$1
  shift
  [[ $# -eq 1 && -f $1 ]] || fail "expected one $what, got: $*"
  echo "$1"
}

# What building the given targets makes: the targets and, through the
# phony targets that stand for CMake's targets, every file they name.
built_by() {
  local -A seen=()
  local queue=("$@") node query
  while ((${#queue[@]})); do
    node=${queue[0]}
    queue=("${queue[@]:1}")
    [[ -z ${seen[$node]:-} ]] || continue
    seen[$node]=1
    echo "$node"
    query=$(ninja -C "$build" -t query "$node" 2>/dev/null) || continue
    grep -qx '  input: phony' <<<"$query" || continue
    queue+=($(awk '/^  input:/ {i = 1; next} /^  outputs:/ {i = 0} i {print $NF}' <<<"$query"))
  done
}

# The README's package commands, run from the source directory in BUILD_DIR
# in place of the preset's own build directory. The tree is configured
# already; configuring and building a release tree from nothing would take
# minutes, so the configure step is checked but not run.
build_as_the_readme_says() {
  local source=$1 commands first preset dir
  commands=$(awk '/^## Packages/ {p = 1} p && /^```sh/ {b = 1; next} b && /^```/ {exit} b' "$source/README.md" |
    sed -e 's/[[:space:]]*#.*//' -e '/^$/d')
  [[ -n $commands ]] || fail "no sh block in the README's Packages section"
  echo "README:"$'\n'"$commands"
  first=$(head -1 <<<"$commands")
  [[ $first =~ ^cmake\ --preset\ ([a-z-]+)$ ]] || fail "the README's package commands do not start by configuring a preset: $first"
  preset=${BASH_REMATCH[1]}
  dir=$(python3 - "$source/CMakePresets.json" "$preset" <<'PY'
import json, sys
presets = {p["name"]: p for p in json.load(open(sys.argv[1]))["configurePresets"]}
p = presets[sys.argv[2]]
while "binaryDir" not in p:
    p = presets[p["inherits"]]
print(p["binaryDir"].replace("${sourceDir}/", ""))
PY
  )
  grep -q "cd $dir\$" <<<"$commands" || fail "the README's commands never enter $dir"
  # In a tree already built, cpack finds every file whatever the README
  # builds; so the build step must reach each file that the install takes
  # from the build (the configured ones aside, which no build step makes).
  local targets needed file
  targets=$(sed -n 's/^cmake --build [^ ]* .*--target \(.*\)$/\1/p' <<<"$commands")
  [[ -n $targets ]] || fail "the README's commands build no named targets"
  needed=$(grep -ho "\"$build/[^\"]*\"" $(find "$build" -name cmake_install.cmake) | tr -d '"' |
    grep -v -e '/cmake_install\.cmake$' -e 'CMAKE_INSTALL_MANIFEST' | sort -u)
  local reached
  reached=$(built_by $targets)
  for file in $needed; do
    file=${file#"$build"/}
    ninja -C "$build" -t query "$file" >/dev/null 2>&1 || continue
    grep -qx "$file" <<<"$reached" || fail "the README's build step ($targets) does not make $file"
  done
  rm -f "$build"/kivpatch_*.deb "$build"/kiv-wardens-*.tar.gz
  cleanup+=("$build"/kivpatch_*.deb "$build"/kiv-wardens-*.tar.gz)
  (cd "$source" && eval "$(tail -n +2 <<<"$commands" | sed "s#\\b$dir\\b#$build#g" | sed 's/$/ || exit 1/')") \
    >"$out/readme.log" 2>&1 || { cat "$out/readme.log"; fail "the README's package commands failed"; }
}

case $kind in
deb)
  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log"; fail "cpack -G DEB"; }
  check_deb "$(only .deb "$out"/*.deb)"
  ;;
tarball)
  cpack --config "$build/CPackConfig.cmake" -G TGZ -B "$out" >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log"; fail "cpack -G TGZ"; }
  check_tarball "$(only .tar.gz "$out"/*.tar.gz)"
  ;;
readme)
  build_as_the_readme_says "$3"
  deb=$(only .deb "$build"/kivpatch_*.deb)
  tarball=$(only .tar.gz "$build"/kiv-wardens-*.tar.gz)
  cleanup+=("$deb" "$tarball")
  check_deb "$deb"
  check_tarball "$tarball"
  ;;
*)
  fail "unknown kind $kind"
  ;;
esac
echo ok
