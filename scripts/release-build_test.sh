#!/bin/bash
# The build line of release-build.sh counts the jobs in words: "1 job",
# "3 jobs". cmake is a stand-in that builds nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
touch "$dir/CMakeCache.txt"
cmake() { :; }
source scripts/release-build.sh
export VX_DEMO_BUILD_DIR=$dir
for case in "1|(1 job)" "3|(3 jobs)"; do
  line=$(VX_DEMO_JOBS=${case%%|*} release_build demo koravel)
  expected="Building demo in $dir ${case#*|}..."
  if [[ $line != "$expected" ]]; then
    echo "got '$line', expected '$expected'" >&2
    exit 1
  fi
done
echo "build lines as expected"
