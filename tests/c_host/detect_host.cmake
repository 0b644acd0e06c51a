# This host finds a simulated hand held by a test-only library beside the
# whole library; the host links that instead of the shipped library.
add_library(nimbal_detect_shim SHARED ${CMAKE_CURRENT_SOURCE_DIR}/c_host/shim/detect_shim.cpp)
target_include_directories(nimbal_detect_shim PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/c_host/shim)
target_link_libraries(nimbal_detect_shim PRIVATE -Wl,--whole-archive nimbal_core -Wl,--no-whole-archive
  nimbal_test_support fmt::fmt Threads::Threads)
set_property(TARGET c_host_detect_host PROPERTY LINK_LIBRARIES nimbal_detect_shim Threads::Threads)
