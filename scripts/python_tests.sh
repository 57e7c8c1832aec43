#!/usr/bin/env bash
# Installs the Python module from this tree with pip, then runs its tests
# against the installed module and movrek-sim. Arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
python=${PYTHON:-python3}

CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2} \
  "$python" -m pip install --no-build-isolation --root-user-action=ignore -q .
"$python" -m pytest python/tests -q "$@"
