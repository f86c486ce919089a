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
STARTED=()
cleanup() {
  local pid
  for pid in "${STARTED[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${STARTED[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

SAMPLES="$WORK/samples.tsv"
: >"$SAMPLES"
say() { echo "[bench $(date +%H:%M:%S)] $*" >&2; }
fail() { echo "bench: $*" >&2; exit 1; }

# pin CORES CMD...: CMD on those cores. Run in the background (`pin ... &`),
# the subshell becomes CMD, so that $! is CMD's own process id.
pin() {
  local cores="$1"
  shift
  if $PIN && [ -n "$cores" ]; then set -- taskset -c "$cores" "$@"; fi
  if [ "$BASHPID" != "$$" ]; then exec "$@"; else "$@"; fi
}

# value KEY FILE: the value of a key=value line.
value() { sed -n "s/^$1=//p" "$2" | tail -1; }

# record KEY SIDE VALUE, SIDE being project or anchor.
record() {
  [ -n "$3" ] || fail "no value for $1 ($2)"
  printf '%s\t%s\t%s\n' "$1" "$2" "$3" >>"$SAMPLES"
}

# wait_for FILE REGEX [SECONDS]: until a line of FILE matches.
wait_for() {
  local i
  for ((i = 0; i < ${3:-10} * 50; i++)); do
    grep -qE "$2" "$1" 2>/dev/null && return 0
    sleep 0.02
  done
  fail "no \"$2\" in $1 within ${3:-10} s"
}

stop() {
  local pid
  for pid in "$@"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}

# start_dispatcher CORES [FLAGS...]: sets DPID, DPORT and DURL. Mailboxes
# may grow large: every row that posts gets a fresh dispatcher.
start_dispatcher() {
  local cores="$1"
  shift
  rm -f "$WORK/dport"
  pin "$cores" "$DISPATCHER" --port 0 --port-file "$WORK/dport" --path p2p \
    "${DISPATCHER_LIMITS[@]}" "$@" 2>>"$WORK/dispatcher.log" &
  DPID=$!
  STARTED+=("$DPID")
  wait_for "$WORK/dport" '^[0-9]+$'
  DPORT=$(cat "$WORK/dport")
  DURL="http://127.0.0.1:$DPORT/p2p"
}

start_longpoll() {
  rm -f "$WORK/lport"
  pin "$1" "$BIN/qor-anchor-longpoll" --port-file "$WORK/lport" --hold-ms 120000 &
  LPID=$!
  STARTED+=("$LPID")
  wait_for "$WORK/lport" '^[0-9]+$'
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
    pin "$cores" "$NGINX" -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" 2>>"$dir/error.log" &
    NPID=$!
    STARTED+=("$NPID")
    sleep 0.3
    if kill -0 "$NPID" 2>/dev/null && "$BIN/qor-anchor-post" --url "http://127.0.0.1:$NPORT/p2p/msgreceiver/probe" \
      --bytes 16 --count 1 >/dev/null 2>&1; then
      return 0
    fi
    stop "$NPID"
  done
  fail "nginx did not start: $(tail -3 "$dir/error.log")"
}

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
# Voluntary and involuntary context switches of every thread: each is the
# thread waking up.
switches() { cat "/proc/$1/task/"*/status 2>/dev/null | awk '/ctxt_switches/ {n += $2} END {print n + 0}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "-"; else printf "%.3f", a / b }'; }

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
    pin "$CPU_SEND" "$BIN/qor-bench-peer" --name sender --dispatcher "$DURL" --mode send --to sink \
      --bytes "$size" --seconds "$SEND_S" >"$out"
    [ "$(value wire_bytes "$out")" = "$wire" ] || fail "a $size B message is not one $wire B chunk"
  else
    pin "$CPU_SEND" "$BIN/qor-anchor-post" --url "$DURL/msgreceiver/peer/sink" --bytes "$wire" \
      --seconds "$SEND_S" >"$out"
  fi
  record "send_rate_$size" "$side" "$(value rate "$out")"
  record "send_mibps_$size" "$side" "$(awk -v r="$(value rate "$out")" -v n="$size" \
    'BEGIN { printf "%.2f", r * n / 1048576 }')"
  record "send_cpu_$size" "$side" "$(value cpu_us_per_request "$out")$(value cpu_us_per_message "$out")"
  stop "$DPID"
}

