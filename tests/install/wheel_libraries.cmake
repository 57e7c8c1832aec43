# cmake -D SOURCE_DIR=... -D WORK_DIR=... -D GENERATOR=... -D CXX_COMPILER=... -D PYTHON=... -P this
#
# Builds tests/install/wheel_consumer on mujoco-core's and pin's libraries in PYTHON's environment,
# and runs it from its build folder, from a `cmake --install` prefix, and installed as a wheel
# installs it: into a copy of the environment's layout whose site-packages holds only links to the
# two wheels' folders, found through $ORIGIN-relative run paths alone.
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

execute_process(COMMAND ${PYTHON} -c "
import os, subprocess, sys, sysconfig
platlib, scripts = sysconfig.get_path('platlib'), sysconfig.get_path('scripts')
cmeel = subprocess.run([sys.executable, '-m', 'cmeel', 'cmake'], capture_output=True, text=True, check=True)
print(os.path.relpath(platlib, sys.prefix), os.path.relpath(scripts, sys.prefix), os.path.realpath(platlib),
      os.path.basename(cmeel.stdout.strip()), sep=';')"
  OUTPUT_VARIABLE layout OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
list(GET layout 0 site_packages)
list(GET layout 1 scripts)
list(GET layout 2 environment_site_packages)
list(GET layout 3 cmeel_prefix)

file(REMOVE_RECURSE ${WORK_DIR})
function(build name)
  run(${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/wheel_consumer -B ${WORK_DIR}/${name} -G ${GENERATOR}
    -D CMAKE_CXX_COMPILER=${CXX_COMPILER} -D Python_EXECUTABLE=${PYTHON} -D MOVREK_SOURCE_DIR=${SOURCE_DIR}
    -D PACKAGE_DESTINATION=${site_packages}/movrek -D SCRIPTS_DESTINATION=${scripts} ${ARGN})
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/${name})
  run(${CMAKE_COMMAND} --install ${WORK_DIR}/${name} --prefix ${WORK_DIR}/${name}-installed)
endfunction()

# The build folder, and cmake --install: the environment's folders themselves.
build(plain)
run(${WORK_DIR}/plain/package_program)
run(${WORK_DIR}/plain-installed/${site_packages}/movrek/package_program)
run(${WORK_DIR}/plain-installed/${scripts}/script_program)

# A wheel's files: run paths relative to their own folders, in whatever environment.
build(wheel -D SKBUILD=ON)
set(environment ${WORK_DIR}/wheel-installed)
foreach(package mujoco ${cmeel_prefix})
  file(CREATE_LINK ${environment_site_packages}/${package} ${environment}/${site_packages}/${package} SYMBOLIC)
endforeach()
foreach(program ${site_packages}/movrek/package_program ${scripts}/script_program)
  file(READ_ELF ${environment}/${program} RUNPATH runpath)
  string(REPLACE ":" ";" runpath "${runpath}")
  foreach(entry IN LISTS runpath)
    if(NOT entry MATCHES "^\\$ORIGIN/")
      message(FATAL_ERROR "${program}: run path ${entry} is not relative to the program's folder")
    endif()
  endforeach()
  run(${environment}/${program})
endforeach()
