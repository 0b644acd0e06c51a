# The Halvex adapter is opened through a test-only library that holds the whole
# library, the simulated Halvex adapter and the shim functions; the host links
# it instead of the shipped library.
add_library(nimbal_adapters_shim SHARED ${CMAKE_CURRENT_SOURCE_DIR}/c_host/shim/adapters_shim.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/sim/halvex_adapter.cpp ${CMAKE_CURRENT_SOURCE_DIR}/sim/sim_can_bus.cpp)
target_include_directories(nimbal_adapters_shim PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/c_host/shim
  PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(nimbal_adapters_shim PRIVATE -Wl,--whole-archive nimbal_core -Wl,--no-whole-archive
  fmt::fmt Threads::Threads)
set_property(TARGET c_host_canfd_host PROPERTY LINK_LIBRARIES nimbal_adapters_shim Threads::Threads)
add_dependencies(c_host_canfd_host nimbal_sim_hand)
target_compile_definitions(c_host_canfd_host PRIVATE NIMBAL_SIM_HAND="$<TARGET_FILE:nimbal_sim_hand>")
