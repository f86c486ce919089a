#!/usr/bin/env bash
# Installs what is missing, builds the demo and runs it: a dispatcher
# and two peers exchanging messages and a file. Arguments go to the demo.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# The demo needs its two programs and the plug-in they load, and the
# README's next step runs the dispatcher program; the tests and benchmarks
# (and what they install: GoogleTest, Redis, nginx, Chromium, clang) are
# left to scripts/test.sh, so that a first run is quick.
QOR_NEEDS=("${QOR_BUILD_PACKAGES[@]}")
qor_build qor-p2p-demo qor-p2p-peer QORComHTTPEndPoint qor-msgdispatcher
exec "$BUILD_DIR/bin/qor-p2p-demo" "$@"
