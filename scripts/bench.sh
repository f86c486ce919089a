#!/usr/bin/env bash
# Measures the project against its anchors in one run and writes
# bench/results/DATE.md (the table), DATE.csv, DATE-samples.csv and DATE.png.
#
#   scripts/bench.sh                 the full run (about 7 minutes after the build)
#   scripts/bench.sh --quick         shorter windows, same rows (about 4 minutes)
#   scripts/bench.sh --reps N        repetitions per row (at least 3; default 3)
#   scripts/bench.sh --project-build DIR
#                                    the dispatcher, platform and plug-in of
#                                    another build (DIR/bin, DIR/lib): "before"
#                                    figures of an older tree, with today's
#                                    bench programs
#   scripts/bench.sh --only send,big only those groups of rows (send, wrk,
#                                    latency, drain, big, mem, wake, expiry,
#                                    burst, sweep, causes); the others stay empty ("-")
#   QOR_BENCH_CPUS=S,X,R scripts/bench.sh
#                                    pins everything to three cores: servers
#                                    on S, senders on X, receivers and load
#                                    on R (for a machine shared with other
#                                    measurements; the four-worker rows then
#                                    get one core)
#
# Builds Release in build-bench/, installs nginx, wrk, gnuplot, strace and
# perf when missing (Debian), pins each process to its own cores when there
# are enough, and runs anchor and project repetitions in turn (the order
# swaps on every repetition). Everything listens on 127.0.0.1, on ephemeral
# ports; nginx runs with its own prefix and configuration in a temp folder.
# scripts/bench-report.py computes the medians and writes the report;
# docs/performance.md says what each row measures.
BUILD_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build-bench"
CMAKE_ARGS="${CMAKE_ARGS:-} -DCMAKE_BUILD_TYPE=Release"
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

QUICK=false
REPS=3
PROJECT_BUILD=""
ONLY=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) QUICK=true ;;
    --reps) REPS="$2"; shift ;;
    --project-build) PROJECT_BUILD="$(cd "$2" && pwd)"; shift ;;
    --only) ONLY=",$2,"; shift ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done
if ! [[ "$REPS" =~ ^[0-9]+$ ]] || [ "$REPS" -lt 3 ]; then
  echo "--reps wants a whole number of at least 3" >&2
  exit 2
