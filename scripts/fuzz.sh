#!/usr/bin/env bash
# Runs every libFuzzer target in DIR for SECONDS each; fails on the first finding.
# Seed inputs for a target NAME are read from any folder `fuzz_seeds/NAME` of
# the source tree (kept in git); new inputs go to DIR/corpus-NAME.
set -euo pipefail
dir=${1:?fuzzer folder}
seconds=${2:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
status=0
for f in "$dir"/*; do
  [[ -x $f && -f $f ]] || continue
  name=$(basename "$f")
  corpus="$dir/corpus-$name"
  mkdir -p "$corpus"
  seeds=()
  while IFS= read -r d; do seeds+=("$d"); done < <(
    find "$root" -path "$root/build*" -prune -o -type d -path "*/fuzz_seeds/$name" -print)
  echo "fuzz: $name for ${seconds}s"
  if ! "$f" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$dir/$name-" "$corpus" "${seeds[@]}" >"$dir/$name.log" 2>&1; then
    echo "fuzz: $name found a failure; see $dir/$name.log" >&2
    tail -n 40 "$dir/$name.log" >&2
    status=1
  fi
done
exit $status
