#!/usr/bin/env bash
# What one Redis reaches for candidate mailbox layouts, driven by
# redis-benchmark (no dispatcher): the store's library as it is (driven by
# bench/redis/store-messages.sh, which acknowledges by id), a
# stream per mailbox, a list of ids plus a hash per message, a list of
# bodies, and a Redis Function library (bench/redis/mailbox-function.lua).
# Each with the append-only file off, fsync every second, and fsync always.
# Writes bench/results/redis-layouts-DATE.md (or into --out) and prints it.
#
#   scripts/bench-redis-layouts.sh             about 2 minutes
#   scripts/bench-redis-layouts.sh --runs N    repetitions, the median shown (default 3)
#   scripts/bench-redis-layouts.sh --requests N  messages per layout and run (default 200000)
#   scripts/bench-redis-layouts.sh --cpus R,B  Redis on core R, redis-benchmark on B
#                                              (default the last two; "none": unpinned)
#   scripts/bench-redis-layouts.sh --quick     one run of every layout, few messages, no
#                                              append-only file: that the recipe still runs
#   scripts/bench-redis-layouts.sh --out DIR   the results file there
#
# A message is the commands one layout needs from put to acknowledgement,
# each run by redis-benchmark as a step of its own (3 connections, 16 in
# flight each, 256 B bodies, 1,000 mailboxes picked at random), one step
# after the other: its messages/s is 1 / (the sum of 1 / each step's rate).
# docs/performance.md ("Mailbox layouts") says what each figure means.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

RUNS=3
REQUESTS=200000
CPUS=default
QUICK=false
OUT_DIR="$ROOT/bench/results"
while [ $# -gt 0 ]; do
  case "$1" in
    --runs | --requests | --cpus | --out)
      [ $# -ge 2 ] || { echo "$1 wants a value" >&2; exit 2; } ;;&
    --runs) RUNS="$2"; shift ;;
    --requests) REQUESTS="$2"; shift ;;
    --cpus) CPUS="$2"; shift ;;
    --out) OUT_DIR="$2"; shift ;;
    --quick) QUICK=true ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done
for v in "$RUNS" "$REQUESTS"; do
  [[ "$v" =~ ^[1-9][0-9]*$ ]] || { echo "--runs and --requests want whole numbers" >&2; exit 2; }
done
[ -n "$OUT_DIR" ] || { echo "--out wants a folder" >&2; exit 2; }
AOF_MODES=(off everysec always)
if $QUICK; then
  RUNS=1 REQUESTS=2000 AOF_MODES=(off)
fi

QOR_NEEDS=(redis-server)
qor_install_missing >&2
command -v redis-benchmark >/dev/null || qor_fail "redis-benchmark is missing (Debian's redis-tools)"

# Pinned unless told not to: other work on the machine then moves off
# these cores rather than Redis moving between them.
if [ "$CPUS" = default ]; then
  if [ "$(nproc)" -ge 4 ]; then CPUS="$(($(nproc) - 2)),$(($(nproc) - 1))"; else CPUS=none; fi
fi
if [ "$CPUS" = none ]; then
  QOR_PIN=false CPU_REDIS="" CPU_BENCH=""
elif [[ "$CPUS" =~ ^([0-9]+),([0-9]+)$ ]]; then
  QOR_PIN=true CPU_REDIS="${BASH_REMATCH[1]}" CPU_BENCH="${BASH_REMATCH[2]}"
else
  echo "--cpus wants R,B (two core numbers) or none" >&2
  exit 2
fi

WORK="$(mktemp -d "${TMPDIR:-/tmp}/qor-bench-redis-layouts.XXXXXX")"
qor_clean_up_at_exit "$WORK"
trap 'exit 130' INT TERM
say() { echo "[$QOR_SCRIPT $(date +%H:%M:%S)] $*" >&2; }

SOCK="$WORK/redis.sock"
REDIS_PID=""
R() { redis-cli -s "$SOCK" "$@"; }
# start_redis off|everysec|always: a fresh Redis on a Unix socket.
start_redis() {
  local aof=yes fsync="$1"
  [ "$1" = off ] && aof=no fsync=everysec
  rm -rf "$WORK/appendonlydir"
  qor_pin "$CPU_REDIS" redis-server --port 0 --unixsocket "$SOCK" --unixsocketperm 700 --dir "$WORK" \
    --save "" --appendonly "$aof" --appendfsync "$fsync" --logfile "$WORK/redis.log" &
  REDIS_PID=$!
  qor_started "$REDIS_PID"
  local i
  for i in $(seq 1 200); do R ping >/dev/null 2>&1 && return 0; sleep 0.05; done
  qor_fail "redis-server did not start: $(cat "$WORK/redis.log")"
}
TICK=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$REDIS_PID/stat"; }

