#!/usr/bin/env bash
# 100 one-page jobs submitted at once from four processes over two kivoline
# ports, each delivered exactly once and pel for pel: the full form of the
# test kivod_two_ports (CI runs it with 8 jobs). About 15 minutes.
#
#   bench/kivod_many_jobs.sh [BUILD_DIR] [JOBS]     (default build-release, 100)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build-release}")
start=$EPOCHREALTIME
KIVOD_JOBS=${2:-100} bash tests/kivod_two_ports.sh "$build" "$PWD"
awk -v s="$start" -v e="$EPOCHREALTIME" -v n="${2:-100}" 'BEGIN { printf "%d jobs: %.0f s\n", n, e - s }'
