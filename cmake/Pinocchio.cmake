# Pinocchio from PyPI's `pin` wheels: their cmeel prefix (`python -m cmeel cmake`) holds its CMake
# package, with cmeel-eigen and cmeel-urdfdom-headers beside it. scripts/setup.sh installs them
# into .venv; another interpreter can be named with MOVREK_PINOCCHIO_PYTHON.
set(MOVREK_PINOCCHIO_PYTHON "${PROJECT_SOURCE_DIR}/.venv/bin/python" CACHE FILEPATH
    "The Python whose cmeel prefix holds Pinocchio")
cmake_policy(SET CMP0167 NEW)  # the Boost config files the wheels ship
if(NOT pinocchio_FOUND)
  execute_process(COMMAND ${MOVREK_PINOCCHIO_PYTHON} -m cmeel cmake
    OUTPUT_VARIABLE movrek_cmeel_prefix OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  list(APPEND CMAKE_PREFIX_PATH ${movrek_cmeel_prefix})
  find_package(pinocchio CONFIG REQUIRED)
endif()
