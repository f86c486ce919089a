#!/usr/bin/env bash
# Drives the Redis store's own put and take scripts, as the nodes call
# them, through whole messages: put, take (answers it), and the next take,
# which acknowledges it by id and answers the next one. redis-benchmark
# cannot do this: it cannot carry the id a take answered into the next
# take. Here the ids are known before the run instead: each connection
# has a prefix of its own (its own id counter, set first), and runs its
# commands in order, so the Nth put of a connection gets the counter's
# start plus N.
#
#   bench/redis/store-messages.sh SOCKET LIBRARY MESSAGES BOXES BYTES [CONNECTIONS]
#
# LIBRARY is the store's Lua file (dispatcher/store/redis/QORMsgRedisStore.lua),
# loaded here as the node loads it, as a Function library; MESSAGES the messages put, spread over
# CONNECTIONS (default 3) connections of BOXES mailboxes in all, in rounds:
# one message to each mailbox of a connection, then a take of each that
# acknowledges the round before. Each connection is one `redis-cli --pipe`
# (every command written ahead, as a node with many peers pipelines them).
# Prints "SECONDS MESSAGES" (the messages put, after rounding to whole
# rounds). Fails when Redis answered any command with an error or when a
# mailbox was not emptied of all but its last message: a take whose
# arguments no longer fit the script would take nothing, or refuse.
set -euo pipefail
[ $# -ge 5 ] || { echo "usage: $0 SOCKET LIBRARY MESSAGES BOXES BYTES [CONNECTIONS]" >&2; exit 2; }
SOCK="$1" LIBRARY="$2" MESSAGES="$3" BOXES="$4" BYTES="$5" CONNS="${6:-3}"
for v in "$MESSAGES" "$BOXES" "$BYTES" "$CONNS"; do
  [[ "$v" =~ ^[1-9][0-9]*$ ]] || { echo "$0: MESSAGES, BOXES, BYTES and CONNECTIONS want whole numbers" >&2; exit 2; }
done
fail() { echo "$0: $*" >&2; exit 1; }

# Ten rounds at least, so that nearly every message is acknowledged (the
# last round's stay, answered).
PER_CONN=$((MESSAGES / CONNS))
BOX_PER_CONN=$((BOXES / CONNS))
[ $((PER_CONN / 10)) -lt "$BOX_PER_CONN" ] && BOX_PER_CONN=$((PER_CONN / 10))
[ "$BOX_PER_CONN" -ge 1 ] || fail "$MESSAGES messages are too few for $CONNS connections"
ROUNDS=$((PER_CONN / BOX_PER_CONN))
# Clear of any id a Redis' clock would start a counter at: the store's
# next_id takes a counter at 1 for one made anew.
SEQ0=1000000

WORK="$(mktemp -d "${TMPDIR:-/tmp}/qor-store-messages.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
R() { redis-cli -s "$SOCK" "$@"; }
FN=qor_bench_store
loaded=$(R function load replace "$(printf '#!lua name=%s\nlocal QOR_FUNCTION = %s\n' "$FN" "'$FN'"; cat "$LIBRARY")")
[ "$loaded" = "$FN" ] || fail "FUNCTION LOAD of $LIBRARY refused: $loaded"

# The commands of each connection, as Redis' protocol (a body may hold
# anything): put NAME BODY maxBoxes maxMessages maxBytes maxQueued staleMs
# sendId windowMs sender mostSenders; take NAME node conn maxBoxes retake
# ackUpTo staleMs windowMs. Every put has a send id of its own, as a
# peer's send has; their window is 1 ms, so each key is made and expires
# once, whatever the window.
for ((c = 0; c < CONNS; c++)); do
  R del "bench$c:seq" "bench$c:stats" >/dev/null
  R set "bench$c:seq" "$SEQ0" >/dev/null
  awk -v fn="$FN" -v p="bench$c:" -v boxes="$BOX_PER_CONN" -v rounds="$ROUNDS" -v bytes="$BYTES" \
    -v seq0="$SEQ0" '
    function emit(n,   i) {
      printf "*%d\r\n", n
      for (i = 1; i <= n; i++) printf "$%d\r\n%s\r\n", length(a[i]), a[i]
    }
    BEGIN {
      body = sprintf("%*s", bytes, ""); gsub(/ /, "x", body)
      for (r = 0; r < rounds; r++) {
        for (b = 0; b < boxes; b++) {
          split("FCALL " fn " 0 put " p " box:" b, a, " ")
          a[7] = body; a[8] = 100000; a[9] = 100000000; a[10] = 100000000000; a[11] = 100000000000
          a[12] = 60000; a[13] = sprintf("%032d", r * boxes + b); a[14] = 1; a[15] = "bench"; a[16] = 100
          emit(16)
        }
        for (b = 0; b < boxes; b++) {
          split("FCALL " fn " 0 take " p " box:" b " bench 1 100000 0", a, " ")
          a[11] = r == 0 ? "" : seq0 + (r - 1) * boxes + b + 1
          a[12] = 60000; a[13] = 60000
          emit(13)
        }
      }
    }' >"$WORK/$c.resp"
done

start=$(date +%s.%N)
for ((c = 0; c < CONNS; c++)); do
  redis-cli -s "$SOCK" --pipe <"$WORK/$c.resp" >"$WORK/$c.out" 2>&1 &
done
wait
end=$(date +%s.%N)

for ((c = 0; c < CONNS; c++)); do
  want=$((ROUNDS * BOX_PER_CONN * 2))
  grep -q "errors: 0, replies: $want\$" <(tr -d '\r' <"$WORK/$c.out") ||
    fail "connection $c: not $want answers without error: $(tr '\r' '\n' <"$WORK/$c.out" | tail -3)"
  delivered=$(R hget "bench$c:stats" messagesDelivered)
  [ "${delivered:-0}" = $(((ROUNDS - 1) * BOX_PER_CONN)) ] ||
    fail "connection $c: ${delivered:-no} messages acknowledged of $(((ROUNDS - 1) * BOX_PER_CONN))"
done
awk -v s="$start" -v e="$end" -v n="$((ROUNDS * BOX_PER_CONN * CONNS))" 'BEGIN {printf "%.6f %d\n", e - s, n}'
