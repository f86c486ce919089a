#!/usr/bin/env bash
# Installs what is missing, builds, and runs the demo's exchange against a
# cluster: a private Redis, three dispatcher nodes sharing their mailboxes
# in it, and nginx in front, round-robin, without stickiness. Then prints
# which node served what, from each node's metrics, and stops all it started.
#   scripts/cluster-demo.sh [--port N] [DEMO-ARGS...]
#     --port N   nginx listens on 127.0.0.1:N (default: a free port), so that
#                other peers can join: http://127.0.0.1:N/p2p
# Other arguments go to the demo (qor-p2p-demo).
if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then
  sed -n '2,10s/^# \{0,1\}//p' "$0"
  exit 0
fi
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

NGINX_PORT=""
DEMO_ARGS=()
while [ $# -gt 0 ]; do
  case "$1" in
    --port|--port=*)
      if [ "$1" = --port ]; then
        [ $# -ge 2 ] || { echo "cluster-demo: --port needs a number (see --help)" >&2; exit 2; }
        NGINX_PORT="$2"; shift
      else
        NGINX_PORT="${1#--port=}"
      fi
      if ! [[ "$NGINX_PORT" =~ ^[1-9][0-9]{0,4}$ ]] || [ "$NGINX_PORT" -gt 65535 ]; then
        echo "cluster-demo: --port wants a port number 1..65535, not \"$NGINX_PORT\" (see --help)" >&2
        exit 2
      fi ;;
    *) DEMO_ARGS+=("$1") ;;
  esac
  shift
done

QOR_NEEDS=("${QOR_CLUSTER_PACKAGES[@]}")
qor_build qor-p2p-demo qor-p2p-peer qor-msgdispatcher QORComHTTPEndPoint
BIN="$BUILD_DIR/bin"
NODES=3

WORK="$(mktemp -d /tmp/qor-cluster-demo-XXXXXX)"
qor_clean_up_at_exit "$WORK"
trap 'exit 130' INT TERM

# Waits up to 10 s for a file to appear (a port file, a socket).
wait_for_file() {
  local i
  for i in $(seq 1 200); do
    [ -e "$1" ] && return 0
    sleep 0.05
  done
  echo "cluster-demo: $2 did not start; its log:" >&2
  cat "$3" >&2 || true
  exit 1
}

# A port nothing listens on now (nginx cannot be told to pick one itself).
free_port() {
  local p
  for _ in $(seq 1 100); do
    p=$(( 20000 + RANDOM % 40000 ))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  echo "cluster-demo: found no free port" >&2
  exit 1
}

echo "== Redis on $WORK/redis.sock (append-only, fsync on every write)"
redis-server --port 0 --unixsocket "$WORK/redis.sock" --unixsocketperm 700 --dir "$WORK" \
  --save "" --appendonly yes --appendfsync always --logfile "$WORK/redis.log" &
qor_started $!
wait_for_file "$WORK/redis.sock" "redis-server" "$WORK/redis.log"

PORTS=()
for n in $(seq 1 $NODES); do
  "$BIN/qor-msgdispatcher" --port 0 --port-file "$WORK/node$n.port" --path p2p \
    --store "unix://$WORK/redis.sock" >"$WORK/node$n.log" 2>&1 &
  qor_started $!
  wait_for_file "$WORK/node$n.port" "dispatcher node $n" "$WORK/node$n.log"
  PORTS+=("$(cat "$WORK/node$n.port")")
  echo "== dispatcher node $n on 127.0.0.1:${PORTS[-1]}"
done

if [ -z "$NGINX_PORT" ]; then
  NGINX_PORT="$(free_port)"
elif (exec 3<>"/dev/tcp/127.0.0.1/$NGINX_PORT") 2>/dev/null; then
  echo "cluster-demo: --port $NGINX_PORT: something listens there already" >&2
  exit 1