fi
GROUPS_KNOWN=",send,wrk,latency,drain,big,mem,wake,expiry,burst,sweep,causes,"
for group in ${ONLY//,/ }; do
  if [[ "$GROUPS_KNOWN" != *",$group,"* ]]; then
    echo "--only: unknown group \"$group\" (groups: ${GROUPS_KNOWN//,/ })" >&2
    exit 2
  fi
done
# wanted GROUP: true when GROUP's rows run.
wanted() { [ -z "$ONLY" ] || [[ "$ONLY" == *",$1,"* ]]; }

# Only the benchmark needs these; the test suite does not.
QOR_NEEDS=("${QOR_BENCH_PACKAGES[@]}")
command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || QOR_NEEDS+=(nginx-light)
qor_build qor-msgdispatcher QORComHTTPEndPoint qor-bench-peer qor-bench-hold qor-bench-sweep qor-bench-burst \
  qor-anchor-post qor-anchor-poller qor-anchor-longpoll
NGINX="$(command -v nginx || echo /usr/sbin/nginx)"

BIN="$BUILD_DIR/bin"
DISPATCHER="$BIN/qor-msgdispatcher"
if [ -n "$PROJECT_BUILD" ]; then
  DISPATCHER="$PROJECT_BUILD/bin/qor-msgdispatcher"
  # The bench programs find libQORPlatform.so through their run path, which
  # LD_LIBRARY_PATH overrides; the platform loads the plug-in beside itself.
  export LD_LIBRARY_PATH="$PROJECT_BUILD/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
fi
export no_proxy="${no_proxy:+$no_proxy,}127.0.0.1,localhost"
export NO_PROXY="$no_proxy"

if $QUICK; then
  SEND_S=1 WRK_S=1 LAT_N=150 MEM_N=1000 WAKE_S=3 SWEEP_S=1
else
  SEND_S=2 WRK_S=3 LAT_N=500 MEM_N=2000 WAKE_S=10 SWEEP_S=2
fi
DRAIN_N=20000
LAT_GAP_US=2000  # between stamped sends: no message waits behind another
SEND_SIZES=(256 4096 16384 65536)
SWEEP_CONNS=(1 4 16 64)
BIG_BYTES=$((16 << 20))
# The core's default chunk size (QORP2PCoreSettings::chunkBytes), for the
# raw chain's "default" row.
DEFAULT_CHUNK_BYTES=$((256 << 10))

# Cores: a server (or one dispatcher thread), four for the four-worker rows,
# a sender, a receiver, four for wrk, and three for the idle peers. Core 0
# is left to interrupts. Without enough cores nothing is pinned.
CORES=$(nproc)
if [ -n "${QOR_BENCH_CPUS:-}" ]; then
  IFS=, read -r cpu_s cpu_x cpu_r <<<"$QOR_BENCH_CPUS"
  [ -n "$cpu_r" ] || { echo "QOR_BENCH_CPUS wants three cores: SERVER,SENDER,RECEIVER" >&2; exit 2; }
  PIN=true CPU_SERVER=$cpu_s CPU_SERVER4=$cpu_s CPU_SEND=$cpu_x CPU_RECV=$cpu_r CPU_LOAD=$cpu_r
  CPU_LOAD1=$cpu_r CPU_IDLE=("$cpu_s" "$cpu_x" "$cpu_r")
elif [ "$CORES" -ge 14 ]; then
  PIN=true CPU_SERVER=1 CPU_SERVER4=1-4 CPU_SEND=5 CPU_RECV=6 CPU_LOAD=7-10 CPU_LOAD1=7
  CPU_IDLE=(11 12 13)
else
  PIN=false CPU_SERVER="" CPU_SERVER4="" CPU_SEND="" CPU_RECV="" CPU_LOAD="" CPU_LOAD1=""
  CPU_IDLE=("" "" "")
fi
QOR_PIN=$PIN  # qor_pin pins only then
# Read whole before it is searched: grep -q stops at the first match, and
# under pipefail the writer's SIGPIPE would read as "no such flag".
DISPATCHER_HELP="$("$DISPATCHER" --help 2>&1 || true)"
DISPATCHER_THREADS_FLAG=()
if grep -q -- '--threads' <<<"$DISPATCHER_HELP"; then
  DISPATCHER_THREADS_FLAG=(--threads 4)
fi
# The rows that post fill mailboxes for seconds: lift the dispatcher's caps
# (those an older build has) so that the benchmark measures speed, not
# limits.
DISPATCHER_LIMITS=(--mailbox-max-messages 100000000 --mailbox-max-bytes 34359738368
  --max-connections 16384 --max-mailboxes 100000)
if grep -q -- '--max-queued-bytes' <<<"$DISPATCHER_HELP"; then
  DISPATCHER_LIMITS+=(--max-queued-bytes 34359738368)
fi
# Thousands of held polls need as many descriptors, in servers and client.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

WORK="$(mktemp -d "${TMPDIR:-/tmp}/qor-bench.XXXXXX")"
qor_clean_up_at_exit "$WORK"

SAMPLES="$WORK/samples.tsv"
: >"$SAMPLES"
say() { echo "[bench $(date +%H:%M:%S)] $*" >&2; }

# record KEY SIDE VALUE, SIDE being project or anchor.
record() {
  [ -n "$3" ] || qor_fail "no value for $1 ($2)"
  printf '%s\t%s\t%s\n' "$1" "$2" "$3" >>"$SAMPLES"
}

# start_dispatcher CORES [FLAGS...]: sets DPID, DPORT and DURL. Mailboxes
# may grow large: every row that posts gets a fresh dispatcher.
start_dispatcher() {
  local cores="$1"
  shift
  rm -f "$WORK/dport"
  qor_pin "$cores" "$DISPATCHER" --port 0 --port-file "$WORK/dport" --path p2p \
    "${DISPATCHER_LIMITS[@]}" "$@" 2>>"$WORK/dispatcher.log" &
  DPID=$!
  qor_started "$DPID"
  qor_wait_for "$WORK/dport" '^[0-9]+$'
  DPORT=$(cat "$WORK/dport")
  DURL="http://127.0.0.1:$DPORT/p2p"
}

start_longpoll() {
  rm -f "$WORK/lport"
  qor_pin "$1" "$BIN/qor-anchor-longpoll" --port-file "$WORK/lport" --hold-ms 120000 &
  LPID=$!
  qor_started "$LPID"
  qor_wait_for "$WORK/lport" '^[0-9]+$'
  LURL="http://127.0.0.1:$(cat "$WORK/lport")"
}

# start_nginx WORKERS CORES: sets NPID (the master), NPORT. POSTs under
# /p2p/msgreceiver/ are read whole into memory (the mirror module reads the
# body before the content phase) and answered 200; everything else is held
# by nothing and answered 200 without reading.
start_nginx() {
  local workers="$1" cores="$2" dir="$WORK/nginx" attempt
  rm -rf "$dir"
  mkdir -p "$dir/html"
  echo ok >"$dir/html/ok"
  for attempt in 1 2 3 4 5; do
    NPORT=$((20000 + RANDOM % 40000))
    cat >"$dir/nginx.conf" <<EOF
worker_processes $workers;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 16384; }
http {
  access_log off;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  keepalive_requests 1000000000;
  keepalive_timeout 120s;
  client_header_timeout 120s;
  client_max_body_size 64m;
  open_file_cache max=16 inactive=1h;
  open_file_cache_valid 1h;
  server {
    listen 127.0.0.1:$NPORT backlog=16384;
    root $dir/html;
    location /p2p/msgreceiver/ {
      client_body_buffer_size 32m;
      mirror /read-body;
      mirror_request_body on;
      try_files /ok /ok;
      error_page 405 =200 @ok;
    }
    location = /read-body { internal; return 204; }
    location @ok { return 200; }
    location / { return 200; }
  }
}
EOF
    qor_pin "$cores" "$NGINX" -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" 2>>"$dir/error.log" &
    NPID=$!
    qor_started "$NPID"
    sleep 0.3
    if kill -0 "$NPID" 2>/dev/null && "$BIN/qor-anchor-post" --url "http://127.0.0.1:$NPORT/p2p/msgreceiver/probe" \
      --bytes 16 --count 1 >/dev/null 2>&1; then
      return 0
    fi
    qor_stop "$NPID"
  done
  qor_fail "nginx did not start: $(tail -3 "$dir/error.log")"
}

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
# Voluntary and involuntary context switches of every thread: each is the
# thread waking up.
switches() { cat "/proc/$1/task/"*/status 2>/dev/null | awk '/ctxt_switches/ {n += $2} END {print n + 0}'; }

