#!/usr/bin/env bash
# The qor-msgdispatcher program: --help exits 0 and lists every flag,
# --version prints the number; bad flags and values exit 2 with a message;
# settings that will surprise are warned about; a running dispatcher prints
# its port (each log line stamped with the time), writes the port file, and
# on SIGTERM answers a held poll, saves its state and exits 0 within a
# second. HTTP through bash's /dev/tcp only.
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/common.sh"
qor_test_script
prog="$1"
help="$("$prog" --help)" || fail "--help exited $?"
for flag in --listen --port --port-file --path --hold-ms --linger-ms --dedup-window-ms \
            --max-body-bytes \
            --mailbox-max-messages --mailbox-max-bytes --max-mailboxes --max-queued-bytes \
            QOR_DISPATCHER_MAX_QUEUED_BYTES --read-timeout-ms \
            --write-timeout-ms --max-connections --state-file --tls-cert --tls-key --verbose \
            --tls-client-ca --auth-key-file --metrics-token-file --trust-forwarded-client-name \
            --log-format --version \
            QOR_DISPATCHER_HOLD_MS QOR_DISPATCHER_PORT; do
  grep -q -- "$flag" <<<"$help" || fail "--help does not list $flag"
done

version="$("$prog" --version)" || fail "--version exited $?"
grep -Eq '^qor-msgdispatcher [0-9]+\.[0-9]+\.[0-9]+' <<<"$version" || fail "--version: $version"

for bad in "--bogus" "--hold-ms abc" "--hold-ms=0" "--port 70000" "--port" "stray" \
           "--tls-cert /x.pem" "--verbose=maybe" "--max-connections -1" "--listen example.org" \
           "--log-format xml"; do
  # shellcheck disable=SC2086
  "$prog" $bad >/dev/null 2>"$tmp/err"
  rc=$?
  [ "$rc" -eq 2 ] || fail "'$bad' exited $rc, not 2"
  [ -s "$tmp/err" ] || fail "'$bad' printed no reason"
  [ "$(wc -l <"$tmp/err")" -eq 1 ] || fail "'$bad' printed more than one line: $(cat "$tmp/err")"
  grep -q "see --help" "$tmp/err" || fail "'$bad' does not point to --help: $(cat "$tmp/err")"
done
QOR_DISPATCHER_HOLD_MS=soon "$prog" >/dev/null 2>"$tmp/err"
rc=$?
[ "$rc" -eq 2 ] || fail "a bad QOR_DISPATCHER_HOLD_MS exited $rc"
grep -q QOR_DISPATCHER_HOLD_MS "$tmp/err" || fail "the message does not name the variable"

# request PORT METHOD PATH BODY: prints the whole answer (Connection: close).
request() {
  exec 3<>"/dev/tcp/127.0.0.1/$1" || return 1
  printf '%s %s HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s' \
    "$2" "$3" "${#4}" "$4" >&3
  timeout 10 cat <&3
  exec 3<&-
}

QOR_DISPATCHER_HOLD_MS=20000 "$prog" --port 0 --port-file "$tmp/port" \
  --state-file "$tmp/state" 2>"$tmp/log" &
pid=$!
for _ in $(seq 200); do [ -s "$tmp/port" ] && break; sleep 0.05; done
port="$(cat "$tmp/port" 2>/dev/null)"
[ -n "$port" ] || fail "no port file; log: $(cat "$tmp/log")"
grep -q "listening on 127.0.0.1 port $port " "$tmp/log" || fail "start line: $(cat "$tmp/log")"
grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z qor-msgdispatcher listening' \
  "$tmp/log" || fail "no timestamp: $(cat "$tmp/log")"

request "$port" POST //msgreceiver/peer/bob hello | grep -q "^HTTP/1.1 200" || fail "send"
request "$port" POST //msgdispatcher/alice "" >"$tmp/held" &
held=$!
sleep 0.3   # the poll is held now (20 s hold)

start=$(date +%s%N)
kill -TERM "$pid"
wait "$pid"
rc=$?
took_ms=$(( ($(date +%s%N) - start) / 1000000 ))
pid=""
[ "$rc" -eq 0 ] || fail "exit $rc after SIGTERM; log: $(cat "$tmp/log")"
[ "$took_ms" -lt 1000 ] || fail "took ${took_ms} ms to stop"
wait "$held"
grep -q "^HTTP/1.1 200" "$tmp/held" || fail "held poll not answered: $(cat "$tmp/held")"
[ -s "$tmp/state" ] || fail "no state file written"
grep -q "stopped" "$tmp/log" || fail "no stop line"

