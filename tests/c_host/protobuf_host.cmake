# The simulated first-generation hand on the protobuf link, as a program.
add_executable(nimbal_sim_protobuf_hand ${CMAKE_CURRENT_LIST_DIR}/../sim/sim_protobuf_hand_main.cpp)
target_link_libraries(nimbal_sim_protobuf_hand PRIVATE nimbal_test_support)
add_dependencies(c_host_protobuf_host nimbal_sim_protobuf_hand)
target_compile_definitions(c_host_protobuf_host PRIVATE
  NIMBAL_SIM_PROTOBUF_HAND="$<TARGET_FILE:nimbal_sim_protobuf_hand>")
