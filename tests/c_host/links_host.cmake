add_dependencies(c_host_links_host nimbal_sim_hand)
target_compile_definitions(c_host_links_host PRIVATE NIMBAL_SIM_HAND="$<TARGET_FILE:nimbal_sim_hand>")