# wrk KEY SIZE CONNS SERVERCORES WORKERS SECONDS SIDE: POSTs/s of wrk at
# the dispatcher's peer route (project) or nginx reading the body (anchor).
m_wrk() {
  local key="$1" size="$2" conns="$3" cores="$4" workers="$5" seconds="$6" side="$7"
  local out="$WORK/wrk.out" url threads=$((conns < 4 ? conns : 4)) load="$CPU_LOAD"
  [ "$threads" -eq 1 ] && load="$CPU_LOAD1"
  if [ "$side" = project ]; then
    if [ "$workers" -gt 1 ]; then start_dispatcher "$cores" "${DISPATCHER_THREADS_FLAG[@]}"; else start_dispatcher "$cores"; fi
    url="$DURL/msgreceiver/peer/sink"
  else
    start_nginx "$workers" "$cores"
    url="http://127.0.0.1:$NPORT/p2p/msgreceiver/peer/sink"
  fi
  QOR_BENCH_BYTES="$size" pin "$load" wrk -t "$threads" -c "$conns" -d "${seconds}s" \
    -s "$ROOT/bench/wrk/post.lua" "$url" >"$out"
  [ "$(value errors "$out")" = 0 ] || fail "wrk saw errors against the $side: $(cat "$out")"
  record "$key" "$side" "$(value rate "$out")"
  record "${key}_p50" "$side" "$(value latency_us_p50 "$out")"
  record "${key}_p99" "$side" "$(value latency_us_p99 "$out")"
  if [ "$side" = project ]; then stop "$DPID"; else stop "$NPID"; fi
}

# latency SIZE SIDE: from the send call to the receiving handler (project:
# peer -> dispatcher -> peer; anchor: raw POST -> long-poll server -> raw
# poller), one message at a time.
m_latency() {
  local size="$1" side="$2" out="$WORK/recv.out" rpid
  rm -f "$out"
  if [ "$side" = project ]; then
    start_dispatcher "$CPU_SERVER"
    pin "$CPU_RECV" "$BIN/qor-bench-peer" --name receiver --dispatcher "$DURL" --mode receive \
      --count "$LAT_N" --stamp >"$out" &
    rpid=$!
    STARTED+=("$rpid")
    wait_for "$out" '^ready$'
    sleep 0.2
    pin "$CPU_SEND" "$BIN/qor-bench-peer" --name sender --dispatcher "$DURL" --mode send --to receiver \
      --bytes "$size" --count "$LAT_N" --interval-us "$LAT_GAP_US" --stamp >/dev/null
  else
    start_longpoll "$CPU_SERVER"
    pin "$CPU_RECV" "$BIN/qor-anchor-poller" --url "$LURL/poll/receiver" --count "$LAT_N" --stamp >"$out" &
    rpid=$!
    STARTED+=("$rpid")
    wait_for "$out" '^ready$'
    sleep 0.2
    pin "$CPU_SEND" "$BIN/qor-anchor-post" --url "$LURL/post/receiver" --bytes "$size" \
      --count "$LAT_N" --interval-us "$LAT_GAP_US" --stamp >/dev/null
  fi
  wait "$rpid" || fail "the $side receiver failed"
  record "lat_p50_$size" "$side" "$(value latency_us_p50 "$out")"
  record "lat_p99_$size" "$side" "$(value latency_us_p99 "$out")"
  if [ "$side" = project ]; then stop "$DPID"; else stop "$LPID"; fi
}

# drain SIDE: one receiver empties a mailbox of DRAIN_N queued 256 B
# messages (real chunks, queued by the project's sender).
m_drain() {
  local side="$1" out="$WORK/drain.out"
  start_dispatcher "$CPU_SERVER"
  pin "$CPU_SEND" "$BIN/qor-bench-peer" --name filler --dispatcher "$DURL" --mode send --to drain \
    --bytes 256 --count "$DRAIN_N" >/dev/null
  if [ "$side" = project ]; then
    pin "$CPU_RECV" "$BIN/qor-bench-peer" --name drain --dispatcher "$DURL" --mode receive \
      --count "$DRAIN_N" >"$out"
  else
    pin "$CPU_RECV" "$BIN/qor-anchor-poller" --url "$DURL/msgdispatcher/drain" --count "$DRAIN_N" >"$out"
  fi
  record drain_rate "$side" "$(value drain_rate "$out")"
  stop "$DPID"
}

