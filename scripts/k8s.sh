#!/usr/bin/env bash
# Builds the real Kubernetes control plane that the end-to-end tests use as their
# second target, and the kubectl every end-to-end test drives: kube-apiserver,
# kube-controller-manager and kubectl from k8s.io/kubernetes, etcd from its
# server module, at the versions pinned in test/k8s. The binaries carry the
# version stamps of a release build, so `--version` and the server's /version
# report the release. A second run with nothing changed returns at once.
#
#   scripts/k8s.sh build/k8s/bin
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/k8s/bin}
mkdir -p "$out"
out=$(cd "$out" && pwd)

version=$(awk '{ if ($1 == "require") $0 = substr($0, 9) } $1 == "k8s.io/kubernetes" && $2 ~ /^v/ {print $2}' test/k8s/go.mod)
if [[ ! $version =~ ^v([0-9]+)\.([0-9]+)\.[0-9]+$ ]]; then
  echo "k8s: cannot read the pinned k8s.io/kubernetes version from test/k8s/go.mod" >&2
  exit 1
fi
major=${BASH_REMATCH[1]}
minor=${BASH_REMATCH[2]}

# Rebuild only when the pins, this script or a binary changed.
stamp="$out/.stamp"
want=$(cat test/k8s/go.mod test/k8s/go.sum test/k8s/etcd/go.mod test/k8s/etcd/go.sum \
         test/k8s/etcd/main.go "$0" | sha256sum | cut -d' ' -f1)
bins=(kube-apiserver kube-controller-manager kubectl etcd)
up_to_date=1
for b in "${bins[@]}"; do [[ -x $out/$b ]] || up_to_date=0; done
if ((up_to_date)) && [[ -f $stamp && $(cat "$stamp") == "$want" ]]; then
  echo "k8s: $version up to date in $out"
  exit 0
fi

# Go's own installer puts the toolchain here; a login shell may not have it on PATH.
if ! command -v go >/dev/null 2>&1 && [[ -x /usr/local/go/bin/go ]]; then
  PATH=$PATH:/usr/local/go/bin
fi
if ! command -v go >/dev/null 2>&1; then
  echo "k8s: no Go toolchain on PATH; the control plane and kubectl are built from Go modules" >&2
  exit 1
fi

# The release's own date, as the Go module proxy records it, stands for the build date.
build_date=$(cd test/k8s && go list -m -f '{{.Time.UTC.Format "2006-01-02T15:04:05Z"}}' k8s.io/kubernetes 2>/dev/null || true)
[[ -n $build_date ]] || build_date=1970-01-01T00:00:00Z

ldflags="-s -w"
for pkg in k8s.io/component-base/version k8s.io/client-go/pkg/version; do
  ldflags+=" -X $pkg.gitVersion=$version -X $pkg.gitMajor=$major -X $pkg.gitMinor=$minor"
  ldflags+=" -X $pkg.gitTreeState=clean -X $pkg.buildDate=$build_date"
done

export GOFLAGS=-mod=readonly
start=$SECONDS
echo "k8s: building kube-apiserver, kube-controller-manager and kubectl $version"
(cd test/k8s && go build -trimpath -ldflags "$ldflags" -o "$out/" \
  k8s.io/kubernetes/cmd/kube-apiserver k8s.io/kubernetes/cmd/kube-controller-manager \
  k8s.io/kubernetes/cmd/kubectl)
echo "k8s: building etcd"
(cd test/k8s/etcd && go build -trimpath -ldflags "-s -w" -o "$out/etcd" .)
echo "$want" >"$stamp"
echo "k8s: $version built in $out in $((SECONDS - start)) s"
