#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the benchmarks (python3 summarizes them,
# spdlog is the relay's peer, valgrind records bench/profile.sh's profile), the fuzz targets and
# the demo (curl drives the flag service's admin API) need, when any is missing. Uses sudo when not
# root; never asks a question, since CI runs without stdin. Needs nothing but bash, dpkg and
# apt-get, because it is the first thing the Quick start runs on a bare machine (no make, no sudo
# for root, no curl, no python3).
#
#   install-deps.sh [base] [browser] [bench]
#
# base (the default) is what the Quick start needs. browser adds Debian's chromium and Node.js for
# the JavaScript and browser suites (`./qo test-browser`); bench adds nginx and wrk, the service's
# throughput peer and load (`./qo bench`).
set -euo pipefail

groups=("$@")
[ ${#groups[@]} -eq 0 ] && groups=(base)

base=(
    build-essential make cmake ninja-build pkg-config g++ clang libclang-rt-14-dev binutils util-linux python3
    libboost-filesystem-dev nlohmann-json3-dev
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    libsodium-dev libcurl4-openssl-dev libcpp-httplib-dev libssl-dev openssl ca-certificates
    tinyproxy libspdlog-dev clang-format valgrind
    libboost-dev python3-jsonschema python3-yaml curl
)
# A font, so that a screenshot shows text.
browser=(chromium fonts-dejavu-core)
# A machine may have its own Node.js (not from a package); Debian's is only needed without one.
command -v node >/dev/null && command -v npm >/dev/null || browser+=(nodejs npm)
bench=(nginx wrk)

packages=()
for group in "${groups[@]}"; do
    case "$group" in
        base) packages+=("${base[@]}") ;;
        browser) packages+=("${browser[@]}") ;;
        bench) packages+=("${base[@]}" "${bench[@]}") ;;
        *) echo "install-deps.sh: unknown group '$group' (base, browser, bench)" >&2; exit 2 ;;
    esac
done

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
        echo "missing packages: ${missing[*]}; install them as root (sudo is not available)" >&2
        exit 1
    fi
    sudo=(sudo)
fi
echo "installing: ${missing[*]}"
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" </dev/null
