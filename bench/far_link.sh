#!/usr/bin/env bash
# A fresh `kivpatch update` from a far server: nginx (offering HTTP/2 beside
# HTTP/1.1, as a CDN does) in a network namespace of its own, behind a link
# of RATE each way and a round trip of RTT. Rows:
#  - 1,000 files of 4 KiB (one chunk each) at 20 ms and at 80 ms: the time
#    in round trips (time / RTT), against 40 round trips;
#  - a generated tree of BYTES at 80 ms: the share of the link's payload
#    rate it reached (TCP's payload in 1500-byte packets, 1448 bytes with
#    timestamps, so 200 Mbit/s carry 24.1 MB/s), against the time at that
#    rate; the target is 90 %.
# Every row is also measured for an older build when KIV_BEFORE names one,
# on the same link and server in the same run. The link is `tc netem` on a
# veth pair where the kernel has it, else bench/delay_line (our userspace
# delay line between two TUN devices, see net_install.sh); neither: skipped.
# The log also shows how many connections and which protocol each install
# used (from nginx's log). Needs root. bench/run size: 256 MiB (about 3 min).
# usage: bench/far_link.sh [KIVPATCH] [BYTES]
# Environment: KIV_BEFORE=KIVPATCH (an older build to measure beside it),
#              KIV_NET_RATE_MBIT (200), KIV_DELAY_LINE (default:
#              bench/delay_line of KIVPATCH's build), KIV_BENCH_RUNS (3),
#              KIV_KEEP_BENCH=1 keeps the work directory, BENCH_RESULTS
#              (see results.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/results.sh"
source "$here/serve_store.sh"
source "$here/shaped_link.sh"
kivpatch=$(realpath "${1:-$here/../build/cli/kivpatch}")
bytes=${2:-$((256 << 20))}
rate_mbit=${KIV_NET_RATE_MBIT:-200}
runs=${KIV_BENCH_RUNS:-3}
delay_line=${KIV_DELAY_LINE:-$(dirname "$kivpatch")/../bench/delay_line}
small_files=1000 rtt_target=40 share_target=90

skip() { echo "far_link: skipped: $*" >&2; exit 0; }
[[ $(id -u) == 0 ]] || skip "needs root for network namespaces and the link"
for tool in ip tc nginx openssl curl hyperfine python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "far_link: $tool is missing (scripts/deps installs it)" >&2; exit 1; }
done
builds=("$kivpatch")
[[ -n ${KIV_BEFORE:-} ]] && builds+=("$(realpath "$KIV_BEFORE")")
for k in "${builds[@]}"; do [[ -x $k ]] || { echo "far_link: no kivpatch at $k" >&2; exit 1; }; done

