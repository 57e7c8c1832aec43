#!/usr/bin/env bash
# Runs every test on a fresh machine: installs what is missing, builds, then
#   1. the C++ tests (ctest), the Python tests (pytest) and movrek-bridge's tests (pytest, DDS
#      on loopback only; then against a real ROS 2 node, in a network namespace of their own), and
#      the LeRobot plugins and datasets against real LeRobot 0.6.1, and docs/lerobot.md's recipe
#      (record, train, roll out) small,
#   2. the C++ tests again under AddressSanitizer + UndefinedBehaviorSanitizer,
#   3. the client's, serial port's, simulator's and motion tests (runner, teleoperation, servo) under
#      ThreadSanitizer,
#   4. the protocol fuzzer for 60 seconds under ASan + UBSan.
# Any failure stops the run with a non-zero exit.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-2}
fuzz_seconds=${FUZZ_SECONDS:-60}
# The sanitized builds hold the tests and what they run only. AddressSanitizer's is compiled by
# clang, in a third of GCC's time; ThreadSanitizer's by GCC at -O1 with line tables only (clang's
# runtime keeps a thread of its own in a forked child, which the serial port's tests count).
sanitized_build() {
  local dir=$1 sanitizers=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja -DMOVREK_SANITIZE="$sanitizers" -DMOVREK_BUILD_EXAMPLES=OFF \
    -DMOVREK_BUILD_BRIDGE=OFF -DMOVREK_SIM_CAMERAS=OFF -DMOVREK_BUILD_MODEL=OFF "$@" >/dev/null
}
stage() { printf '\n=== %s (at %d s)\n' "$*" "$SECONDS"; }

bash scripts/setup.sh
bash scripts/setup_ros2.sh     # .venv-ros, for the bridge against a real ROS 2 node
bash scripts/setup_lerobot.sh  # .venv-lerobot, for the plugins against real LeRobot

stage "C++ build and tests"
cmake -S . -B build -G Ninja -DMOVREK_BUILD_BENCH=ON >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure

stage "Python tests"
bash scripts/python_tests.sh --durations=10

stage "movrek-bridge tests (DDS on loopback only)"
MOVREK_SIM=build/sim/movrek-sim MOVREK_BRIDGE=build/bridge/movrek-bridge .venv/bin/python -m pytest bridge/tests -q

stage "movrek-bridge against a real ROS 2 node (rclpy, Fast DDS), in a network namespace of its own"
MOVREK_SIM=build/sim/movrek-sim MOVREK_BRIDGE=build/bridge/movrek-bridge bash bridge/ros2_tests/run.sh -q -rs

stage "Against real LeRobot 0.6.1 (.venv-lerobot, two virtual arms)"
MOVREK_SIM=build/sim/movrek-sim bash lerobot/tests/run.sh -q -rs

stage "LeRobot recipe on two virtual arms: record with a camera, train ACT on CPU, roll out"
MOVREK_SIM=build/sim/movrek-sim bash lerobot/tests/recipe.sh -q -rs

stage "C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer"
sanitized_build build-asan address,undefined -DCMAKE_CXX_COMPILER=clang++
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -E install

stage "Client, serial-port, simulator and motion tests under ThreadSanitizer"
sanitized_build build-tsan thread -DCMAKE_CXX_COMPILER=g++ "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
# The tests labelled tsan (tests/CMakeLists.txt); each test is named as its target.
mapfile -t tsan_tests < <(ctest --test-dir build-tsan -N -L tsan | sed -n 's/^ *Test *#[0-9]*: //p')
cmake --build build-tsan -j"$jobs" --target "${tsan_tests[@]}"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --test-dir build-tsan --output-on-failure -L tsan

stage "Protocol fuzzer, ${fuzz_seconds} s"
bash fuzz/run.sh build-fuzz "$fuzz_seconds"
stage "All passed"
