#!/usr/bin/env bash
# From a fresh machine to the example control loop: installs what is missing,
# builds and installs the Python module (with movrek-sim), then runs
# examples/control_loop.py against the virtual arm. Arguments go to the example.
set -euo pipefail
cd "$(dirname "$0")/.."
python=${PYTHON:-python3}

bash scripts/setup.sh
echo "run_demo: building and installing the Python module (a few minutes the first time)"
CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2} \
  "$python" -m pip install --no-build-isolation --root-user-action=ignore -q .
"$python" examples/control_loop.py "$@"
