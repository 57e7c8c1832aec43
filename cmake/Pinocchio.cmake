# Pinocchio from PyPI's `pin` wheels: their cmeel prefix holds its CMake package, with cmeel-eigen
# and cmeel-urdfdom-headers beside it (the SDK's build requirements, which scripts/setup.sh installs).
include(${PROJECT_SOURCE_DIR}/cmake/PythonWheelLibraries.cmake)
if(POLICY CMP0167)  # CMake 3.30 and newer: the Boost config files the wheels ship, not FindBoost
  cmake_policy(SET CMP0167 NEW)
endif()
if(NOT pinocchio_FOUND)
  movrek_cmeel_prefix()
  find_package(pinocchio CONFIG REQUIRED)
endif()
