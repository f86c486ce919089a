#!/usr/bin/env bash
# Compares the mailbox stores in one run: the memory store, Redis with one
# dispatcher node, and Redis with three nodes, each under the same load;
# then what redis-benchmark reaches for the store's own operations on the
# same Redis. Writes bench/results/stores-DATE.md and prints it.
#
#   scripts/bench-stores.sh              about 1 minute after the build
#   scripts/bench-stores.sh --seconds S  the measured window of each rate (default 5)
#   scripts/bench-stores.sh --pairs N    sender/receiver pairs of the load (default 24)
#   scripts/bench-stores.sh --pin        Redis, each node and the load on cores of their own
#                                        (on a machine nothing else uses: a pinned process
#                                        cannot move away from another's busy core)
#   scripts/bench-stores.sh --pressure   instead: one node on Redis (append-only, fsync on
#                                        every write) saturated by unthrottled senders, one
#                                        of them sending 1 MiB, with --store-busy-ms at its
#                                        default, at 20 and off; writes
#                                        bench/results/pressure-DATE.md
#
# Builds Release in build-bench/. Everything runs on this machine: Redis on
# a Unix socket in a temp folder (append-only, fsync every second), the
# nodes on 127.0.0.1 at ephemeral ports. docs/performance.md ("Mailbox
# stores") says what each figure means.
BUILD_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build-bench"
CMAKE_ARGS="${CMAKE_ARGS:-} -DCMAKE_BUILD_TYPE=Release"
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

SECONDS_EACH=5
PAIRS=24
PIN_ASKED=false
PRESSURE=false
while [ $# -gt 0 ]; do
  case "$1" in
    --pin) PIN_ASKED=true ;;
    --pressure) PRESSURE=true ;;
    --seconds) SECONDS_EACH="$2"; shift ;;
    --pairs) PAIRS="$2"; shift ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done
for v in "$SECONDS_EACH" "$PAIRS"; do
  if ! [[ "$v" =~ ^[1-9][0-9]*$ ]]; then echo "--seconds and --pairs want whole numbers" >&2; exit 2; fi
done

QOR_NEEDS=("${QOR_BENCH_PACKAGES[@]}")
qor_build qor-msgdispatcher QORComHTTPEndPoint qor-bench-peer qor-bench-stores >&2
BIN="$BUILD_DIR/bin"
LUA="$ROOT/dispatcher/store/redis/QORMsgRedisStore.lua"
LAT_N=1000       # paced messages for the latency figures
LAT_GAP_US=2000  # between them: no message waits behind another
BYTES=256
export no_proxy="${no_proxy:+$no_proxy,}127.0.0.1,localhost"
export NO_PROXY="$no_proxy"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# Cores, with --pin and enough of them: Redis on 1, the nodes on 2-4, the
# load on 5-10, the two latency peers on 11 and 12; core 0 is left to
# interrupts. The report gives the load average: other work competes.
if $PIN_ASKED && [ "$(nproc)" -ge 13 ]; then
  PIN=true CPU_REDIS=1 CPU_NODE=(2 3 4) CPU_LOAD=5-10 CPU_SEND=11 CPU_RECV=12
else
  PIN=false CPU_REDIS="" CPU_NODE=("" "" "") CPU_LOAD="" CPU_SEND="" CPU_RECV=""
fi
QOR_PIN=$PIN  # qor_pin pins only then