BYTES=256
BODY=$(head -c "$BYTES" /dev/zero | tr '\0' x)
BOXES=1000

# step ARGS...: one redis-benchmark run of REQUESTS of that command; adds
# its time to the layout's. A refused command ends the run with Redis'
# error.
STEP_SECONDS=0
step() {
  local out rate
  out=$(qor_pin "$CPU_BENCH" redis-benchmark -s "$SOCK" -c 3 -P 16 -n "$REQUESTS" -r "$BOXES" -q "$@" 2>&1) ||
    qor_fail "$LAYOUT: redis-benchmark $1 failed: $(printf '%s\n' "$out" | tr '\r' '\n' | grep -m1 -i error)"
  rate=$(printf '%s\n' "$out" | tr '\r' '\n' | sed -n 's/.*: \([0-9.]*\) requests per second.*/\1/p' | tail -1)
  [ -n "$rate" ] || qor_fail "$LAYOUT: no rate from redis-benchmark $1: $out"
  STEP_SECONDS=$(awk -v s="$STEP_SECONDS" -v n="$REQUESTS" -v r="$rate" 'BEGIN {printf "%.6f", s + n / r}')
}

# The layouts: setup_NAME (before the run, on an empty Redis) and
# steps_NAME (the steps of one message). __rand_int__ is a mailbox number,
# drawn anew for every command: the steps of one message do not hit the
# same mailbox, but each step spreads over all of them alike. A step that
# needs an id an earlier one answered (an acknowledgement) gets a made-up
# one, as redis-benchmark cannot carry it over: it finds what to remove
# only at times, so those rows are floors.
LAYOUTS=(today stream listhash bodies function lean)
declare -A TITLE=(
  [today]="the store's library (FCALL put, FCALL take acknowledging by id)"
  [stream]="a stream per mailbox (XADD / XREADGROUP / XACK / XDEL)"
  [listhash]="a list of ids plus a hash per message, 7 plain commands"
  [bodies]="a list of bodies (RPUSH / LPOP)"
  [function]="a Redis Function: FCALL put, FCALL take (acknowledges, answers the next)"
  [lean]="the same Function, the clock and the store-wide byte bound left to the node"
)

STORE_LUA="$ROOT/dispatcher/store/redis/QORMsgRedisStore.lua"
FUNCTION_LUA="$ROOT/bench/redis/mailbox-function.lua"
setup_today() { :; }
# The store's put and take, as the nodes call them, by
# bench/redis/store-messages.sh rather than redis-benchmark: a take
# acknowledges the message the take before answered, by its id, which
# redis-benchmark cannot carry over. 3 connections as the other rows, but
# each writes all its commands ahead (redis-cli --pipe) instead of 16, and
# each has its own prefix (its own id counter, so that the ids are known
# ahead). It fails when a call is refused or takes nothing.
steps_today() {
  local out
  out=$(qor_pin "$CPU_BENCH" "$ROOT/bench/redis/store-messages.sh" "$SOCK" "$STORE_LUA" "$REQUESTS" "$BOXES" \
    "$BYTES" 3 2>&1) || qor_fail "today: $out"
  read -r STEP_SECONDS STEP_MESSAGES <<<"$out"
}
setup_stream() {
  local i
  for ((i = 0; i < BOXES; i++)); do printf 'XGROUP CREATE box:%012d g $ MKSTREAM\n' "$i"; done |
    R >/dev/null
}
steps_stream() {
  step XADD box:__rand_int__ '*' b "$BODY"
  step XREADGROUP GROUP g c COUNT 1 STREAMS box:__rand_int__ '>'
  step XACK box:__rand_int__ g 0-__rand_int__
  step XDEL box:__rand_int__ 0-__rand_int__
}
setup_listhash() { :; }
steps_listhash() {
  step INCR seq
  step RPUSH q:box:__rand_int__ __rand_int__
  step HSET b:__rand_int__ body "$BODY" t 1798929617674
  step LINDEX q:box:__rand_int__ 0
  step HGET b:__rand_int__ body
  step LPOP q:box:__rand_int__
  step DEL b:__rand_int__
}
setup_bodies() { :; }
steps_bodies() {
  step RPUSH q:box:__rand_int__ "$BODY"
  step LPOP q:box:__rand_int__
}
setup_function() { R function load "$(cat "$FUNCTION_LUA")" >/dev/null; }
# qor_put tag P body maxMessages maxBytes maxQueued sendId windowMs;
# qor_take tag P node conn ackUpTo ("*": the head, answered before). Send
# ids as today's row has them.
steps_function() {
  step FCALL qor_put 1 '{box:__rand_int__}' qor: "$BODY" 100000 100000000 100000000000 \
    00000000000000000000__rand_int__ 1
  step FCALL qor_take 1 '{box:__rand_int__}' qor: bench 1 '*'
}
setup_lean() { setup_function; }
steps_lean() {
  step FCALL qor_put 1 '{box:__rand_int__}' qor: "$BODY" 100000 100000000 - \
    00000000000000000000__rand_int__ 1 1798929617674
  step FCALL qor_take 1 '{box:__rand_int__}' qor: bench 1 '*' -
}

