# haproxy_config WORK PORT RELAY_PORT...: HAProxy in TCP mode in front of the
# relays on 127.0.0.1: a TCP connect check every second (two failures mark a
# relay down, two successes up again), the least-connected relay for each new
# connection (a refused connect is redispatched to another), no stickiness
# (every exchange stands alone), and the sessions
# of a relay marked down cut at once so its agents reconnect to the others.
# The runtime socket WORK/haproxy.sock takes "show stat" and the like.
haproxy_config() {
  local work=$1 port=$2
  shift 2
  local limit maxconn
  limit=$(ulimit -n)
  # Each agent's connection is two descriptors here (agent side, relay side).
  maxconn=$(((limit - 1000) / 2))
  cat <<CFG
global
  maxconn $maxconn
  stats socket $work/haproxy.sock mode 600 level admin
defaults
  mode tcp
  timeout connect 5s
  # Longer than an agent keeps an idle connection (90 s).
  timeout client 120s
  timeout server 120s
  # A connection refused by a relay not yet marked down goes to another.
  retries 2
  option redispatch
frontend agents
  bind 127.0.0.1:$port
  default_backend relays
backend relays
  balance leastconn
CFG
  local i=1 p
  for p in "$@"; do
    echo "  server relay$i 127.0.0.1:$p check inter 1s fall 2 rise 2 on-marked-down shutdown-sessions"
    i=$((i + 1))
  done
}
