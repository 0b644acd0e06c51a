# This host runs firmware updates against the simulated bootloaders, which a
# test-only library holds beside the whole library; the host links that
# instead of the shipped library.
add_library(nimbal_dfu_shim SHARED ${CMAKE_CURRENT_SOURCE_DIR}/c_host/shim/dfu_shim.cpp)
target_include_directories(nimbal_dfu_shim PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/c_host/shim)
target_link_libraries(nimbal_dfu_shim PRIVATE -Wl,--whole-archive nimbal_core -Wl,--no-whole-archive
  nimbal_test_support fmt::fmt Threads::Threads)
set_property(TARGET c_host_dfu_host PROPERTY LINK_LIBRARIES nimbal_dfu_shim Threads::Threads)
