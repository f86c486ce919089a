# Shared by the scripts: installs what is missing, configures, builds; and
# the helpers of the scripts that start servers, and of the tests written in
# bash. Sourced, not run. Honours BUILD_DIR, CMAKE_ARGS and QOR_NEEDS (the
# packages the command needs: one of the lists below; the tests' when unset).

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
  redis-server redis-tools libhiredis-dev nginx curl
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

# --- For the scripts that start servers (bench.sh, bench-hops.sh,
# bench-stores.sh, cluster-demo.sh) --------------------------------------

# The script's name in its messages.
_n="${0##*/}"
QOR_SCRIPT="${QOR_SCRIPT:-${_n%.sh}}"
unset _n

# qor_fail MESSAGE...: says it on stderr, in the script's name, and exits 1.
qor_fail() {
  echo "$QOR_SCRIPT: $*" >&2
  exit 1
}

# qor_value KEY FILE: the value of FILE's last KEY=value line (what the
# bench programs print).
qor_value() { sed -n "s/^$1=//p" "$2" | tail -1; }

# qor_wait_for FILE REGEX [SECONDS]: until a line of FILE matches (10 s
# unless said); fails otherwise.
qor_wait_for() {
  local i
  for ((i = 0; i < ${3:-10} * 50; i++)); do
    grep -qE "$2" "$1" 2>/dev/null && return 0
    sleep 0.02
  done
  qor_fail "no \"$2\" in $1 within ${3:-10} s"
}

# The processes the script started in the background: qor_started PID...
# adds them, qor_stop PID... sends SIGTERM, reaps and forgets them, and at
# exit (qor_clean_up_at_exit FOLDER) every one left is sent SIGTERM and
# reaped, and the script's work folder is removed.
QOR_STARTED=()
qor_started() { QOR_STARTED+=("$@"); }
qor_stop() {
  local pid kept=() s
  for pid in "$@"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  # Forgotten, so that the exit does not signal a number the system gave
  # to another process meanwhile.
  for s in "${QOR_STARTED[@]}"; do
    [[ " $* " == *" $s "* ]] || kept+=("$s")
  done
  QOR_STARTED=("${kept[@]}")
}
qor_clean_up_at_exit() {
  QOR_WORK="$1"
  trap qor_clean_up EXIT
}
qor_clean_up() {
  local pid
  # A background child signalled before it became its command inherits
  # the trap: only the script itself cleans up.
  [ "$BASHPID" = "$$" ] || return 0
  for pid in "${QOR_STARTED[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${QOR_STARTED[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "${QOR_WORK:?}"
}

# qor_pin CORES CMD...: CMD on those cores when QOR_PIN is true (and at
# niceness QOR_NICE when set). In the background (`qor_pin ... &`) the
# subshell becomes CMD, so that $! is CMD's own process id.
qor_pin() {
  local cores="$1"
  shift
  if ${QOR_PIN:-false} && [ -n "$cores" ]; then set -- taskset -c "$cores" "$@"; fi
  if [ -n "${QOR_NICE:-}" ]; then set -- nice -n "$QOR_NICE" "$@"; fi
  if [ "$BASHPID" != "$$" ]; then exec "$@"; else "$@"; fi
}

# qor_http_get PORT PATH: GET PATH from 127.0.0.1:PORT with bash alone
# (HTTP/1.0: the server closes), the answer read whole before it is
# printed, so that a reader that stops early does not cut the connection.
qor_http_get() {
  local answer
  exec 3<>"/dev/tcp/127.0.0.1/$1" || return 1
  printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' "$2" >&3
  answer="$(cat <&3)"
  exec 3<&-
  printf '%s\n' "$answer"
}

# --- For the tests written in bash (tests/*/*_test.sh) ------------------

# qor_test_script: what every such test starts with. Only unset variables
# are errors (set -u; the test says which failure counts, with fail); tmp
# is a new folder, removed at exit; pid, when the test sets it, is a
# process killed at exit; fail MESSAGE... prints "FAIL: MESSAGE" and exits 1.
qor_test_script() {
  set +e +o pipefail
  set -u
  tmp="$(mktemp -d)"
  pid=""
  trap qor_test_clean_up EXIT
  fail() {
    echo "FAIL: $*"
    exit 1
  }
}
qor_test_clean_up() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  rm -rf "$tmp"
}
