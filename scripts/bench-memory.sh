#!/usr/bin/env bash
# The dispatcher's memory after floods are dropped: floods of 64 KiB
# messages to names that never poll, each dropped at the linger time, and
# the dispatcher's RSS (/proc/PID/status) before, after each flood and
# after each drop. Not part of CI (docs/performance.md, "The dispatcher's
# memory").
#
#   scripts/bench-memory.sh [--floods N] [--flood-mib M] [--senders S]
#                           [--dispatcher PATH] [--bin DIR]
#                           [-- DISPATCHER-FLAGS...]
#
# Defaults: 4 floods of 1024 MiB from 8 senders at once (so that every I/O
# thread takes its share), a linger of 2 s. Prints one line per flood and
# a last line with the start, the worst RSS after a drop, and whether it is
# within 1.5 times the start plus what is still queued (exit status 3 when
# not). --bin takes the programs from DIR as built, instead of building them.
# QOR_MEMORY_ENV="NAME=VALUE ..." starts the dispatcher with those
# variables (MALLOC_ARENA_MAX=1, LD_PRELOAD=... to try an allocator).

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

FLOODS=4
FLOOD_MIB=1024
SENDERS=8
DISPATCHER=""
BIN=""
EXTRA=()
while [ $# -gt 0 ]; do
  case "$1" in
    --floods) FLOODS="$2"; shift 2 ;;
    --flood-mib) FLOOD_MIB="$2"; shift 2 ;;
    --senders) SENDERS="$2"; shift 2 ;;
    --dispatcher) DISPATCHER="$2"; shift 2 ;;
    --bin) BIN="$2"; shift 2 ;;
    --) shift; EXTRA=("$@"); break ;;
    *) qor_fail "unknown argument $1 (see the head of the script)" ;;
  esac
done
for n in "$FLOODS" "$FLOOD_MIB" "$SENDERS"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || qor_fail "counts are whole numbers above 0, not \"$n\""
done

if [ -z "$BIN" ]; then
  QOR_NEEDS=("${QOR_BUILD_PACKAGES[@]}")
  qor_build qor-msgdispatcher qor-anchor-post >/dev/null
  BIN="$BUILD_DIR/bin"
fi
[ -x "$BIN/qor-anchor-post" ] || qor_fail "no qor-anchor-post in $BIN"
DISPATCHER="${DISPATCHER:-$BIN/qor-msgdispatcher}"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/qor-memory.XXXXXX")"
qor_clean_up_at_exit "$WORK"

readonly MESSAGE=65536
readonly LINGER_MS=2000
# Each sender's share goes to a name of its own, within a mailbox's caps.
PER_SENDER=$((FLOOD_MIB * 1048576 / SENDERS / MESSAGE))
[ "$PER_SENDER" -ge 1 ] || qor_fail "--flood-mib is too small for $SENDERS senders"

# shellcheck disable=SC2086
env ${QOR_MEMORY_ENV:-} "$DISPATCHER" --port 0 --port-file "$WORK/port" --path p2p \
  --linger-ms "$LINGER_MS" --max-queued-bytes $(((FLOOD_MIB + 64) * 1048576)) \
  --mailbox-max-bytes $(((PER_SENDER + 16) * MESSAGE)) \
  --mailbox-max-messages $((PER_SENDER + 16)) "${EXTRA[@]}" 2>"$WORK/dispatcher.log" &
DPID=$!
qor_started "$DPID"
qor_wait_for "$WORK/port" '^[0-9]+$'
PORT=$(cat "$WORK/port")
URL="http://127.0.0.1:$PORT/p2p"

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$DPID/status"; }
metric() { qor_http_get "$PORT" /p2p/metrics | awk -v k="qor_dispatcher_$1" '$1 == k {print $2}'; }

sleep 0.5
START=$(rss_kb)
echo "start_rss_kb=$START"
WORST=0
QUEUED=0
for ((f = 1; f <= FLOODS; f++)); do
  dropped_before=$(metric mailboxes_dropped_total)
  pids=()
  for ((s = 1; s <= SENDERS; s++)); do
    "$BIN/qor-anchor-post" --url "$URL/msgreceiver/peer/flood$f-$s" --bytes "$MESSAGE" \
      --count "$PER_SENDER" >/dev/null &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || qor_fail "a sender of flood $f failed"; done
  flooded=$(rss_kb)
  # Dropped at the linger time, then freed in steps by the sweep.
  for ((i = 0; i < 300; i++)); do
    [ "$(metric mailboxes_dropped_total)" -ge $((dropped_before + SENDERS)) ] && break
    sleep 0.1
  done
  [ "$(metric mailboxes_dropped_total)" -ge $((dropped_before + SENDERS)) ] ||
    qor_fail "flood $f was not dropped within 30 s"
  sleep 1
  after=$(rss_kb)
  QUEUED=$(metric queued_bytes)
  echo "flood=$f flooded_rss_kb=$flooded dropped_rss_kb=$after queued_bytes=$QUEUED"
  [ "$after" -gt "$WORST" ] && WORST=$after
done
qor_stop "$DPID"
BOUND=$((START * 3 / 2 + QUEUED / 1024))
MET=no
[ "$WORST" -le "$BOUND" ] && MET=yes
echo "start_rss_kb=$START worst_dropped_rss_kb=$WORST bound_kb=$BOUND met=$MET"
[ "$MET" = yes ] || exit 3
