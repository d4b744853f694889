#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and running the
# program need, when any is missing; does nothing when all are there. The
# test command (scripts/test.sh) and the desktop demo (scripts/desktop.sh)
# both call it first, so either works on a fresh machine.
#
# Installing needs root: run as root, or as a user who may use sudo (it is
# asked for only when something is missing).
#
# Another package manager may be at work when it runs: the daily update
# right after boot, an unattended upgrade, another install (two test
# commands started together). Rather than stopping at once ("Could not get
# lock ..."), each apt step waits for it, saying so, at most
# VX_APT_LOCK_WAIT seconds in all (default 300).
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config lld procps ccache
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

lock_wait=${VX_APT_LOCK_WAIT:-300}
deadline=$((SECONDS + lock_wait))
apt_errors=$(mktemp)
trap 'rm -f "$apt_errors"' EXIT

# apt-get with the arguments, as root. apt waits for dpkg's locks itself
# (DPkg::Lock::Timeout, with a line each time it looks again); the locks of
# the package lists (update) and of the downloaded packages it takes without
# waiting, so a step refused for one of those runs again once the other is
# done. Its messages are the untranslated ones, so that a refusal for a
# lock tells itself from any other failure, which ends the script at once.
apt_step() {
  local told="" status held left
  while true; do
    left=$((deadline - SECONDS))
    ((left > 0)) || left=0
    status=0
    "${as_root[@]}" env LC_ALL=C DEBIAN_FRONTEND=noninteractive \
      apt-get -o DPkg::Lock::Timeout="$left" "$@" 2>"$apt_errors" || status=$?
    held=""
    ((status == 0)) || held=$(grep -m1 '^E: Could not get lock' "$apt_errors" || true)
    if [[ -z $held ]] || ((SECONDS >= deadline)); then
      cat "$apt_errors" >&2
      if [[ -n $held ]]; then
        echo "install-deps: apt is still locked after ${lock_wait} s; run this again once the other package manager is done" >&2
      fi
      return "$status"
    fi
    if [[ -z $told ]]; then
      echo "install-deps: another package manager is at work (${held#E: }); waiting for it, at most ${lock_wait} s" >&2
      told=1
    fi
    sleep 2
  done
}

apt_step update -qq
apt_step install -y -q --no-install-recommends "${missing[@]}"
