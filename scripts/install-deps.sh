#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and running the
# program need, when any is missing; does nothing when all are there. The
# test command (scripts/test.sh) and the desktop demo (scripts/desktop.sh)
# both call it first, so either works on a fresh machine.
#
# Installing needs root: run as root, or as a user who may use sudo (it is
# asked for only when something is missing).
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config lld procps
  clang libclang-rt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev openssl python3 python3-cryptography python3-nacl tinyproxy libpacparser1
  libicu-dev libcrypto++-dev libyajl-dev
  libtidy-dev
  libminizip-dev python3-aiosmtpd locales
  libsqlite3-dev libwslay-dev
  libglib2.0-dev
  libwebkit2gtk-4.1-dev xvfb xauth webkit2gtk-driver python3-selenium libayatana-appindicator3-dev desktop-file-utils
  dbus-daemon dbus-bin dbus-session-bus-common  # the window tests run each on a session bus of its own
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "installing: ${missing[*]}"
as_root=()
if ((EUID != 0)); then
  if ! command -v sudo >/dev/null; then
    echo "install-deps: these packages are missing and installing them needs root:" >&2
    echo "  apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  as_root=(sudo)
fi
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
