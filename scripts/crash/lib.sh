# Shared by scripts/crash-campaign and scripts/power-cut-check: the kivpatch
# binary, two releases of a small game published into one store, nginx
# serving that store over HTTPS on 127.0.0.1, and the byte-for-byte check
# of an install against a release's source tree. Source it; it sets no
# options of its own.

# Both releases live in one store under two platform names, so one server
# and one set of chunk objects serve the fresh install and the update.
V1=1.0.0
V2=2.0.0
P1=crash-v1
P2=crash-v2

# The repository, for the shared nginx configuration.
KIV_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

say() { printf '%s\n' "$*"; }
die() { printf '%s: %s\n' "${0##*/}" "$*" >&2; exit 2; }

# KIVPATCH names a ready binary; otherwise the dev build's is brought up to date.
kiv_find_binary() {
  if [[ -n ${KIVPATCH:-} ]]; then
    [[ -x $KIVPATCH ]] || die "KIVPATCH=$KIVPATCH is not an executable"
    return
  fi
  local root=$1
  [[ -f $root/build/build.ninja ]] || (cd "$root" && cmake --preset dev >/dev/null)
  cmake --build "$root/build" -j2 --target kivpatch_cli >/dev/null || die "building kivpatch failed"
  KIVPATCH=$root/build/cli/kivpatch
}

# Deterministic pseudo-random bytes: a keystream named by a label.
kiv_bytes() {  # label size
  local key
  key=$(printf '%s' "$1" | sha256sum | cut -c1-32)
  head -c "$2" /dev/zero | openssl enc -aes-128-ctr -nosalt -K "$key" -iv 00000000000000000000000000000000
}

