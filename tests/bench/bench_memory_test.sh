#!/usr/bin/env bash
# scripts/bench-memory.sh, small: two floods of 64 MiB to names that never
# poll, each dropped at the linger time. The dispatcher's RSS must come
# back to within 1.5 times its start: it does only when the memory of the
# dropped messages is given back to the system, which glibc's arenas do
# not do by themselves.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bin="$1"
out="$(bash "$here/../../scripts/bench-memory.sh" --bin "$bin" --floods 2 --flood-mib 64 \
  --senders 2 2>&1)" || {
  echo "$out"
  echo "FAIL: the dispatcher kept the memory of the dropped floods" >&2
  exit 1
}
echo "$out"
grep -q "met=yes" <<<"$out"