work=$(mktemp -d "${TMPDIR:-/var/tmp}/kiv-far.XXXXXX")
id=$$
ns=kivfar$id host_if=kfh$id ns_if=kfn$id
nginx_pid="" line_pid="" link=""
stop_link() {
  if [[ -n $line_pid ]]; then
    kill "$line_pid" 2>/dev/null || true
    wait "$line_pid" 2>/dev/null || true
    line_pid=""
  fi
  ip link del "$host_if" 2>/dev/null || true  # a veth takes its peer along
}
cleanup() {
  if [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null; then wait "$nginx_pid" 2>/dev/null || true; fi
  stop_link
  ip netns del "$ns" 2>/dev/null || true
  if [[ ${KIV_KEEP_BENCH:-} == 1 ]]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# A /30 of its own, away from net_install.sh's, so runs side by side do not meet.
net=10.$((150 + id % 50)).$((id / 50 % 250)).$((id % 2 * 4))
host_ip=${net%.*}.$((${net##*.} + 1)) server_ip=${net%.*}.$((${net##*.} + 2))
ip netns add "$ns" || skip "cannot create a network namespace here"
ip netns exec "$ns" ip link set lo up

# Brings the link up at RTT_MS, netem if the kernel has it, else the delay
# line. nginx keeps listening on the server's address while it changes.
link_up() {  # RTT_MS
  local half limit
  half=$(python3 -c "print($1 / 2)")
  limit=$(queue_limit "$rate_mbit" "$1")
  stop_link
  if [[ $link != delay_line ]]; then
    veth_up "$ns" "$host_if" "$ns_if" "$host_ip" "$server_ip" || skip "cannot create a veth pair here"
    if tc qdisc replace dev "$host_if" root netem delay "${half}ms" rate "${rate_mbit}mbit" limit "$limit" 2>"$work/tc.err" &&
      ip netns exec "$ns" tc qdisc replace dev "$ns_if" root netem delay "${half}ms" rate "${rate_mbit}mbit" limit "$limit"; then
      link=netem
      return 0
    fi
    ip link del "$host_if"
    [[ -c /dev/net/tun && -x $delay_line ]] ||
      skip "neither tc netem ($(head -1 "$work/tc.err")) nor a TUN device with bench/delay_line ($delay_line)"
    echo "far_link: tc netem is not available here ($(head -1 "$work/tc.err")): the link is bench/delay_line," \
      "our own userspace delay line between two TUN devices" >&2
    link=delay_line
  fi
  delay_line_up "$delay_line" "$ns" "$host_if" "$ns_if" "$host_ip" "$server_ip" "$rate_mbit" "$half" "$limit" 0 \
    "$work/delay_line.$1.log" || { echo "far_link: the delay line did not start" >&2; exit 1; }
  line_pid=$delay_line_pid
}

link_up 20
echo "== generating a $((bytes >> 20)) MiB tree and $small_files small files"
python3 "$here/gen_tree.py" "$work/big" "$bytes" 11 >/dev/null
python3 "$here/gen_small_files.py" "$work/small" "$small_files"
for r in big small; do
  "${builds[0]}" publish "$work/$r" --store "$work/store/$r" --version 1.0.0 --platform linux --launch bin/game --quiet >/dev/null
done
KIV_SERVE_LOG=$work/access.log KIV_SERVE_HTTP=http2 serve_store "$work" "$work/store" big/linux/latest.json "$server_ip" "$ns"
echo "== server at $base, offering HTTP/2 and HTTP/1.1"

handshake() { check_handshake far_link "$work" small/linux/latest.json "$1"; }  # RTT_MS

# Times fresh installs of RELEASE by BUILD; prints the median and leaves
# nginx's log of the last run in $work/last.log.
time_install() {  # BUILD RELEASE
  hyperfine -N --style basic --runs "$runs" --prepare "sh -c 'rm -rf $work/game; : >$work/access.log'" \
    --export-json "$work/t.json" \
    "$1 update --dir $work/game --base $base/$2 --ca-file $work/tls/ca.pem --platform linux --quiet" >/dev/null
  sleep 0.5  # nginx logs a response once it has ended
  cp "$work/access.log" "$work/last.log"
  median_of "$work/t.json"
}
# What the last install's requests rode on, from nginx's log.
connections() {
  awk '$2 ~ /^\/(big|small)\/chunks\// { if (!($5 in c)) { c[$5] = 1; m++ } p[$6] = 1; n++ }
       END { s = ""; for (k in p) s = s (s ? "+" : "") k; printf "%d chunk requests on %d connections, %s", n, m, s }' \
    "$work/last.log"
}
label_of() { [[ $1 == "${builds[0]}" ]] && echo "" || echo " (KIV_BEFORE build)"; }

for rtt in 20 80; do
  ((rtt == 20)) || link_up "$rtt"
  echo "== $rtt ms, ${rate_mbit} Mbit/s, $link ($(handshake "$rtt"))"
  for k in "${builds[@]}"; do
    t=$(time_install "$k" small)
    echo "   $k: $small_files files in $t s = $(python3 -c "print(f'{$t * 1e3 / $rtt:.1f}')") round trips; $(connections)"
    record_row "far link: $small_files files of 4 KiB at $rtt ms, ${rate_mbit} Mbit/s ($link)$(label_of "$k")" "$t" \
      "$rtt_target round trips" "$(python3 -c "print(f'{$rtt_target * $rtt / 1e3:.3f}')")" ""
  done
done

# Still at 80 ms.
read -r b _ < <(wire_bytes "$work/store/big")
ideal=$(python3 -c "print(f'{$b / ($rate_mbit * 1e6 / 8 * 1448 / 1500):.3f}')")
for k in "${builds[@]}"; do
  t=$(time_install "$k" big)
  share=$(python3 -c "print(f'{$ideal / $t * 100:.0f}')")
  echo "   $k: $((b >> 20)) MiB on the wire in $t s: $share % of the link's payload rate; $(connections)"
  record_row "far link: $((bytes >> 20)) MiB tree at 80 ms, ${rate_mbit} Mbit/s ($link), $share % of the payload rate$(label_of "$k")" \
    "$t" "bytes at the payload rate (target $share_target %)" "$ideal" ""
done
if [[ $link == delay_line ]]; then
  stop_link
  sed -n 's/^\(client to server\|server to client\|cpu\): /   delay line at 80 ms, \1: /p' "$work/delay_line.80.log"
fi
