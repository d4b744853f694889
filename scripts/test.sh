#!/usr/bin/env bash
# Installs what is missing (Debian 12 packages), builds everything with
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test (the
# utility library's, the toolkit's, the engine's and the services' tests also
# under ThreadSanitizer), then runs each fuzz target over its seeds and a few
# thousand inputs. Prints each stage's wall and CPU time at the end.
# Run as root on a fresh machine; a second run only builds and tests.
set -euo pipefail
cd "$(dirname "$0")/.."

# stage <name> <command...>: runs a stage and keeps its wall time (from and
# to, in seconds from the start) and the CPU time (user + system) of every
# process it waited for; the table is printed when the command ends, failed
# or not. The CPU seconds are what bounds a run on few cores; the times show
# which stages ran beside each other.
stage_table=$(mktemp)
ticks=$(getconf CLK_TCK)
children_cpu() {
  local f
  read -ra f <"/proc/$1/stat"
  echo $((f[15] + f[16]))
}
stage() (
  # A subshell of its own: only the processes of this stage are its children.
  name=$1 start=$SECONDS me=$BASHPID status=0
  shift
  cpu0=$(children_cpu "$me")
  "$@" || status=$?
  printf '  %-24s %5d s to %5d s, %5d s wall %8.1f s CPU%s\n' "$name" "$start" "$SECONDS" \
    $((SECONDS - start)) "$(( ($(children_cpu "$me") - cpu0) * 10 / ticks ))e-1" \
    "$( ((status == 0)) || echo " FAILED ($status)")" >>"$stage_table"
  exit "$status"
)
# On the way out (a failed stage) a build still running beside is stopped,
# with every process under it.
stop_tree() {
  local child children
  children=$(pgrep -P "$1" || true)
  kill "$1" 2>/dev/null || true
  for child in $children; do stop_tree "$child"; done
}
report_stages() {
  local pid
  for pid in $(jobs -p); do stop_tree "$pid"; done
  echo "test command: stages (wall, CPU of their processes), $SECONDS s in all"
  cat "$stage_table"
  rm -f "$stage_table"
}
trap report_stages EXIT

# background <log> <name> <command...>: runs a stage beside the ones that
# follow, at the lowest priority, so that it only takes the CPU time they
# leave (tests waiting on their peers and timers, the last tests of a run);
# its output goes to <log>, its process id to $!. With after=<pid> it starts
# once that process has ended; with priority=0 it runs at the usual priority.
# finish <pid> <log> waits for it, prints that output, and fails when it
# failed.
background() {
  local log=$1 name=$2
  shift 2
  mkdir -p "$(dirname "$log")"
  {
    [[ -z ${after:-} ]] || tail --pid="$after" -f /dev/null
    stage "$name" nice -n "${priority:-19}" "$@"
  } >"$log" 2>&1 &
}
finish() {
  local status=0
  wait "$1" || status=$?
  cat "$2"
  return "$status"
}
# A set of tests that fails is noted and the command goes on to the other
# sets, so that one run shows every failure; it fails at the end. A build
# that fails ends it at once.
failed_sets=()
tests_failed() { failed_sets+=("$1"); }

# The packages it needs (scripts/install-deps.sh installs what is missing).
stage install bash scripts/install-deps.sh

build=${VX_BUILD_DIR:-build/test}
# A compiler cache keeps the objects of earlier runs on this machine
# (ccache's own folder, wherever the tree is cloned: paths below the tree
# are taken relative to it), so that a run after a change compiles only
# what the change touched. All three builds use it (CMake reads the launcher
# from the environment). VX_CCACHE=0 builds without it.
if [[ ${VX_CCACHE:-1} != 0 ]] && command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
# Line tables are all the sanitizers' reports need (file and line of every
# frame), and much cheaper to build than full debug information; the tests'
# own sources are compiled without optimisation, the libraries with -O1.
flags=(-DCMAKE_C_FLAGS_DEBUG="-g1 -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" -DVX_TEST_COMPILE_OPTIONS="-O0")

# Everything under ASan/UBSan; the utility library's threads, queues and
# logger, the toolkit's pool, proxy resolver and shared session, and the
# engine's threads under ThreadSanitizer; every parser of outside input under
# libFuzzer. The ASan tests spend much of their time waiting (on their peers,
# the engines' quiet times and timers): the ThreadSanitizer build and then the
# fuzz targets' build run beside them at the lowest priority, so the tests get
# the cores whenever they want them and see no more contention than from the
# tests running beside them.
stage asan-configure cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug "${flags[@]}" -DVX_SANITIZE=ON -DVX_BUILD_TESTS=ON
stage tsan-configure cmake -S . -B "$build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug "${flags[@]}" -DVX_TSAN=ON -DVX_BUILD_TESTS=ON
stage asan-build cmake --build "$build"

# Every target of the folders whose tests run under ThreadSanitizer (a new
# test program joins by itself).
tsan_dirs=(util sdks/ctk/src sdks/ctk/box services/logger services)
background "$build-tsan/build.log" tsan-build cmake --build "$build-tsan" --target "${tsan_dirs[@]/%//all}"
tsan_build=$!
fuzz_build=${VX_FUZZ_BUILD_DIR:-build/fuzz}
after=$tsan_build background "$fuzz_build/build.log" fuzz-build env VX_FUZZ_STEP=build bash scripts/fuzz.sh
fuzz_pid=$!

# Most tests spend much of their time waiting (on their peers, timers and
# windows): twice as many at once as there are cores keeps the cores busy.
# VX_TEST_JOBS sets the number.
test_jobs=${VX_TEST_JOBS:-$(($(nproc) * 2))}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The end-to-end scenarios (label e2e, all in their one folder) spend nearly
# all their time waiting (a scenario of a minute takes a few seconds of CPU):
# they run as a second set beside the other tests, at the same priority.
e2e_dir=$build/sdks/ctk/box/e2e
priority=0 background "$e2e_dir/ctest.log" asan-test-e2e \
  ctest --test-dir "$e2e_dir" -L e2e --output-on-failure -j"$(nproc)"
e2e_tests=$!
stage asan-test ctest --test-dir "$build" -LE e2e --output-on-failure -j"$test_jobs" || tests_failed asan-test
echo "End-to-end scenarios (beside the other ASan tests):"
finish "$e2e_tests" "$e2e_dir/ctest.log" || tests_failed asan-test-e2e

echo "ThreadSanitizer build (beside the ASan tests):"
finish "$tsan_build" "$build-tsan/build.log"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1}
# Some kernels lay out memory in a way this compiler's ThreadSanitizer cannot
# run in at all; say so and go on rather than fail for the kernel's sake.
if probe=$("$build-tsan/util/vu_tests" --gtest_list_tests 2>&1); then
  for dir in "${tsan_dirs[@]}"; do
    stage "tsan-test $dir" ctest --test-dir "$build-tsan/$dir" --output-on-failure -j"$test_jobs" ||
      tests_failed "tsan-test $dir"
  done
elif grep -q "unexpected memory mapping" <<<"$probe"; then
  echo "ThreadSanitizer cannot run on this kernel; skipping its run"
else
  echo "$probe" >&2
  exit 1
fi

# The fuzz targets: their seeds and then the same few thousand inputs from a
# fixed seed on every machine.
echo "Fuzz targets' build (beside the tests):"
finish "$fuzz_pid" "$fuzz_build/build.log"
stage fuzz-run env VX_FUZZ_RUNS="${VX_FUZZ_RUNS:-3000}" VX_FUZZ_STEP=run bash scripts/fuzz.sh || tests_failed fuzz-run

if ((${#failed_sets[@]})); then
  echo "test command: failures in: ${failed_sets[*]}" >&2
  exit 1
fi
