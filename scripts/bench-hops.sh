#!/usr/bin/env bash
# bench-hops.sh: the delivery path's latency and drain, split into hops.
# Each hop swaps one side of the chain for its raw anchor, so that the
# difference between two hops is one piece's share:
#
#   anchor    raw post -> minimal long-poll server -> raw poller
#   disp      raw post -> dispatcher -> raw poller (connection rule)
#   dispack   raw post -> dispatcher -> raw poller acknowledging by id
#   sender    project sender -> dispatcher -> raw poller acknowledging by id
#   receiver  raw post (a chunk) -> dispatcher -> project receiver
#   project   project sender -> dispatcher -> project receiver (the row)
#
# and, for the drain of N queued 256 B messages, the raw poller (both ways of
# acknowledging) against the project's receiver.
#
#   scripts/bench-hops.sh [--bin DIR] [--project NAME=DIR]... [--n N]
#                         [--reps R] [--sizes "256 65536"] [--hops "..."]
#                         [--drain N] [--cores S,T,R] [--gap-us U] [--nice]
#
# --bin: the anchors (default build-rel/bin); --project: a build whose
# dispatcher, peer and plug-in are measured under NAME (default
# "now=build-rel/bin"; give two for an A/B, interleaved per repetition).
# --nice runs every measured process at nice -20 (root only), so that
# other work on the same cores disturbs less. Prints one line per measurement (hop, build, size, rep, p50, p99) and a
# table of medians with their spread, (max - min) / median.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$ROOT"

BIN=build-rel/bin
PROJECTS=()
N=2000
REPS=3
SIZES="256 65536"
HOPS="anchor disp dispack sender receiver project"
DRAIN=20000
CORES=10,11,12
GAP_US=2000
NICE=0
while [ $# -gt 0 ]; do
  case "$1" in
    --bin) BIN="$2"; shift 2 ;;
    --project) PROJECTS+=("$2"); shift 2 ;;
    --n) N="$2"; shift 2 ;;
    --reps) REPS="$2"; shift 2 ;;
    --sizes) SIZES="$2"; shift 2 ;;
    --hops) HOPS="$2"; shift 2 ;;
    --drain) DRAIN="$2"; shift 2 ;;
    --cores) CORES="$2"; shift 2 ;;
    --gap-us) GAP_US="$2"; shift 2 ;;
    --nice) NICE=-20; shift ;;
    *) echo "bench-hops: unknown flag $1" >&2; exit 2 ;;
  esac
done
[ ${#PROJECTS[@]} -gt 0 ] || PROJECTS=("now=$BIN")
IFS=, read -r CPU_SERVER CPU_SEND CPU_RECV <<<"$CORES"
# Every measured process is pinned to its core, at the chosen niceness
# (qor_pin); run in a subshell, `(qor_pin ...) &`, $! is the process's own.
QOR_PIN=true QOR_NICE=$NICE

WORK="$(mktemp -d "${TMPDIR:-/tmp}/qor-hops.XXXXXX")"
qor_clean_up_at_exit "$WORK"
SAMPLES="$WORK/samples.tsv"
: >"$SAMPLES"

LIMITS=(--mailbox-max-messages 100000000 --mailbox-max-bytes 34359738368
  --max-connections 16384 --max-mailboxes 100000)

# server KIND PROJECTBIN: sets SPID and URL (the base the clients need).
server() {
  rm -f "$WORK/port"
  if [ "$1" = anchor ]; then
    (qor_pin "$CPU_SERVER" "$BIN/qor-anchor-longpoll" --port-file "$WORK/port" \
      --hold-ms 120000) &
  else
    local extra=()
    # grep reads a copy: stopping early must not SIGPIPE the dispatcher under pipefail.
    grep -q -- '--max-queued-bytes' <<<"$("$2/qor-msgdispatcher" --help 2>&1 || true)" &&
      extra=(--max-queued-bytes 34359738368)
    (qor_pin "$CPU_SERVER" "$2/qor-msgdispatcher" --port 0 --port-file "$WORK/port" \
      --path p2p "${LIMITS[@]}" "${extra[@]}" 2>>"$WORK/dispatcher.log") &
  fi
  SPID=$!
  qor_started "$SPID"
  qor_wait_for "$WORK/port" '^[0-9]+$'
  URL="http://127.0.0.1:$(cat "$WORK/port")"
}

# latency HOP SIZE PROJECTBIN: prints "p50 p99".
latency() {
  local hop="$1" size="$2" pbin="$3" out="$WORK/recv.out" rpid
  rm -f "$out"
  local kind=dispatcher
  [ "$hop" = anchor ] && kind=anchor
  server "$kind" "$pbin"
  local poll="$URL/p2p/msgdispatcher/receiver" post="$URL/p2p/msgreceiver/peer/receiver"
  [ "$hop" = anchor ] && poll="$URL/poll/receiver" post="$URL/post/receiver"
  case "$hop" in
    anchor | disp) (qor_pin "$CPU_RECV" "$BIN/qor-anchor-poller" --url "$poll" --count "$N" \
      --stamp >"$out") & ;;
    dispack) (qor_pin "$CPU_RECV" "$BIN/qor-anchor-poller" --url "$poll" --count "$N" \
      --stamp --ack >"$out") & ;;
    sender) (qor_pin "$CPU_RECV" "$BIN/qor-anchor-poller" --url "$poll" --count "$N" \
      --stamp --chunk --ack >"$out") & ;;
    receiver | project) (qor_pin "$CPU_RECV" "$pbin/qor-bench-peer" --name receiver \
      --dispatcher "$URL/p2p" --mode receive --count "$N" --stamp >"$out") & ;;
  esac
  rpid=$!
  qor_started "$rpid"
  qor_wait_for "$out" '^ready$'
  sleep 0.3
  case "$hop" in
    anchor | disp | dispack) (qor_pin "$CPU_SEND" "$BIN/qor-anchor-post" --url "$post" \
      --bytes "$size" --count "$N" --interval-us "$GAP_US" --stamp) >/dev/null ;;
    receiver) (qor_pin "$CPU_SEND" "$BIN/qor-anchor-post" --url "$post" --bytes "$size" \
      --count "$N" --interval-us "$GAP_US" --stamp --chunk) >/dev/null ;;
    sender | project) (qor_pin "$CPU_SEND" "$pbin/qor-bench-peer" --name sender \
      --dispatcher "$URL/p2p" --mode send --to receiver --bytes "$size" --count "$N" \
      --interval-us "$GAP_US" --stamp) >/dev/null ;;
  esac
  wait "$rpid"
  echo "$(qor_value latency_us_p50 "$out") $(qor_value latency_us_p99 "$out")"
  qor_stop "$SPID"
}

