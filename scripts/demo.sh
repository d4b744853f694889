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

source scripts/release-build.sh
release_build "the engine host" engine_host

# The emulator's key material is made once per build folder, as the tests'.
exec /usr/bin/python3 scripts/demo.py --host "$build/sdks/ctk/box/engine_host" \
  --keys "$build/testkeys" "$@"