peer() { "$BIN/qor-bench-peer" "$@"; }

# --- the rows -----------------------------------------------------------

# send SIZE SIDE: chunks/s and CPU per chunk of one sender, to one mailbox.
m_send() {
  local size="$1" side="$2" out="$WORK/send.out"
  # The anchor posts what the project's one chunk weighs: the message and
  # the chunk header (60 bytes and the texts "sender", "bench", "bytes").
  local wire=$((size + 60 + 6 + 5 + 5))
  start_dispatcher "$CPU_SERVER"
  if [ "$side" = project ]; then
    qor_pin "$CPU_SEND" "$BIN/qor-bench-peer" --name sender --dispatcher "$DURL" --mode send --to sink \
      --bytes "$size" --seconds "$SEND_S" >"$out"
    [ "$(qor_value wire_bytes "$out")" = "$wire" ] || qor_fail "a $size B message is not one $wire B chunk"
  else
    qor_pin "$CPU_SEND" "$BIN/qor-anchor-post" --url "$DURL/msgreceiver/peer/sink" --bytes "$wire" \
      --seconds "$SEND_S" >"$out"
  fi
  record "send_rate_$size" "$side" "$(qor_value rate "$out")"
  record "send_mibps_$size" "$side" "$(awk -v r="$(qor_value rate "$out")" -v n="$size" \
    'BEGIN { printf "%.2f", r * n / 1048576 }')"
  record "send_cpu_$size" "$side" "$(qor_value cpu_us_per_request "$out")$(qor_value cpu_us_per_message "$out")"
  qor_stop "$DPID"
}

# wrk KEY SIZE CONNS SERVERCORES WORKERS SECONDS [drained] SIDE: POSTs/s of
# wrk at the dispatcher's peer route (project) or nginx reading the body
# (anchor). With "drained" a raw poller takes from the sink meanwhile, so
# that the dispatcher delivers what it is sent instead of keeping it all
# (nginx keeps nothing either).
m_wrk() {
  local key="$1" size="$2" conns="$3" cores="$4" workers="$5" seconds="$6" side="$7"
  local drained="" ppid=""
  if [ "$side" = drained ]; then
    drained=drained
    side="$8"
  fi
  local out="$WORK/wrk.out" url threads=$((conns < 4 ? conns : 4)) load="$CPU_LOAD"
  [ "$threads" -eq 1 ] && load="$CPU_LOAD1"
  if [ "$side" = project ]; then
    if [ "$workers" -gt 1 ]; then start_dispatcher "$cores" "${DISPATCHER_THREADS_FLAG[@]}"; else start_dispatcher "$cores"; fi
    url="$DURL/msgreceiver/peer/sink"
    if [ "$drained" = drained ]; then
      # One raw poller keeps up with about half of what wrk posts: four
      # names, a poller each.
      url="${url}-"
      for i in 0 1 2 3; do
        qor_pin "$CPU_RECV" "$BIN/qor-anchor-poller" --url "$DURL/msgdispatcher/sink-$i" \
          --seconds $((seconds + 1)) >/dev/null &
        ppid="$ppid $!"
        qor_started "$!"
      done
    fi
  else
    start_nginx "$workers" "$cores"
    url="http://127.0.0.1:$NPORT/p2p/msgreceiver/peer/sink"
  fi
  QOR_BENCH_BYTES="$size" QOR_BENCH_SINKS="${drained:+4}" qor_pin "$load" wrk -t "$threads" -c "$conns" -d "${seconds}s" \
    -s "$ROOT/bench/wrk/post.lua" "$url" >"$out"
  [ "$(qor_value errors "$out")" = 0 ] || qor_fail "wrk saw errors against the $side: $(cat "$out")"
  record "$key" "$side" "$(qor_value rate "$out")"
  record "${key}_p50" "$side" "$(qor_value latency_us_p50 "$out")"
  record "${key}_p99" "$side" "$(qor_value latency_us_p99 "$out")"
  if [ -n "$ppid" ]; then
    # shellcheck disable=SC2086
    for i in $ppid; do wait "$i" || qor_fail "a poller draining the sinks failed"; done
    # shellcheck disable=SC2086
    qor_stop $ppid
  fi
  if [ "$side" = project ]; then qor_stop "$DPID"; else qor_stop "$NPID"; fi
}

