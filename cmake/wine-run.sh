#!/usr/bin/env bash
# wine-run.sh WINE PROGRAM.exe [ARGS...]
# How ctest runs a Windows test program (and lists its tests) under wine.
#
# Now and then wine ends a program before the program has run: exit status
# non-zero, not a byte on standard output or error, within a few
# milliseconds (a healthy start takes a tenth of a second or more). A test
# program always prints something, and a crash makes wine print its
# report, so such an end is wine's start-up, not a test result: it is
# written to $QOR_WINE_RETRY_LOG (with its status, for whoever looks into
# it) and the program is started once more. Any other end is passed on
# as it is, and a second silent failure too.
#
# wine runs with the parent-death signal set, so that when ctest kills
# this script at a test's time-out, wine goes with it.
set -u
wine="$1"
shift
scratch="$(mktemp -d "${TMPDIR:-/tmp}/qor-wine-run.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

# The output goes through as it comes (a hung test's shows at its
# time-out); a copy tells whether there was any.
exec 3>&1 4>&2
attempt=1
while :; do
  start=$(date +%s%N)
  setpriv --pdeathsig KILL "$wine" "$@" > >(tee "$scratch/out" >&3) 2> >(tee "$scratch/err" >&4)
  status=$?
  took_ms=$((($(date +%s%N) - start) / 1000000))
  wait # for the copies
  if [ "$status" -ne 0 ] && [ "$attempt" -eq 1 ] && [ "$took_ms" -lt 500 ] &&
    [ ! -s "$scratch/out" ] && [ ! -s "$scratch/err" ]; then
    if [ -n "${QOR_WINE_RETRY_LOG:-}" ]; then
      echo "exit $status after $took_ms ms, no output, started again: $*" >>"$QOR_WINE_RETRY_LOG"
    fi
    attempt=2
    continue
  fi
  exit "$status"
done
