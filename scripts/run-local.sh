#!/usr/bin/env bash
# Starts the local cluster with the operator (see README, "Quick start").
set -euo pipefail
build=${1:-build}
cat <<MSG
make run will start the local cluster ($build/bin/tavrin-devcluster) with the project's CRDs,
create the tavrin-system namespace, start $build/bin/tavrin-operator against it with leader
election, and print the kubeconfig to use with kubectl. The local cluster is not built yet.
MSG
