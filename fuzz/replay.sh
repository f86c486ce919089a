#!/usr/bin/env bash
# replay.sh FUZZER CORPUS RUNS [DICT]
# Runs every file of the seed corpus once, then fuzzes RUNS inputs (a
# count, not a time) from that corpus with a fixed seed; what the fuzzing
# finds goes to a scratch folder, never into the repository's corpus.
set -euo pipefail
fuzzer="$1"; corpus="$2"; runs="$3"; dict="${4:-}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
shopt -s nullglob
files=("$corpus"/*)
if [ ${#files[@]} -eq 0 ]; then
  echo "no seed corpus in $corpus" >&2
  exit 1
fi
"$fuzzer" -artifact_prefix="$scratch/" "${files[@]}"
args=(-runs="$runs" -seed=1 -max_len=8192 -timeout=20 -artifact_prefix="$scratch/crash-")
if [ -n "$dict" ]; then args+=(-dict="$dict"); fi
"$fuzzer" "${args[@]}" "$scratch" "$corpus"
