# Native libraries that come in Python wheels (the SDK's own in its wheel, MuJoCo's in mujoco-core,
# Pinocchio's in cmeel's prefix), found through the build's Python interpreter and loaded through
# run paths relative to site-packages. The rule: docs/extending.md#native-libraries-of-dependencies.
#
#   movrek_wheel_library(<target> DISTRIBUTION <name> VERSION <exact> PACKAGE <import name>
#                        LIBRARY <file in the package> [INCLUDE <folder in the package>]
#                        [IF_MISSING <what the build does without it>])
#     An imported shared library <target> (e.g. mujoco::mujoco) from the installed distribution,
#     which must be at VERSION exactly (the library's soname carries it). Without it the configure
#     stops; with IF_MISSING it goes on without <target>, saying why in one status line.
#   movrek_cmeel_prefix()
#     Puts cmeel's prefix (python -m cmeel cmake) on CMAKE_PREFIX_PATH, for find_package(pinocchio
#     CONFIG), and sets MOVREK_CMEEL_LIBRARY_DIR, its library folder relative to site-packages.
#   movrek_wheel_runpath(<target> INSTALLED_IN <folder relative to site-packages> | SCRIPTS
#                        [LIBRARIES <targets>...] [LIBRARY_DIRS <folders relative to site-packages>...])
#     The run path <target> finds those libraries by once installed: $ORIGIN-relative in a wheel
#     (INSTALLED_IN is where the wheel puts it; SCRIPTS for an executable on the environment's
#     PATH), the environment's absolute folders for `cmake --install`. LIBRARIES names targets
#     made by movrek_wheel_library or given a MOVREK_SITE_PACKAGES_DIR property.
include_guard(GLOBAL)

# The interpreter whose environment holds the wheels: scikit-build-core's, else -DPython_EXECUTABLE,
# else the project's .venv (scripts/setup.sh makes it), else the first on PATH. Arguments go to
# find_package (REQUIRED).
macro(_movrek_wheel_python)
  if(NOT Python_EXECUTABLE AND EXISTS ${PROJECT_SOURCE_DIR}/.venv/bin/python)
    set(Python_EXECUTABLE ${PROJECT_SOURCE_DIR}/.venv/bin/python CACHE FILEPATH "Python interpreter")
  endif()
  find_package(Python 3.11 COMPONENTS Interpreter ${ARGN})
endmacro()

# Runs Python code in that interpreter; `out` gets what it prints. A failure stops the configure,
# unless a third argument names a variable to get the failure's last line instead.
function(_movrek_wheel_query out code)
  _movrek_wheel_python()
  if(Python_Interpreter_FOUND)
    execute_process(COMMAND ${Python_EXECUTABLE} -c "${code}" RESULT_VARIABLE failed
      OUTPUT_VARIABLE printed ERROR_VARIABLE problem OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_STRIP_TRAILING_WHITESPACE)
  else()
    set(failed 1)
    set(problem "no Python 3.11 interpreter")
  endif()
  if(failed AND ARGC GREATER 2)
    string(REGEX REPLACE ".*\n" "" problem "${problem}")
    set(${ARGV2} "${problem}" PARENT_SCOPE)
  elseif(failed)
    message(FATAL_ERROR "${Python_EXECUTABLE}: ${problem} (scripts/setup.sh installs the wheels the build needs)")
  endif()
  set(${out} "${printed}" PARENT_SCOPE)
endfunction()

function(_movrek_site_packages out)
  _movrek_wheel_query(platlib "import sysconfig; print(sysconfig.get_path('platlib'))")
  set(${out} "${platlib}" PARENT_SCOPE)
endfunction()

