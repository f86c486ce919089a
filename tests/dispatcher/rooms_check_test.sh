#!/usr/bin/env bash
# scripts/check-rooms.py: the dispatcher's tree as it is passes; then small
# trees made here, each with one fault, must fail with a line that names it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
check="$here/../../scripts/check-rooms.py"
out="$(mktemp -d "${TMPDIR:-/tmp}/rooms-check-test.XXXXXX")"
trap 'rm -rf "$out"' EXIT
status=0

case "${1:-}" in
  tree)
    python3 "$check" "$here/../../dispatcher"
    exit
    ;;
  faults) ;;
  *) echo "usage: rooms_check_test.sh tree|faults" >&2; exit 2 ;;
esac

# A tree of three rooms: server/ over auth/ over common/, as the real one.
make_tree() {
  local t="$out/$1"
  mkdir -p "$t/common" "$t/auth" "$t/server"
  cat >"$t/README.md" <<'EOF2'
| folder | what it holds | may use |
|---|---|---|
| `./` | the root | `server/` |
| `server/` | sessions | `auth/`, `common/` |
| `auth/` | tokens | `common/` (the route type) |
| `common/` | routes | nothing |
EOF2
  printf '#pragma once\n' >"$t/common/Route.h"
  printf '#include "dispatcher/common/Route.h"\n' >"$t/auth/Authorizer.h"
  printf '#include "dispatcher/auth/Authorizer.h"\n#include <string>\n' >"$t/server/Session.cpp"
  printf '#include "dispatcher/server/Session.h"\n' >"$t/Dispatcher.cpp"
  echo "$t"
}

# expect NAME PATTERN: the check on tree NAME fails, saying PATTERN.
expect() {
  if python3 "$check" "$out/$1" >"$out/$1.out" 2>"$out/$1.err"; then
    echo "$1: a tree with a fault passed: $(cat "$out/$1.out")" >&2
    status=1
  elif ! grep -qF -- "$2" "$out/$1.err"; then
    echo "$1: no line saying '$2' in: $(cat "$out/$1.err")" >&2
    status=1
  fi
}

t="$(make_tree clean)"
python3 "$check" "$t" >/dev/null || { echo "the clean tree failed" >&2; status=1; }

# The cycle the rooms had: auth/ reading the route from server/.
t="$(make_tree upward)"
printf '#include "dispatcher/common/Route.h"\n  #  include "dispatcher/server/Session.h"\n' \
  >"$t/auth/Authorizer.h"
expect upward "auth/Authorizer.h:2: includes dispatcher/server/Session.h (server/), which the row of auth/ does not allow (may use: common/)"

# Rows that allow each other round a cycle, though no file uses it yet.
t="$(make_tree cycle)"
sed -i 's#| `common/` | routes | nothing |#| `common/` | routes | `server/` |#' "$t/README.md"
expect cycle "the rows allow a cycle: server/ -> auth/ -> common/ -> server/"

# A new folder without a row, and an include of one.
t="$(make_tree norow)"
mkdir "$t/extra" && printf '#pragma once\n' >"$t/extra/Thing.h"
printf '#include "dispatcher/extra/Thing.h"\n' >>"$t/server/Session.cpp"
expect norow "extra/Thing.h: its folder has no row"
expect norow "Session.cpp:3: includes dispatcher/extra/Thing.h, whose folder has no row"

# An include of the root from below it (angle brackets count too).
t="$(make_tree root)"
printf '#include <dispatcher/Dispatcher.h>\n' >"$t/common/Route.h"
expect root "common/Route.h:1: includes dispatcher/Dispatcher.h (./), which the row of common/ does not allow (may use: nothing)"

exit $status
