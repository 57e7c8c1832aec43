#!/usr/bin/env bash
# The environment of the tests against real LeRobot: LeRobot 0.6.1 (with torch, from PyPI, and what
# lerobot-train needs) in .venv-lerobot at the root, with this tree's SDK and its two LeRobot plugin
# distributions (lerobot/robot, lerobot/teleoperator) installed beside it. Safe to run again: an environment that
# has them all is left alone (lerobot/tests/run.sh reinstalls the SDK and plugins from the tree).
#
# LeRobot needs CPython 3.12 or newer; the interpreter is ${PYTHON312:-python3.12}, else the first
# python3.12 among the machine's interpreters (pyenv's included). Without one this prints why and
# exits 0: those tests then skip, saying so. Debian 12 has none: docs/lerobot.md says where to get it.
#
# It costs about 6 GB: PyPI's torch for Linux is a CUDA build (docs/lerobot.md). FFmpeg's shared
# libraries come from Debian, for LeRobot's video decoder (torchcodec).
set -euo pipefail
cd "$(dirname "$0")/.."

venv=.venv-lerobot
debian_packages=(libavcodec59 libavdevice59 libavfilter8 libavformat59 libavutil57 libswresample4 libswscale6)
# training: lerobot-train's (wandb, accelerate); pyzmq: LeRobot's ZMQ camera, which reads the virtual arm's.
packages=("lerobot[dataset,training]==0.6.1" pyzmq pytest rosbags setuptools)
bash scripts/install_debian_packages.sh "${debian_packages[@]}"

is_python312() { "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null; }

if [ ! -x "$venv/bin/python" ] || ! is_python312 "$venv/bin/python"; then
  python=
  for candidate in "${PYTHON312:-python3.12}" /usr/bin/python3.12 /usr/local/bin/python3.12 \
    "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.12*/bin/python3.12; do
    if { [ -x "$candidate" ] || command -v "$candidate" >/dev/null; } && is_python312 "$candidate"; then
      python=$candidate
      break
    fi
  done
  if [ -z "$python" ]; then
    echo "setup: no Python 3.12 here, so no $venv: the tests against LeRobot will skip" \
      "(docs/lerobot.md#python-312 says where to get one)"
    exit 0
  fi
  echo "setup: creating $venv from $python, for LeRobot"
  "$python" -m venv --clear "$venv"
fi

# The SDK is built here without build isolation, so its build requirements come first.
mapfile -t build_requirements < <("$venv/bin/python" scripts/requirements.py build)
packages+=("${build_requirements[@]}")

if ! "$venv/bin/python" scripts/requirements.py met "${packages[@]}" movrek_usb lerobot_robot_movrek lerobot_teleoperator_movrek; then
  echo "setup: installing into $venv: ${packages[*]}, then this tree's SDK and LeRobot plugins"
  "$venv/bin/python" -m pip install -q "${packages[@]}"
  bash scripts/install_lerobot_plugins.sh
fi
