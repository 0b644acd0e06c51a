# libmodbus peers: standalone programs, never linked with the library.
pkg_check_modules(LIBMODBUS REQUIRED IMPORTED_TARGET libmodbus)
foreach(peer server client)
  add_executable(nimbal_modbus_${peer} ${CMAKE_CURRENT_LIST_DIR}/modbus_${peer}_main.cpp)
  target_link_libraries(nimbal_modbus_${peer} PRIVATE PkgConfig::LIBMODBUS)
endforeach()
if(TARGET device_tests)
  add_dependencies(device_tests nimbal_modbus_server nimbal_modbus_client)
  target_compile_definitions(device_tests PRIVATE
    NIMBAL_MODBUS_SERVER="$<TARGET_FILE:nimbal_modbus_server>"
    NIMBAL_MODBUS_CLIENT="$<TARGET_FILE:nimbal_modbus_client>")
endif()

# The simulated hand as a standalone program (C hosts and the demo drive it).
add_executable(nimbal_sim_hand ${CMAKE_CURRENT_LIST_DIR}/sim_hand_main.cpp)
target_link_libraries(nimbal_sim_hand PRIVATE nimbal_test_support)
# A second-generation hand with its bootloader, for the update example.
add_executable(nimbal_sim_boot_hand ${CMAKE_CURRENT_LIST_DIR}/sim_boot_hand_main.cpp)
target_link_libraries(nimbal_sim_boot_hand PRIVATE nimbal_test_support)
