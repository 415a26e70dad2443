#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the fuzzers and the benchmarks need,
# and those of the Windows cross build and its test runs under Wine.
# "scripts/setup.sh browser" adds the headless browser the console test drives.
set -euo pipefail
pkgs=(cmake g++ make pkg-config clang libclang-rt-14-dev
  libboost1.81-dev libssl-dev zlib1g-dev libre2-dev libsimdjson-dev
  libsqlite3-dev sqlite3 libgtest-dev libbenchmark-dev openssl ca-certificates
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev googletest
  wine wine64 ninja-build perl python3 unicode-data dpkg-dev wixl msitools osslsigncode haproxy ccache librapidcheck-dev
  faketime)
if [ "${1:-}" = browser ]; then pkgs+=(chromium fonts-dejavu-core); fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  # Debian's default Boost (1.74) conflicts with 1.81 and fails with g++ 12's coroutines.
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