# latency SIZE SIDE: from the send call to the receiving handler (project:
# peer -> dispatcher -> peer; anchor: raw POST -> long-poll server -> raw
# poller), one message at a time.
m_latency() {
  local size="$1" side="$2" out="$WORK/recv.out" rpid
  rm -f "$out"
  if [ "$side" = project ]; then
    start_dispatcher "$CPU_SERVER"
    qor_pin "$CPU_RECV" "$BIN/qor-bench-peer" --name receiver --dispatcher "$DURL" --mode receive \
      --count "$LAT_N" --stamp >"$out" &
    rpid=$!
    qor_started "$rpid"
    qor_wait_for "$out" '^ready$'
    sleep 0.2
    qor_pin "$CPU_SEND" "$BIN/qor-bench-peer" --name sender --dispatcher "$DURL" --mode send --to receiver \
      --bytes "$size" --count "$LAT_N" --interval-us "$LAT_GAP_US" --stamp >/dev/null
  else
    start_longpoll "$CPU_SERVER"
    qor_pin "$CPU_RECV" "$BIN/qor-anchor-poller" --url "$LURL/poll/receiver" --count "$LAT_N" --stamp >"$out" &
    rpid=$!
    qor_started "$rpid"
    qor_wait_for "$out" '^ready$'
    sleep 0.2
    qor_pin "$CPU_SEND" "$BIN/qor-anchor-post" --url "$LURL/post/receiver" --bytes "$size" \
      --count "$LAT_N" --interval-us "$LAT_GAP_US" --stamp >/dev/null
  fi
  wait "$rpid" || qor_fail "the $side receiver failed"
  record "lat_p50_$size" "$side" "$(qor_value latency_us_p50 "$out")"
  record "lat_p99_$size" "$side" "$(qor_value latency_us_p99 "$out")"
  if [ "$side" = project ]; then qor_stop "$DPID"; else qor_stop "$LPID"; fi
}

# drain SIDE: one receiver empties a mailbox of DRAIN_N queued 256 B
# messages (real chunks, queued by the project's sender).
m_drain() {
  local side="$1" out="$WORK/drain.out"
  start_dispatcher "$CPU_SERVER"
  qor_pin "$CPU_SEND" "$BIN/qor-bench-peer" --name filler --dispatcher "$DURL" --mode send --to drain \
    --bytes 256 --count "$DRAIN_N" >/dev/null
  if [ "$side" = project ]; then
    qor_pin "$CPU_RECV" "$BIN/qor-bench-peer" --name drain --dispatcher "$DURL" --mode receive \
      --count "$DRAIN_N" >"$out"
  else
    # Acknowledging by id, as the project does: the faster of the two ways.
    qor_pin "$CPU_RECV" "$BIN/qor-anchor-poller" --url "$DURL/msgdispatcher/drain" --count "$DRAIN_N" \
      --ack >"$out"
  fi
  record drain_rate "$side" "$(qor_value drain_rate "$out")"
  qor_stop "$DPID"
}

