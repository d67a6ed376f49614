#!/usr/bin/env bash
# Starts tavrin-devcluster on a free port and runs the Python client check
# against it; the server is stopped whatever happens.
set -euo pipefail
bin=$1
script=$2
# Debian's python3-kubernetes lives in the system interpreter, which may not
# be the first python3 on PATH.
py=
for candidate in /usr/bin/python3 python3; do
  if "$candidate" -c 'import kubernetes' 2>/dev/null; then py=$candidate; break; fi
done
if [[ -z $py ]]; then
  echo "python3-kubernetes is not installed; skipping"
  exit 0
fi
dir=$(mktemp -d)
"$bin" --listen 127.0.0.1:0 --kubeconfig-out "$dir/kubeconfig" --data-dir "$dir/data" >"$dir/server.log" 2>&1 &
pid=$!
cleanup() {
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
for _ in $(seq 300); do [[ -f $dir/kubeconfig ]] && break; sleep 0.1; done
[[ -f $dir/kubeconfig ]] || { cat "$dir/server.log"; exit 1; }
timeout 60 "$py" "$script" "$dir/kubeconfig"
