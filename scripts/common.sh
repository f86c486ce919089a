# Shared by demo.sh and test.sh: installs what is missing, configures, builds.
# Sourced, not run. Honours BUILD_DIR and CMAKE_ARGS.

set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
# How many jobs the builds and ctest run at once: the cores, unless said.
QOR_JOBS="${QOR_JOBS:-$(nproc)}"

QOR_PACKAGES=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev libssl-dev openssl ca-certificates zlib1g-dev libisal-dev
  libboost1.81-dev
  help2man dpkg-dev systemd lintian libsystemd-dev
  redis-server libhiredis-dev nginx
  clang libclang-rt-14-dev
  python3
  chromium fonts-dejavu-core
)

# What scripts/windows.sh needs on top: the cross compiler (posix threads),
# wine to run the Windows tests, GoogleTest's sources to build them, and
# zlib for Windows.
# Kept apart so that the Linux stages do not pull in wine; the Windows
# stage (scripts/windows.sh, the last of CI's) installs them.
QOR_WINDOWS_PACKAGES=(
  g++-mingw-w64-x86-64-posix wine wine64 googletest libz-mingw-w64-dev
)

# qor_install_missing [PACKAGE...]: QOR_PACKAGES, or the packages named.
qor_install_missing() {
  local wanted=("$@")
  if [ ${#wanted[@]} -eq 0 ]; then
    wanted=("${QOR_PACKAGES[@]}")
  fi
  local missing=()
  local p
  for p in "${wanted[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  echo "Installing missing packages: ${missing[*]}"
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
  fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# qor_build [TARGET...]: everything, or only the targets named (and what
# they need).
qor_build() {
  qor_install_missing
  # shellcheck disable=SC2086
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja ${CMAKE_ARGS:-} >/dev/null
  local targets=()
  if [ $# -gt 0 ]; then
    targets=(--target "$@")
  fi
  cmake --build "$BUILD_DIR" --parallel "$QOR_JOBS" "${targets[@]}"
}
