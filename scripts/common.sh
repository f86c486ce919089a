# Shared by the scripts: installs what is missing, configures, builds.
# Sourced, not run. Honours BUILD_DIR, CMAKE_ARGS and QOR_NEEDS (the packages
# the command needs: one of the lists below; the tests' when unset).

set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
# How many jobs the builds and ctest run at once: the cores, unless said.
QOR_JOBS="${QOR_JOBS:-$(nproc)}"

# Every package that the Linux CI stages (tests, sanitizers, fuzz) need: a
# package that a new test needs goes here. The lists below take from it
# what each command uses; the benchmark's tools and Windows' cross
# compiler are kept apart.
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

# What each command installs, so that a first run gets only what it uses
# (README, Try it, says how much and how long).
# Building the programs, the plug-in and the dispatcher: scripts/demo.sh.
QOR_BUILD_PACKAGES=(
  cmake ninja-build g++ pkg-config
  libcurl4-openssl-dev libssl-dev openssl ca-certificates zlib1g-dev libisal-dev
  libboost1.81-dev libhiredis-dev
)
# The fuzz targets' compiler: scripts/fuzz.sh (CI's fuzz stage) only.
QOR_FUZZ_EXTRA=(clang libclang-rt-14-dev)
# The test stages (normal, asan, tsan) and the soak: everything of
# QOR_PACKAGES but the fuzz compiler (GoogleTest, Redis, nginx, Chromium
# for the status page, help2man and dpkg-dev for the package test, ...).
QOR_TEST_PACKAGES=()
for _p in "${QOR_PACKAGES[@]}"; do
  [[ " ${QOR_FUZZ_EXTRA[*]} " == *" $_p "* ]] || QOR_TEST_PACKAGES+=("$_p")
done
unset _p
QOR_FUZZ_PACKAGES=("${QOR_BUILD_PACKAGES[@]}" "${QOR_FUZZ_EXTRA[@]}")
# scripts/cluster-demo.sh: three dispatchers share Redis behind nginx.
QOR_CLUSTER_PACKAGES=("${QOR_BUILD_PACKAGES[@]}" redis-server nginx)
# scripts/package.sh: the man pages and the .deb.
QOR_PACKAGE_PACKAGES=("${QOR_BUILD_PACKAGES[@]}" help2man dpkg-dev)
# scripts/bench.sh and its helpers: Google Benchmark, the load and
# measuring tools, and the servers of the anchors (nginx is added there
# unless one is installed).
QOR_BENCH_PACKAGES=("${QOR_BUILD_PACKAGES[@]}" libbenchmark-dev redis-server
  wrk gnuplot-nox strace linux-perf)

# What scripts/windows.sh needs on top of the build and GoogleTest: the cross compiler (posix threads),
# wine to run the Windows tests, GoogleTest's sources to build them, and
# zlib for Windows.
# Kept apart so that the Linux stages do not pull in wine; the Windows
# stage (scripts/windows.sh, the last of CI's) installs them.
QOR_WINDOWS_PACKAGES=(
  g++-mingw-w64-x86-64-posix wine wine64 googletest libz-mingw-w64-dev
)

# qor_install_missing [PACKAGE...]: the packages named, or QOR_NEEDS (the
# tests' list when unset).
qor_install_missing() {
  local wanted=("$@")
  if [ ${#wanted[@]} -eq 0 ]; then
    if [ -n "${QOR_NEEDS+set}" ]; then
      wanted=("${QOR_NEEDS[@]}")
    else
      wanted=("${QOR_TEST_PACKAGES[@]}")
    fi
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
  # The tests are configured once GoogleTest is there: the demo's first run
  # does without it, and a later scripts/test.sh (which installs it) adds them.
  local tests=OFF
  if dpkg-query -W -f='${Status}' libgtest-dev 2>/dev/null | grep -q "install ok installed"; then
    tests=ON
  fi
  # shellcheck disable=SC2086
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DQOR_BUILD_TESTS=$tests ${CMAKE_ARGS:-} >/dev/null
  local targets=()
  if [ $# -gt 0 ]; then
    targets=(--target "$@")
  fi
  cmake --build "$BUILD_DIR" --parallel "$QOR_JOBS" "${targets[@]}"
}
