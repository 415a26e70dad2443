# Shared ground of the relay benchmarks, sourced by run.sh and instructions.sh:
# the tools they need, free ports, the nginx upstream that answers every
# request with a small JSON body, and wrk's 1 KiB POST script.

# rig_tools [extra Debian packages...]: installs what is missing; sets NGINX.
rig_tools() {
  local need=("$@")
  command -v nginx >/dev/null || need+=(nginx-light)
  command -v wrk >/dev/null || need+=(wrk)
  command -v curl >/dev/null || need+=(curl)
  if ((${#need[@]})); then
    local SUDO=""
    [ "$(id -u)" = 0 ] || SUDO=sudo
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"
  fi
  NGINX=$(command -v nginx || echo /usr/sbin/nginx)
}

freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The first lines of every nginx configuration written into WORK.
rig_nginx_common() { echo "daemon off; error_log $1/error.log warn; worker_rlimit_nofile 20000;"; }

# The first lines of the http block of an nginx in WORK; SUFFIX keeps the
# temporary folders of two servers in one WORK apart.
rig_nginx_http_common() {
  local work=$1 sfx=$2
  cat <<CONF
  access_log off;
  client_body_temp_path $work/body$sfx; proxy_temp_path $work/proxy$sfx;
  fastcgi_temp_path $work/fcgi$sfx; uwsgi_temp_path $work/uwsgi$sfx; scgi_temp_path $work/scgi$sfx;
  client_max_body_size 0;
  keepalive_requests 1000000;
CONF
}

# rig_upstream WORK PORT: starts the upstream nginx on 127.0.0.1:PORT (its pid
# file is WORK/up.pid); sets UP_PID.
rig_upstream() {
  local work=$1 port=$2
  cat >"$work/up.conf" <<CONF
$(rig_nginx_common "$work")
pid $work/up.pid;
worker_processes 1;
events { worker_connections 20000; }
http {
$(rig_nginx_http_common "$work" "")
  server {
    listen 127.0.0.1:$port;
    location / { return 200 '{"ok":true}'; }
  }
}
CONF
  "$NGINX" -c "$work/up.conf" -p "$work" &
  UP_PID=$!
  rig_wait_http "http://127.0.0.1:$port/"
}

# rig_wait_http URL: waits up to 5 s for URL to answer.
rig_wait_http() {
  for _ in $(seq 100); do
    curl -s -o /dev/null "$1" && return 0
    sleep 0.05
  done
  return 1
}

# rig_post_lua WORK: wrk's script for 1 KiB POSTs, as WORK/post.lua.
rig_post_lua() {
  cat >"$1/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = string.rep("x", 1024)
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer bench"
LUA
}