# The saved message comes back after a restart.
"$prog" --port 0 --port-file "$tmp/port2" --state-file "$tmp/state" 2>"$tmp/log2" &
pid=$!
for _ in $(seq 200); do [ -s "$tmp/port2" ] && break; sleep 0.05; done
port="$(cat "$tmp/port2" 2>/dev/null)"
[ -n "$port" ] || fail "no port after restart; log: $(cat "$tmp/log2")"
request "$port" POST //msgdispatcher/bob "" | grep -q "hello$" || fail "message lost over restart"
kill -INT "$pid"
wait "$pid" || fail "exit $? after SIGINT"
pid=""

# localhost is the loopback; a hold above the peers' time-out and a linger
# below the hold are warned about.
"$prog" --listen localhost --port 0 --port-file "$tmp/port3" --hold-ms 100000 --linger-ms 50 \
  2>"$tmp/log4" &
pid=$!
for _ in $(seq 200); do [ -s "$tmp/port3" ] && break; sleep 0.05; done
[ -s "$tmp/port3" ] || fail "--listen localhost did not start: $(cat "$tmp/log4")"
kill -TERM "$pid"
wait "$pid" || fail "exit $? after SIGTERM"
pid=""
grep -q "warning: --hold-ms 100000 is above" "$tmp/log4" || fail "no hold warning: $(cat "$tmp/log4")"
grep -q "warning: --linger-ms 50 is below" "$tmp/log4" || fail "no linger warning"
# A busy bound the Redis link's loss time always comes first is warned of
# (the check's store probe fails here: no Redis listens on port 1).
"$prog" --check-config --store redis://127.0.0.1:1 --store-busy-ms 3000 >"$tmp/check" 2>&1
grep -q "^warn   --store-busy-ms 3000 is not below the 3000 ms" "$tmp/check" ||
  fail "no busy-bound warning: $(cat "$tmp/check")"
"$prog" --check-config --store redis://127.0.0.1:1 --store-busy-ms 2999 >"$tmp/check" 2>&1
grep -q "store-busy-ms 2999 is not below" "$tmp/check" && fail "a busy bound below the loss time warned"

# A damaged state file stops the start with exit 1 and a reason.
echo "damaged" >"$tmp/state"
"$prog" --port 0 --state-file "$tmp/state" 2>"$tmp/log3"
rc=$?
[ "$rc" -eq 1 ] || fail "damaged state file: exit $rc"
grep -q "state file" "$tmp/log3" || fail "no reason: $(cat "$tmp/log3")"
# So does one that could not be saved at the stop.
"$prog" --port 0 --state-file /nonexistent/dir/state 2>"$tmp/log3"
rc=$?
[ "$rc" -eq 1 ] || fail "unwritable state file: exit $rc"
grep -q "cannot be saved.*/nonexistent/dir/state.tmp" "$tmp/log3" || fail "no reason: $(cat "$tmp/log3")"

# new-key --out makes an owner-only key file whatever the umask, and never
# replaces one; `new-key > FILE` says when the shell made FILE readable.
(umask 022 && "$prog" new-key --out "$tmp/keys") || fail "new-key --out exited $?"
[ "$(stat -c %a "$tmp/keys")" = 600 ] || fail "new-key --out made mode $(stat -c %a "$tmp/keys")"
grep -Eq '^[A-Za-z0-9_-]{43}$' "$tmp/keys" || fail "new-key --out wrote: $(cat "$tmp/keys")"
before="$(cat "$tmp/keys")"
"$prog" new-key --out "$tmp/keys" 2>"$tmp/err"
rc=$?
[ "$rc" -eq 1 ] || fail "new-key --out onto a file exited $rc"
[ "$(cat "$tmp/keys")" = "$before" ] || fail "new-key --out replaced a key file"
grep -q "never replaced" "$tmp/err" || fail "no reason: $(cat "$tmp/err")"
(umask 022 && "$prog" new-key >"$tmp/keys2" 2>"$tmp/err") || fail "new-key > FILE exited $?"
grep -q "chmod 600" "$tmp/err" || fail "no warning for a readable key file: $(cat "$tmp/err")"
for bad in "new-key --bogus" "new-key --out" "new-key --out=" "new-key stray"; do
  # shellcheck disable=SC2086
  "$prog" $bad >/dev/null 2>"$tmp/err"
  rc=$?
  [ "$rc" -eq 2 ] || fail "'$bad' exited $rc, not 2"
  [ "$(wc -l <"$tmp/err")" -eq 1 ] || fail "'$bad' printed more than one line: $(cat "$tmp/err")"
done
echo "ok"
