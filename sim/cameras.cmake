# The virtual arm's cameras (sim/cameras.hpp): MuJoCo renders them through EGL, libjpeg-turbo
# encodes and ZeroMQ publishes. Off in the sanitizer builds: Mesa's renderer is not built for
# them and would only add its own reports.
option(MOVREK_SIM_CAMERAS "Render the virtual arm's cameras (needs MuJoCo, EGL, libzmq, libturbojpeg)" ON)
if(NOT TARGET movrek::mujoco)
  include(${PROJECT_SOURCE_DIR}/cmake/MuJoCo.cmake)
endif()
if(NOT MOVREK_SIM_CAMERAS OR NOT TARGET movrek::mujoco)
  return()
endif()
find_library(MOVREK_EGL_LIBRARY EGL REQUIRED)
find_library(MOVREK_ZMQ_LIBRARY zmq REQUIRED)
find_library(MOVREK_TURBOJPEG_LIBRARY turbojpeg REQUIRED)
find_path(MOVREK_EGL_INCLUDE_DIR EGL/egl.h REQUIRED)

add_library(movrek_sim_cameras STATIC cameras.cpp camera_message.cpp jpeg.cpp zmq_publisher.cpp)
target_include_directories(movrek_sim_cameras PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
target_include_directories(movrek_sim_cameras SYSTEM PRIVATE ${MOVREK_EGL_INCLUDE_DIR})
target_link_libraries(movrek_sim_cameras PUBLIC movrek::mujoco Threads::Threads
  PRIVATE ${MOVREK_EGL_LIBRARY} ${MOVREK_ZMQ_LIBRARY} ${MOVREK_TURBOJPEG_LIBRARY})
target_compile_definitions(movrek_sim_cameras PUBLIC MOVREK_SIM_CAMERAS)
target_link_libraries(movrek-sim PRIVATE movrek_sim_cameras)
