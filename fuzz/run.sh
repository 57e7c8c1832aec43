#!/usr/bin/env bash
# Builds the protocol fuzzer with clang, writes its seed corpus and fuzzes for
# SECONDS. Exits non-zero on any crash or sanitizer report.
# usage: fuzz/run.sh BUILD_DIR SECONDS
set -euo pipefail

build_dir=${1:?usage: fuzz/run.sh BUILD_DIR SECONDS}
seconds=${2:?usage: fuzz/run.sh BUILD_DIR SECONDS}
root=$(cd "$(dirname "$0")/.." && pwd)

# Only the protocol is fuzzed: the parts that need other libraries (the arm's model, the cameras,
# the bridge) stay out of this clang build.
CC=clang CXX=clang++ cmake -S "$root" -B "$build_dir" -DMOVREK_BUILD_FUZZ=ON -DMOVREK_BUILD_TESTS=OFF \
  -DMOVREK_BUILD_EXAMPLES=OFF -DMOVREK_BUILD_MODEL=OFF -DMOVREK_SIM_CAMERAS=OFF -DMOVREK_BUILD_BRIDGE=OFF
cmake --build "$build_dir" -j2 --target protocol_fuzzer protocol_fuzz_corpus

corpus="$build_dir/fuzz/corpus"
mkdir -p "$corpus"
"$build_dir/fuzz/protocol_fuzz_corpus" "$corpus"

export ASAN_OPTIONS=halt_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
"$build_dir/fuzz/protocol_fuzzer" -max_total_time="$seconds" -print_final_stats=1 "$corpus"
