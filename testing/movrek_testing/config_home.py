"""Tests never read the developer's own settings: the friction `movrek identify` wrote and the
contact thresholds `movrek calibrate-contact` wrote under ~/.config/movrek would change what the
model and the contact monitor load. XDG_CONFIG_HOME points at an empty folder of the run's own,
for the test process and every command it starts. (Only the tests: pip reads its own settings
from ~/.config too.)"""

import os
import tempfile


def isolate() -> str:
    folder = tempfile.mkdtemp(prefix="movrek-test-config-")
    os.environ["XDG_CONFIG_HOME"] = folder
    return folder
