# The simulated Halvex adapter is put on the USB bus through the test-only
# adapters library (built for the CAN FD host), which holds the whole library.
set_property(TARGET c_host_auto_detect_host PROPERTY LINK_LIBRARIES nimbal_adapters_shim Threads::Threads)
add_dependencies(c_host_auto_detect_host nimbal_sim_hand)
target_compile_definitions(c_host_auto_detect_host PRIVATE NIMBAL_SIM_HAND="$<TARGET_FILE:nimbal_sim_hand>")
