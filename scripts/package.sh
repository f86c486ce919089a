#!/usr/bin/env bash
# Builds a Debian package of the programs, the libraries, the headers, the
# CMake and pkg-config files, the man pages and the dispatcher's systemd
# unit, for /usr, with CPack; the .deb lands in build-package/.
#   scripts/package.sh [--help]
if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then
  sed -n '2,5s/^# //p' "$0"
  exit 0
fi
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# A build of its own: the install prefix is part of what is built (the
# unit's ExecStart), and the tests are not needed for a package.
BUILD_DIR="$ROOT/build-package"
CMAKE_ARGS="${CMAKE_ARGS:-} -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr"
QOR_NEEDS=("${QOR_PACKAGE_PACKAGES[@]}")
qor_build qor-p2p-peer qor-p2p-demo qor-msgdispatcher QORComHTTPEndPoint qor_man_pages
cd "$BUILD_DIR"
cpack -G DEB
ls -1 "$BUILD_DIR"/*.deb