# big SIDE [CHUNK]: three 16 MiB messages A -> B (MiB/s from the first send
# to the last arrival), or three libcurl uploads of 16 MiB to nginx.
m_big() {
  local side="$1" chunk="${2:-}" out="$WORK/big.out" rpid
  rm -f "$out"
  if [ "$side" = anchor ]; then
    start_nginx 1 "$CPU_SERVER"
    pin "$CPU_SEND" "$BIN/qor-anchor-post" --url "http://127.0.0.1:$NPORT/p2p/msgreceiver/peer/big" \
      --bytes "$BIG_BYTES" --count 3 >"$out"
    record big_default anchor "$(value mib_per_s "$out")"
    record big_1mib anchor "$(value mib_per_s "$out")"
    record big_chain_default anchor "$(value mib_per_s "$out")"
    record big_chain_1mib anchor "$(value mib_per_s "$out")"
    stop "$NPID"
    return
  fi
  start_dispatcher "$CPU_SERVER"
  pin "$CPU_RECV" "$BIN/qor-bench-peer" --name receiver --dispatcher "$DURL" --mode receive \
    --count 3 --stamp >"$out" &
  rpid=$!
  STARTED+=("$rpid")
  wait_for "$out" '^ready$'
  sleep 0.2
  QOR_P2P_CHUNK_BYTES="${chunk:-65536}" pin "$CPU_SEND" "$BIN/qor-bench-peer" --name sender \
    --dispatcher "$DURL" --mode send --to receiver --bytes "$BIG_BYTES" --count 3 --stamp >/dev/null
  wait "$rpid" || fail "the 16 MiB receiver failed"
  if [ -n "$chunk" ]; then record big_1mib project "$(value mib_per_s "$out")"; else
    record big_default project "$(value mib_per_s "$out")"; fi
  stop "$DPID"
}

# big_chain [CHUNK]: the raw chain through the same dispatcher, the bound of
# any design that posts one chunk per request and takes one per poll: the
# raw POST loop sends the three messages' worth of chunk-sized bodies
# (chunk + its 76 header bytes, stamped) to a mailbox while the raw poller
# drains it; MiB/s from the first send to the last receipt.
m_big_chain() {
  local chunk="${1:-65536}" out="$WORK/chain.out" rpid n
  n=$((3 * BIG_BYTES / chunk))
  rm -f "$out"
  start_dispatcher "$CPU_SERVER"
  pin "$CPU_RECV" "$BIN/qor-anchor-poller" --url "$DURL/msgdispatcher/receiver" --count "$n" \
    --stamp >"$out" &
  rpid=$!
  STARTED+=("$rpid")
  wait_for "$out" '^ready$'
  sleep 0.2
  pin "$CPU_SEND" "$BIN/qor-anchor-post" --url "$DURL/msgreceiver/peer/receiver" \
    --bytes $((chunk + 76)) --count "$n" --stamp >/dev/null
  wait "$rpid" || fail "the raw chain's poller failed"
  if [ "$chunk" = 65536 ]; then record big_chain_default project "$(value mib_per_s "$out")"; else
    record big_chain_1mib project "$(value mib_per_s "$out")"; fi
  stop "$DPID"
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
  STARTED+=("$hpid")
  wait_for "$out" '^held=' 30
  sleep 1
  after=$(rss_kb "$pid")
  stop "$hpid"
  local kb
  kb=$(awk -v a="$after" -v b="$before" -v n="$MEM_N" 'BEGIN { printf "%.2f", (a - b) / n }')
  case "$server" in
    dispatcher) record mem_kb project "$kb"; record mem_kb_nginx project "$kb"; stop "$DPID" ;;
    longpoll) record mem_kb anchor "$kb"; stop "$LPID" ;;
    nginx) record mem_kb_nginx anchor "$kb"; stop "$NPID" ;;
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
      pin "${CPU_IDLE[$i]}" "$BIN/qor-anchor-poller" --url "$DURL/msgdispatcher/idle$i" \
        --seconds $((WAKE_S + 5)) >"$out" &
    else
      pin "${CPU_IDLE[$i]}" "$BIN/qor-bench-peer" --name "idle$i" --dispatcher "$DURL" --mode idle \
        --seconds $((WAKE_S + 5)) >"$out" &
    fi
    pids[$i]=$!
    STARTED+=("${pids[$i]}")
    wait_for "$out" '^ready$'
  done
  sleep 0.5
  stop "${dpids[2]}"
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
  stop "${pids[@]}" "${dpids[0]}" "${dpids[1]}"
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
  pin "$CPU_SEND" "$BIN/qor-bench-sweep" --url "$DURL" --linger-ms "$EXPIRY_LINGER_MS" \
    --interval-us 500 "${fill[@]}" >"$out" || fail "qor-bench-sweep failed ($case, $side)"
  local dropped
  dropped=$(value mailboxes_dropped "$out")
  if [ "$side" = project ]; then [ "$dropped" -gt 0 ]; else [ "$dropped" = 0 ]; fi ||
    fail "expiry $case: $dropped mailboxes dropped on the $side side"
  record "expiry_${case}_p99" "$side" "$(value round_us_p99 "$out")"
  record "expiry_${case}_max" "$side" "$(value round_us_max "$out")"
  stop "$DPID"
}
EXPIRY_LINGER_MS=6000

