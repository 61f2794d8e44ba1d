# A shaped link to a server in a network namespace of its own, through
# bench/delay_line (our userspace link between two TUN devices: the rate,
# the delay and the queue limit as netem would apply them, the kernels' TCP
# at both ends). Needs root. Sourced; sets `link_ns` and `link_server_ip`
# (serve_store's HOST and NETNS).
# usage: shaped_link_up DELAY_LINE RATE_MBIT RTT_MS LOG   (fails when it cannot be made)
#        shaped_link_down
# delay_line_up is the part net_install.sh and far_link.sh share: one
# delay line between HOST_IF and NS_IF (in NETNS), with the addresses given
# to both ends once it is ready; sets `delay_line_pid`.
# usage: delay_line_up DELAY_LINE NETNS HOST_IF NS_IF HOST_IP SERVER_IP RATE_MBIT HALF_RTT_MS LIMIT LOSS LOG
# veth_up makes the veth pair a kernel link (tc netem) shapes instead;
# queue_limit prints the packets a shaper's queue holds at RATE and RTT.
# usage: veth_up NETNS HOST_IF NS_IF HOST_IP SERVER_IP   (fails when it cannot)
#        queue_limit RATE_MBIT RTT_MS
link_ns="" link_server_ip="" link_pid="" link_host_if="" delay_line_pid=""

veth_up() {
  local ns=$1 host_if=$2 ns_if=$3 host_ip=$4 server_ip=$5
  ip link add "$host_if" type veth peer name "$ns_if" || return 1
  ip link set "$ns_if" netns "$ns"
  ip addr add "$host_ip/30" dev "$host_if"
  ip netns exec "$ns" ip addr add "$server_ip/30" dev "$ns_if"
  ip link set "$host_if" up
  ip netns exec "$ns" ip link set "$ns_if" up
}

# A few bandwidth-delay products, so the shaper itself drops nothing that
# a loss setting did not ask for.
queue_limit() {
  python3 -c "print(max(1000, int($1 * 1e6 / 8 * $2 / 1e3 / 1500 * 4)))"
}

delay_line_up() {
  local delay_line=$1 ns=$2 host_if=$3 ns_if=$4 host_ip=$5 server_ip=$6 log=${11}
  "$delay_line" --ns "$ns" --client-if "$host_if" --server-if "$ns_if" --rate-mbit "$7" \
    --delay-ms "$8" --limit-packets "$9" --loss-server "${10}" >"$log" 2>&1 &
  delay_line_pid=$!
  for _ in $(seq 50); do grep -q '^ready' "$log" && break; kill -0 "$delay_line_pid" 2>/dev/null || break; sleep 0.1; done
  grep -q '^ready' "$log" || { cat "$log" >&2; delay_line_pid=""; return 1; }
  ip addr add "$host_ip" peer "$server_ip" dev "$host_if"
  ip netns exec "$ns" ip addr add "$server_ip" peer "$host_ip" dev "$ns_if"
  ip link set "$host_if" mtu 1500 up
  ip netns exec "$ns" ip link set "$ns_if" mtu 1500 up
}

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
  local limit half
  limit=$(queue_limit "$rate_mbit" "$rtt_ms")
  half=$(python3 -c "print($rtt_ms / 2)")
  delay_line_up "$delay_line" "$link_ns" "$link_host_if" "$ns_if" "$host_ip" "$link_server_ip" "$rate_mbit" "$half" \
    "$limit" 0 "$log" || return 1
  link_pid=$delay_line_pid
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
