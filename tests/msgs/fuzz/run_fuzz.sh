#!/bin/sh
# Runs the message fuzzer for a bounded time from fresh seeds.
#   run_fuzz.sh <fuzzer> <seed writer> <work dir> <seconds>
set -eu
fuzzer=$1; seeds_tool=$2; work=$3; seconds=$4
rm -rf "$work/seeds"
mkdir -p "$work/seeds" "$work/corpus" "$work/artifacts"
"$seeds_tool" "$work/seeds"
# -malloc_limit_mb: no single allocation may exceed 64 MB (a claimed count of
# 2^31 elements must be refused, not allocated); -rss_limit_mb caps the whole.
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -max_len=16384 \
  -malloc_limit_mb=64 -rss_limit_mb=1024 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$work/corpus" "$work/seeds"
