# This host drives the callback paths through a test-only library that holds
# the whole library plus the shim functions; it links that instead of the
# shipped library (which must export only the public header's functions).
add_library(nimbal_callbacks_shim SHARED ${CMAKE_CURRENT_SOURCE_DIR}/c_host/shim/callbacks_shim.cpp)
target_include_directories(nimbal_callbacks_shim PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/c_host/shim)
target_link_libraries(nimbal_callbacks_shim PRIVATE -Wl,--whole-archive nimbal_core -Wl,--no-whole-archive
  fmt::fmt Threads::Threads)
set_property(TARGET c_host_callbacks_host PROPERTY LINK_LIBRARIES nimbal_callbacks_shim Threads::Threads)
