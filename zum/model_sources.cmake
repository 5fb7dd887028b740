# The robot model: URDF kinematics and dynamics on KDL, part of the robot
# client library (korvel_zum, see zum/CMakeLists.txt).
#   zum_impl/kdl_model.*      korvel::zum_impl::KdlModel, the Robot-independent core
#   model.cpp                 korvel::zum::Model on any KdlModelSource
#   model_robot.cpp           the Robot-facing constructor
set(_korvel_model_sources
  ${CMAKE_CURRENT_LIST_DIR}/zum_impl/kdl_model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model_robot.cpp
)
