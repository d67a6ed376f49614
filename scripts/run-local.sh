#!/usr/bin/env bash
# Starts the local cluster with the operator (see README, "Quick start"):
# tavrin-devcluster with the project's CRDs, the tavrin-system namespace,
# tavrin-standins (the agent-sandbox controller and pod runner, which install
# the agent-sandbox CRDs, plus the identity broker, the attestation service
# and the gateway's usage endpoint on loopback ports) and tavrin-operator
# against it with leader election, pointed at the three services with a
# bearer token generated for this run.
# Ctrl-C stops them all; when one ends by itself, the others are stopped and
# the script exits with status 1.
#
#   scripts/run-local.sh [BUILD_DIR]
#
# Environment: TAVRIN_PORT (API server port, default 6443), TAVRIN_STATE
# (state folder, default a new temporary folder), TAVRIN_SANDBOX_API_VERSION
# (agent-sandbox API version of the stand-ins and the operator, default
# v1beta1; v1alpha1 for the legacy layout), TAVRIN_OPERATOR_ARGS and
# TAVRIN_STANDINS_ARGS (extra flags).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
devcluster=$build/bin/tavrin-devcluster
operator=$build/bin/tavrin-operator
standins=$build/bin/tavrin-standins
crds=$root/deploy/crds
# The kubectl `make k8s` builds, matching the servers the tests use.
kubectl=$build/k8s/bin/kubectl
[[ -x $kubectl ]] || kubectl=$(command -v kubectl || true)
port=${TAVRIN_PORT:-6443}
state=${TAVRIN_STATE:-$(mktemp -d -t tavrin-run.XXXXXX)}
sandbox_version=${TAVRIN_SANDBOX_API_VERSION:-v1beta1}
kubeconfig=$state/kubeconfig
services_file=$state/standins-services.env
token_file=$state/service-token

missing=()
for bin in "$devcluster" "$operator" "$standins" "$kubectl"; do
  [[ -x $bin ]] || missing+=("$bin")
done
if ((${#missing[@]})); then
  cat <<MSG
make run starts the local cluster ($devcluster) with the CRDs of $crds,
creates the tavrin-system namespace, starts $standins (agent-sandbox
stand-ins) and $operator against it with leader election, and prints the
kubeconfig to use with kubectl.
Not built yet: ${missing[*]}
MSG
  exit 1
fi

pids=()
stop() {
  local status=${1:-0}
  trap - INT TERM EXIT
  echo
  echo "stopping..."
  # The operator first (it releases its lease), then the stand-ins, then the
  # cluster.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  exit "$status"
}
trap 'stop 0' INT TERM
trap 'stop $?' EXIT

mkdir -p "$state"
rm -f "$kubeconfig"
# Waits up to TENTHS tenths of a second for FILE, written by the process PID
# (NAME, logging to LOG); ends the script when the process ends first.
wait_for_file() {
  local file=$1 pid=$2 name=$3 log=$4 tenths=$5
  for _ in $(seq 1 "$tenths"); do
    [[ -s $file ]] && return 0
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "$name exited; its log:" >&2
      cat "$log" >&2
      exit 1
    fi
    sleep 0.1
  done
  [[ -s $file ]] || { echo "$name did not write $file" >&2; exit 1; }
}

echo "starting tavrin-devcluster on 127.0.0.1:$port (state in $state)"
"$devcluster" --listen "127.0.0.1:$port" --crds "$crds" --kubeconfig-out "$kubeconfig" \
  --data-dir "$state/cluster" >"$state/devcluster.log" 2>&1 &
pids+=($!)

wait_for_file "$kubeconfig" "${pids[0]}" tavrin-devcluster "$state/devcluster.log" 300

"$kubectl" --kubeconfig "$kubeconfig" create namespace tavrin-system >/dev/null

# The bearer token of the identity broker and the attestation service: in a
# file only we can read, handed to the operator through its environment (a
# flag would show it in ps).
(umask 077 && od -An -tx1 -N24 /dev/urandom | tr -d ' \n' >"$token_file")
rm -f "$services_file"

echo "starting tavrin-standins, agent-sandbox $sandbox_version, identity broker, attestation service and usage endpoint (log: $state/standins.log)"
# shellcheck disable=SC2086
"$standins" --kubeconfig "$kubeconfig" --install-crds --sandbox-api-version "$sandbox_version" \
  --identity-broker --attestation-service --usage-endpoint --service-token-file "$token_file" \
  --services-file "$services_file" ${TAVRIN_STANDINS_ARGS:-} >"$state/standins.log" 2>&1 &
pids+=($!)
wait_for_file "$services_file" "${pids[1]}" tavrin-standins "$state/standins.log" 600
# TAVRIN_BROKER_URL, TAVRIN_ATTEST_URL and TAVRIN_USAGE_URL.
# shellcheck disable=SC1090
source "$services_file"
# The operator watches the agent-sandbox kinds: start it once they are served.
for _ in $(seq 1 600); do
  "$kubectl" --kubeconfig "$kubeconfig" get sandboxwarmpools.extensions.agents.x-k8s.io -A >/dev/null 2>&1 && break
  if ! kill -0 "${pids[1]}" 2>/dev/null; then
    echo "tavrin-standins exited; its log:" >&2
    cat "$state/standins.log" >&2
    exit 1
  fi
  sleep 0.1
done

echo "starting tavrin-operator (log: $state/operator.log)"
# shellcheck disable=SC2086
HOSTNAME=${HOSTNAME:-$(hostname)} TAVRIN_BROKER_TOKEN=$(<"$token_file") "$operator" --kubeconfig "$kubeconfig" \
  --leader-elect --leader-election-namespace tavrin-system --sandbox-api-version "$sandbox_version" \
  --broker-url "$TAVRIN_BROKER_URL" --attest-url "$TAVRIN_ATTEST_URL" \
  --usage-report-url "$TAVRIN_USAGE_URL/v1/usage/sandbox" --usage-report-token-file "$token_file" \
  ${TAVRIN_OPERATOR_ARGS:-} >"$state/operator.log" 2>&1 &
pids+=($!)

cat <<MSG

The local cluster, the agent-sandbox stand-ins ($sandbox_version), the identity
broker ($TAVRIN_BROKER_URL), the attestation service ($TAVRIN_ATTEST_URL), the
usage endpoint ($TAVRIN_USAGE_URL) and the operator are running (the services' bearer token is in $token_file).
In another terminal:
  export KUBECONFIG=$kubeconfig PATH=$(dirname "$kubectl"):$build/bin:\$PATH
  kubectl apply -k $root/config/samples
  kubectl get tavrin -A
  kubectl describe agent -n team-research research-assistant
  kubectl tavrin sessions -A          # the kubectl plugin, from $build/bin
Logs: $state/devcluster.log, $state/standins.log, $state/operator.log
Press Ctrl-C to stop them all.
MSG

# Ends when any process does (or on Ctrl-C through the trap).
wait -n "${pids[@]}" || true
echo "a process exited; see the logs in $state" >&2
stop 1