function(movrek_wheel_library target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DISTRIBUTION;VERSION;PACKAGE;LIBRARY;INCLUDE;IF_MISSING" "")
  set(problem)
  _movrek_wheel_query(found "
import importlib.metadata, importlib.util, os, sys
try:
    print(importlib.metadata.version('${arg_DISTRIBUTION}'))
except importlib.metadata.PackageNotFoundError:
    sys.exit('${arg_DISTRIBUTION} is not installed')
print(os.path.realpath(importlib.util.find_spec('${arg_PACKAGE}').submodule_search_locations[0]))" problem)
  if(NOT problem)
    string(REPLACE "\n" ";" found "${found}")
    list(GET found 0 version)
    list(GET found 1 package_dir)
    if(NOT version STREQUAL arg_VERSION)
      set(problem "${arg_DISTRIBUTION} ${version} is installed, the build needs ${arg_VERSION}")
    elseif(NOT EXISTS ${package_dir}/${arg_LIBRARY})
      set(problem "${arg_DISTRIBUTION} ${version} has no ${arg_LIBRARY} in ${package_dir}")
    endif()
  endif()
  if(problem AND DEFINED arg_IF_MISSING)
    message(STATUS "${problem} (through ${Python_EXECUTABLE}): ${arg_IF_MISSING} "
                   "(pip install ${arg_DISTRIBUTION}==${arg_VERSION})")
    return()
  elseif(problem)
    message(FATAL_ERROR "${problem} (through ${Python_EXECUTABLE}): pip install ${arg_DISTRIBUTION}==${arg_VERSION}")
  endif()
  _movrek_site_packages(site_packages)
  file(REAL_PATH ${site_packages} site_packages)
  file(RELATIVE_PATH package_in_site_packages ${site_packages} ${package_dir})
  get_filename_component(library_folder ${arg_LIBRARY} DIRECTORY)
  get_filename_component(soname ${arg_LIBRARY} NAME)

  add_library(${target} SHARED IMPORTED GLOBAL)
  cmake_path(APPEND package_in_site_packages ${library_folder} OUTPUT_VARIABLE library_in_site_packages)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${package_dir}/${arg_LIBRARY}
    IMPORTED_SONAME ${soname} MOVREK_SITE_PACKAGES_DIR ${library_in_site_packages})
  if(arg_INCLUDE)
    set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${package_dir}/${arg_INCLUDE})
  endif()
  message(STATUS "${arg_DISTRIBUTION}: ${package_dir}/${arg_LIBRARY}")
endfunction()

macro(movrek_cmeel_prefix)
  _movrek_wheel_query(_movrek_cmeel "
import os, subprocess, sys, sysconfig
prefix = subprocess.run([sys.executable, '-m', 'cmeel', 'cmake'], capture_output=True, text=True, check=True)
prefix = os.path.realpath(prefix.stdout.strip())
print(prefix)
print(os.path.relpath(os.path.join(prefix, 'lib'), os.path.realpath(sysconfig.get_path('platlib'))))")
  string(REPLACE "\n" ";" _movrek_cmeel "${_movrek_cmeel}")
  list(GET _movrek_cmeel 0 _movrek_cmeel_prefix)
  list(GET _movrek_cmeel 1 MOVREK_CMEEL_LIBRARY_DIR)
  list(PREPEND CMAKE_PREFIX_PATH ${_movrek_cmeel_prefix})
endmacro()

function(movrek_wheel_runpath target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "INSTALLED_IN" "LIBRARIES;LIBRARY_DIRS")
  set(folders ${arg_LIBRARY_DIRS})
  foreach(library IN LISTS arg_LIBRARIES)
    get_target_property(folder ${library} MOVREK_SITE_PACKAGES_DIR)
    if(NOT folder)
      message(FATAL_ERROR "${library} has no MOVREK_SITE_PACKAGES_DIR: not a library from a wheel")
    endif()
    list(APPEND folders ${folder})
  endforeach()

  _movrek_site_packages(site_packages)
  if(arg_INSTALLED_IN STREQUAL "SCRIPTS")
    _movrek_wheel_query(installed_in "import sysconfig; print(sysconfig.get_path('scripts'))")
  else()
    cmake_path(SET installed_in NORMALIZE ${site_packages}/${arg_INSTALLED_IN})
  endif()
  set(runpath)
  foreach(folder IN LISTS folders)
    if(SKBUILD)
      # The wheel's files keep their places relative to each other in any environment.
      cmake_path(SET folder NORMALIZE ${site_packages}/${folder})
      file(RELATIVE_PATH relative ${installed_in} ${folder})
      string(REGEX REPLACE "/$" "" relative "$ORIGIN/${relative}")
      list(APPEND runpath ${relative})
    else()
      # cmake --install: the environment the build found them in.
      list(APPEND runpath ${site_packages}/${folder})
    endif()
  endforeach()
  set_property(TARGET ${target} APPEND PROPERTY INSTALL_RPATH ${runpath})
endfunction()
