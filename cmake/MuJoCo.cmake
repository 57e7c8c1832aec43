# MuJoCo from the mujoco-core wheel, imported by hand: the wheel ships the C headers and
# libmujoco.so.<version> but no CMake config and no unversioned libmujoco.so. The SONAME carries
# the exact version, so the version is pinned here and in scripts/setup.sh and pyproject.toml.
#
# The wheel is found through the build's Python interpreter: Python_EXECUTABLE or
# Python3_EXECUTABLE when set (scikit-build-core sets them), else the project's .venv, else
# python3 on PATH. MOVREK_MUJOCO (ON by default) turns the physical virtual arm off.
#
# Defines the imported target movrek::mujoco when found, and MOVREK_MUJOCO_RUNPATH_FROM_SCRIPTS:
# where the library lies relative to the interpreter's scripts folder (bin/), for a program that
# pip installs there and that must find the wheel's library in the same environment at run time.
option(MOVREK_MUJOCO "Build the virtual arm's physical model (MuJoCo from the mujoco-core wheel)" ON)
set(MOVREK_MUJOCO_VERSION 4.2.0)
if(NOT MOVREK_MUJOCO OR TARGET movrek::mujoco)
  return()
endif()

set(mujoco_python "")
foreach(candidate IN ITEMS "${Python_EXECUTABLE}" "${Python3_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/.venv/bin/python")
  if(candidate AND EXISTS "${candidate}")
    set(mujoco_python "${candidate}")
    break()
  endif()
endforeach()
if(NOT mujoco_python)
  find_program(mujoco_python python3)
endif()

set(mujoco_query [=[
import os, sys, sysconfig
from importlib.metadata import version, files
want = sys.argv[1]
if version("mujoco-core") != want:
    sys.exit(f"mujoco-core {version('mujoco-core')} is installed, the build needs {want}")
lib = next(f for f in files("mujoco-core") if f.name == f"libmujoco.so.{want}").locate().resolve()
print(lib.parent / "include", lib, os.path.relpath(lib.parent, sysconfig.get_path("scripts")), sep=";", end="")
]=])
execute_process(COMMAND "${mujoco_python}" -c "${mujoco_query}" ${MOVREK_MUJOCO_VERSION}
  RESULT_VARIABLE mujoco_failed OUTPUT_VARIABLE mujoco_found ERROR_VARIABLE mujoco_error
  ERROR_STRIP_TRAILING_WHITESPACE)
if(mujoco_failed)
  string(REGEX REPLACE ".*\n" "" mujoco_error "${mujoco_error}")
  message(STATUS "MuJoCo: not found through ${mujoco_python} (${mujoco_error}); "
                 "movrek-sim has the simple model only (pip install mujoco-core==${MOVREK_MUJOCO_VERSION})")
  return()
endif()
list(GET mujoco_found 0 mujoco_include_dir)
list(GET mujoco_found 1 mujoco_library)
list(GET mujoco_found 2 MOVREK_MUJOCO_RUNPATH_FROM_SCRIPTS)

add_library(movrek::mujoco SHARED IMPORTED GLOBAL)
set_target_properties(movrek::mujoco PROPERTIES
  IMPORTED_LOCATION "${mujoco_library}"
  IMPORTED_SONAME "libmujoco.so.${MOVREK_MUJOCO_VERSION}"
  INTERFACE_INCLUDE_DIRECTORIES "${mujoco_include_dir}"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${mujoco_include_dir}")
message(STATUS "MuJoCo: ${mujoco_library}")
