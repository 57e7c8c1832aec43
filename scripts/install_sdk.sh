#!/usr/bin/env bash
# Runs the set-up, then builds this tree and installs it (the movrek_usb module,
# the movrek package and command, movrek-sim) into the project's .venv. The
# build directory is kept, so a rebuild only compiles what changed.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2} \
  .venv/bin/python -m pip install --no-build-isolation -q .
