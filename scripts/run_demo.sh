#!/usr/bin/env bash
# From a fresh machine to the example control loop: installs what is missing,
# builds and installs the Python module (with movrek-sim) into .venv, then runs
# examples/control_loop.py against the virtual arm. Arguments go to the example.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "run_demo: set-up, then building and installing the SDK into .venv (a few minutes the first time)"
bash scripts/install_sdk.sh
.venv/bin/python examples/control_loop.py "$@"
