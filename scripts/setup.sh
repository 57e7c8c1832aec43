#!/usr/bin/env bash
# Installs everything the build, the demo and the C++ and Python tests need. Safe to run again:
# packages already present are left alone. The ROS 2 and LeRobot environments are steps of their
# own (scripts/setup_ros2.sh, scripts/setup_lerobot.sh), which scripts/test.sh runs.
#
# Python packages go into the project's own virtual environment, .venv at the
# root (Debian's python3 refuses pip installs outside one). It is made from
# ${PYTHON:-python3}; an explicit PYTHON naming another interpreter remakes it.
set -euo pipefail
cd "$(dirname "$0")/.."

debian_packages=(build-essential cmake ninja-build pkg-config libasio-dev libgtest-dev libgmock-dev
  libbenchmark-dev clang libclang-rt-dev clang-format python3-venv python3-dev python3-pip cyclonedds-dev
  cyclonedds-tools iproute2
  libegl1 libegl-mesa0 libgl1-mesa-dri libopengl0 libegl-dev  # offscreen rendering (EGL, Mesa's software renderer)
  libzmq3-dev libturbojpeg0-dev)  # the cameras of the simulator and the bridge (ZeroMQ, JPEG)
# The SDK's build requirements come from pyproject.toml (below); these are the tests' and tools'.
python_packages=("pybind11>=3,<4" numpy pytest scikit-build-core matplotlib mypy rich mcap zstandard pyyaml mcap-ros2-support rosbags
  pyarrow "cyclonedds>=11,<12" foxglove-sdk websockets  # foxglove-sdk: the live view's optional extra
  "opencv-python-headless>=4.9,<4.14" pyzmq av)  # opencv, pyzmq: the cameras'; av: export's videos
venv=.venv

bash scripts/install_debian_packages.sh "${debian_packages[@]}"

base_prefix() { "$1" -c 'import sys; print(sys.base_prefix)'; }
if [ ! -x "$venv/bin/python" ] ||
  { [ -n "${PYTHON:-}" ] && [ "$(base_prefix "$PYTHON")" != "$(base_prefix "$venv/bin/python")" ]; }; then
  echo "setup: creating the virtual environment $venv from ${PYTHON:-python3}"
  "${PYTHON:-python3}" -m venv --clear "$venv"
fi

# The build runs without build isolation, so its requirements are installed here first.
mapfile -t build_requirements < <("$venv/bin/python" scripts/requirements.py build)
python_packages+=("${build_requirements[@]}")

if ! "$venv/bin/python" scripts/requirements.py met "${python_packages[@]}"; then
  echo "setup: installing Python packages into $venv: ${python_packages[*]}"
  "$venv/bin/python" -m pip install -q "${python_packages[@]}"
fi
