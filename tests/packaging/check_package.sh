#!/usr/bin/env bash
# Builds one package with the build tree's CPack configuration into a
# directory of its own and checks it as a player or a publisher would get it.
#   check_package.sh deb BUILD_DIR       kivpatch's .deb: lintian without errors, the command inside
#   check_package.sh tarball BUILD_DIR   the launcher bundle: one top-level kiv-wardens/, the
#                                        executable, its desktop entry, metadata and icons
set -euo pipefail
kind=$1 build=$2
out=$(mktemp -d "${TMPDIR:-/tmp}/kiv-package.XXXXXX")
trap 'rm -rf "$out"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

case $kind in
deb)
  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log"; fail "cpack -G DEB"; }
  debs=("$out"/*.deb)
  [[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one .deb, got: ${debs[*]}"
  deb=${debs[0]}
  echo "package: $(basename "$deb")"
  [[ $(dpkg-deb -f "$deb" Package) == kivpatch ]] || fail "the package is not named kivpatch"
  listing=$(dpkg-deb -c "$deb")
  grep -q ' \./usr/bin/kivpatch$' <<<"$listing" || fail "no /usr/bin/kivpatch in the package"
  if grep -q 'kiv-wardens' <<<"$listing"; then fail "the launcher ended up in the command's package"; fi
  # The command in the package runs.
  dpkg-deb -x "$deb" "$out/root"
  "$out/root/usr/bin/kivpatch" --help >/dev/null || fail "the packaged kivpatch does not run"
  lintian --fail-on error --tag-display-limit 0 "$deb" | tee "$out/lintian.log"
  ;;
tarball)
  cpack --config "$build/CPackConfig.cmake" -G TGZ -B "$out" >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log"; fail "cpack -G TGZ"; }
  tars=("$out"/*.tar.gz)
  [[ ${#tars[@]} -eq 1 && -f ${tars[0]} ]] || fail "expected one .tar.gz, got: ${tars[*]}"
  echo "package: $(basename "${tars[0]}")"
  # A launcher update replaces kiv-wardens/ as a whole: nothing may lie beside it.
  entries=$(tar -tzf "${tars[0]}")
  if grep -v '^\(\./\)\?kiv-wardens\(/\|$\)' <<<"$entries"; then fail "entries outside kiv-wardens/"; fi
  mkdir "$out/root"
  tar -xzf "${tars[0]}" -C "$out/root"
  bundle=$out/root/kiv-wardens
  [[ -x $bundle/kiv-wardens ]] || fail "no executable kiv-wardens/kiv-wardens"
  [[ -f $bundle/VERSION ]] || fail "no kiv-wardens/VERSION"
  desktop=("$bundle"/share/applications/*.desktop)
  [[ -f ${desktop[0]} ]] || fail "no desktop entry"
  id=$(basename "${desktop[0]}" .desktop)
  desktop-file-validate "${desktop[0]}"
  appstreamcli validate --no-net "$bundle/share/metainfo/$id.metainfo.xml"
  for icon in 32x32/apps/$id.png 128x128/apps/$id.png 256x256/apps/$id.png scalable/apps/$id.svg; do
    [[ -s $bundle/share/icons/hicolor/$icon ]] || fail "no icon $icon"
  done
  grep -qx "Icon=$id" "${desktop[0]}" || fail "the desktop entry names another icon"
  grep -q '^Exec=/.*/kiv-wardens/kiv-wardens$' "${desktop[0]}" || fail "the desktop entry does not run the bundle's executable"
  ;;
*)
  fail "unknown kind $kind"
  ;;
esac
echo ok