# burst: BURST_N polls opened at once on a fresh dispatcher; the time until
# it holds them all, and the kernel's listen overflows meanwhile.
m_burst() {
  local out="$WORK/burst.out"
  start_dispatcher "$CPU_SERVER4" --hold-ms 120000
  pin "$CPU_LOAD1" "$BIN/qor-bench-burst" --port "$DPORT" --target-prefix /p2p/msgdispatcher/ \
    --metrics-path /p2p/metrics --count "$BURST_N" >"$out" || fail "qor-bench-burst failed"
  record burst_held_ms project "$(value held_ms "$out")"
  record burst_overflows project "$(value listen_overflows "$out")"
  stop "$DPID"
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
  stop "$DPID"
  start_nginx 1 "$CPU_SERVER"
  SYSCALLS_NGINX=$(syscalls "$(awk '{print $1}' "/proc/$NPID/task/$NPID/children")" \
    "http://127.0.0.1:$NPORT/p2p/msgreceiver/peer/sink")
  stop "$NPID"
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
  pin "$CPU_SEND" perf record -q -F 2999 -o "$WORK/perf.send" -- "$BIN/qor-bench-peer" --name sender \
    --dispatcher "$DURL" --mode send --to receiver --bytes 65536 --count 3000 >/dev/null 2>&1
  pin "$CPU_RECV" perf record -q -F 2999 -o "$WORK/perf.recv" -- "$BIN/qor-bench-peer" \
    --name receiver --dispatcher "$DURL" --mode receive --count 3000 >/dev/null 2>&1
  stop "$DPID"
  CRC_SENDER=$(crc_share "$WORK/perf.send")
  CRC_RECEIVER=$(crc_share "$WORK/perf.recv")
fi

# --- the report ---------------------------------------------------------

# stats KEY SIDE: "median spread" of the samples; spread = (max - min) /
# median, in percent; "- -" without samples.
stats() {
  awk -F'\t' -v k="$1" -v s="$2" '$1 == k && $2 == s {v[n++] = $3 + 0}
    END {
      if (n == 0) { print "- -"; exit }
      for (i = 0; i < n; i++) for (j = i + 1; j < n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
      m = (n % 2) ? v[(n - 1) / 2] : (v[n / 2 - 1] + v[n / 2]) / 2
      printf "%g %.0f\n", m, (m > 0) ? (v[n - 1] - v[0]) / m * 100 : 0
    }' "$SAMPLES"
}
median() { stats "$1" "$2" | cut -d' ' -f1; }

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
MD="$RESULTS/$NAME.md" CSV="$RESULTS/$NAME.csv"

# id | path | unit | key | goal kind (ge, le: the ratio; abs: the project's figure) | goal
THREADS_TEXT="${DISPATCHER_THREADS_FLAG[1]:-1} thread"
[ "$THREADS_TEXT" = "1 thread" ] || THREADS_TEXT="${THREADS_TEXT}s"
ROWS=(
  "send256|send, 256 B chunks/s vs a raw keep-alive libcurl POST loop to the same route|chunks/s|send_rate_256|ge|0.95"
  "send64k|send, 64 KiB chunks/s vs the same raw loop|chunks/s|send_rate_65536|ge|0.97"
  "cpu64k|send, sender CPU per 64 KiB chunk vs the raw loop|µs|send_cpu_65536|le|1.15"
  "disp64k|dispatcher, 64 KiB POSTs/s vs nginx reading the body (1 worker; wrk, 4 connections)|POSTs/s|wrk_64k|ge|0.9"
  "disp256c16|dispatcher, 256 B post-to-peer at 16 connections vs nginx with 4 workers, dispatcher with $THREADS_TEXT|POSTs/s|wrk_256_c16|ge|0.8"
  "lat64k|send → handler in another process, 64 KiB, p50 vs a minimal long-poll server answering a raw client|µs|lat_p50_65536|le|1.5"
  "lat256p50|send → handler, 256 B, p50|µs|lat_p50_256|le|1.15"
  "lat256p99|send → handler, 256 B, p99|µs|lat_p99_256|le|1.3"
  "drain|one receiver draining $DRAIN_N queued 256 B messages vs a raw libcurl poller|messages/s|drain_rate|ge|0.95"
  "big64k|one 16 MiB message A→B, MiB/s vs one libcurl upload of 16 MiB to nginx, default chunk size|MiB/s|big_default|ge|0.3"
  "big1m|one 16 MiB message A→B, 1 MiB chunks, same anchor|MiB/s|big_1mib|ge|0.6"
  "bigchain64k|(reference) the raw chain through the same dispatcher, default chunk size: raw POSTs of chunk-sized bodies to a mailbox that the raw poller drains, same anchor|MiB/s|big_chain_default|none|"
  "bigchain1m|(reference) the same raw chain, 1 MiB chunks|MiB/s|big_chain_1mib|none|"
  "mem|dispatcher memory per held poll vs the minimal long-poll server ($MEM_N polls)|KB|mem_kb|le|1.1"
  "memnginx|(reference) the same against nginx holding a connection whose request head is not complete|KB|mem_kb_nginx|none|"
  "wakeidle|idle peer: wake-ups per second (anchor: the raw poller holding its poll)|/s|wake_idle|abs|1"
  "wakedown|peer while the dispatcher is down: wake-ups per second|/s|wake_down|abs|5"
  "burst|$BURST_N polls opened at once: ms until the dispatcher holds them all (a SYN dropped at a full listen queue is sent again after 1 s)|ms|burst_held_ms|none|"
  "burstoverflow|the same: the kernel's listen overflows meanwhile (the machine's TcpExt counter)||burst_overflows|abs|0"
  "expiry256|p99 of small requests (a send and a poll, every 500 µs) while a mailbox of 100,000 × 256 B expires, vs the same with nothing expiring|µs|expiry_256_p99|le|1.3"
  "expiry1m|the same while a mailbox of 1,000 × 1 MiB expires|µs|expiry_1m_p99|le|1.3"
  "expirymany|the same while 50,000 mailboxes of one message expire|µs|expiry_many_p99|le|1.3"
)

{
  echo "# Benchmark $NAME"
  echo
  echo "Tree: $(git -C "$ROOT" log -1 --format='%h %s' 2>/dev/null)${PROJECT_BUILD:+; project pieces from $PROJECT_BUILD}."
  echo "$CORES cores ($(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)), pinned: $PIN${QOR_BENCH_CPUS:+ (to cores $QOR_BENCH_CPUS)}."
  if [ -n "$ONLY" ]; then echo "Only these rows: ${ONLY:1:-1}."; fi
  echo "$REPS interleaved repetitions; figures are medians; ratio = project ÷ anchor;"
  echo "spread = (max − min) ÷ median, of the side that varies more."
  if $QUICK; then echo "Quick run: shorter windows and fewer samples than the full run."; fi
  echo
  echo "| path | project | anchor | ratio | spread | goal | met? |"
  echo "|---|---:|---:|---:|---:|---:|:---:|"
} >"$MD"
echo "id,path,unit,project,anchor,ratio,spread_pct,goal,met" >"$CSV"
for row in "${ROWS[@]}"; do
  IFS='|' read -r id path unit key kind goal <<<"$row"
  read -r pm ps <<<"$(stats "$key" project)"
  read -r am as <<<"$(stats "$key" anchor)"
  if [ "$am" = - ] || [ "$pm" = - ]; then r=-; else r=$(ratio "$pm" "$am"); fi
  spread=$(awk -v a="$ps" -v b="$as" 'BEGIN { if (b == "-" || a + 0 > b + 0) print a; else print b }')
  case "$kind" in
    ge) goaltext="≥ $goal"; met=$(awk -v r="$r" -v g="$goal" 'BEGIN { print (r >= g) ? "yes" : "no" }') ;;
    le) goaltext="≤ $goal"; met=$(awk -v r="$r" -v g="$goal" 'BEGIN { print (r <= g) ? "yes" : "no" }') ;;
    abs) goaltext="≤ $goal$unit"; met=$(awk -v p="$pm" -v g="$goal" 'BEGIN { print (p <= g) ? "yes" : "no" }') ;;
    *) goaltext="—"; met="—" ;;
  esac
  # A row this run did not measure (--only) meets nothing.
  if [ "$pm" = - ]; then met="—"; fi
  echo "| $path | $pm $unit | $am | $r | ${spread}% | $goaltext | $met |" >>"$MD"
  echo "$id,\"$path\",$unit,$pm,$am,$r,$spread,\"$goaltext\",$met" >>"$CSV"
