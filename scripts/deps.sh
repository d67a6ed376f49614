#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those that are missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config make git
  nlohmann-json3-dev libcurl4-openssl-dev libcpp-httplib-dev libssl-dev
  libre2-dev libyaml-cpp-dev libhowardhinnant-date-dev tzdata libabsl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang
  python3 python3-kubernetes python3-prometheus-client python3-yaml
  prometheus
  curl ca-certificates procps
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # Only promtool and the binary are needed (the tests start their own
  # Prometheus on loopback): the package's service, listening on every
  # interface, stays off where this script installed it.
  if [[ " ${missing[*]} " == *" prometheus "* && -d /run/systemd/system ]]; then
    "${sudo_cmd[@]}" systemctl disable --now prometheus.service || true
  fi
else
  echo "deps: all packages present"
fi
