#!/usr/bin/env bash
# Cross-builds the platform, the plug-in and their tests for 64-bit Windows
# (mingw-w64), and runs the tests under wine:
#   scripts/windows.sh              build in build-windows/, run every test
#   scripts/windows.sh -- -R Http   arguments after -- go to ctest
# Installs what is missing (the cross compiler, wine, GoogleTest's sources)
# with apt-get first. The HTTPS servers of the tests run natively: the Linux
# build's qor_test_tls_partner, started here on loopback.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

CTEST_ARGS=()
while [ $# -gt 0 ]; do
  case "$1" in
    --) shift; CTEST_ARGS=("$@"); break ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done

WIN_BUILD_DIR="$ROOT/build-windows"

# The Linux build of the partner configures the tests too: GoogleTest.
QOR_NEEDS=("${QOR_BUILD_PACKAGES[@]}" libgtest-dev libgmock-dev "${QOR_WINDOWS_PACKAGES[@]}")
qor_install_missing

# The native partner, from the Linux build (build/).
qor_build qor_test_tls_partner

# wine in a prefix of its own, quiet, without offering to install Mono or
# Gecko; one wine server for the whole run (the build runs the test programs
# too, to list their tests).
export WINEPREFIX="$WIN_BUILD_DIR/wine"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
PARTNER_PID=""
cleanup() {
  if [ -n "$PARTNER_PID" ]; then
    kill "$PARTNER_PID" 2>/dev/null || true
    wait "$PARTNER_PID" 2>/dev/null || true
  fi
  wineserver -k 2>/dev/null || true
}
trap cleanup EXIT
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wine wineboot --init >/dev/null 2>&1
  wineserver -w  # the first start's server, done with the new prefix
else
  # A persistent server left by a run that was killed would refuse the
  # one started below.
  wineserver -k >/dev/null 2>&1 || true
fi
# Stays up until cleanup ends it (an idle one would stop and start again).
# The first program of a server starts wine's own services, which keep the
# standard output and error they got: started here, on /dev/null, they do
# not hold the pipes of the test runs open (ctest would wait for them).
wineserver -p >/dev/null 2>&1
wine cmd /c exit >/dev/null 2>&1 </dev/null

cmake -S "$ROOT" -B "$WIN_BUILD_DIR" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$WIN_BUILD_DIR" --parallel "$QOR_JOBS"

# Every test talks to servers on loopback only.
export no_proxy="${no_proxy:+$no_proxy,}127.0.0.1,localhost,::1"
export NO_PROXY="$no_proxy"

PARTNER_ENV="$WIN_BUILD_DIR/tls-partner.env"
"$BUILD_DIR/bin/qor_test_tls_partner" >"$PARTNER_ENV" &
PARTNER_PID=$!
for _ in $(seq 1 100); do
  grep -q '^ready$' "$PARTNER_ENV" 2>/dev/null && break
  kill -0 "$PARTNER_PID" 2>/dev/null || { echo "qor_test_tls_partner did not start" >&2; exit 1; }
  sleep 0.1
done
grep -q '^ready$' "$PARTNER_ENV" || { echo "qor_test_tls_partner is not ready" >&2; exit 1; }
while IFS='=' read -r name value; do
  [ -n "$value" ] && export "$name=$value"
done < <(grep '=' "$PARTNER_ENV")

# Programs that wine ended before they ran, each started again
# (cmake/wine-run.sh): listed after the tests.
export QOR_WINE_RETRY_LOG="$WIN_BUILD_DIR/wine-restarts.log"
: >"$QOR_WINE_RETRY_LOG"
cd "$WIN_BUILD_DIR"
status=0
ctest --output-on-failure --timeout 120 -j "$QOR_JOBS" "${CTEST_ARGS[@]}" || status=$?
if [ -s "$QOR_WINE_RETRY_LOG" ]; then
  echo "wine ended $(wc -l <"$QOR_WINE_RETRY_LOG") program(s) before they ran; started again:"
  cat "$QOR_WINE_RETRY_LOG"
fi
exit $status
