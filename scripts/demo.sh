#!/usr/bin/env bash
# Two box engines in step on this machine: installs the packages it needs
# when any is missing (scripts/install-deps.sh), builds the engine host
# program (a plain Release build in build/release, or the existing build
# folder named by VX_DEMO_BUILD_DIR) and runs scripts/demo.py with it. The
# provider emulator, a local program on a free loopback port, stands in for
# a provider's server.
#
#   scripts/demo.sh [--tour] [--events] [--keep] ...   (scripts/demo.py --help)
#
# The build shows ninja's progress line and runs as many jobs as the
# machine has cores and memory for (VX_DEMO_JOBS sets the number). Ctrl+C
# stops the engines and the emulator and removes the temporary folders.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# One job per core, but no more than the free memory holds at about 1.5 GiB
# a compiler.
jobs=${VX_DEMO_JOBS:-}
if [[ -z $jobs ]]; then
  cores=$(nproc)
  free_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || echo 0)
  by_memory=$((free_kib / (1536 * 1024)))
  jobs=$((by_memory < cores ? by_memory : cores))
  ((jobs >= 1)) || jobs=1
fi

build=${VX_DEMO_BUILD_DIR:-build/release}
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  echo "Configuring a Release build in $build..."
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
echo "Building the engine host in $build ($jobs jobs)..."
cmake --build "$build" --target engine_host -j "$jobs"

# The emulator's key material is made once per build folder, as the tests'.
exec /usr/bin/python3 scripts/demo.py --host "$build/sdks/ctk/box/engine_host" \
  --keys "$build/testkeys" "$@"
