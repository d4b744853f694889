#!/usr/bin/env bash
# Two box engines in step on this machine: builds the engine host program
# (a plain Release build in build/release, or VX_DEMO_BUILD_DIR) and runs
# scripts/demo.py with it. The provider emulator, a local program on a free
# loopback port, stands in for a provider's server.
#
#   scripts/demo.sh [--tour] [--events] [--keep] ...   (scripts/demo.py --help)
#
# Needs the packages the test command installs (scripts/test.sh); nothing
# else is set up. Ctrl+C stops the engines and the emulator and removes the
# temporary folders.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${VX_DEMO_BUILD_DIR:-build/release}
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
echo "Building the engine host in $build..."
if ! log=$(cmake --build "$build" --target engine_host 2>&1); then
  echo "$log" >&2
  exit 1
fi

# The emulator's key material is made once per build folder, as the tests'.
exec /usr/bin/python3 scripts/demo.py --host "$build/sdks/ctk/box/engine_host" \
  --keys "$build/testkeys" "$@"