done

read -r sd_r sd_e sd_t <<<"$SYSCALLS_DISPATCHER"
read -r sn_r sn_e sn_t <<<"$SYSCALLS_NGINX"
{
  echo
  echo "## Causes"
  echo
  echo "Syscalls per 64 KiB POST (strace -c of the server over 1000 POSTs from one raw libcurl loop):"
  echo
  echo "| server | reads | epoll_wait | all syscalls |"
  echo "|---|---:|---:|---:|"
  echo "| qor-msgdispatcher | $sd_r | $sd_e | $sd_t |"
  echo "| nginx, body read into memory | $sn_r | $sn_e | $sn_t |"
  echo
  echo "CRC-32 share of the CPU samples (perf), 64 KiB messages: sender ${CRC_SENDER}%, receiver ${CRC_RECEIVER}%."
  echo
  echo "## Plot data"
  echo
  echo "Send throughput against payload size (MiB/s of payload, medians):"
  echo
  echo "| payload | project | anchor |"
  echo "|---:|---:|---:|"
  for size in "${SEND_SIZES[@]}"; do
    echo "| $size B | $(median "send_mibps_$size" project) | $(median "send_mibps_$size" anchor) |"
  done
  echo
  echo "256 B POSTs under wrk (one run each), the dispatcher (1 thread) against nginx (1 worker), latency in µs:"
  echo
  echo "| connections | dispatcher p50 | dispatcher p99 | nginx p50 | nginx p99 | dispatcher POSTs/s | nginx POSTs/s |"
  echo "|---:|---:|---:|---:|---:|---:|---:|"
  for c in "${SWEEP_CONNS[@]}"; do
    echo "| $c | $(median "sweep_c${c}_p50" project) | $(median "sweep_c${c}_p99" project) | $(median "sweep_c${c}_p50" anchor) | $(median "sweep_c${c}_p99" anchor) | $(median "sweep_c$c" project) | $(median "sweep_c$c" anchor) |"
  done
  echo
  echo "![throughput and latency]($NAME.png)"
} >>"$MD"
{
  echo "key,side,value"
  tr '\t' ',' <"$SAMPLES"
} >"$RESULTS/$NAME-samples.csv"

for size in "${SEND_SIZES[@]}"; do
  echo "$size $(median "send_mibps_$size" project) $(median "send_mibps_$size" anchor)"
done >"$WORK/throughput.dat"
for c in "${SWEEP_CONNS[@]}"; do
  echo "$c $(median "sweep_c${c}_p50" project) $(median "sweep_c${c}_p99" project)" \
    "$(median "sweep_c${c}_p50" anchor) $(median "sweep_c${c}_p99" anchor)"
done >"$WORK/latency.dat"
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
  [ -n "$ONLY" ] || fail "gnuplot failed"
  say "no plot: these rows give it no data"
fi
say "done in $((SECONDS - T0)) s: $MD"
cat "$MD"
