#!/usr/bin/env bash
# The soak with faults: N senders and M receivers (soak_peer, host-API
# processes) exchange numbered, checksummed messages of mixed sizes, to
# peers and to the group, while the dispatcher is stopped with SIGTERM and
# killed with SIGKILL and restarted, receivers and senders are killed and
# started again and, with Redis, Redis is killed, frozen and wiped. Then
# scripts/soak-report.py accounts for every message and fails on a
# corrupted, reordered or unexplained duplicate message, a message
# delivered although its sender was told it failed, and a loss that no
# documented fault explains (docs/reliability.md).
#   scripts/soak.sh            the long form: 4 senders, 3 receivers, 10000
#                              messages each, a fault every 5 s, at most 15 min
#   scripts/soak.sh --short    about two minutes: 2 senders, 2 receivers,
#                              1000 messages each, a fault every 4 s
# Options: --store memory  (the default) the dispatcher's memory store, with
#                          a state file; --no-state-file: without one
#          --store redis   the mailboxes in a private redis-server (started
#                          here, on a Unix socket in the run's folder, with
#                          appendfsync always), and three faults more: Redis
#                          killed, frozen for 5 s, restarted without its data
#          --senders N --receivers M --messages K --minutes T
#          --fault-every S   seconds between faults
#          --no-build        use what is built (with --bin DIR: the programs' folder)
#          --keep            keep the run's folder (its logs) and print where
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

SENDERS=4 RECEIVERS=3 MESSAGES=10000 MINUTES=15 FAULT_EVERY=5 INTERVAL_MS=40
BUILD=1 KEEP=0 BIN="$BUILD_DIR/bin" STORE=memory STATE_FILE=1
while [ $# -gt 0 ]; do
  case "$1" in
    --short) SENDERS=2 RECEIVERS=2 MESSAGES=1000 MINUTES=4 FAULT_EVERY=4 INTERVAL_MS=100 ;;
    --store) STORE="$2"; shift ;;
    --no-state-file) STATE_FILE=0 ;;
    --senders) SENDERS="$2"; shift ;;
    --receivers) RECEIVERS="$2"; shift ;;
    --messages) MESSAGES="$2"; shift ;;
    --minutes) MINUTES="$2"; shift ;;
    --fault-every) FAULT_EVERY="$2"; shift ;;
    --no-build) BUILD=0 ;;
    --bin) BIN="$2"; shift ;;
    --keep) KEEP=1 ;;
    -h|--help) sed -n '2,24p' "$0"; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done
[ "$BUILD" = 1 ] && qor_build soak_peer qor-msgdispatcher QORComHTTPEndPoint >/dev/null

export no_proxy="${no_proxy:+$no_proxy,}127.0.0.1,localhost,::1"
export NO_PROXY="$no_proxy"
# Messages of several chunks at 16 KiB a chunk.
export QOR_P2P_CHUNK_BYTES=16384

RUN="$(mktemp -d "${TMPDIR:-/tmp}/qor-soak.XXXXXX")"
declare -A PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "$KEEP" = 1 ]; then echo "soak: logs kept in $RUN"; else rm -rf "$RUN"; fi
}
trap cleanup EXIT

now_ms() { date +%s%3N; }
event() { echo "$(now_ms) $*" >> "$RUN/events"; }
touch "$RUN/events"

# A free port for every start of the dispatcher: bound once, let go.
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
URL="http://127.0.0.1:$PORT/p2p"

STORE_ARGS=()
REDIS_ARGS=()
case "$STORE" in
  # The state file keeps everything across a SIGTERM, the members across a
  # SIGKILL; without it, both lose what was queued and the members (the
  # group backlog then keeps the group sends).
  memory)
    [ "$STATE_FILE" = 1 ] && STORE_ARGS=(--state-file "$RUN/state")
    KIND=memory; [ "$STATE_FILE" = 1 ] || KIND=memory-nostate ;;
  redis)
    [ "$STATE_FILE" = 1 ] || { echo "--no-state-file goes with the memory store" >&2; exit 2; }
    mkdir "$RUN/redis"
    REDIS_ARGS=(--port 0 --unixsocket "$RUN/redis.sock" --unixsocketperm 700 --save ""
                --appendonly yes --appendfsync always --dir "$RUN/redis")
    STORE_ARGS=(--store "unix://$RUN/redis.sock")
    KIND=redis ;;
  *) echo "unknown store: $STORE (memory or redis)" >&2; exit 2 ;;
esac

# Redis, from what its folder holds; answering PING before it returns.
start_redis() {
  redis-server "${REDIS_ARGS[@]}" >> "$RUN/redis.log" 2>&1 &
  PIDS[redis]=$!
  for _ in $(seq 200); do
    [ "$(redis-cli -s "$RUN/redis.sock" ping 2>/dev/null)" = PONG ] && return 0
    sleep 0.05
  done
  echo "soak: redis did not start" >&2
  tail -5 "$RUN/redis.log" >&2
  return 1
}
[ "$KIND" = redis ] && start_redis

start_dispatcher() {
  "$BIN/qor-msgdispatcher" --port "$PORT" --path p2p --hold-ms 2000 "${STORE_ARGS[@]}" \
    >> "$RUN/dispatcher.log" 2>&1 &
  PIDS[dispatcher]=$!
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "soak: the dispatcher did not start" >&2
  tail -5 "$RUN/dispatcher.log" >&2
  return 1
}

