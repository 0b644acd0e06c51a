add_dependencies(c_host_settings_host nimbal_sim_hand)
target_compile_definitions(c_host_settings_host PRIVATE NIMBAL_SIM_HAND="$<TARGET_FILE:nimbal_sim_hand>"
  NIMBAL_SIM_RESET_CONFIRMATION=${NIMBAL_RESET_CONFIRMATION})