# big SIDE [CHUNK]: three 16 MiB messages A -> B (MiB/s from the first send
# to the last arrival), or three libcurl uploads of 16 MiB to nginx.
m_big() {
  local side="$1" chunk="${2:-}" out="$WORK/big.out" rpid
  rm -f "$out"
  if [ "$side" = anchor ]; then
    start_nginx 1 "$CPU_SERVER"
    qor_pin "$CPU_SEND" "$BIN/qor-anchor-post" --url "http://127.0.0.1:$NPORT/p2p/msgreceiver/peer/big" \
      --bytes "$BIG_BYTES" --count 3 >"$out"
    record big_default anchor "$(qor_value mib_per_s "$out")"
    record big_1mib anchor "$(qor_value mib_per_s "$out")"
    record big_chain_default anchor "$(qor_value mib_per_s "$out")"
    record big_chain_1mib anchor "$(qor_value mib_per_s "$out")"
    qor_stop "$NPID"
    return
  fi
  start_dispatcher "$CPU_SERVER"
  qor_pin "$CPU_RECV" "$BIN/qor-bench-peer" --name receiver --dispatcher "$DURL" --mode receive \
    --count 3 --stamp >"$out" &
  rpid=$!
  qor_started "$rpid"
  qor_wait_for "$out" '^ready$'
  sleep 0.2
  # Without CHUNK, the sender's own default chunk size (that of the build
  # measured), whatever the caller's environment says.
  (
    unset QOR_P2P_CHUNK_BYTES
    [ -z "$chunk" ] || export QOR_P2P_CHUNK_BYTES="$chunk"
    qor_pin "$CPU_SEND" "$BIN/qor-bench-peer" --name sender \
      --dispatcher "$DURL" --mode send --to receiver --bytes "$BIG_BYTES" --count 3 --stamp >/dev/null
  )
  wait "$rpid" || qor_fail "the 16 MiB receiver failed"
  if [ -n "$chunk" ]; then record big_1mib project "$(qor_value mib_per_s "$out")"; else
    record big_default project "$(qor_value mib_per_s "$out")"; fi
  qor_stop "$DPID"
}

# big_chain [CHUNK]: the raw chain through the same dispatcher, the bound of
# any design that posts one chunk per request and takes one per poll: the
# raw POST loop sends the three messages' worth of chunk-sized bodies
# (chunk + its 76 header bytes, stamped) to a mailbox while the raw poller
# drains it; MiB/s from the first send to the last receipt.
m_big_chain() {
  local chunk="${1:-$DEFAULT_CHUNK_BYTES}" out="$WORK/chain.out" rpid n
  n=$((3 * BIG_BYTES / chunk))
  rm -f "$out"
  start_dispatcher "$CPU_SERVER"
  qor_pin "$CPU_RECV" "$BIN/qor-anchor-poller" --url "$DURL/msgdispatcher/receiver" --count "$n" \
    --stamp >"$out" &
  rpid=$!
  qor_started "$rpid"
  qor_wait_for "$out" '^ready$'
  sleep 0.2
  qor_pin "$CPU_SEND" "$BIN/qor-anchor-post" --url "$DURL/msgreceiver/peer/receiver" \
    --bytes $((chunk + 76)) --count "$n" --stamp >/dev/null
  wait "$rpid" || qor_fail "the raw chain's poller failed"
  if [ "$chunk" = "$DEFAULT_CHUNK_BYTES" ]; then record big_chain_default project "$(qor_value mib_per_s "$out")"; else
    record big_chain_1mib project "$(qor_value mib_per_s "$out")"; fi
  qor_stop "$DPID"
}

# mem SERVER: RSS growth of the server over MEM_N held polls, KB per poll.
m_mem() {
  local server="$1" out="$WORK/hold.out" pid port prefix partial=() hpid before after
  case "$server" in
    dispatcher)
      start_dispatcher "$CPU_SERVER" --hold-ms 120000
      pid=$DPID port=$DPORT prefix=/p2p/msgdispatcher/
      "$BIN/qor-anchor-post" --url "$DURL/msgdispatcher" --bytes 0 --count 1 >/dev/null ;;
    longpoll)
      start_longpoll "$CPU_SERVER"
      pid=$LPID port=${LURL##*:} prefix=/poll/
      "$BIN/qor-anchor-post" --url "$LURL/post/warm" --bytes 16 --count 1 >/dev/null ;;
    nginx)
      start_nginx 1 "$CPU_SERVER"
      pid=$(cat "/proc/$NPID/task/$NPID/children" | awk '{print $1}')
      port=$NPORT prefix=/p2p/msgdispatcher/ partial=(--partial) ;;
  esac
  sleep 0.3
  before=$(rss_kb "$pid")
  "$BIN/qor-bench-hold" --port "$port" --target-prefix "$prefix" --count "$MEM_N" \
    --seconds 60 "${partial[@]}" >"$out" &
  hpid=$!
  qor_started "$hpid"
  qor_wait_for "$out" '^held=' 30
  sleep 1
  after=$(rss_kb "$pid")
  qor_stop "$hpid"
  local kb
  kb=$(awk -v a="$after" -v b="$before" -v n="$MEM_N" 'BEGIN { printf "%.2f", (a - b) / n }')
  case "$server" in
    dispatcher) record mem_kb project "$kb"; record mem_kb_nginx project "$kb"; qor_stop "$DPID" ;;
    longpoll) record mem_kb anchor "$kb"; qor_stop "$LPID" ;;
    nginx) record mem_kb_nginx anchor "$kb"; qor_stop "$NPID" ;;
  esac
}