WORK="$(mktemp -d "${TMPDIR:-/tmp}/qor-bench-stores.XXXXXX")"
REDIS_PID=""
NODE_PIDS=()
cleanup() {
  local pid
  for pid in "${NODE_PIDS[@]}" $REDIS_PID; do kill "$pid" 2>/dev/null || true; done
  for pid in "${NODE_PIDS[@]}" $REDIS_PID; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
say() { echo "[bench-stores $(date +%H:%M:%S)] $*" >&2; }
fail() { echo "bench-stores: $*" >&2; exit 1; }
value() { sed -n "s/^$1=//p" "$2" | head -1; }

# metric NAME [all]: that metric of the first node, or its sum over the
# nodes (the cluster's counters read the same on every node; the node's
# own ones, such as round trips, add up).
metric() {
  local port sum=0 v ports=("${NODE_PORTS[0]}")
  [ "${2:-}" = all ] && ports=("${NODE_PORTS[@]}")
  for port in "${ports[@]}"; do
    v=$(qor_http_get "$port" /metrics | awk -v n="$1" '$1==n {print $2}')
    sum=$(awk -v a="$sum" -v b="${v:-0}" 'BEGIN {printf "%.0f", a + b}')
  done
  echo "$sum"
}
# cpu PID: user + system CPU seconds of a process so far.
TICK=$(getconf CLK_TCK)
cpu() { awk -v t="$TICK" '{printf "%.3f", ($14 + $15) / t}' "/proc/$1/stat"; }

SOCK="$WORK/redis.sock"
# start_redis yes|no [FSYNC]: Redis with its append-only file on (fsync
# every second, or as FSYNC says) or without persistence.
start_redis() {
  qor_pin "$CPU_REDIS" redis-server --port 0 --unixsocket "$SOCK" --unixsocketperm 700 --dir "$WORK" --save "" \
    --appendonly "$1" --appendfsync "${2:-everysec}" --logfile "$WORK/redis.log" &
  REDIS_PID=$!
  for _ in $(seq 1 200); do redis-cli -s "$SOCK" ping >/dev/null 2>&1 && return 0; sleep 0.05; done
  fail "redis-server did not start: $(cat "$WORK/redis.log")"
}

# start_nodes STORE N: N dispatcher nodes on that store (NODE_EXTRA: more flags).
NODE_EXTRA=()
start_nodes() {
  local store="$1" n="$2" i
  NODE_PIDS=() NODE_PORTS=()
  for i in $(seq 1 "$n"); do
    rm -f "$WORK/node$i.port"
    qor_pin "${CPU_NODE[$((i - 1))]}" "$BIN/qor-msgdispatcher" --port 0 --port-file "$WORK/node$i.port" --path p2p --hold-ms 1000 \
      --store "$store" --mailbox-max-messages 1000000 "${NODE_EXTRA[@]}" >"$WORK/node$i.log" 2>&1 &
    NODE_PIDS+=($!)
    for _ in $(seq 1 200); do [ -s "$WORK/node$i.port" ] && break; sleep 0.05; done
    [ -s "$WORK/node$i.port" ] || fail "node $i did not start: $(cat "$WORK/node$i.log")"
    NODE_PORTS+=("$(cat "$WORK/node$i.port")")
    for _ in $(seq 1 200); do qor_http_get "${NODE_PORTS[-1]}" /healthz | head -1 | grep -q " 200" && break; sleep 0.05; done
  done
}
stop_redis() {
  kill "$REDIS_PID" 2>/dev/null || true
  wait "$REDIS_PID" 2>/dev/null || true
  REDIS_PID=""
  rm -rf "$WORK/appendonlydir"
}
stop_nodes() {
  local pid
  for pid in "${NODE_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${NODE_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  NODE_PIDS=() NODE_PORTS=()
}
url() { echo "http://127.0.0.1:$1/p2p"; }

# pressure LABEL BUSY_MS: one node with --store-busy-ms BUSY_MS, saturated
# by $PAIRS unthrottled pairs, pair 0 sending 1 MiB; the admitted sends'
# request times, delivery times, and the share of tries refused busy.
PRESSURE_ROWS=()
BIG_BYTES=$((1 << 20))
pressure() {
  local label="$1" busy="$2" out="$WORK/$1.pressure"
  redis-cli -s "$SOCK" flushall >/dev/null
  NODE_EXTRA=(--store-busy-ms "$busy")
  start_nodes "unix://$SOCK" 1
  NODE_EXTRA=()
  say "$label: $PAIRS unthrottled pairs (one of $BIG_BYTES B) for ${SECONDS_EACH}s"
  qor_pin "$CPU_LOAD" "$BIN/qor-bench-stores" --send "$(url "${NODE_PORTS[0]}")" --poll "$(url "${NODE_PORTS[0]}")" \
    --pairs "$PAIRS" --seconds "$SECONDS_EACH" --bytes "$BYTES" --window 0 --big-bytes "$BIG_BYTES" >"$out" ||
    fail "$label: the load failed"
  local busy_total
  busy_total=$(metric qor_dispatcher_store_busy_total)
  stop_nodes
  ms() { awk -v v="$(value "$1" "$out")" 'BEGIN {printf "%.1f", v / 1000}'; }
  local share
  share=$(awk -v r="$(value refused "$out")" -v a="$(value admitted "$out")" \
    'BEGIN {if (r + a > 0) printf "%.1f %%", 100 * r / (r + a); else print "–"}')
  PRESSURE_ROWS+=("| $label | $(awk -v a="$(value admitted "$out")" -v s="$SECONDS_EACH" 'BEGIN {printf "%.0f", a / s}') | $share | $(ms send_us_p50) / $(ms send_us_p99) / $(ms send_us_max) | $(value rate "$out") | $(ms latency_us_p50) / $(ms latency_us_p99) / $(ms latency_us_max) | $busy_total | $(value send_errors "$out") | $(value repeats "$out") |")
}

if $PRESSURE; then
  start_redis yes always
  pressure "200 (default)" 200
  pressure "20" 20
  pressure "0 (off)" 0
  stop_redis
  DATE=$(date +%Y-%m-%d)
  mkdir -p "$ROOT/bench/results"
  REPORT="$ROOT/bench/results/pressure-$DATE.md"
  {
    echo "# One Redis-backed node saturated, with and without the bound on the store's backlog, $DATE"
    echo
    echo "$(nproc) cores ($($PIN && echo "pinned" || echo "nothing pinned")), load average $(cut -d' ' -f1-3 /proc/loadavg) at the end; Redis $(redis-server --version | sed -n 's/.*v=\([^ ]*\).*/\1/p'), append-only, fsync on every write, on a Unix socket."
    echo "Load: $PAIRS unthrottled sender/receiver pairs (qor-bench-stores --window 0), $BYTES B messages but pair 0's of $BIG_BYTES B;"
    echo "a send refused 503 with Retry-After is sent again after 50 ms doubling to 1 s, keeping its first stamp. ${SECONDS_EACH}s measured after 1 s."
    echo
    echo "| --store-busy-ms | admitted sends/s | tries refused busy | admitted send p50 / p99 / max ms | delivered/s | delivery p50 / p99 / max ms | store_busy_total | other refusals | repeats |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
    printf '%s\n' "${PRESSURE_ROWS[@]}"
  } >"$REPORT"
  cat "$REPORT"
  exit 0
fi

ROWS=()
# redis_calls: the commands Redis ran since its counters were reset, those
# inside scripts included, but for this script's own INFO and CONFIG.
redis_calls() {
  redis-cli -s "$SOCK" info commandstats | tr -d '\r' |
    awk -F'[:=,]' '/^cmdstat_/ && $1 !~ /^cmdstat_(info|config)/ {c += $3} END {printf "%.0f", c}'
}

# measure LABEL STORE NODES [PAIRS [GROUP_SENDERS]]: the rate under load,
# round trips, commands and CPU, then the paced latency, sender on the first
# node and receiver on the last. With GROUP_SENDERS, those post group sends
# to the PAIRS receivers (the members) instead of the pairs' peer sends.
measure() {
  local label="$1" store="$2" n="$3" pairs="${4:-$PAIRS}" group="${5:-0}" i sends=() polls=()
  [ "$store" != memory ] && redis-cli -s "$SOCK" flushall >/dev/null
  start_nodes "$store" "$n"
  for i in $(seq 0 $((n - 1))); do
    sends+=("$(url "${NODE_PORTS[$i]}")")
    polls+=("$(url "${NODE_PORTS[$(((i + 1) % n))]}")")  # another node than the send's
  done
  say "$label: $pairs receivers, $([ "$group" -gt 0 ] && echo "$group group senders" || echo "one sender each") for ${SECONDS_EACH}s"
  local rt0 dl0 rcpu0 ncpu0=() out="$WORK/$label.load"
  rt0=$(metric qor_dispatcher_store_round_trip_seconds_count all)
  dl0=$(metric qor_dispatcher_messages_delivered_total)
  if [ "$store" != memory ]; then
    rcpu0=$(cpu "$REDIS_PID")
    redis-cli -s "$SOCK" config resetstat >/dev/null
  fi
  for i in "${!NODE_PIDS[@]}"; do ncpu0+=("$(cpu "${NODE_PIDS[$i]}")"); done
  local t0 t1
  t0=$(date +%s.%N)
  qor_pin "$CPU_LOAD" "$BIN/qor-bench-stores" --send "$(IFS=,; echo "${sends[*]}")" --poll "$(IFS=,; echo "${polls[*]}")" \
    --pairs "$pairs" --group-senders "$group" --seconds "$SECONDS_EACH" --bytes "$BYTES" >"$out" ||
    fail "$label: the load failed"
  t1=$(date +%s.%N)
  local wall rt dl rtpm="–" rcpu="–" ncpu="" cpm="–" uspm="–" rcpu1""
  wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')
  if [ "$store" != memory ]; then
    rt=$(metric qor_dispatcher_store_round_trip_seconds_count all)
    dl=$(metric qor_dispatcher_messages_delivered_total)
    # The nodes' own PINGs, sweeps and these scrapes are in it too: a little above the scripts'.
    rtpm=$(awk -v a="$rt0" -v b="$rt" -v c="$dl0" -v d="$dl" 'BEGIN {printf "%.2f", (b - a) / (d - c)}')
    rcpu1=$(cpu "$REDIS_PID")
    rcpu=$(awk -v a="$rcpu0" -v b="$rcpu1" -v w="$wall" 'BEGIN {printf "%.0f %%", (b - a) / w * 100}')
    # Per message delivered: every command (a script's own calls counted
    # one by one), and Redis' CPU time.
    cpm=$(awk -v c="$(redis_calls)" -v a="$dl0" -v b="$dl" 'BEGIN {printf "%.1f", c / (b - a)}')
    uspm=$(awk -v a="$rcpu0" -v b="$rcpu1" -v c="$dl0" -v d="$dl" 'BEGIN {printf "%.1f", (b - a) * 1e6 / (d - c)}')
  fi
  for i in "${!NODE_PIDS[@]}"; do
    ncpu+="$(awk -v a="${ncpu0[$i]}" -v b="$(cpu "${NODE_PIDS[$i]}")" -v w="$wall" 'BEGIN {printf "%.0f", (b - a) / w * 100}')% "
  done
  say "$label: latency, $LAT_N paced messages"
  local lat="$WORK/$label.lat"
  qor_pin "$CPU_RECV" "$BIN/qor-bench-peer" --name lat-receiver --dispatcher "$(url "${NODE_PORTS[-1]}")" --mode receive \
    --count "$LAT_N" --stamp >"$lat" &
  local rpid=$!
  for _ in $(seq 1 200); do grep -q '^ready' "$lat" 2>/dev/null && break; sleep 0.05; done
  sleep 0.3  # its first poll is held: the mailbox is there
  qor_pin "$CPU_SEND" "$BIN/qor-bench-peer" --name lat-sender --dispatcher "$(url "${NODE_PORTS[0]}")" --mode send \
    --to lat-receiver --bytes "$BYTES" --count "$LAT_N" --interval-us "$LAT_GAP_US" --stamp >/dev/null ||
    fail "$label: the latency sender failed"
  wait "$rpid" || fail "$label: the latency receiver failed"
  stop_nodes
  ROWS+=("| $label | $(value rate "$out") | $(value latency_us_p50 "$lat") | $(value latency_us_p99 "$lat") | $(value latency_us_p50 "$out") / $(value latency_us_p99 "$out") | $rtpm | $cpm | $uspm | $rcpu | ${ncpu% } | $(value repeats "$out") | $(value send_errors "$out") |")
  eval "RATE_${label//[^a-z0-9]/_}=$(value rate "$out")"
}

start_redis yes
measure memory memory 1
measure redis-1 "unix://$SOCK" 1
measure redis-3 "unix://$SOCK" 3
# Group sends to 23 members (each delivery counts as a message).
measure redis-1-group23 "unix://$SOCK" 1 23 3
# Without the append-only file Redis does less per write: how the nodes
# scale when Redis has more room.
stop_redis
start_redis no
measure redis-1-noaof "unix://$SOCK" 1
measure redis-3-noaof "unix://$SOCK" 3
stop_redis
start_redis yes

# What Redis itself reaches for the operations one message costs: the put
# script alone over 1,000 mailboxes, on as few connections as the nodes use
# (one each), pipelined as theirs are; then whole messages (put, take, and
# the next take acknowledging it by id), by bench/redis/store-messages.sh,
# as redis-benchmark cannot carry a take's id into the next take.
say "redis-benchmark: put; store-messages.sh: put, take and acknowledge"
redis-cli -s "$SOCK" flushall >/dev/null
redis-cli -s "$SOCK" function load "$(printf '#!lua name=qor_bench\nlocal QOR_FUNCTION = %s\n' "'qor_bench'"; cat "$LUA")" >/dev/null
BODY=$(head -c "$BYTES" /dev/zero | tr '\0' x)
RB_N=200000
# A call that Redis refuses (arguments that no longer match the script's)
# ends redis-benchmark early: its error is said, not a blank rate.
rb() {
  local out
  out=$(redis-benchmark -s "$SOCK" -c 3 -P 16 -n "$RB_N" -r 1000 -q "$@" 2>&1) ||
    fail "redis-benchmark $*: $(printf '%s\n' "$out" | tr '\r' '\n' | grep -m1 -i error)"
  printf '%s\n' "$out" | tr '\r' '\n' | sed -n 's/.*: \([0-9.]*\) requests per second.*/\1/p' | tail -1 | cut -d. -f1
}
PUT_RATE=$(rb FCALL qor_bench 0 put qor: box:__rand_int__ "$BODY" 100000 100000000 100000000000 100000000000 60000 "" 0 bench 100)
SET_RATE=$(rb SET key:__rand_int__ "$BODY")
# A rate that redis-benchmark did not print (its output changed) is said,
# not reported as a blank.
for rate in "$PUT_RATE" "$SET_RATE"; do
  [ -n "$rate" ] || fail "redis-benchmark measured no rate for put or SET (try the calls above with redis-cli)"
done
redis-cli -s "$SOCK" flushall >/dev/null
redis-cli -s "$SOCK" config resetstat >/dev/null
MSG_CPU0=$(cpu "$REDIS_PID")
MSG_RUN=$("$ROOT/bench/redis/store-messages.sh" "$SOCK" "$LUA" "$RB_N" 1000 "$BYTES" 3 2>&1) ||
  fail "the store's put and take as whole messages: $MSG_RUN"
MSG_CPU1=$(cpu "$REDIS_PID")
read -r MSG_SECONDS MSG_N <<<"$MSG_RUN"
PER_MESSAGE=$(awk -v s="$MSG_SECONDS" -v n="$MSG_N" 'BEGIN {printf "%.0f", n / s}')
MSG_COMMANDS=$(redis-cli -s "$SOCK" info commandstats | tr -d '\r' |
  awk -F'[:=,]' -v n="$MSG_N" '/^cmdstat_/ && $1 !~ /^cmdstat_(info|config)/ {c += $3} END {printf "%.1f", c / n}')
MSG_US=$(awk -v a="$MSG_CPU0" -v b="$MSG_CPU1" -v n="$MSG_N" 'BEGIN {printf "%.1f", (b - a) * 1e6 / n}')

DATE=$(date +%Y-%m-%d)
OUT_DIR="$ROOT/bench/results"
mkdir -p "$OUT_DIR"
REPORT="$OUT_DIR/stores-$DATE.md"
ratio() { awk -v a="${1:-0}" -v b="${2:-0}" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "–"}'; }
SCALE=$(ratio "${RATE_redis_3:-}" "${RATE_redis_1:-}")
SCALE_NOAOF=$(ratio "${RATE_redis_3_noaof:-}" "${RATE_redis_1_noaof:-}")
{
  echo "# Mailbox stores side by side, $DATE"
  echo
  echo "$(nproc) cores ($($PIN && echo "Redis, each node and the load pinned to their own" || echo "nothing pinned")), load average $(cut -d' ' -f1-3 /proc/loadavg) at the end; Redis $(redis-server --version | sed -n 's/.*v=\([^ ]*\).*/\1/p'), append-only, fsync every second, on a Unix socket."
  echo "Load: $PAIRS sender/receiver pairs of raw HTTP clients (qor-bench-stores), $BYTES B messages,"
  echo "each receiver polling another node than its sender posts to, acknowledging by id; ${SECONDS_EACH}s measured after 1 s."
  echo "The group row: 3 senders post group sends to 23 receivers (the members), at most 32 sends ahead of the slowest;"
  echo "its messages are deliveries. Per message: Redis' commands (INFO commandstats, a script's own calls one by one) and CPU."
  echo "Latency: $LAT_N stamped $BYTES B messages, one every $((LAT_GAP_US / 1000)) ms, between two peers (qor-bench-peer:"
  echo "send → handler on the receiver's main loop), sender on the first node, receiver on the last."
  echo
  echo "| store | messages/s | send→handler p50 µs | p99 µs | under load p50 / p99 µs | Redis round trips per message | Redis commands per message | Redis CPU µs per message | Redis CPU | node CPU | repeats | refused sends |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  printf '%s\n' "${ROWS[@]}"
  echo
  echo "Three nodes against one: ${SCALE}× with the append-only file, ${SCALE_NOAOF}× without (the -noaof rows)."
  echo
  echo "redis-benchmark on the same Redis, append-only (3 connections, 16 pipelined, 1,000 mailboxes): put ${PUT_RATE}/s;"
  echo "plain SET of $BYTES B: ${SET_RATE}/s. Whole messages (bench/redis/store-messages.sh: put, take, and the next take"
  echo "acknowledging it by id; 3 connections, all commands written ahead): ${PER_MESSAGE} messages/s,"
  echo "${MSG_COMMANDS} commands and ${MSG_US} µs of Redis CPU per message."
} >"$REPORT"
cat "$REPORT"
