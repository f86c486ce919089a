#!/usr/bin/env bash
# scripts/bench-redis-layouts.sh in its quick form: every layout gets a
# row with a rate, and the commands each one is known to take (a script's
# own calls counted), so that the recipe of docs/performance.md keeps
# running as the store's script changes. Then the candidate Function
# library, on a private Redis: a layout that skipped the store's rules
# would measure fast for nothing.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../../scripts/common.sh"
qor_test_script

script="$here/../../scripts/bench-redis-layouts.sh"
bash "$script" --quick --cpus none --out "$tmp/out" >"$tmp/run.log" 2>&1 ||
  fail "the quick run failed: $(tail -5 "$tmp/run.log")"
report=$(ls "$tmp"/out/redis-layouts-*-quick.md 2>/dev/null | head -1)
[ -n "$report" ] || fail "no report written: $(ls "$tmp/out")"
# row TITLE_START -> "messages/s commands" of that layout's row
row() { awk -F' *\\| *' -v t="$1" 'index($2, t) == 1 && $3 == "off" {print $4, $5}' "$report"; }
while IFS='|' read -r title least most; do
  read -r rate commands <<<"$(row "$title")"
  [ -n "$commands" ] || fail "no row for \"$title\" in $(cat "$report")"
  awk -v r="$rate" 'BEGIN {exit !(r > 0)}' || fail "\"$title\": no rate ($rate)"
  awk -v c="$commands" -v a="$least" -v b="$most" 'BEGIN {exit !(c >= a && c <= b)}' ||
    fail "\"$title\": $commands commands per message, expected $least to $most"
done <<'EOF'
the store's library|14|40
a stream per mailbox|4|4
a list of ids plus a hash|7|7
a list of bodies|2|2
a Redis Function|8|16
the same Function|6|14
EOF

for bad in "--runs 0" "--requests x" "--cpus 3" "--out" "--frobnicate"; do
  # shellcheck disable=SC2086
  bash "$script" $bad >"$tmp/bad.log" 2>&1
  [ $? -eq 2 ] || fail "$bad: not refused with status 2"
  [ -s "$tmp/bad.log" ] || fail "$bad: refused without saying why"
done

# The Function library's rules, on a Redis of this test's own.
sock="$tmp/redis.sock"
redis-server --port 0 --unixsocket "$sock" --unixsocketperm 700 --dir "$tmp" --save "" --appendonly no \
  --logfile "$tmp/redis.log" &
pid=$!
for _ in $(seq 1 100); do redis-cli -s "$sock" ping >/dev/null 2>&1 && break; sleep 0.05; done
R() { redis-cli -s "$sock" "$@"; }
R function load "$(cat "$here/../../bench/redis/mailbox-function.lua")" >/dev/null || fail "FUNCTION LOAD refused"
put() { R fcall qor_put 1 "{$1}" qor: "$2" 3 12 "${3:-100}" "${4:-}" "${5:-0}"; }
take() { R fcall qor_take 1 "{$1}" qor: node1 conn1 "$2" | tr '\n' ' ' | sed 's/ $//'; }
id() { cut -d' ' -f1 <<<"$1"; }

a=$(put box one) b=$(put box two) c=$(put box three)
[ "$a" -lt "$b" ] && [ "$b" -lt "$c" ] || fail "ids do not grow: $a $b $c"
[ "$(put box four)" = full ] || fail "a fourth message passed the cap of 3"
[ "$(put box2 thirteenbytes)" = full ] || fail "13 bytes passed the byte cap of 12"
# 11 bytes queued so far, store-wide.
[[ "$(put box3 123 14)" =~ ^[0-9]+$ ]] || fail "3 bytes more were refused below the store-wide cap of 14"
[ "$(put box4 1 14)" = storefull ] || fail "the store-wide byte cap of 14 was passed"
[ "$(R llen '{box4}:q')" = 0 ] || fail "a refused message stayed queued"
got=$(take box 0)
[[ "$got" == "msg $a "*" one" ]] || fail "the first take does not answer the oldest: $got"
[[ "$(take box 0)" == "msg $a "* ]] || fail "an unacknowledged head did not stay"
[[ "$(take box "$b")" == "msg $c "*" three" ]] || fail "acknowledging up to $b did not answer the third: $(take box 0)"
[[ "$(take box 99999999999999999)" == "msg $c "* ]] || fail "an id never given removed a message"
[ "$(take box "$c")" = wait ] || fail "acknowledging the last one left something"
[ "$(R hget '{box}:m' bytes)" = 0 ] || fail "bytes left after everything was acknowledged: $(R hget '{box}:m' bytes)"

# A waiting poll gets the message on its node's channel; a send id is taken once.
redis-cli -s "$sock" subscribe qor:node:node1 >"$tmp/channel" &
sub=$!
for _ in $(seq 1 100); do [ "$(R pubsub numsub qor:node:node1 | tail -1)" = 1 ] && break; sleep 0.05; done
d=$(put box hello 100 sid1 60000)
[ "$(put box hello 100 sid1 60000)" = ok ] || fail "a repeated send id was not answered as taken"
[ "$(R llen '{box}:q')" = 1 ] || fail "a repeated send id was queued twice"
for _ in $(seq 1 100); do grep -q "m conn1 $d hello" "$tmp/channel" && break; sleep 0.05; done
kill "$sub"
wait "$sub" 2>/dev/null
grep -q "m conn1 $d hello" "$tmp/channel" || fail "the waiting poll was not handed the message: $(cat "$tmp/channel")"
[ -z "$(R hget '{box}:m' waitNode)" ] || fail "the wait stayed after its message was handed over"

# The driver of today's row measures whole messages, or fails: with the
# store's script every message but the last round's is acknowledged; a take
# that is refused, or answers without taking, is no figure.
driver="$here/../../bench/redis/store-messages.sh"
out=$(bash "$driver" "$sock" "$here/../../dispatcher/store/redis/QORMsgRedisStore.lua" 600 30 16 3) || fail "the store's own scripts failed the driver"
[ "$(cut -d' ' -f2 <<<"$out")" = 600 ] || fail "the driver did not put 600 messages: $out"
[ "$(R hget bench0:stats messagesDelivered)" = 190 ] || fail "not 19 rounds of 10 acknowledged by id"
while IFS='|' read -r what lua; do
  printf 'redis.register_function(QOR_FUNCTION, function(_, ARGV) %s end)\n' "$lua" >"$tmp/bad.lua"
  bash "$driver" "$sock" "$tmp/bad.lua" 600 30 16 3 >"$tmp/driver.log" 2>&1 && fail "$what: the driver did not fail"
  [ -s "$tmp/driver.log" ] || fail "$what: the driver failed without saying why"
done <<'EOF'
a refused call|return redis.error_reply('wrong number of arguments')
a take that takes nothing|if ARGV[1] == 'take' then return {'wait'} end return 'ok'
EOF

kill "$pid"
wait "$pid"
pid=""
echo "ok"
