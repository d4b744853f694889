#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in their own build folder and runs each for a
# few seconds over its seed corpus. Fails when any target finds a crash, a
# violated property, a leak or an input that takes longer than the time-out.
#
#   scripts/fuzz.sh [target...]        all targets, or the named ones
#   VX_FUZZ_SECONDS=60 scripts/fuzz.sh json_fuzz
#   VX_FUZZ_RUNS=3000 VX_FUZZ_SEED=1 scripts/fuzz.sh
#
# With VX_FUZZ_RUNS each target runs that many inputs from a fixed seed
# (VX_FUZZ_SEED, 1 unless told) instead of for a time: the same inputs on
# every machine, which is what the test command uses, so that a failure
# there is one anybody can repeat and not the luck of a faster machine.
#
# New inputs go to build/fuzz/corpus/<target>/ (never into the repository's
# seeds); a failing input is saved as build/fuzz/artifacts/<target>/crash-*.
#
# VX_FUZZ_STEP=build only configures and builds the targets, VX_FUZZ_STEP=run
# only runs the ones built (the test command builds them while other tests
# run and runs them later).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${VX_FUZZ_BUILD_DIR:-build/fuzz}
seconds=${VX_FUZZ_SECONDS:-3}
runs=${VX_FUZZ_RUNS:-}
seed=${VX_FUZZ_SEED:-1}
jobs=$(( $(nproc) < 3 ? $(nproc) : 3 ))
step=${VX_FUZZ_STEP:-all}

# Longest input per target: enough for every seed and the parsers' limits,
# short enough that a run of a few seconds stays fast (deep JSON and huge
# RSA keys are refused by size limits that need far longer inputs).
declare -A max_len=(
  [json_fuzz]=8192 [ini_fuzz]=4096 [regex_fuzz]=512 [encoding_fuzz]=2048
  [symmetric_fuzz]=1024 [rsa_fuzz]=1200 [box_fuzz]=1024 [envelope_fuzz]=2048
  [config_fuzz]=2048 [container_fuzz]=4096 [identity_fuzz]=4096
  [kvstore_fuzz]=512 [html_fuzz]=4096 [zip_fuzz]=2048 [mime_fuzz]=4096
  [http_fuzz]=2048
)
# Targets whose every input costs far more than the others' (the chunk
# reader allocates two 5 MiB buffers per call; the HTTP client's requests go
# over loopback and wait for connections to close) run at most this many
# inputs of a seeded run.
declare -A most_runs=([chunks_fuzz]=500 [http_fuzz]=300)

if [[ $step != run ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS_DEBUG="-gline-tables-only -O1" -DCMAKE_CXX_FLAGS_DEBUG="-gline-tables-only -O1" \
    -DVX_BUILD_TESTS=OFF -DVX_BUILD_FUZZ=ON >/dev/null
  nice cmake --build "$build" --target vx_fuzz -j "$jobs"
fi
[[ $step != build ]] || exit 0

targets=("$@")
if ((${#targets[@]} == 0)); then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")_fuzz"); done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
# fuzz_one <target>: runs one target; prints what it ran and how it ended
# in one block, so that targets running at once do not mix their lines.
fuzz_one() {
  local target=$1 name binary work artifacts log count limit what
  name=${target%_fuzz}
  binary="$build/fuzz/$target"
  [[ -x $binary ]] || { echo "fuzz: no target $target" >&2; return 1; }
  work="$build/corpus/$name"
  artifacts="$build/artifacts/$name"
  mkdir -p "$work" "$artifacts"
  log="$build/artifacts/$name.log"
  if [[ -n $runs ]]; then
    # A fresh work folder each time: inputs kept from an earlier run would
    # change what a seeded run does.
    rm -rf "$work" && mkdir -p "$work"
    count=$runs
    if [[ -n ${most_runs[$target]:-} ]] && ((most_runs[$target] < count)); then count=${most_runs[$target]}; fi
    limit=(-runs="$count" -seed="$seed")
    what="fuzz: $target for $count inputs from seed $seed"
  else
    limit=(-max_total_time="$seconds")
    what="fuzz: $target for ${seconds}s"
  fi
  if "$binary" "${limit[@]}" -max_len="${max_len[$target]:-4096}" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=0 -artifact_prefix="$artifacts/" \
      "$work" "fuzz/corpus/$name" >"$log" 2>&1; then
    echo "$what: $(grep -E '^(Done|#[0-9]+ *DONE)' "$log" | tail -1 || true)"
  else
    { echo "$what: FAILED (log: $log)"
      grep -E 'ERROR|property violated|SUMMARY|Test unit written' -A2 "$log" | head -20 || true
    } >&2
    return 1
  fi
}

# Each target is one process on one core: as many run at once as there are
# cores (VX_FUZZ_JOBS), each on the same inputs as when run alone.
parallel=${VX_FUZZ_JOBS:-$(nproc)}
failed=()
declare -A running=()
reap() {
  local pid target
  wait -n -p pid "${!running[@]}" || { target=${running[$pid]}; failed+=("$target"); }
  unset "running[$pid]"
}
for target in "${targets[@]}"; do
  while ((${#running[@]} >= parallel)); do reap; done
  fuzz_one "$target" &
  running[$!]=$target
done
while ((${#running[@]})); do reap; done

if ((${#failed[@]})); then
  echo "fuzz: failures in ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets ran clean"
