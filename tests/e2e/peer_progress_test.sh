#!/usr/bin/env bash
# qor-p2p-peer shows the progress of a large send on standard error when
# that is a terminal (a pty made by script(1)), with the closing summary
# line, clears it before the send's result line when both go to the
# terminal, and shows nothing of it when standard error is a file.
#   peer_progress_test.sh PEER DISPATCHER
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/common.sh"
qor_test_script
peer="$1"
dispatcher="$2"
if ! command -v script >/dev/null; then
  echo "SKIP: script(1) is not installed (Debian package bsdutils)"
  exit 77
fi
"$dispatcher" --port 0 --port-file "$tmp/port" --path p2p --hold-ms 500 2>"$tmp/log" &
pid=$!
for _ in $(seq 200); do [ -s "$tmp/port" ] && break; sleep 0.05; done
port="$(cat "$tmp/port" 2>/dev/null)"
[ -n "$port" ] || fail "no dispatcher; log: $(cat "$tmp/log")"
url="http://127.0.0.1:$port/p2p"

head -c $((6 * 1024 * 1024)) /dev/zero >"$tmp/big.bin"
printf 'send alice %s\n' "$tmp/big.bin" >"$tmp/commands"

# On a terminal: the first draw and the summary line.
script -qec "'$peer' --name alice --dispatcher '$url' --no-files <'$tmp/commands' >'$tmp/out'" \
  "$tmp/typescript" </dev/null >/dev/null || fail "peer on a pty exited $?: $(cat "$tmp/out")"
grep -q '^sent ' "$tmp/out" || fail "the send failed: $(cat "$tmp/out")"
grep -q 'sending big.bin to alice: .* of 6.0 MiB' "$tmp/typescript" \
  || fail "no progress on the terminal: $(cat -v "$tmp/typescript")"
grep -q 'sent big.bin to alice: 6.0 MiB in [0-9.]* s (.*/s)' "$tmp/typescript" \
  || fail "no summary line: $(cat -v "$tmp/typescript")"

# Both outputs on the terminal: the progress line is replaced (\r, erase
# to the end) before the result line, which then starts a line of its own.
script -qec "'$peer' --name alice --dispatcher '$url' --no-files <'$tmp/commands'" \
  "$tmp/both" </dev/null >/dev/null || fail "peer on a pty exited $?: $(cat -v "$tmp/both")"
esc=$'\033'
grep -a 'sent to=' "$tmp/both" >"$tmp/result-line" || fail "no result line: $(cat -v "$tmp/both")"
# What stays on the result's line once the terminal has drawn it: the text
# after the last \r, unless an erase followed it.
tr '\r' '\n' <"$tmp/result-line" | grep -a 'sent to=' | grep -aq "^\(${esc}\[K\)\?sent to=" \
  || fail "the result shares a line with the progress: $(cat -v "$tmp/result-line")"
grep -aq "MiB/ssent to=" "$tmp/both" && fail "progress and result run together: $(cat -v "$tmp/result-line")"

# Not a terminal: nothing of it.
"$peer" --name alice --dispatcher "$url" --no-files <"$tmp/commands" >"$tmp/out2" 2>"$tmp/err" \
  || fail "peer exited $?"
grep -q '^sent ' "$tmp/out2" || fail "the second send failed: $(cat "$tmp/out2")"
if grep -q 'big.bin to alice' "$tmp/err"; then fail "progress on a file: $(cat -v "$tmp/err")"; fi
echo "ok"
