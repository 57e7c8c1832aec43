#!/usr/bin/env bash
# The environment of the tests against real LeRobot: LeRobot 0.6.1 (with torch, from PyPI) in
# .venv-lerobot at the root, with this tree's SDK and its two LeRobot plugin distributions
# (lerobot/robot, lerobot/teleoperator) installed beside it. Safe to run again: an environment that
# has them all is left alone (lerobot/tests/run.sh reinstalls the SDK and plugins from the tree).
#
# LeRobot needs CPython 3.12 or newer; the interpreter is ${PYTHON312:-python3.12}, else the first
# python3.12 among the machine's interpreters (pyenv's included). Without one this prints why and
# exits 0: those tests then skip, saying so.
set -euo pipefail
cd "$(dirname "$0")/.."

venv=.venv-lerobot
packages=("lerobot[dataset]==0.6.1" pyzmq pytest rosbags "pybind11>=3,<4" "scikit-build-core>=0.10" setuptools)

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
    echo "setup: no Python 3.12 here, so no $venv: the tests against LeRobot will skip"
    exit 0
  fi
  echo "setup: creating $venv from $python, for LeRobot"
  "$python" -m venv --clear "$venv"
fi

if ! "$venv/bin/python" - "${packages[@]}" movrek_usb lerobot_robot_movrek lerobot_teleoperator_movrek <<'PY' 2>/dev/null; then
import re
import sys
from importlib.metadata import version
for requirement in sys.argv[1:]:
    version(re.split(r"[\[<>=!]", requirement)[0])
sys.exit(version("lerobot") != "0.6.1")
PY
  echo "setup: installing into $venv: ${packages[*]}, then this tree's SDK and LeRobot plugins"
  "$venv/bin/python" -m pip install -q "${packages[@]}"
  bash scripts/install_lerobot_plugins.sh
fi
