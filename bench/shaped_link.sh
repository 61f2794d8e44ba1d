# A shaped link to a server in a network namespace of its own, through
# bench/delay_line (our userspace link between two TUN devices: the rate,
# the delay and the queue limit as netem would apply them, the kernels' TCP
# at both ends). Needs root. Sourced; sets `link_ns` and `link_server_ip`
# (serve_store's HOST and NETNS).
# usage: shaped_link_up DELAY_LINE RATE_MBIT RTT_MS LOG   (fails when it cannot be made)
#        shaped_link_down
link_ns="" link_server_ip="" link_pid="" link_host_if=""

shaped_link_up() {
  local delay_line=$1 rate_mbit=$2 rtt_ms=$3 log=$4 id=$$
  [[ $(id -u) == 0 ]] || { echo "needs root for a network namespace" >&2; return 1; }
  [[ -c /dev/net/tun && -x $delay_line ]] || { echo "needs /dev/net/tun and $delay_line" >&2; return 1; }
  link_ns=kivdl$id link_host_if=kdh$id
  local ns_if=kdn$id
  # A /30 of its own, so runs side by side do not meet.
  local net=10.$((200 + id % 50)).$((id / 50 % 250)).$((id % 2 * 4 + 128))
  local host_ip=${net%.*}.$((${net##*.} + 1))
  link_server_ip=${net%.*}.$((${net##*.} + 2))
  ip netns add "$link_ns" || return 1
  ip netns exec "$link_ns" ip link set lo up
  # The queue holds a few bandwidth-delay products, so the shaper itself
  # drops nothing.
  local limit half
  limit=$(python3 -c "print(max(1000, int($rate_mbit * 1e6 / 8 * $rtt_ms / 1e3 / 1500 * 4)))")
  half=$(python3 -c "print($rtt_ms / 2)")
  "$delay_line" --ns "$link_ns" --client-if "$link_host_if" --server-if "$ns_if" --rate-mbit "$rate_mbit" \
    --delay-ms "$half" --limit-packets "$limit" --loss-server 0 >"$log" 2>&1 &
  link_pid=$!
  for _ in $(seq 50); do grep -q '^ready' "$log" && break; kill -0 "$link_pid" 2>/dev/null || break; sleep 0.1; done
  grep -q '^ready' "$log" || { cat "$log" >&2; link_pid=""; return 1; }
  ip addr add "$host_ip" peer "$link_server_ip" dev "$link_host_if"
  ip netns exec "$link_ns" ip addr add "$link_server_ip" peer "$host_ip" dev "$ns_if"
  ip link set "$link_host_if" mtu 1500 up
  ip netns exec "$link_ns" ip link set "$ns_if" mtu 1500 up
}

shaped_link_down() {
  if [[ -n $link_pid ]]; then
    kill "$link_pid" 2>/dev/null || true
    wait "$link_pid" 2>/dev/null || true
    link_pid=""
  fi
  [[ -n $link_ns ]] && ip netns del "$link_ns" 2>/dev/null || true
  link_ns=""
}
