#!/usr/bin/env bash
# scripts/bench-report.py on a fixture of samples: the table, the CSV files
# and the plot's data must come out as in fixture/expected* (made by the
# awk report the script replaced, so that a change of the format is seen
# here before docs/performance.md reads it). The fixture has even and odd
# sample counts, a side or a key without samples, an anchor of 0, figures
# that print in exponent form, and goals met and missed of every kind.
# Then a malformed samples file must fail with a message naming it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
report="$here/../../scripts/bench-report.py"
fixture="$here/fixture"
out="$(mktemp -d "${TMPDIR:-/tmp}/bench-report-test.XXXXXX")"
trap 'rm -rf "$out"' EXIT

python3 "$report" --samples "$fixture/samples.tsv" --results "$out" --name RUN --plot-data "$out" \
  --tree "abc1234 a subject" --cores 4 --cpu "Test CPU" --pinned false \
  --only "send,wrk,mem,wake,sweep" --reps 3 --quick --threads 4 --drain-n 20000 --mem-n 1000 \
  --send-sizes 256,4096,16384,65536 --sweep-conns 1,4,16,64 \
  --syscalls-dispatcher "2.0 3.0 8.1" --syscalls-nginx "17.0 1.0 23.0" \
  --crc-sender 1.3 --crc-receiver -
status=0
for pair in RUN.md:expected.md RUN.csv:expected.csv RUN-samples.csv:expected-samples.csv \
  throughput.dat:expected-throughput.dat latency.dat:expected-latency.dat; do
  diff -u "$fixture/${pair#*:}" "$out/${pair%%:*}" || status=1
done

printf 'send_rate_256\tproject\n' >"$out/bad.tsv"
if python3 "$report" --samples "$out/bad.tsv" --results "$out" --name BAD --plot-data "$out" \
  --send-sizes 256 --sweep-conns 1 2>"$out/bad.err"; then
  echo "a samples line without its value was accepted" >&2
  status=1
elif ! grep -q "bad.tsv: not KEY<TAB>SIDE<TAB>VALUE" "$out/bad.err"; then
  echo "no clear error for a malformed samples line: $(cat "$out/bad.err")" >&2
  status=1
fi
[ ! -e "$out/BAD.md" ] || { echo "a report was written from malformed samples" >&2; status=1; }
exit $status
