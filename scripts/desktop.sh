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
#   scripts/desktop.sh [--dir <folder>] [--every <seconds>] [--lang en|de|fr|cn] [--check] ...
#   (scripts/desktop.py --help)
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

source scripts/release-build.sh
release_build "the program and the engine host (a first build takes some minutes)" koravel_app engine_host

exec /usr/bin/python3 scripts/desktop.py --program "$build/apps/box/src/koravel" \
  --host "$build/sdks/ctk/box/engine_host" "$@"
