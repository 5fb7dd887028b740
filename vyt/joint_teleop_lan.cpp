#include "vyt/joint_teleop_lan.h"

#include <stdexcept>

namespace korvel {
namespace vyt {

class JointTeleopLAN::Impl {};

namespace {
[[noreturn]] void Pending(const char* op) {
  throw std::logic_error(std::string("[korvel::vyt::JointTeleopLAN::") + op + "] not available");
}
}  // namespace

JointTeleopLAN::JointTeleopLAN(const std::vector<std::pair<std::string, std::string>>&,
                               const std::vector<std::string>&) {
  Pending("JointTeleopLAN");
}
JointTeleopLAN::~JointTeleopLAN() = default;
void JointTeleopLAN::Init() { Pending("Init"); }
void JointTeleopLAN::SyncPose(uint32_t, const std::vector<double>&) { Pending("SyncPose"); }
void JointTeleopLAN::Start() { Pending("Start"); }
void JointTeleopLAN::Stop() { Pending("Stop"); }
void JointTeleopLAN::Activate(uint32_t, bool) { Pending("Activate"); }
void JointTeleopLAN::SetSoftLimit(uint32_t, double) { Pending("SetSoftLimit"); }
void JointTeleopLAN::SetJointImpedance(uint32_t, const std::vector<double>&,
                                       const std::vector<double>&) {
  Pending("SetJointImpedance");
}
void JointTeleopLAN::SetInertiaShaping(uint32_t, const std::vector<std::pair<bool, double>>&) {
  Pending("SetInertiaShaping");
}
std::pair<korvel::zum::RobotStates, korvel::zum::RobotStates> JointTeleopLAN::robot_states(
    uint32_t) const {
  Pending("robot_states");
}
std::size_t JointTeleopLAN::DoF(uint32_t) const { Pending("DoF"); }
std::pair<bool, bool> JointTeleopLAN::fault(uint32_t) const { Pending("fault"); }
bool JointTeleopLAN::any_fault() const { Pending("any_fault"); }
std::pair<std::array<bool, kIOPorts>, std::array<bool, kIOPorts>> JointTeleopLAN::digital_inputs(
    uint32_t) const {
  Pending("digital_inputs");
}
std::pair<std::shared_ptr<korvel::zum::Robot>, std::shared_ptr<korvel::zum::Robot>>
JointTeleopLAN::instances(uint32_t) const {
  Pending("instances");
}
std::vector<std::pair<bool, bool>> JointTeleopLAN::ClearFault(uint32_t) { Pending("ClearFault"); }

}  // namespace vyt
}  // namespace korvel
