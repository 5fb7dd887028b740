# The robot client: connection, link supervision, states, modes, streaming,
# remote procedures.
add_library(korvel_zum
  ${CMAKE_CURRENT_SOURCE_DIR}/robot.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/robot_plans.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/robot_settings.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/model_robot.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/zum_impl/operations_rpc_tools.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/zum_impl/zum_client.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/zum_impl/realtime_states_sub.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/zum_impl/hyb_data_stream.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/zum_impl/hyb_log_event.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/zum_impl/motion_commands_pub.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/zum_impl/operations_rpc.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/zum_impl/hyb_data_rpc.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/zum_impl/operations_rpc_plans.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/data_value.cpp
)
target_include_directories(korvel_zum PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(korvel_zum
  PUBLIC korvel_runtime korvel_msgs korvel_middleware2 spdlog::spdlog fmt::fmt Eigen3::Eigen
         Threads::Threads)
if(TARGET korvel_zum_model)
  target_link_libraries(korvel_zum PUBLIC korvel_zum_model)
endif()
