/*
 * Supplies the model tests with robot descriptions and a numerical angular velocity. Descriptions
 * come either from disk, read whole into a string, or from a URDF literal compiled into the
 * program, so tests on the literal need no file. The rotation helper takes two nearby poses of a
 * link and returns the mean rate between them, against which Jacobian columns can be compared. The
 * pieces share no state and can be used in any order.
 */
#include "model_test_util.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <Eigen/Geometry>

namespace korvel_model_test {

std::string ReadModel(const std::string& file_name) {
  const std::string path = std::string(KORVEL_MODELS_DIR) + "/" + file_name;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::ostringstream text;
  // An empty file sets the fail bit on text, yet str() still returns an empty string, so only a
  // file that cannot be opened throws.
  text << in.rdbuf();
  return text.str();
}

// Five joints move and j_cam is fixed, so the camera's mass loads arm_a without adding a
// coordinate. The axis of j_trunk2 has length sqrt(2), which makes results depend on the axis
// being normalised.
const char* const kBranchedUrdf = R"(<?xml version="1.0"?>
<robot name="branched">
  <link name="base_link"/>
  <joint name="j_trunk1" type="revolute">
    <parent link="base_link"/><child link="trunk1"/>
    <origin xyz="0 0 0.1" rpy="0.1 0 0"/><axis xyz="0 0 1"/>
    <limit lower="-3" upper="3" velocity="1" effort="10"/>
  </joint>
  <link name="trunk1">
    <inertial><origin xyz="0.01 0.02 0.1" rpy="0.3 0.2 0.1"/><mass value="2"/>
      <inertia ixx="0.03" iyy="0.02" izz="0.01" ixy="0.001" ixz="0.002" iyz="-0.001"/></inertial>
  </link>
  <joint name="j_trunk2" type="continuous">
    <parent link="trunk1"/><child link="trunk2"/>
    <origin xyz="0.05 0 0.3" rpy="0 0.2 0"/><axis xyz="0 1 1"/>
  </joint>
  <link name="trunk2">
    <inertial><origin xyz="0 0.05 0.1" rpy="-0.2 0.1 0"/><mass value="1.5"/>
      <inertia ixx="0.02" iyy="0.015" izz="0.01" ixy="0" ixz="0.001" iyz="0"/></inertial>
  </link>
  <joint name="j_arm_a" type="revolute">
    <parent link="trunk2"/><child link="arm_a"/>
    <origin xyz="0.1 0 0.2" rpy="0 0 0.4"/><axis xyz="1 0 0"/>
    <limit lower="-3" upper="3" velocity="1" effort="10"/>
  </joint>
  <link name="arm_a">
    <inertial><origin xyz="0.1 0 0" rpy="0 0 0"/><mass value="1"/>
      <inertia ixx="0.002" iyy="0.01" izz="0.01" ixy="0" ixz="0" iyz="0"/></inertial>
  </link>
  <joint name="j_arm_b" type="prismatic">
    <parent link="trunk2"/><child link="arm_b"/>
    <origin xyz="-0.1 0 0.2" rpy="0.3 -0.2 0"/><axis xyz="0 0.6 0.8"/>
    <limit lower="-0.5" upper="0.5" velocity="1" effort="100"/>
  </joint>
  <link name="arm_b">
    <inertial><origin xyz="0 0.02 0.05" rpy="0.1 0.1 0.1"/><mass value="0.8"/>
      <inertia ixx="0.004" iyy="0.003" izz="0.002" ixy="0.0002" ixz="0" iyz="0.0001"/></inertial>
  </link>
  <joint name="j_hand" type="revolute">
    <parent link="arm_b"/><child link="hand"/>
    <origin xyz="0 0 0.15" rpy="0 0 0"/><axis xyz="0 1 0"/>
    <limit lower="-3" upper="3" velocity="1" effort="10"/>
  </joint>
  <link name="hand">
    <inertial><origin xyz="0 0 0.03" rpy="0 0.5 0"/><mass value="0.4"/>
      <inertia ixx="0.001" iyy="0.0012" izz="0.0008" ixy="0" ixz="0.0001" iyz="0"/></inertial>
  </link>
  <joint name="j_cam" type="fixed">
    <parent link="arm_a"/><child link="camera"/>
    <origin xyz="0.2 0 0.02" rpy="0 0.3 0"/>
  </joint>
  <link name="camera">
    <inertial><origin xyz="0.01 0 0" rpy="0 0 0"/><mass value="0.3"/>
      <inertia ixx="0.0005" iyy="0.0005" izz="0.0005" ixy="0" ixz="0" iyz="0"/></inertial>
  </link>
</robot>
)";

Eigen::Vector3d RotationRate(const Eigen::Matrix3d& r_plus, const Eigen::Matrix3d& r_minus,
                             double dt) {
  // Multiplying by the transpose on the right gives the step in base axes; the reverse order would
  // give it in link axes. The angle lies between 0 and pi, so the two poses must be less than half
  // a turn apart. For central differences dt is the full spacing, 2h.
  const Eigen::AngleAxisd aa(Eigen::Matrix3d(r_plus * r_minus.transpose()));
  return aa.angle() * aa.axis() / dt;
}

}  // namespace korvel_model_test
