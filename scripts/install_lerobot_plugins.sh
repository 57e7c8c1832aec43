#!/usr/bin/env bash
# Builds this tree's SDK and installs it, with the two LeRobot plugin distributions, into
# .venv-lerobot (made by scripts/setup_lerobot.sh). The build directory is kept, so a rebuild only
# compiles what changed.
set -euo pipefail
cd "$(dirname "$0")/.."

CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2} \
  .venv-lerobot/bin/python -m pip install --no-build-isolation -q . ./lerobot/robot ./lerobot/teleoperator
