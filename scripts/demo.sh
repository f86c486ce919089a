#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the demo: a dispatcher
# and two peers exchanging messages and a file. Arguments go to the demo.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

qor_build
exec "$BUILD_DIR/bin/qor-p2p-demo" "$@"
