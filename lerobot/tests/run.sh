#!/usr/bin/env bash
# Runs the tests against real LeRobot 0.6.1: the two plugins driving virtual arms through
# lerobot-teleoperate and lerobot-record, and `movrek export`'s datasets read by LeRobot. Installs
# this tree's SDK and plugins into .venv-lerobot first. Arguments go to pytest.
#
#   bash lerobot/tests/run.sh -q
#
# Uses .venv-lerobot (scripts/setup_lerobot.sh makes it where Python 3.12 is to be had); without it
# the tests skip, saying why.
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ -x .venv-lerobot/bin/python ]; then
  bash scripts/install_lerobot_plugins.sh
  exec .venv-lerobot/bin/python -m pytest lerobot/tests "$@"
fi
exec .venv/bin/python -m pytest lerobot/tests "$@"  # pytest alone: the tests skip for want of LeRobot
