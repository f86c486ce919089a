#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
#   scripts/test.sh                 the normal build, in build/
#   scripts/test.sh --asan          AddressSanitizer + UBSan, in build-asan/
#   scripts/test.sh --tsan          ThreadSanitizer, in build-tsan/
# Extra arguments after -- go to ctest (for example -- -R Dispatcher).
usage() {
  cat <<'EOF'
usage: scripts/test.sh [--asan | --tsan] [-- CTEST-ARGS...]

Installs what is missing (apt-get), builds everything and runs the whole
test suite with ctest.
  (none)     the normal build, in build/
  --asan     AddressSanitizer + UndefinedBehaviorSanitizer, in build-asan/
  --tsan     ThreadSanitizer, in build-tsan/
  -- ARGS    the rest goes to ctest, for example: -- -R Dispatcher
EOF
}
if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then
  usage
  exit 0
fi
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

CTEST_ARGS=()
while [ $# -gt 0 ]; do
  case "$1" in
    --asan) BUILD_DIR="$ROOT/build-asan"; CMAKE_ARGS="${CMAKE_ARGS:-} -DQOR_ASAN=ON" ;;
    --tsan) BUILD_DIR="$ROOT/build-tsan"; CMAKE_ARGS="${CMAKE_ARGS:-} -DQOR_TSAN=ON" ;;
    --) shift; CTEST_ARGS=("$@"); break ;;
    -h|--help) usage; exit 0 ;;
    *) echo "unknown option: $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

qor_build
# Every test talks to servers on loopback; a proxy set for the outside
# world must not catch those requests.
export no_proxy="${no_proxy:+$no_proxy,}127.0.0.1,localhost,::1"
export NO_PROXY="$no_proxy"
cd "$BUILD_DIR"
ctest --output-on-failure --timeout 300 -j "$(nproc)" "${CTEST_ARGS[@]}"
