# cmake -D BUILD_DIR=... -D CONSUMER_DIR=... -D WORK_DIR=... -D GENERATOR=... -D CXX_COMPILER=... -P this
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(lookup find_package pkg_config)
  set(consumer_build ${WORK_DIR}/${lookup})
  run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${consumer_build} -G ${GENERATOR}
    -D CMAKE_CXX_COMPILER=${CXX_COMPILER} -D CMAKE_PREFIX_PATH=${prefix} -D MOVREK_LOOKUP=${lookup})
  run(${CMAKE_COMMAND} --build ${consumer_build})
  run(${consumer_build}/consumer)
  run(${consumer_build}/motion_consumer)
endforeach()

# movrek-sim runs from the prefix, its physical model included where the build has one.
run(${prefix}/bin/movrek-sim --help)

# movrek-bridge, when built, is installed beside movrek-sim and runs from the prefix.
if(EXISTS ${BUILD_DIR}/bridge/movrek-bridge)
  run(${prefix}/bin/movrek-bridge --help)
endif()
