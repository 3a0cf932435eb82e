#!/usr/bin/env bash
# Installs everything Tessaline needs to build, run and test on Debian 12.
# Idempotent and non-interactive: does nothing when every package is present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config g++ clang libclang-rt-14-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libsqlite3-dev sqlite3 libssl-dev openssl liblzma-dev xz-utils zlib1g-dev
  libjpeg-dev libpng-dev libpam0g-dev libpam-modules libpam-wrapper
  libjpeg-turbo-progs imagemagick
  zip unzip python3 socat iproute2 procps passwd coreutils e2fsprogs
  unixodbc unixodbc-dev odbcinst libsqliteodbc odbc-postgresql tdsodbc postgresql-15
  cups cups-daemon cups-client cups-ipp-utils cups-bsd libcups2-dev printer-driver-cups-pdf poppler-utils
  libcairo2-dev libfontconfig-dev libjpeg62-turbo-dev libjpeg-turbo-progs libgif-dev libcurl4-openssl-dev
  qt6-base-dev xvfb xauth imagemagick fonts-dejavu-core systemd nodejs
  pkexec trayer xdotool openbox x11-utils
  dpkg-dev fakeroot file lintian util-linux mmdebstrap debootstrap acl
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
