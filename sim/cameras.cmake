# The virtual arm's cameras (sim/cameras.hpp): MuJoCo renders them through EGL, libjpeg-turbo
# encodes and ZeroMQ publishes. Off in the sanitizer builds (scripts/test.sh), which Mesa's
# renderer is not built for; left out, saying why, where a library is missing.
option(MOVREK_SIM_CAMERAS "Render the virtual arm's cameras (needs MuJoCo, EGL, libzmq, libturbojpeg)" ON)
if(NOT MOVREK_SIM_CAMERAS OR NOT TARGET mujoco::mujoco)
  return()
endif()
find_library(MOVREK_EGL_LIBRARY EGL)
find_library(MOVREK_ZMQ_LIBRARY zmq)
find_library(MOVREK_TURBOJPEG_LIBRARY turbojpeg)
find_path(MOVREK_EGL_INCLUDE_DIR EGL/egl.h)
find_path(MOVREK_ZMQ_INCLUDE_DIR zmq.h)
find_path(MOVREK_TURBOJPEG_INCLUDE_DIR turbojpeg.h)
foreach(found MOVREK_EGL_LIBRARY MOVREK_ZMQ_LIBRARY MOVREK_TURBOJPEG_LIBRARY MOVREK_EGL_INCLUDE_DIR
        MOVREK_ZMQ_INCLUDE_DIR MOVREK_TURBOJPEG_INCLUDE_DIR)
  if(NOT ${found})
    message(STATUS "movrek-sim cameras: off, ${found} not found "
                   "(apt-get install libegl-dev libzmq3-dev libturbojpeg0-dev)")
    return()
  endif()
endforeach()

add_library(movrek_sim_cameras STATIC cameras.cpp camera_message.cpp jpeg.cpp zmq_publisher.cpp)
target_include_directories(movrek_sim_cameras PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
target_include_directories(movrek_sim_cameras SYSTEM PUBLIC ${MOVREK_EGL_INCLUDE_DIR} ${MOVREK_ZMQ_INCLUDE_DIR}
  ${MOVREK_TURBOJPEG_INCLUDE_DIR})
target_link_libraries(movrek_sim_cameras PUBLIC mujoco::mujoco Threads::Threads
  PRIVATE ${MOVREK_EGL_LIBRARY} ${MOVREK_ZMQ_LIBRARY} ${MOVREK_TURBOJPEG_LIBRARY})
target_compile_definitions(movrek_sim_cameras PUBLIC MOVREK_SIM_CAMERAS)
target_link_libraries(movrek-sim PRIVATE movrek_sim_cameras)
