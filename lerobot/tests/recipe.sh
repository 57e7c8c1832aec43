#!/usr/bin/env bash
# Runs docs/lerobot.md's recipe, small, against virtual arms: two short lerobot-record episodes
# with a camera and one from `movrek teleop --record` + `movrek export`, a few steps of a tiny ACT
# on CPU, a short lerobot-rollout, and the check that the rollout moved the follower within its
# limits (lerobot/tests/test_recipe.py). Nothing is downloaded: the dataset is local and the
# policy's backbone starts untrained. Installs this tree's SDK and plugins into .venv-lerobot
# first; without it the test skips. Arguments go to pytest.
#
#   bash lerobot/tests/recipe.sh -q
set -euo pipefail
cd "$(dirname "$0")/../.."

export MOVREK_RECIPE=1 HF_HUB_OFFLINE=1
if [ -x .venv-lerobot/bin/python ]; then
  bash scripts/install_lerobot_plugins.sh
  exec .venv-lerobot/bin/python -m pytest lerobot/tests/test_recipe.py "$@"
fi
exec .venv/bin/python -m pytest lerobot/tests/test_recipe.py "$@"  # pytest alone: it skips for want of LeRobot
