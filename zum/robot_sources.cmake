# The robot client: connection, link supervision, states, modes, streaming,
# remote procedures.
set(_korvel_robot_sources
  ${CMAKE_CURRENT_LIST_DIR}/robot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/robot_plans.cpp
  ${CMAKE_CURRENT_LIST_DIR}/robot_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zum_impl/operations_rpc_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zum_impl/zum_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zum_impl/realtime_states_sub.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zum_impl/hyb_data_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zum_impl/hyb_log_event.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zum_impl/motion_commands_pub.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zum_impl/operations_rpc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zum_impl/hyb_data_rpc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zum_impl/operations_rpc_plans.cpp
  ${CMAKE_CURRENT_LIST_DIR}/data_value.cpp
)

# Public headers (installed); everything else under zum/ is internal.
set(_korvel_zum_public_headers
  ${CMAKE_CURRENT_LIST_DIR}/robot.h
  ${CMAKE_CURRENT_LIST_DIR}/realtime.h
  ${CMAKE_CURRENT_LIST_DIR}/robot_types.h
  ${CMAKE_CURRENT_LIST_DIR}/data_value.h
  ${CMAKE_CURRENT_LIST_DIR}/tool_params.h
  ${CMAKE_CURRENT_LIST_DIR}/model.h
)
