#!/usr/bin/env bash
# Installs the SDK from this tree into .venv, then runs the Python tests against
# the installed module, the movrek command and movrek-sim. Arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install_sdk.sh
.venv/bin/python -m pytest python/tests -q "$@"
