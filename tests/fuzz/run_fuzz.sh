#!/bin/sh
# A short bounded fuzz run: starts from the fixture seeds (copied, so the source tree is never
# written) and keeps any crashing input under the artifact folder.
# Usage: run_fuzz.sh <fuzzer> <seed folder> <artifact folder> [max input length]
set -eu
fuzzer=$1
seeds=$2
artifacts=$3
max_len=${4:-8192}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$artifacts" "$work/corpus"
cp "$seeds"/* "$work/corpus/" 2>/dev/null || true
exec "$fuzzer" -max_total_time=20 -max_len="$max_len" -timeout=10 -rss_limit_mb=1024 \
  -artifact_prefix="$artifacts/" "$work/corpus"