SAMPLES="$WORK/samples.tsv"
: >"$SAMPLES"
# measure AOF LAYOUT RUN: one layout on a fresh Redis; a sample line of
# messages/s, commands per message (a script's or function's own calls
# counted one by one) and Redis CPU µs per message.
measure() {
  local aof="$1" run="$3"
  LAYOUT="$2"
  start_redis "$aof"
  "setup_$LAYOUT"
  R config resetstat >/dev/null
  STEP_SECONDS=0 STEP_MESSAGES="$REQUESTS"
  local c0 c1 calls errors
  c0=$(cpu_ticks)
  "steps_$LAYOUT"
  c1=$(cpu_ticks)
  calls=$(R info commandstats | tr -d '\r' |
    awk -F'[:=,]' '/^cmdstat_/ && $1 !~ /^cmdstat_(info|config)/ {c += $3} END {printf "%.0f", c}')
  # A command that failed inside a script or function is no error reply of
  # its own to redis-benchmark: Redis' error counters tell.
  errors=$(R info errorstats | tr -d '\r' | grep '^errorstat_' || true)
  [ -z "$errors" ] || qor_fail "$LAYOUT: Redis counted errors: $errors"
  qor_stop "$REDIS_PID"
  awk -v a="$aof" -v l="$LAYOUT" -v r="$run" -v n="$STEP_MESSAGES" -v s="$STEP_SECONDS" -v c="$calls" \
    -v t0="$c0" -v t1="$c1" -v hz="$TICK" \
    'BEGIN {printf "%s\t%s\t%s\t%.0f\t%.2f\t%.2f\n", a, l, r, n / s, c / n, (t1 - t0) / hz * 1e6 / n}' >>"$SAMPLES"
}

# Interleaved: every run goes through every append-only mode and layout,
# the layouts in a rotated order, so that a busy spell of the machine
# falls on several rows rather than on all runs of one.
for run in $(seq 1 "$RUNS"); do
  for aof in "${AOF_MODES[@]}"; do
    order=("${LAYOUTS[@]:$(((run - 1) % ${#LAYOUTS[@]}))}" "${LAYOUTS[@]:0:$(((run - 1) % ${#LAYOUTS[@]}))}")
    for layout in "${order[@]}"; do
      say "run $run/$RUNS, append-only $aof: $layout"
      measure "$aof" "$layout" "$run"
    done
  done
done

# The median of each figure over the runs.
median() {
  sort -g | awk '{v[NR] = $1} END {if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}
figure() { awk -F'\t' -v a="$1" -v l="$2" -v k="$3" '$1 == a && $2 == l {print $k}' "$SAMPLES" | median; }

mkdir -p "$OUT_DIR"
NAME="redis-layouts-$(date +%Y-%m-%d)"
$QUICK && NAME="$NAME-quick"
REPORT="$OUT_DIR/$NAME.md"
{
  echo "# Mailbox layouts on one Redis, $(date +%Y-%m-%d)"
  echo
  echo "Redis $(redis-server --version | sed -n 's/.*v=\([^ ]*\).*/\1/p') on a Unix socket$($QOR_PIN && echo ", pinned to core $CPU_REDIS, redis-benchmark to core $CPU_BENCH" || echo ", unpinned");"
  echo "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the end."
  echo "redis-benchmark: 3 connections, 16 pipelined, $BYTES B bodies, $BOXES mailboxes; $REQUESTS messages per layout,"
  echo "each step of a message a redis-benchmark run of its own; median of $RUNS run(s), layouts interleaved."
  echo "The store's library: bench/redis/store-messages.sh, put, take, and a take that acknowledges it by id and answers the next,"
  echo "3 connections each writing all its commands ahead (redis-cli --pipe)."
  echo
  echo "| layout | append-only | messages/s | commands per message | Redis CPU µs per message |"
  echo "|---|---|---:|---:|---:|"
  for layout in "${LAYOUTS[@]}"; do
    for aof in "${AOF_MODES[@]}"; do
      printf '| %s | %s | %s | %s | %s |\n' "${TITLE[$layout]}" "$aof" \
        "$(figure "$aof" "$layout" 4 | awk '{printf "%.0f", $1}')" \
        "$(figure "$aof" "$layout" 5)" "$(figure "$aof" "$layout" 6 | awk '{printf "%.1f", $1}')"
    done
  done
  echo
  echo "Each run's figures (append-only, layout, run, messages/s, commands, µs):"
  echo
  sed 's/^/    /' "$SAMPLES"
} >"$REPORT"
cat "$REPORT"
