#!/usr/bin/env bash
# The desktop program "koravel" against the provider emulator, on this
# machine only: installs the packages it needs when any is missing
# (scripts/install-deps.sh), builds the program and the engine host (a plain
# Release build in build/release, or the existing build folder named by
# VX_DEMO_BUILD_DIR) and runs scripts/desktop.py with them. The program
# runs as alice on a state folder kept between runs
# (~/.local/state/koravel-demo, or --dir); bob, a second member of her box,
# runs an engine beside it and adds a file now and then (Enter: at once).
#
#   scripts/desktop.sh [--dir <folder>] [--every <seconds>] [--check] ...   (scripts/desktop.py --help)
#
# Needs a graphical session. The build shows ninja's progress line and runs
# as many jobs as the machine has cores and memory for (VX_DEMO_JOBS sets
# the number). Ctrl+C, or quitting the program, stops everything and removes
# the temporaries; the state folder stays.
set -euo pipefail
cd "$(dirname "$0")/.."

for arg in "$@"; do
  if [[ $arg == -h || $arg == --help ]]; then
    exec /usr/bin/python3 scripts/desktop.py --help
  fi
done
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  echo "desktop: no display: neither DISPLAY nor WAYLAND_DISPLAY is set. The desktop program shows a" \
       "window; run this from a graphical session (or headless: xvfb-run -a scripts/desktop.sh --check)." >&2
  exit 2
fi

bash scripts/install-deps.sh

# One job per core, but no more than the free memory holds at about 1.5 GiB
# a compiler (the WebKit and Crypto++ headers make large units).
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
echo "Building the program and the engine host in $build ($jobs jobs; a first build takes some minutes)..."
# Ninja's own status line ([done/total] and the step), and the full output
# of a step that fails.
cmake --build "$build" --target koravel_app engine_host -j "$jobs"

exec /usr/bin/python3 scripts/desktop.py --program "$build/apps/box/src/koravel" \
  --host "$build/sdks/ctk/box/engine_host" "$@"