# wake: three idle processes side by side, each with its own dispatcher and
# core: a peer, the raw poller, and a peer whose dispatcher was stopped.
m_wake() {
  local -a pids dpids
  local i c0 c1 kind out
  for i in 0 1 2; do
    start_dispatcher "${CPU_IDLE[$i]}"
    dpids[$i]=$DPID
    out="$WORK/idle$i.out"
    rm -f "$out"
    if [ "$i" = 1 ]; then
      qor_pin "${CPU_IDLE[$i]}" "$BIN/qor-anchor-poller" --url "$DURL/msgdispatcher/idle$i" \
        --seconds $((WAKE_S + 5)) >"$out" &
    else
      qor_pin "${CPU_IDLE[$i]}" "$BIN/qor-bench-peer" --name "idle$i" --dispatcher "$DURL" --mode idle \
        --seconds $((WAKE_S + 5)) >"$out" &
    fi
    pids[$i]=$!
    qor_started "${pids[$i]}"
    qor_wait_for "$out" '^ready$'
  done
  sleep 0.5
  qor_stop "${dpids[2]}"
  sleep 1
  local -a start
  for i in 0 1 2; do start[$i]=$(switches "${pids[$i]}"); done
  sleep "$WAKE_S"
  for i in 0 1 2; do
    c1=$(switches "${pids[$i]}")
    c0=$(awk -v a="$c1" -v b="${start[$i]}" -v s="$WAKE_S" 'BEGIN { printf "%.2f", (a - b) / s }')
    case "$i" in
      0) record wake_idle project "$c0" ;;
      1) record wake_idle anchor "$c0" ;;
      2) record wake_down project "$c0" ;;
    esac
  done
  qor_stop "${pids[@]}" "${dpids[0]}" "${dpids[1]}"
}

# expiry CASE SIDE: rounds of a small send and a poll, every 500 µs, timed
# from when each was due, across the window in which mailboxes filled
# beforehand linger out (project) or, with a long linger, stay (anchor).
m_expiry() {
  local case="$1" side="$2" out="$WORK/expiry.out" fill linger=$EXPIRY_LINGER_MS
  case "$case" in
    256) fill=(--messages 100000 --bytes 256) ;;
    1m) fill=(--messages 1000 --bytes 1048576) ;;
    many) fill=(--mailboxes 50000 --messages 1 --bytes 16 --connections 64) ;;
  esac
  [ "$side" = anchor ] && linger=600000
  start_dispatcher "$CPU_SERVER" --linger-ms "$linger"
  qor_pin "$CPU_SEND" "$BIN/qor-bench-sweep" --url "$DURL" --linger-ms "$EXPIRY_LINGER_MS" \
    --interval-us 500 "${fill[@]}" >"$out" || qor_fail "qor-bench-sweep failed ($case, $side)"
  local dropped
  dropped=$(qor_value mailboxes_dropped "$out")
  if [ "$side" = project ]; then [ "$dropped" -gt 0 ]; else [ "$dropped" = 0 ]; fi ||
    qor_fail "expiry $case: $dropped mailboxes dropped on the $side side"
  record "expiry_${case}_p99" "$side" "$(qor_value round_us_p99 "$out")"
  record "expiry_${case}_max" "$side" "$(qor_value round_us_max "$out")"
  qor_stop "$DPID"
}
EXPIRY_LINGER_MS=6000

# burst: BURST_N polls opened at once on a fresh dispatcher; the time until
# it holds them all, and the kernel's listen overflows meanwhile.
m_burst() {
  local out="$WORK/burst.out"
  start_dispatcher "$CPU_SERVER4" --hold-ms 120000
  qor_pin "$CPU_LOAD1" "$BIN/qor-bench-burst" --port "$DPORT" --target-prefix /p2p/msgdispatcher/ \
    --metrics-path /p2p/metrics --count "$BURST_N" >"$out" || qor_fail "qor-bench-burst failed"
  record burst_held_ms project "$(qor_value held_ms "$out")"
  record burst_overflows project "$(qor_value listen_overflows "$out")"
  qor_stop "$DPID"
}
BURST_N=10000

