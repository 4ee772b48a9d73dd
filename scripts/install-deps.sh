#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need,
# only when something is missing (a second run costs one dpkg query).
set -euo pipefail

PKGS=(
  build-essential cmake pkg-config git
  libglib2.0-dev libssl-dev openssl
  libtinyxml2-dev libcjson-dev libexpat1-dev expat zlib1g-dev
  liblua5.2-dev lua5.2
  libwxgtk3.2-dev libwxsqlite3-3.2-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libcurl4-openssl-dev libcpp-httplib-dev
  libhyperscan-dev libmagic-dev libgumbo-dev libclamav-dev rhash
  clang libclang-rt-14-dev
  procps iproute2 util-linux python3 ccache curl
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
