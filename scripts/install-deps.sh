#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing.
set -euo pipefail
packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev lld
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libcurl4-openssl-dev iproute2
  rapidjson-dev nlohmann-json3-dev
  libx11-dev libxtst-dev libpng-dev xvfb
  libcairo2-dev libpango1.0-dev
  fonts-inter fonts-noto-core fonts-noto-cjk fonts-material-design-icons-iconfont
)
# The Windows build: the cross compiler, GoogleTest's source and Wine for
# console programs (no desktop, so without its recommended packages), the
# X tools that photograph the user interface's window under Wine, and Wine's
# own fonts, which that window's texts are drawn with.
windows_packages=(
  g++-mingw-w64-x86-64-posix googletest wine64 fonts-wine x11-utils imagemagick
)
if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi
updated=
install() {
  local recommends=$1
  shift
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "installing: ${missing[*]}"
  [ -n "$updated" ] || $sudo apt-get update -qq
  updated=1
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq $recommends "${missing[@]}"
}
install "" "${packages[@]}"
install --no-install-recommends "${windows_packages[@]}"
