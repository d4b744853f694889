# Sourced by the scripts that run the program on this machine (demo.sh,
# desktop.sh): release_build "<what>" <target>... configures a plain Release
# build in build/release (or uses the existing build folder named by
# VX_DEMO_BUILD_DIR) and builds the targets, showing ninja's progress line.
# It runs one job per core, but no more than the free memory holds at about
# 1.5 GiB a compiler (the WebKit and Crypto++ headers make large units);
# VX_DEMO_JOBS sets the number. Sets `build` to the build folder.

release_build() {
  local what=$1
  shift
  local jobs=${VX_DEMO_JOBS:-}
  if [[ -z $jobs ]]; then
    local cores free_kib by_memory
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
  local unit=jobs
  ((jobs == 1)) && unit=job
  echo "Building $what in $build ($jobs $unit)..."
  cmake --build "$build" --target "$@" -j "$jobs"
}
