#!/usr/bin/env bash
# Installs everything a build, test or benchmark needs. Safe to run again:
# packages already present are left alone.
#
# Python packages go into the project's own virtual environment, .venv at the
# root (Debian's python3 refuses pip installs outside one). It is made from
# ${PYTHON:-python3}; an explicit PYTHON naming another interpreter remakes it.
set -euo pipefail
cd "$(dirname "$0")/.."

debian_packages=(build-essential cmake ninja-build pkg-config libasio-dev libgtest-dev libgmock-dev
  libbenchmark-dev clang libclang-rt-dev clang-format python3-venv python3-dev python3-pip cyclonedds-dev
  cyclonedds-tools iproute2)
python_packages=("pybind11>=3,<4" numpy pytest scikit-build-core matplotlib mypy rich mcap zstandard pyyaml mcap-ros2-support rosbags
  pyarrow "cyclonedds>=11,<12" foxglove-sdk websockets "opencv-python-headless>=4.9,<4.14" pyzmq av)  # foxglove-sdk: the live view's optional extra; opencv, pyzmq: the cameras'; av: export's videos
venv=.venv

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

missing=()
for pkg in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  as_root apt-get update -qq
  DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq "${missing[@]}" >/dev/null
fi

base_prefix() { "$1" -c 'import sys; print(sys.base_prefix)'; }
if [ ! -x "$venv/bin/python" ] ||
  { [ -n "${PYTHON:-}" ] && [ "$(base_prefix "$PYTHON")" != "$(base_prefix "$venv/bin/python")" ]; }; then
  echo "setup: creating the virtual environment $venv from ${PYTHON:-python3}"
  "${PYTHON:-python3}" -m venv --clear "$venv"
fi

if ! "$venv/bin/python" - "${python_packages[@]}" <<'PY' 2>/dev/null; then
import sys
from importlib.metadata import version
import re
for requirement in sys.argv[1:]:
    name = re.split(r"[<>=!]", requirement)[0]
    version(name)
major = int(version("pybind11").split(".")[0])
sys.exit(0 if major == 3 else 1)
PY
  echo "setup: installing Python packages into $venv: ${python_packages[*]}"
  "$venv/bin/python" -m pip install -q "${python_packages[@]}"
fi

bash scripts/setup_ros2.sh
bash scripts/setup_lerobot.sh
