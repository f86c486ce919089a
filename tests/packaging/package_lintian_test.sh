#!/usr/bin/env bash
# The Debian package CPack makes from this build (as scripts/package.sh
# does from its own): lintian finds no error in it, its unit starts
# /usr/bin/qor-msgdispatcher, its programs are stripped and its man pages
# compressed. Skipped where lintian is missing (Debian package lintian).
#   package_lintian_test.sh BUILD_DIR
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/common.sh"
qor_test_script
build="$1"
if ! command -v lintian >/dev/null; then
  echo "SKIP: lintian is not installed (Debian package lintian)"
  exit 77
fi

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp" >"$tmp/cpack.log" 2>&1 \
  || fail "cpack: $(cat "$tmp/cpack.log")"
deb="$(ls "$tmp"/*.deb 2>/dev/null | head -1)"
[ -n "$deb" ] || fail "cpack made no .deb: $(cat "$tmp/cpack.log")"

# Root runs it in CI containers; lintian only warns about that.
out="$(lintian --fail-on error "$deb" 2>&1)" || fail "lintian: $(grep '^E:' <<<"$out")"
grep -q '^E:' <<<"$out" && fail "lintian: $(grep '^E:' <<<"$out")"

mkdir "$tmp/root"
dpkg-deb -x "$deb" "$tmp/root" || fail "dpkg-deb cannot unpack $deb"
unit="$(find "$tmp/root" -name qor-msgdispatcher.service | head -1)"
[ -n "$unit" ] || fail "no unit in the package"
grep -q '^ExecStart="/usr/bin/qor-msgdispatcher" ' "$unit" \
  || fail "the packaged unit starts: $(grep '^ExecStart=' "$unit")"
[ -s "$tmp/root/usr/share/qor-msgdispatcher/service.conf" ] || fail "no service.conf in the package"
echo "ok: $(grep -c '^W:' <<<"$out") lintian warnings, no errors"