start_receiver() {
  "$BIN/soak_peer" recv "$1" "$URL" "$RUN/recv-$1.log" >/dev/null 2>> "$RUN/peers.err" &
  PIDS[$1]=$!
}

targets=""
for i in $(seq "$RECEIVERS"); do targets+="r$i,"; done
start_sender() {
  "$BIN/soak_peer" send "$1" "$URL" "$RUN/send-$1.log" "$targets" "$MESSAGES" 7 "$INTERVAL_MS" \
    >/dev/null 2>> "$RUN/peers.err" &
  PIDS[$1]=$!
}

sender_done() { [ -f "$RUN/send-$1.log" ] && tail -1 "$RUN/send-$1.log" | awk -v n="$MESSAGES" '{exit !($3 == n)}'; }

start_dispatcher
for i in $(seq "$RECEIVERS"); do start_receiver "r$i"; done
for i in $(seq "$RECEIVERS"); do
  for _ in $(seq 200); do grep -q ready "$RUN/recv-r$i.log" 2>/dev/null && break; sleep 0.05; done
done
sleep 1  # every receiver's first poll has made it a group member
for i in $(seq "$SENDERS"); do start_sender "s$i"; done

started=$(date +%s)
deadline=$(( started + MINUTES * 60 ))
faults=(dispatcher-TERM receiver dispatcher-KILL sender)
[ "$KIND" = redis ] && faults=(dispatcher-TERM receiver redis-KILL dispatcher-KILL sender redis-STOP receiver redis-WIPE)
fault=0 receiver_kills=0 sender_kills=0
next_fault=$(( $(date +%s) + FAULT_EVERY ))
while [ "$(date +%s)" -lt "$deadline" ]; do
  all_done=1
  for i in $(seq "$SENDERS"); do
    s="s$i"
    if ! kill -0 "${PIDS[$s]}" 2>/dev/null; then
      wait "${PIDS[$s]}" 2>/dev/null || true
      sender_done "$s" || start_sender "$s"  # ended early (could not open): again
    fi
    sender_done "$s" || all_done=0
  done
  [ "$all_done" = 1 ] && break
  if [ "$(date +%s)" -ge "$next_fault" ]; then
    # Each event is logged once its fault has struck (the process is gone),
    # so that what the report matches to it began before that time.
    case "${faults[$((fault % ${#faults[@]}))]}" in
      dispatcher-TERM|dispatcher-KILL)
        sig="${faults[$((fault % ${#faults[@]}))]#dispatcher-}"
        kill "-$sig" "${PIDS[dispatcher]}"; wait "${PIDS[dispatcher]}" 2>/dev/null || true
        event kill-dispatcher "$sig"; sleep 0.3; start_dispatcher ;;
      receiver)
        r="r$(( receiver_kills % RECEIVERS + 1 ))"; receiver_kills=$((receiver_kills + 1))
        kill -KILL "${PIDS[$r]}"; wait "${PIDS[$r]}" 2>/dev/null || true
        event kill-receiver "$r"; sleep 1; start_receiver "$r" ;;
      sender)
        s="s$(( sender_kills % SENDERS + 1 ))"; sender_kills=$((sender_kills + 1))
        if kill -0 "${PIDS[$s]}" 2>/dev/null; then
          kill -KILL "${PIDS[$s]}"; wait "${PIDS[$s]}" 2>/dev/null || true
          event kill-sender "$s"; sleep 0.3; start_sender "$s"
        fi ;;
      redis-KILL)
        kill -KILL "${PIDS[redis]}"; wait "${PIDS[redis]}" 2>/dev/null || true
        event redis KILL; sleep 0.3; start_redis ;;
      redis-STOP)
        kill -STOP "${PIDS[redis]}"; event redis STOP; sleep 5
        kill -CONT "${PIDS[redis]}"; event redis CONT ;;
      redis-WIPE)
        kill -KILL "${PIDS[redis]}"; wait "${PIDS[redis]}" 2>/dev/null || true
        rm -rf "${RUN:?}/redis/"*; event redis WIPE; sleep 0.3; start_redis ;;
    esac
    fault=$((fault + 1))
    next_fault=$(( $(date +%s) + FAULT_EVERY ))
  fi
  sleep 0.2
done
finished=1
for i in $(seq "$SENDERS"); do sender_done "s$i" || finished=0; done

# Quiet: until no receiver's log has grown for 3 s (at most 60 s).
last=""
for _ in $(seq 60); do
  now=$(cat "$RUN"/recv-*.log | wc -l)
  [ "$now" = "$last" ] && break
  last="$now"
  sleep 3
done
for i in $(seq "$RECEIVERS"); do kill -TERM "${PIDS[r$i]}" 2>/dev/null || true; done
for i in $(seq "$SENDERS"); do kill -TERM "${PIDS[s$i]}" 2>/dev/null || true; done
kill -TERM "${PIDS[dispatcher]}" 2>/dev/null || true
[ -n "${PIDS[redis]:-}" ] && kill -TERM "${PIDS[redis]}" 2>/dev/null || true
wait 2>/dev/null || true
PIDS=()

echo "soak: $SENDERS senders, $RECEIVERS receivers, $MESSAGES messages each, a fault every ${FAULT_EVERY}s, $KIND store, $(( $(date +%s) - started )) s"
status=0
python3 "$ROOT/scripts/soak-report.py" --store "$KIND" "$RUN" || status=1
if [ "$finished" != 1 ]; then
  echo "soak: the senders did not finish within $MINUTES minutes" >&2
  status=1
fi
exit $status