# --- the run ------------------------------------------------------------

# interleave REP FN ARGS...: FN ARGS anchor and FN ARGS project; the anchor
# goes first on odd repetitions, second on even ones.
interleave() {
  local rep="$1"
  shift
  if [ $((rep % 2)) = 1 ]; then
    "$@" anchor
    "$@" project
  else
    "$@" project
    "$@" anchor
  fi
}

T0=$SECONDS
say "cores: $CORES, pinned: $PIN${QOR_BENCH_CPUS:+ (to $QOR_BENCH_CPUS)}, repetitions: $REPS, quick: $QUICK${PROJECT_BUILD:+, project from $PROJECT_BUILD}"
say "dispatcher: ${DISPATCHER_THREADS_FLAG[*]:-one I/O thread (it has no --threads flag)}"
say "rows: $(if [ -n "$ONLY" ]; then echo "${ONLY:1:-1}"; else echo all; fi)"
for ((rep = 1; rep <= REPS; rep++)); do
  if wanted send; then
    say "repetition $rep of $REPS: send"
    for size in "${SEND_SIZES[@]}"; do interleave "$rep" m_send "$size"; done
  fi
  if wanted wrk; then
    say "repetition $rep of $REPS: the dispatcher under wrk"
    interleave "$rep" m_wrk wrk_64k 65536 4 "$CPU_SERVER" 1 "$WRK_S"
    interleave "$rep" m_wrk wrk_64k_drained 65536 4 "$CPU_SERVER" 1 "$WRK_S" drained
    interleave "$rep" m_wrk wrk_256_c16 256 16 "$CPU_SERVER4" 4 "$WRK_S"
  fi
  say "repetition $rep of $REPS: latency, drain, 16 MiB"
  if wanted latency; then for size in 65536 256; do interleave "$rep" m_latency "$size"; done; fi
  if wanted drain; then interleave "$rep" m_drain; fi
  if wanted big; then
    m_big anchor
    m_big project
    m_big project 1048576
    m_big_chain
    m_big_chain 1048576
  fi
  say "repetition $rep of $REPS: held polls, wake-ups, expiry"
  if wanted mem; then
    m_mem longpoll
    m_mem dispatcher
    m_mem nginx
  fi
  if wanted wake; then m_wake; fi
  if wanted expiry; then for case in 256 1m many; do interleave "$rep" m_expiry "$case"; done; fi
  if wanted burst; then m_burst; fi
done

if wanted sweep; then
  say "latency against concurrency (once)"
  for c in "${SWEEP_CONNS[@]}"; do
    m_wrk "sweep_c$c" 256 "$c" "$CPU_SERVER" 1 "$SWEEP_S" anchor
    m_wrk "sweep_c$c" 256 "$c" "$CPU_SERVER" 1 "$SWEEP_S" project
  done
fi

# --- causes: syscalls per request, the checksum's share of CPU ----------

# syscalls PID URL: strace -c of PID over 1000 POSTs of 64 KiB from one raw
# libcurl loop; prints "reads epoll_waits all" per request.
syscalls() {
  local pid="$1" url="$2" st="$WORK/strace.out" spid
  strace -c -f -p "$pid" -o "$st" 2>/dev/null &
  spid=$!
  sleep 0.5
  "$BIN/qor-anchor-post" --url "$url" --bytes 65610 --count 1000 >/dev/null
  sleep 0.2
  kill -INT "$spid"
  wait "$spid" 2>/dev/null || true
  # Columns: % time, seconds, usecs/call, calls, [errors,] syscall.
  awk '$NF == "recvfrom" || $NF == "read" || $NF == "recvmsg" {r += $4}
       $NF == "epoll_wait" {e += $4}
       $NF == "total" {t = $4}
       END {printf "%.1f %.1f %.1f\n", r / 1000, e / 1000, t / 1000}' "$st"
}
SYSCALLS_DISPATCHER="- - -" SYSCALLS_NGINX="- - -"
if wanted causes && command -v strace >/dev/null 2>&1; then
  say "syscalls per 64 KiB POST"
  start_dispatcher "$CPU_SERVER"
  SYSCALLS_DISPATCHER=$(syscalls "$DPID" "$DURL/msgreceiver/peer/sink")
  qor_stop "$DPID"
  start_nginx 1 "$CPU_SERVER"
  SYSCALLS_NGINX=$(syscalls "$(awk '{print $1}' "/proc/$NPID/task/$NPID/children")" \
    "http://127.0.0.1:$NPORT/p2p/msgreceiver/peer/sink")
  qor_stop "$NPID"
fi

