"""For the set-up scripts, run by the environment's own interpreter:

  requirements.py build        prints the SDK's build requirements (pyproject.toml's
                               build-system.requires), one a line: the SDK is built without build
                               isolation, so each environment that builds it installs them first
  requirements.py met REQ...   exits 0 when every requirement is installed at a version it allows,
                               with the requirements of the extras it names (`lerobot[training]`)
"""

import sys
import tomllib
from importlib.metadata import PackageNotFoundError, requires, version
from pathlib import Path

from pip._vendor.packaging.requirements import Requirement  # pip is in every environment we make


def build_requirements() -> list[str]:
    with open(Path(__file__).resolve().parent.parent / "pyproject.toml", "rb") as pyproject:
        return tomllib.load(pyproject)["build-system"]["requires"]


def met(requirement: str) -> bool:
    wanted = Requirement(requirement)
    try:
        if not wanted.specifier.contains(version(wanted.name), prereleases=True):
            return False
    except PackageNotFoundError:
        return False
    # An extra is met when what it adds is: the package alone may be there without them.
    added = [Requirement(line) for line in requires(wanted.name) or []]
    return all(met(f"{r.name}{'[' + ','.join(sorted(r.extras)) + ']' if r.extras else ''}{r.specifier}")
               for r in added
               if r.marker is not None and any(r.marker.evaluate({"extra": extra}) for extra in wanted.extras))


if __name__ == "__main__":
    if sys.argv[1:2] == ["build"]:
        print(*build_requirements(), sep="\n")
    elif sys.argv[1:2] == ["met"]:
        sys.exit(0 if all(met(requirement) for requirement in sys.argv[2:]) else 1)
    else:
        sys.exit(__doc__)
