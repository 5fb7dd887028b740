# The robot model: URDF kinematics and dynamics on KDL.
#   zum_impl/kdl_model.*      korvel::zum_impl::KdlModel, the Robot-independent core
#   model.cpp                 korvel::zum::Model on any KdlModelSource
#   model_robot.cpp           the Robot-facing constructor; built with the robot
#                             client (korvel_zum), not here
add_library(korvel_zum_model STATIC
  ${CMAKE_CURRENT_LIST_DIR}/zum_impl/kdl_model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model.cpp
)
set_target_properties(korvel_zum_model PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(korvel_zum_model PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(korvel_zum_model
  PUBLIC korvel_runtime Eigen3::Eigen ${orocos_kdl_LIBRARIES}
  PRIVATE urdfdom::urdfdom_model tinyxml2::tinyxml2 spdlog::spdlog)
