#!/usr/bin/env bash
# Runs every libFuzzer target in DIR for SECONDS each; fails on the first finding.
set -euo pipefail
dir=${1:?fuzzer folder}
seconds=${2:-30}
status=0
for f in "$dir"/*; do
  [[ -x $f && -f $f ]] || continue
  name=$(basename "$f")
  corpus="$dir/corpus-$name"
  mkdir -p "$corpus"
  echo "fuzz: $name for ${seconds}s"
  if ! "$f" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$dir/$name-" "$corpus" >"$dir/$name.log" 2>&1; then
    echo "fuzz: $name found a failure; see $dir/$name.log" >&2
    tail -n 40 "$dir/$name.log" >&2
    status=1
  fi
done
exit $status