fi
mkdir -p "$WORK/nginx"
{
  echo "worker_processes 1; daemon off; pid $WORK/nginx/nginx.pid;"
  echo "error_log $WORK/nginx/error.log warn;"
  echo "events { worker_connections 1024; }"
  echo "http {"
  echo "  access_log off;"
  for t in client_body proxy fastcgi uwsgi scgi; do echo "  ${t}_temp_path $WORK/nginx/$t;"; done
  echo "  upstream qor_dispatchers {"
  for p in "${PORTS[@]}"; do echo "    server 127.0.0.1:$p max_fails=1 fail_timeout=2s;"; done
  echo "    keepalive 32;"
  echo "    keepalive_timeout 5s;"
  echo "  }"
  echo "  server {"
  echo "    listen 127.0.0.1:$NGINX_PORT;"
  echo "    location / {"
  echo "      proxy_pass http://qor_dispatchers;"
  echo "      proxy_http_version 1.1;"
  echo "      proxy_set_header Connection \"\";"
  echo "      proxy_buffering off;"
  echo "      proxy_request_buffering off;"
  echo "      proxy_read_timeout 40s;"
  echo "      client_max_body_size 16m;"
  echo "      proxy_set_header QOR-Client-Cert \"\";"
  echo "      proxy_set_header QOR-Client-Name \"\";"
  echo "    }"
  echo "  }"
  echo "}"
} >"$WORK/nginx/nginx.conf"
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/error.log" &
qor_started $!
# Up once a probe through it reaches a node.
up=""
for _ in $(seq 1 200); do
  if qor_http_get "$NGINX_PORT" /p2p/healthz 2>/dev/null | head -1 | grep -q " 200"; then up=1; break; fi
  sleep 0.05
done
if [ -z "$up" ]; then
  echo "cluster-demo: nginx did not come up; its log:" >&2
  cat "$WORK/nginx/error.log" >&2 || true
  exit 1
fi
echo "== nginx on 127.0.0.1:$NGINX_PORT, round-robin over the three nodes"
echo

status=0
"$BIN/qor-p2p-demo" --dispatcher "http://127.0.0.1:$NGINX_PORT/p2p" "${DEMO_ARGS[@]}" || status=$?

echo
echo "== which node served what (requests answered, from each node's /metrics)"
printf '%-6s %-7s %6s %6s %6s %6s  %s\n' node port polls peer group other "round trips to Redis"
for n in $(seq 1 $NODES); do
  m="$(qor_http_get "${PORTS[$((n-1))]}" /metrics || true)"
  count() {  # sum of requests_total lines for a route, answered 200
    printf '%s\n' "$m" | awk -v r="$1" '$1 ~ "^qor_dispatcher_requests_total\\{route=\""r"\",status=\"200\"\\}" {s+=$2} END {print s+0}'
  }
  other=$(printf '%s\n' "$m" | awk '$1 ~ /^qor_dispatcher_requests_total/ && $1 !~ /status="200"/ {s+=$2} END {print s+0}')
  rtt=$(printf '%s\n' "$m" | awk '$1=="qor_dispatcher_store_round_trip_seconds_count"{c=$2} $1=="qor_dispatcher_store_round_trip_seconds_sum"{s=$2} END {if (c>0) printf "%d, mean %.3f ms", c, s/c*1000; else print 0}')
  printf '%-6s %-7s %6s %6s %6s %6s  %s\n' "$n" "${PORTS[$((n-1))]}" "$(count poll)" "$(count peer)" \
    "$(count group)" "$other" "$rtt"
done
echo "  polls, peer, group: requests answered 200 on the poll route, a peer's receiver"
echo "  and the group receiver; other: requests on any route answered with another"
echo "  status: here the script's first health probes (503 while a node's link to Redis"
echo "  comes up), or a poll that a newer one of the same peer took over (409)."
m="$(qor_http_get "${PORTS[0]}" /metrics || true)"
echo "cluster: $(printf '%s\n' "$m" | awk '$1=="qor_dispatcher_messages_queued_total"{q=$2} $1=="qor_dispatcher_messages_delivered_total"{d=$2} $1=="qor_dispatcher_messages_redelivered_total"{r=$2} END {printf "%d messages queued, %d delivered, %d answered again", q, d, r}')"
exit "$status"
