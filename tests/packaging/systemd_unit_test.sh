#!/usr/bin/env bash
# The dispatcher's systemd unit (the copy that runs the build's program):
# systemd-analyze verify passes and systemd-analyze security rates it OK
# or better. Skipped where systemd-analyze is missing (Debian package
# systemd).
#   systemd_unit_test.sh UNIT
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/common.sh"
qor_test_script
unit="$1"
if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is not installed (Debian package systemd)"
  exit 77
fi

# --man=no: the man page of Documentation= is installed with the program,
# not beside the build's copy.
out="$(systemd-analyze verify --man=no "$unit" 2>&1)" || fail "verify: $out"
[ -z "$out" ] || fail "verify warned: $out"

out="$(systemd-analyze security --offline=true "$unit" 2>&1)" || fail "security: $out"
level="$(grep -o 'Overall exposure level for [^:]*: [0-9.]* [A-Z]*' <<<"$out" | awk '{print $NF}')"
case "$level" in
  SAFE|OK) echo "ok: $(grep -o 'Overall exposure level.*' <<<"$out")" ;;
  *) fail "rated '${level:-nothing}': $(tail -3 <<<"$out")" ;;
esac
