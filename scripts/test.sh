#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
#   scripts/test.sh                 the normal build, in build/
#   scripts/test.sh --asan          AddressSanitizer + UBSan, in build-asan/
#   scripts/test.sh --tsan          ThreadSanitizer, in build-tsan/
#   scripts/test.sh --fuzz          the fuzz targets' replay (clang), in build-fuzz/
#   scripts/test.sh --windows       the Windows build under wine (scripts/windows.sh)
#   scripts/test.sh --all           every stage above in turn, each timed (CI)
# Extra arguments after -- go to ctest (for example -- -R Dispatcher).
usage() {
  cat <<'EOF2'
usage: scripts/test.sh [--asan | --tsan | --fuzz | --windows | --all] [-- CTEST-ARGS...]

Installs what is missing (apt-get), builds everything and runs the whole
test suite with ctest.
  (none)     the normal build, in build/
  --asan     AddressSanitizer + UndefinedBehaviorSanitizer, in build-asan/
  --tsan     ThreadSanitizer, in build-tsan/
  --fuzz     every fuzz target's seed corpus once and a fixed number of fuzz
             runs (clang, ASan + UBSan), in build-fuzz/ (scripts/fuzz.sh --replay)
  --windows  the platform and the plug-in cross-built for Windows, their
             tests run under wine, in build-windows/ (scripts/windows.sh)
  --all      the five stages above in turn, stopping at the first that
             fails, and how long each took (what CI runs)
  -- ARGS    the rest goes to ctest, for example: -- -R Dispatcher
EOF2
}
if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then
  usage
  exit 0
fi
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

STAGE=normal
CTEST_ARGS=()
while [ $# -gt 0 ]; do
  case "$1" in
    --asan) STAGE=asan; BUILD_DIR="$ROOT/build-asan"; CMAKE_ARGS="${CMAKE_ARGS:-} -DQOR_ASAN=ON" ;;
    --tsan) STAGE=tsan; BUILD_DIR="$ROOT/build-tsan"; CMAKE_ARGS="${CMAKE_ARGS:-} -DQOR_TSAN=ON" ;;
    --fuzz) STAGE=fuzz ;;
    --windows) STAGE=windows ;;
    --all) STAGE=all ;;
    --) shift; CTEST_ARGS=("$@"); break ;;
    -h|--help) usage; exit 0 ;;
    *) echo "unknown option: $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

if [ "$STAGE" = fuzz ]; then
  exec "$ROOT/scripts/fuzz.sh" --replay
fi
if [ "$STAGE" = windows ]; then
  exec "$ROOT/scripts/windows.sh" -- "${CTEST_ARGS[@]}"
fi

if [ "$STAGE" = all ]; then
  # Each stage in a process of its own, so that one's BUILD_DIR and
  # CMAKE_ARGS do not reach the next.
  summary=()
  status=0
  for stage in "" --asan --tsan --fuzz --windows; do
    name="${stage:---normal}"
    echo "=== stage ${name#--}"
    start=$(date +%s)
    if ! "$ROOT/scripts/test.sh" $stage -- "${CTEST_ARGS[@]}"; then
      status=1
    fi
    took=$(( $(date +%s) - start ))
    summary+=("$(printf '%-7s %4d s  %s' "${name#--}" "$took" "$([ $status -eq 0 ] && echo passed || echo FAILED)")")
    [ $status -eq 0 ] || break
  done
  echo "=== stages"
  printf '%s\n' "${summary[@]}"
  exit $status
fi

qor_build
# Every test talks to servers on loopback; a proxy set for the outside
# world must not catch those requests.
export no_proxy="${no_proxy:+$no_proxy,}127.0.0.1,localhost,::1"
export NO_PROXY="$no_proxy"
cd "$BUILD_DIR"
ctest --output-on-failure --timeout 300 -j "$QOR_JOBS" "${CTEST_ARGS[@]}"
