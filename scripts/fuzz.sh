#!/usr/bin/env bash
# The libFuzzer targets of fuzz/, built with clang, ASan and UBSan in
# build-fuzz/.
#   scripts/fuzz.sh [TARGET] [SECONDS]   fuzz TARGET (every target when it is
#                                        omitted or "all") for SECONDS each
#                                        (default 60); new inputs go to
#                                        build-fuzz/found/TARGET, crashes to
#                                        build-fuzz/crashes/TARGET
#   scripts/fuzz.sh --replay             every seed corpus once and a bounded
#                                        number of fuzz runs per target (CTest)
#   scripts/fuzz.sh --list               the targets
# A crash found is kept as a regression input: copy it into
# fuzz/corpus/TARGET/ (the replay runs it from then on) and add a test.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

BUILD_DIR="$ROOT/build-fuzz"
TARGETS=(fuzz_chunk fuzz_dispatcher_request fuzz_route fuzz_store fuzz_state_file
  fuzz_unstream fuzz_dispatcher_url fuzz_peer_options fuzz_request_reader fuzz_jwt)

QOR_NEEDS=("${QOR_FUZZ_PACKAGES[@]}")

build() {
  qor_install_missing
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DQOR_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  cmake --build "$BUILD_DIR" --parallel "$QOR_JOBS" --target qor_fuzzers
}

case "${1:-all}" in
  --list) printf '%s\n' "${TARGETS[@]}"; exit 0 ;;
  --replay)
    build
    cd "$BUILD_DIR"
    exec ctest --output-on-failure -j "$QOR_JOBS" -R '^Fuzz\.' ;;
esac

target="${1:-all}"
seconds="${2:-60}"
if [ "$target" = all ]; then
  chosen=("${TARGETS[@]}")
else
  [[ " ${TARGETS[*]} " == *" $target "* ]] || { echo "unknown target: $target (--list)" >&2; exit 2; }
  chosen=("$target")
fi
build
status=0
for t in "${chosen[@]}"; do
  mkdir -p "$BUILD_DIR/found/$t" "$BUILD_DIR/crashes/$t"
  dict=()
  [ -f "$ROOT/fuzz/$t.dict" ] && dict=(-dict="$ROOT/fuzz/$t.dict")
  echo "== $t for ${seconds}s"
  "$BUILD_DIR/bin/$t" -max_total_time="$seconds" -max_len=8192 -timeout=20 -print_final_stats=1 \
    -artifact_prefix="$BUILD_DIR/crashes/$t/" "${dict[@]}" \
    "$BUILD_DIR/found/$t" "$ROOT/fuzz/corpus/$t" || status=1
done
exit $status
