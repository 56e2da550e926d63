#!/usr/bin/env bash
# Installs every package the project needs, and nothing when all are present.
# Safe to run again; quiet when there is nothing to do.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config ca-certificates
  nlohmann-json3-dev libfmt-dev libcurl4-openssl-dev libssl-dev libre2-dev zlib1g-dev
  libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev
  # Fuzz targets (scripts/fuzz_smoke.sh): libFuzzer, and a clang new enough for
  # libstdc++'s std::expected (clang 14 is not).
  clang-16 libclang-rt-16-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "bootstrap: installing ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
