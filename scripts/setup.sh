#!/usr/bin/env bash
# Installs everything a build, test or benchmark needs. Safe to run again:
# packages already present are left alone.
set -euo pipefail

debian_packages=(build-essential cmake ninja-build pkg-config libasio-dev libgtest-dev libgmock-dev
  libbenchmark-dev clang libclang-rt-dev clang-format cyclonedds-dev cyclonedds-tools)
python_packages=("pybind11>=3,<4" numpy pytest scikit-build-core matplotlib mypy "cyclonedds>=11,<12")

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

python=${PYTHON:-python3}
if ! "$python" - "${python_packages[@]}" <<'PY' 2>/dev/null; then
import sys
from importlib.metadata import version
import re
for requirement in sys.argv[1:]:
    name = re.split(r"[<>=!]", requirement)[0]
    version(name)
major = int(version("pybind11").split(".")[0])
sys.exit(0 if major == 3 else 1)
PY
  echo "setup: installing Python packages: ${python_packages[*]}"
  "$python" -m pip install -q "${python_packages[@]}"
fi
