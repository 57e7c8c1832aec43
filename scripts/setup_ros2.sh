#!/usr/bin/env bash
# The environment of the tests with a real ROS 2 node: ROS 2 Jazzy's rclpy (with Fast DDS, ROS 2's
# default middleware) and the message packages, as PyPI's wheels for CPython 3.11, in .venv-ros at
# the root. Safe to run again: an environment that has them all is left alone.
#
# They stay out of .venv: the wheels install a .pth hook that re-executes every interpreter of
# their environment with their library folders on LD_LIBRARY_PATH, which is all `import rclpy`
# needs (no ROS installation, no AMENT_PREFIX_PATH).
#
# The interpreter is ${PYTHON311:-python3.11}, or python3 when that is 3.11. Without one this
# prints why and exits 0: those tests then skip, saying so.
set -euo pipefail
cd "$(dirname "$0")/.."

venv=.venv-ros
packages=("ros-jazzy-rclpy[fastrtps]" ros-jazzy-sensor-msgs ros-jazzy-std-msgs ros-jazzy-diagnostic-msgs ros-jazzy-geometry-msgs
  ros-jazzy-trajectory-msgs pytest)

is_python311() { "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 11))' 2>/dev/null; }

if [ ! -x "$venv/bin/python" ] || ! is_python311 "$venv/bin/python"; then
  python=
  for candidate in "${PYTHON311:-python3.11}" python3; do
    if command -v "$candidate" >/dev/null && is_python311 "$candidate"; then
      python=$candidate
      break
    fi
  done
  if [ -z "$python" ]; then
    echo "setup: no Python 3.11 here, so no $venv: the tests with a real ROS 2 node will skip"
    exit 0
  fi
  echo "setup: creating $venv from $python, for the ROS 2 Jazzy wheels"
  "$python" -m venv --clear "$venv"
fi

# ros-rmw-fastrtps-cpp is what the [fastrtps] extra brings.
if ! "$venv/bin/python" scripts/requirements.py met "${packages[@]}" ros-rmw-fastrtps-cpp; then
  echo "setup: installing into $venv: ${packages[*]}"
  "$venv/bin/python" -m pip install -q "${packages[@]}"
fi
