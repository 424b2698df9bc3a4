#!/usr/bin/env bash
# Installs the Debian packages the build needs, when any is missing. Uses sudo when not root.
set -euo pipefail

packages=(build-essential cmake g++ clang libclang-rt-14-dev libboost-filesystem-dev
          nlohmann-json3-dev libgtest-dev libgmock-dev googletest libbenchmark-dev)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
