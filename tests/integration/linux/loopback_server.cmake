# The loopback test server as a library, for the Linux client's tests, the
# monitor's tests and the receive benchmark (which builds without the tests'
# folders, so it includes this file itself).
if(TARGET kvo_loopback_server)
  return()
endif()
find_package(Threads REQUIRED)
add_library(kvo_loopback_server STATIC
  ${CMAKE_CURRENT_LIST_DIR}/loopback_link.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loopback_server.cpp)
target_include_directories(kvo_loopback_server PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kvo_loopback_server PUBLIC sim_standin_protocol Threads::Threads)
