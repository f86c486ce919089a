#!/usr/bin/env bash
# The installed unit, run as systemd would run it, without systemd: install
# to a prefix, `systemd-analyze verify` the unit, then start its ExecStart
# line with a notify socket this test reads (NOTIFY_SOCKET, WATCHDOG_USEC),
# a credentials directory holding the key file (CREDENTIALS_DIRECTORY) and
# the state directory the unit names moved into the test's folder. It must
# say READY=1, feed the watchdog, exchange a message with a token signed by
# the handed-over key, and say STOPPING=1 at SIGTERM.
#   service_start_test.sh BUILD_DIR
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/common.sh"
qor_test_script
build="$1"
reader=""
trap '[ -n "$reader" ] && kill -KILL "$reader" 2>/dev/null; qor_test_clean_up' EXIT

cmake --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log" 2>&1 \
  || fail "install: $(cat "$tmp/install.log")"
unit="$tmp/prefix/lib/systemd/system/qor-msgdispatcher.service"
if command -v systemd-analyze >/dev/null; then
  # --man=no: the man page is under the prefix, not where man looks.
  out="$(systemd-analyze verify --man=no "$unit" 2>&1)" || fail "verify: $out"
  [ -z "$out" ] || fail "verify warned: $out"
else
  echo "note: no systemd-analyze (Debian package systemd): the unit is not verified"
fi
grep -q '^Type=notify$' "$unit" || fail "the unit is not Type=notify"

# The ExecStart line's words, as systemd splits them (quotes, no variables).
exec_line="$(sed -n 's/^ExecStart=//p' "$unit")"
eval "words=($exec_line)"
[ -x "${words[0]}" ] || fail "ExecStart names ${words[0]}, which is not there"
# The service's settings file names the state directory; here it is ours.
service_conf="$tmp/prefix/share/qor-msgdispatcher/service.conf"
grep -q '^state-file = /var/lib/qor-msgdispatcher/' "$service_conf" \
  || fail "service.conf does not keep the state in the state directory"
sed -i "s|/var/lib/qor-msgdispatcher/|$tmp/state/|" "$service_conf"
mkdir -p "$tmp/state" "$tmp/credentials"

"${words[0]}" new-key >"$tmp/credentials/auth-key-file" || fail "new-key"
chmod 400 "$tmp/credentials/auth-key-file"
token="$("${words[0]}" token bob --auth-key-file "$tmp/credentials/auth-key-file")" \
  || fail "token"

# The notify socket: every datagram, one a line, into a file.
python3 - "$tmp/notify" "$tmp/notifications" <<'PY' &
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
s.settimeout(30)
with open(sys.argv[2], "a", buffering=1) as out:
    while True:
        out.write(s.recv(4096).decode().replace("\n", " ") + "\n")
PY
reader=$!
disown "$reader"  # killed at the end: no job notice
for _ in $(seq 100); do [ -S "$tmp/notify" ] && break; sleep 0.05; done
[ -S "$tmp/notify" ] || fail "the test's notify socket did not come up"

# The unit's own words, then what this test needs: a free port, and its number.
NOTIFY_SOCKET="$tmp/notify" WATCHDOG_USEC=600000 CREDENTIALS_DIRECTORY="$tmp/credentials" \
  "${words[@]}" --port 0 --port-file "$tmp/port" --hold-ms 2000 2>"$tmp/log" &
pid=$!
wait_for() {  # wait_for PATTERN: a notification matching it, within 10 s
  for _ in $(seq 200); do grep -q "$1" "$tmp/notifications" 2>/dev/null && return 0; sleep 0.05; done
  return 1
}
wait_for '^READY=1' || fail "no READY=1: $(cat "$tmp/log")"
wait_for '^WATCHDOG=1' || fail "no WATCHDOG=1"
port="$(cat "$tmp/port")"
grep -q "auth tokens (1 keys)" "$tmp/log" || fail "the credential's key file is not in use: $(cat "$tmp/log")"
grep -q "state-file $tmp/state/" "$tmp/log" || fail "service.conf's state file is not in use"

# request METHOD PATH BODY: the whole answer, with bob's token.
request() {
  exec 3<>"/dev/tcp/127.0.0.1/$port" || return 1
  printf '%s %s HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s' \
    "$1" "$2" "$token" "${#3}" "$3" >&3
  timeout 10 cat <&3
  exec 3<&-
}
request POST /msgreceiver/peer/bob "hello service" | grep -q "^HTTP/1.1 200" || fail "the send was refused"
answer="$(request POST /msgdispatcher/bob "")"
grep -q "hello service" <<<"$answer" || fail "bob did not get the message: $answer"

kill -TERM "$pid"
wait "$pid" || fail "exit $? after SIGTERM: $(cat "$tmp/log")"
pid=""
wait_for '^STOPPING=1' || fail "no STOPPING=1: $(cat "$tmp/notifications")"
echo "ok: $(tr '\n' '|' <"$tmp/notifications" | cut -c1-200)"