# Overwrites `size` bytes at `offset` in place, keeping the file's length.
kiv_patch_bytes() {  # file offset size label
  kiv_bytes "$4" "$3" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

# Release 1 and release 2 of a game of about 5.5 MB in 52 files, with chunks
# repeated within and across files. Release 2
# turns the file maps/old into a directory and the directory levels/ into a
# file, edits large files in place (most of their chunks stay), appends to
# one, changes, adds and drops small files, and keeps the rest.
kiv_make_game() {  # v1-dir v2-dir
  local v1=$1 v2=$2 i
  rm -rf "$v1" "$v2"
  mkdir -p "$v1"/{bin,data,maps,levels,assets,drop}
  printf '#!/bin/sh\necho "game 1"\n' > "$v1/bin/game"
  chmod 755 "$v1/bin/game"
  for i in 0 1 2; do kiv_bytes "big-$i" $((1024 * 1024 + i * 77777)) > "$v1/data/big-$i.pak"; done
  kiv_bytes maps-old 150000 > "$v1/maps/old"
  kiv_bytes maps-keep 20000 > "$v1/maps/keep"
  for i in 1 2 3; do kiv_bytes "level-$i" $((30000 * i)) > "$v1/levels/l$i"; done
  for i in $(seq -w 0 31); do kiv_bytes "tex-$i" $((1000 + 10#$i * 1500)) > "$v1/assets/tex-$i"; done
  : > "$v1/assets/empty"
  for i in 1 2 3 4 5; do kiv_bytes "drop-$i" $((5000 * i)) > "$v1/drop/d$i"; done
  # Repeated chunks: a block several times over in one file and again in
  # another, so one download fills several places and the rest are copies.
  kiv_bytes block 200000 > "$v1/block"
  cat "$v1/block" "$v1/block" "$v1/block" "$v1/block" > "$v1/data/repeat.pak"
  { kiv_bytes repeat-head 30000; cat "$v1/block" "$v1/block"; } > "$v1/assets/repeat-copy"
  printf 'Kiv Wardens crash campaign game, release 1\n' > "$v1/README.txt"

  cp -a "$v1" "$v2"
  printf '#!/bin/sh\necho "game 2"\n' > "$v2/bin/game"
  kiv_patch_bytes "$v2/data/big-0.pak" 100000 300 edit-0a
  kiv_patch_bytes "$v2/data/big-0.pak" 700000 5000 edit-0b
  kiv_patch_bytes "$v2/data/big-2.pak" 400000 64 edit-2
  kiv_bytes append-2 200000 >> "$v2/data/big-2.pak"
  rm "$v2/maps/old"
  mkdir -p "$v2/maps/old"
  kiv_bytes maps-old-a 40000 > "$v2/maps/old/a"
  kiv_bytes maps-old-b 0 > "$v2/maps/old/b"
  rm -r "$v2/levels"
  kiv_bytes levels-file 60000 > "$v2/levels"
  for i in 03 07 11; do kiv_bytes "tex-$i-v2" 9000 > "$v2/assets/tex-$i"; done
  rm "$v2"/assets/tex-2[0-4]
  rm -r "$v2/drop"
  mkdir -p "$v2/new/deep"
  for i in 1 2 3 4; do kiv_bytes "new-$i" $((25000 * i)) > "$v2/new/deep/n$i"; done
  kiv_bytes tool 30000 > "$v2/bin/tool"
  # New in release 2 and made of chunks release 1 already has: copied from
  # the installed files, not downloaded.
  { cat "$v1/block" "$v1/block" "$v1/block"; kiv_bytes repeat-tail 10000; } > "$v2/new/repeat"
  rm "$v1/block" "$v2/block"
  chmod 755 "$v2/bin/tool"
  printf 'Kiv Wardens crash campaign game, release 2\n' > "$v2/README.txt"
}

# Small chunks, so a few megabytes make a few hundred chunk jobs.
kiv_publish_game() {  # v1-dir v2-dir store
  rm -rf "$3"
  "$KIVPATCH" publish "$1" --store "$3" --version "$V1" --platform "$P1" --launch bin/game --chunk-size 64KiB >/dev/null
  "$KIVPATCH" publish "$2" --store "$3" --version "$V2" --platform "$P2" --launch bin/game --chunk-size 64KiB >/dev/null
}

kiv_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# A test CA and a certificate for 127.0.0.1, made once per work directory.
kiv_make_tls() {  # dir
  local tls=$1
  mkdir -p "$tls"
  [[ -f $tls/server.pem ]] && openssl x509 -checkend 86400 -noout -in "$tls/server.pem" >/dev/null 2>&1 && return
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$tls/ca.key" -out "$tls/ca.pem" \
    -days 30 -subj "/CN=Kiv Wardens Campaign CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$tls/server.key" \
    -out "$tls/server.csr" -subj "/CN=127.0.0.1" 2>/dev/null
  printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" \
    "subjectAltName=IP:127.0.0.1,DNS:localhost" > "$tls/server.ext"
  openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial \
    -out "$tls/server.pem" -days 30 -extfile "$tls/server.ext" 2>/dev/null
}

# Serves `store` on a free loopback port; sets KIV_BASE, KIV_CA and
# KIV_NGINX_PID. The caller stops it with kiv_stop_server.
kiv_start_server() {  # work-dir store
  local work=$1 store=$2 ngx=$1/nginx port attempt
  kiv_make_tls "$work/tls"
  mkdir -p "$ngx/tmp"
  for attempt in 1 2 3 4 5; do
    port=$(kiv_free_port)
    "$KIV_ROOT/scripts/nginx/conf" "$ngx" "127.0.0.1:$port" "$store" "$work/tls/server.pem" "$work/tls/server.key" \
      > "$ngx/nginx.conf"
    /usr/sbin/nginx -q -p "$ngx" -c "$ngx/nginx.conf" -e "$ngx/error.log" &
    KIV_NGINX_PID=$!
    local i
    for i in $(seq 50); do
      if curl -fsS --cacert "$work/tls/ca.pem" "https://127.0.0.1:$port/$P1/latest.json" -o /dev/null 2>/dev/null; then
        KIV_BASE=https://127.0.0.1:$port
        KIV_CA=$work/tls/ca.pem
        return 0
      fi
      kill -0 "$KIV_NGINX_PID" 2>/dev/null || break
      sleep 0.1
    done
    kiv_stop_server  # the port was taken between the probe and the bind
  done
  cat "$ngx/error.log" >&2
  die "nginx did not start"
}

kiv_stop_server() {
  if [[ -n ${KIV_NGINX_PID:-} ]]; then
    kill "$KIV_NGINX_PID" 2>/dev/null || true
    wait "$KIV_NGINX_PID" 2>/dev/null || true
    KIV_NGINX_PID=
  fi
}

# Sorted "kind path" lines of every non-directory under a tree, .kiv left
# out (f for a file, l for a link, and so on).
kiv_listing() {  # dir
  (cd "$1" && find . -path ./.kiv -prune -o ! -type d -printf '%y %P\n' | sort)
}

# Empty directories may stay behind when a release drops the files in them.
kiv_only_empty_dirs() {  # dir
  [[ -z $(cd "$1" && find . -path ./.kiv -prune -o ! -type d -print -quit) ]]
}

# Prints what differs between an install and the release's source tree, and
# fails if anything does: the set of files, their kinds, their bytes, the
# executable bit of executable files, and .kiv holding only installed.json.
kiv_compare() {  # source-dir install-dir
  local src=$1 dir=$2 bad=0 path
  if [[ ! -d $dir ]]; then say "no install directory"; return 1; fi
  if ! diff <(kiv_listing "$src") <(kiv_listing "$dir") >/dev/null; then
    say "files differ: $(diff <(kiv_listing "$src") <(kiv_listing "$dir") | grep '^[<>]' | head -5 | tr '\n' ' ')"
    bad=1
  fi
  while IFS= read -r path; do
    if [[ -f $dir/$path && ! -L $dir/$path ]]; then
      if ! cmp -s "$src/$path" "$dir/$path"; then
        if [[ -s $dir/$path ]] && cmp -s "$dir/$path" <(head -c "$(stat -c %s "$dir/$path")" /dev/zero); then
          say "bytes differ: $path (all zeros)"
        else
          say "bytes differ: $path"
        fi
        bad=1
      fi
      if [[ -x $src/$path && ! -x $dir/$path ]]; then say "not executable: $path"; bad=1; fi
    fi
  done < <(cd "$src" && find . -type f -printf '%P\n')
  # Directories only in the install must be empty ones left by dropped files.
  while IFS= read -r path; do
    [[ -e $src/$path ]] && continue
    kiv_only_empty_dirs "$dir/$path" || { say "leftover directory with files: $path"; bad=1; }
  done < <(cd "$dir" && find . -path ./.kiv -prune -o -type d -printf '%P\n' | grep -v '^$')
  local kiv
  kiv=$(ls -A "$dir/.kiv" 2>/dev/null | tr '\n' ' ')
  [[ $kiv == "installed.json " ]] || { say ".kiv holds: ${kiv:-nothing}"; bad=1; }
  return $bad
}

# The recorded version, or nothing without a readable record.
kiv_record_version() {  # install-dir
  local record=$1/.kiv/installed.json
  [[ -s $record ]] || return 0
  python3 - "$record" <<'EOF' 2>/dev/null || true
import json, sys
print(json.load(open(sys.argv[1])).get("version", ""))
EOF
}