# drain HOW PROJECTBIN: messages/s.
drain() {
  local how="$1" pbin="$2" out="$WORK/drain.out"
  server dispatcher "$pbin"
  (qor_pin "$CPU_SEND" "$pbin/qor-bench-peer" --name filler --dispatcher "$URL/p2p" \
    --mode send --to drain --bytes 256 --count "$DRAIN") >/dev/null
  case "$how" in
    raw) (qor_pin "$CPU_RECV" "$BIN/qor-anchor-poller" --url "$URL/p2p/msgdispatcher/drain" \
      --count "$DRAIN") >"$out" ;;
    rawack) (qor_pin "$CPU_RECV" "$BIN/qor-anchor-poller" \
      --url "$URL/p2p/msgdispatcher/drain" --count "$DRAIN" --ack) >"$out" ;;
    project) (qor_pin "$CPU_RECV" "$pbin/qor-bench-peer" --name drain \
      --dispatcher "$URL/p2p" --mode receive --count "$DRAIN") >"$out" ;;
  esac
  qor_value drain_rate "$out"
  qor_stop "$SPID"
}

record() { printf '%s\n' "$*" | tee -a "$SAMPLES"; }

for ((rep = 1; rep <= REPS; rep++)); do
  # Builds alternate in order from one repetition to the next, so that a
  # drift of the machine hits each the same.
  order=("${PROJECTS[@]}")
  if ((rep % 2 == 0)); then
    order=()
    for ((i = ${#PROJECTS[@]} - 1; i >= 0; i--)); do order+=("${PROJECTS[$i]}"); done
  fi
  for size in $SIZES; do
    for hop in $HOPS; do
      for p in "${order[@]}"; do
        name="${p%%=*}" dir="${p#*=}"
        # The hops without a project part are measured once per repetition.
        case "$hop" in anchor | disp | dispack) [ "$p" = "${order[0]}" ] || continue; name=- ;; esac
        read -r p50 p99 <<<"$(latency "$hop" "$size" "$dir")"
        record "lat $hop $name $size $rep $p50 $p99"
      done
    done
  done
  if [ "$DRAIN" -gt 0 ]; then
    for how in raw rawack project; do
      for p in "${order[@]}"; do
        name="${p%%=*}" dir="${p#*=}"
        [ "$how" = project ] || { [ "$p" = "${order[0]}" ] || continue; name=-; }
        record "drain $how $name 256 $rep $(drain "$how" "$dir") -"
      done
    done
  fi
done

echo
echo "medians over $REPS repetitions (spread = (max - min) / median):"
awk '
  { key = $1 " " $2 " " $3 " " $4; n[key]++; a[key, n[key]] = $6; b[key, n[key]] = $7
    if (!(key in seen)) { seen[key] = 1; keys[++k] = key } }
  function med(arr, key, cnt,   i, j, t, v) {
    for (i = 1; i <= cnt; i++) v[i] = arr[key, i]
    for (i = 1; i <= cnt; i++) for (j = i + 1; j <= cnt; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
    lo = v[1]; hi = v[cnt]
    return cnt % 2 ? v[(cnt + 1) / 2] : (v[cnt / 2] + v[cnt / 2 + 1]) / 2
  }
  END {
    printf "%-6s %-9s %-8s %6s %10s %7s %10s %7s\n", "what", "hop", "build", "size", "p50/rate", "spread", "p99", "spread"
    for (i = 1; i <= k; i++) {
      key = keys[i]; split(key, f, " ")
      m1 = med(a, key, n[key]); s1 = m1 > 0 ? (hi - lo) / m1 * 100 : 0
      if (b[key, 1] == "-") { m2 = "-"; s2 = "-" } else { m2 = med(b, key, n[key]); s2 = sprintf("%.0f%%", m2 > 0 ? (hi - lo) / m2 * 100 : 0) }
      printf "%-6s %-9s %-8s %6s %10s %6.0f%% %10s %7s\n", f[1], f[2], f[3], f[4], m1, s1, m2, s2
    }
  }' "$SAMPLES"
