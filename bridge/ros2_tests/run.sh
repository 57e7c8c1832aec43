#!/usr/bin/env bash
# Runs the tests with a real ROS 2 node against movrek-bridge, with every DDS participant (the
# bridges, the rclpy node) inside a network namespace of their own where only loopback exists:
# nothing can leave the machine, whatever a middleware's defaults. Arguments go to pytest.
#
#   bash bridge/ros2_tests/run.sh -q
#
# Uses .venv-ros (scripts/setup.sh makes it where Python 3.11 is to be had) and needs a user that
# may unshare the network namespace (root). Without either the tests skip, saying which.
set -euo pipefail
cd "$(dirname "$0")/../.."

python=.venv-ros/bin/python
[ -x "$python" ] || python=.venv/bin/python  # pytest alone: the tests skip for want of rclpy
if refusal=$(unshare -n true 2>&1); then
  exec unshare -n -- sh -c 'ip link set lo up && exec "$@"' sh "$python" -m pytest bridge/ros2_tests "$@"
fi
MOVREK_UNSHARE_REFUSED="unshare -n refused: ${refusal:-no reason given}" exec "$python" -m pytest bridge/ros2_tests "$@"
