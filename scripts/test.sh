#!/usr/bin/env bash
# Installs what is missing (Debian 12 packages), builds everything with
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test (the
# utility library's tests also under ThreadSanitizer), then runs each fuzz
# target for a few seconds over its seeds.
# Run as root on a fresh machine; a second run only builds and tests.
set -euo pipefail
cd "$(dirname "$0")/.."

# stage <name> <command...>: runs a stage and keeps its wall time and the CPU
# time (user + system) of every process it waited for; the table is printed
# when the command ends, failed or not. The CPU seconds are what bounds a run
# on few cores, the wall time shows how well a stage fills them.
stage_lines=()
ticks=$(getconf CLK_TCK)
children_cpu() {
  local f
  read -ra f </proc/$$/stat
  echo $((f[15] + f[16]))
}
stage() {
  local name=$1 start=$SECONDS cpu0 status=0
  shift
  cpu0=$(children_cpu)
  "$@" || status=$?
  stage_lines+=("$(printf '%-22s %6d s wall %8.1f s CPU' "$name" $((SECONDS - start)) \
    "$(( ($(children_cpu) - cpu0) * 10 / ticks ))e-1")")
  return "$status"
}
report_stages() {
  echo "test command: stages (wall, CPU of their processes), $SECONDS s in all"
  printf '  %s\n' "${stage_lines[@]}"
}
trap report_stages EXIT

# The packages it needs (scripts/install-deps.sh installs what is missing).
stage install bash scripts/install-deps.sh

build=${VX_BUILD_DIR:-build/test}
# Line tables are all the sanitizers' reports need (file and line of every
# frame), and much cheaper to build than full debug information; the tests'
# own sources are compiled without optimisation, the libraries with -O1.
flags=(-DCMAKE_C_FLAGS_DEBUG="-g1 -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" -DVX_TEST_COMPILE_OPTIONS="-O0")

# The utility library's threads, queues and logger, the toolkit's pool,
# proxy resolver and shared session, and the engine's threads under
# ThreadSanitizer first; then everything under ASan/UBSan.
stage tsan-configure cmake -S . -B "$build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug "${flags[@]}" -DVX_TSAN=ON -DVX_BUILD_TESTS=ON
# Every target of the folders whose tests run here (a new test program joins
# by itself).
tsan_dirs=(util sdks/ctk/src sdks/ctk/box services)
stage tsan-build cmake --build "$build-tsan" --target "${tsan_dirs[@]/%//all}"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1}
# Some kernels lay out memory in a way this compiler's ThreadSanitizer cannot
# run in at all; say so and go on rather than fail for the kernel's sake.
if probe=$("$build-tsan/util/vu_tests" --gtest_list_tests 2>&1); then
  for dir in "${tsan_dirs[@]}"; do
    stage "tsan-test $dir" ctest --test-dir "$build-tsan/$dir" --output-on-failure -j"$(nproc)"
  done
elif grep -q "unexpected memory mapping" <<<"$probe"; then
  echo "ThreadSanitizer cannot run on this kernel; skipping its run"
else
  echo "$probe" >&2
  exit 1
fi

stage asan-configure cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug "${flags[@]}" -DVX_SANITIZE=ON -DVX_BUILD_TESTS=ON
stage asan-build cmake --build "$build"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
stage asan-test ctest --test-dir "$build" --output-on-failure -j"$(nproc)"

# Every parser of outside input under libFuzzer: its seeds and then the
# same few thousand inputs from a fixed seed on every machine.
stage fuzz env VX_FUZZ_RUNS="${VX_FUZZ_RUNS:-3000}" bash scripts/fuzz.sh
