#!/usr/bin/env bash
# Installs what is missing (Debian 12 packages), builds everything with
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test (the
# utility library's tests also under ThreadSanitizer), then runs each fuzz
# target for a few seconds over its seeds.
# Run as root on a fresh machine; a second run only builds and tests.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev openssl python3 python3-cryptography python3-nacl tinyproxy libpacparser1
  libicu-dev libcrypto++-dev libyajl-dev
  libtidy-dev
  libminizip-dev python3-aiosmtpd locales
  libsqlite3-dev libwslay-dev
  libglib2.0-dev
  libwebkit2gtk-4.1-dev xvfb xauth webkit2gtk-driver python3-selenium libayatana-appindicator3-dev desktop-file-utils
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build=${VX_BUILD_DIR:-build/test}
# Line tables are all the sanitizers' reports need (file and line of every
# frame), and much cheaper to build than full debug information; the tests'
# own sources are compiled without optimisation, the libraries with -O1.
flags=(-DCMAKE_C_FLAGS_DEBUG="-g1 -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" -DVX_TEST_COMPILE_OPTIONS="-O0")

# The utility library's threads, queues and logger, the toolkit's pool,
# proxy resolver and shared session, and the engine's threads under
# ThreadSanitizer first; then everything under ASan/UBSan.
cmake -S . -B "$build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug "${flags[@]}" -DVX_TSAN=ON -DVX_BUILD_TESTS=ON
# Every target of the folders whose tests run here (a new test program joins
# by itself).
tsan_dirs=(util sdks/ctk/src sdks/ctk/box services)
cmake --build "$build-tsan" --target "${tsan_dirs[@]/%//all}"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1}
# Some kernels lay out memory in a way this compiler's ThreadSanitizer cannot
# run in at all; say so and go on rather than fail for the kernel's sake.
if probe=$("$build-tsan/util/vu_tests" --gtest_list_tests 2>&1); then
  for dir in "${tsan_dirs[@]}"; do
    ctest --test-dir "$build-tsan/$dir" --output-on-failure -j"$(nproc)"
  done
elif grep -q "unexpected memory mapping" <<<"$probe"; then
  echo "ThreadSanitizer cannot run on this kernel; skipping its run"
else
  echo "$probe" >&2
  exit 1
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug "${flags[@]}" -DVX_SANITIZE=ON -DVX_BUILD_TESTS=ON
cmake --build "$build"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"

# Every parser of outside input under libFuzzer: its seeds and then the
# same few thousand inputs from a fixed seed on every machine.
VX_FUZZ_RUNS=${VX_FUZZ_RUNS:-3000} bash scripts/fuzz.sh