# crc_share REPORT: the percentage of the samples in CRC-32 code.
crc_share() {
  perf report -i "$1" --stdio --sort symbol 2>/dev/null |
    awk '/^#/ {next} tolower($0) ~ /crc32/ {gsub("%", "", $1); s += $1} END {printf "%.1f", s}'
}
CRC_SENDER="-" CRC_RECEIVER="-"
if wanted causes && perf record -q -o "$WORK/perf.check" -- true >/dev/null 2>&1; then
  say "the checksum's share of CPU (perf)"
  start_dispatcher "$CPU_SERVER"
  qor_pin "$CPU_SEND" perf record -q -F 2999 -o "$WORK/perf.send" -- "$BIN/qor-bench-peer" --name sender \
    --dispatcher "$DURL" --mode send --to receiver --bytes 65536 --count 3000 >/dev/null 2>&1
  qor_pin "$CPU_RECV" perf record -q -F 2999 -o "$WORK/perf.recv" -- "$BIN/qor-bench-peer" \
    --name receiver --dispatcher "$DURL" --mode receive --count 3000 >/dev/null 2>&1
  qor_stop "$DPID"
  CRC_SENDER=$(crc_share "$WORK/perf.send")
  CRC_RECEIVER=$(crc_share "$WORK/perf.recv")
fi

# --- the report ---------------------------------------------------------

NAME=$(date +%Y-%m-%d)
$QUICK && NAME="$NAME-quick"
# A run of some rows is a check, not a result to keep beside the full runs.
[ -n "$ONLY" ] && ! $QUICK && NAME="$NAME-only"
RESULTS="$ROOT/bench/results"
mkdir -p "$RESULTS"
# A full run never overwrites an earlier one of the same day: that one may
# be the "before" of a change.
if ! $QUICK && [ -z "$ONLY" ] && [ -e "$RESULTS/$NAME.md" ]; then
  n=2
  while [ -e "$RESULTS/$NAME-$n.md" ]; do n=$((n + 1)); done
  NAME="$NAME-$n"
fi
# The statistics, the table, the CSV files and the plot's data.
REPORT_ARGS=(
  --samples "$SAMPLES" --results "$RESULTS" --name "$NAME" --plot-data "$WORK"
  --tree "$(git -C "$ROOT" log -1 --format='%h %s' 2>/dev/null || true)"
  --project-build "$PROJECT_BUILD"
  --cores "$CORES" --cpu "$(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)"
  --pinned "$PIN" --cpus "${QOR_BENCH_CPUS:-}" --only "${ONLY:+${ONLY:1:-1}}" --reps "$REPS"
  --threads "${DISPATCHER_THREADS_FLAG[1]:-1}" --drain-n "$DRAIN_N" --mem-n "$MEM_N"
  --send-sizes "$(IFS=,; echo "${SEND_SIZES[*]}")" --sweep-conns "$(IFS=,; echo "${SWEEP_CONNS[*]}")"
  --syscalls-dispatcher "$SYSCALLS_DISPATCHER" --syscalls-nginx "$SYSCALLS_NGINX"
  --crc-sender "$CRC_SENDER" --crc-receiver "$CRC_RECEIVER"
)
$QUICK && REPORT_ARGS+=(--quick)
python3 "$ROOT/scripts/bench-report.py" "${REPORT_ARGS[@]}" || qor_fail "the report failed"
MD="$RESULTS/$NAME.md"
# A run of some rows only may leave a plot without data: that is no failure.
plot_ok=true
gnuplot <<EOF || plot_ok=false
set terminal pngcairo size 1200,480 font "sans,10"
set output "$RESULTS/$NAME.png"
set multiplot layout 1,2 title "$NAME"
set title "send: throughput against payload size"
set logscale x 2
set xlabel "payload (bytes, one chunk)"
set ylabel "MiB/s"
set key top left
plot "$WORK/throughput.dat" using 1:2 with linespoints title "project (QORP2PHost)", \
     "" using 1:3 with linespoints title "raw libcurl POST loop"
set title "256 B POSTs: latency percentiles against concurrency"
set xlabel "connections"
set ylabel "latency (µs)"
set logscale y
plot "$WORK/latency.dat" using 1:2 with linespoints title "dispatcher p50", \
     "" using 1:3 with linespoints title "dispatcher p99", \
     "" using 1:4 with linespoints dashtype 2 title "nginx p50", \
     "" using 1:5 with linespoints dashtype 2 title "nginx p99"
unset multiplot
EOF

if ! $plot_ok; then
  [ -n "$ONLY" ] || qor_fail "gnuplot failed"
  say "no plot: these rows give it no data"
fi
say "done in $((SECONDS - T0)) s: $MD"
cat "$MD"
