// The simulated robot's tool, device, file, work-coordinate and reachability
// requests.
//
//   RequestReachability: int [query flag]; floats pose (x y z qw qx qy qz, TCP in
//       the world frame) then DoF seed positions. Reply: one int (1 reachable,
//       0 not) and DoF floats: with the query flag set and the pose
//       reachable, the joint positions that reach it (external axes keep
//       their seeds); otherwise the seeds. Solved by the simulator's own
//       damped-least-squares IK on the arm joints, from the seeds, within
//       the joint limits.
//   RequestToolParams: the mounted tool;  RequestNamedToolParams: a known
//       tool by `tool_params.name`
//   UpdateTool (kUpdateToolProcedure) stores a tool record under its name;
//       the mounted tool changes only in IDLE and its TCP takes effect at once
//   RequestToolPayloadCaliResult: mass, centre of mass and inertia of the
//       mounted tool as the calibration finds them (its TCP as mounted)
//   RequestDeviceList: device names and states; RequestDeviceParamNames
//       [device]: parameter names; RequestDeviceParam [device, parameter]:
//       the parameter's ints, floats or strings
//   RequestFile (kRequestFileProcedure) long text [file name]: string 0 = the
//       name, the text, int 0 = its IEEE CRC-32 as an int32 bit pattern
//   RequestWorkCoordPose [name]: pose of a work coordinate (7 floats)
// A request it cannot serve is refused (success false, a level-2 event).
#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "sim/ctrl_modes.h"
#include "sim/robot_core.h"
#include "zum/wire/protocol.h"

namespace korvel {
namespace sim {

using zum_wire::Id;
using zum_wire::Procedure;

using namespace modes;

namespace {

constexpr const char* kBareFlange = ToolStore::kBareFlange;

// IK budget of one reachability request: steps of at most kIkMaxStep rad.
constexpr int kIkSteps = 600;

uint32_t Crc32(const std::string& bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (const char ch : bytes) {
    c ^= static_cast<uint8_t>(ch);
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
  }
  return c ^ 0xFFFFFFFFu;
}

bool AllFinite(const ToolConfig& t) {
  auto finite = [](double v) { return std::isfinite(v); };
  return std::isfinite(t.mass) && std::all_of(t.com.begin(), t.com.end(), finite) &&
         std::all_of(t.inertia.begin(), t.inertia.end(), finite) &&
         std::all_of(t.tcp_location.begin(), t.tcp_location.end(), finite);
}

// Why a tool record cannot be stored ("" when it can). The record arrives
// in 32-bit floats, so the quaternion is unit within float precision.
std::string ToolProblem(const ToolConfig& t) {
  if (t.name.empty()) return "a tool needs a name";
  if (t.name == kBareFlange) return "the bare flange cannot be changed";
  if (!AllFinite(t)) return "tool values must be finite";
  if (t.mass < 0.0) return "the tool mass must not be negative";
  if (t.inertia[0] < 0.0 || t.inertia[1] < 0.0 || t.inertia[2] < 0.0) {
    return "the principal inertia values must not be negative";
  }
  const double qn = std::sqrt(t.tcp_location[3] * t.tcp_location[3] + t.tcp_location[4] * t.tcp_location[4] +
                              t.tcp_location[5] * t.tcp_location[5] + t.tcp_location[6] * t.tcp_location[6]);
  if (std::abs(qn - 1.0) > 1e-3) return "the TCP orientation must be a unit quaternion";
  return "";
}

}  // namespace

void RobotCore::InitToolsLocked() { tools_.Init(config_, serial_, model_name_); }

bool RobotCore::MountToolLocked(const ToolConfig& tool, std::string& why) {
  if (kin_) {
    try {
      // Built before the old kinematics goes, so a tool it cannot take
      // leaves everything as it was.
      auto fresh = std::make_unique<Kinematics>(config_.urdf, tool);
      kin_ = std::move(fresh);
    } catch (const std::exception& e) {
      why = std::string("the kinematics cannot take this tool: ") + e.what();
      return false;
    }
  }
  tools_.Mount(tool);
  UpdateKinematicsLocked();
  return true;
}

void RobotCore::MountTool(const ToolConfig& tool) {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  InitToolsLocked();
  std::string why;
  if (!MountToolLocked(tool, why)) throw std::invalid_argument(why);
}

ToolConfig RobotCore::mounted_tool() const {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  return tools_.ready() ? tools_.mounted() : config_.tool;
}

void RobotCore::SetWorkCoord(const std::string& name, const std::array<double, 7>& pose) {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  InitToolsLocked();
  tools_.SetWorkCoord(name, pose);
}

void RobotCore::SetDevices(const std::vector<DeviceConfig>& devices) {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  InitToolsLocked();
  tools_.SetDevices(devices);
}

void RobotCore::SetFile(const std::string& name, const std::string& content) {
  if (content.find('\0') != std::string::npos || content.size() > ToolStore::kMaxFileBytes) {
    throw std::invalid_argument("Simulated robot: a file is text without NUL, at most 1000000 bytes");
  }
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  InitToolsLocked();
  tools_.SetFile(name, content);
}

bool RobotCore::HandleToolRequestLocked(const RecordedRequest& request, Reply& reply) {
  InitToolsLocked();
  switch (static_cast<Procedure>(request.id)) {
    case Procedure::RequestReachability:
      HandleReachabilityLocked(request, reply);
      return true;
    case Procedure::RequestToolParams:  // the mounted tool
      reply.has_tool = true;
      reply.tool = tools_.mounted();
      reply.success = true;
      return true;
    case Procedure::RequestNamedToolParams: {
      const std::string& name = request.tool.name;
      if (name == kBareFlange) {
        reply.tool = ToolConfig();
      } else {
        const ToolConfig* known = tools_.Find(name);
        if (known == nullptr) {
          RefuseLocked(request, "no tool named \"" + name + "\"");
          return true;
        }
        reply.tool = *known;
      }
      reply.has_tool = true;
      reply.success = true;
      return true;
    }
    case Procedure::UpdateTool: {
      const ToolConfig& tool = request.tool;
      const std::string problem = ToolProblem(tool);
      if (!problem.empty()) {
        RefuseLocked(request, problem);
        return true;
      }
      if (tool.name == tools_.mounted().name) {
        if (ctrl_mode_ != kIdle) {
          RefuseLocked(request, "the mounted tool changes only in IDLE");
          return true;
        }
        std::string why;
        if (!MountToolLocked(tool, why)) {
          RefuseLocked(request, why);
          return true;
        }
      } else {
        tools_.Store(tool);
      }
      reply.success = true;
      return true;
    }
    case Procedure::RequestToolPayloadCaliResult:  // of the mounted tool
      reply.has_tool = true;
      reply.tool = tools_.mounted();
      reply.success = true;
      return true;
    case Procedure::RequestDeviceList:
    case Procedure::RequestDeviceParamNames:
    case Procedure::RequestDeviceParam:
      HandleDeviceRequestLocked(request, reply);
      return true;
    case Procedure::RequestFile: {
      const std::string& name = request.long_string;
      const std::string* text = tools_.File(name);
      if (text == nullptr) {
        RefuseLocked(request, "no file named \"" + name + "\"");
        return true;
      }
      reply.strings = {name};
      reply.file = *text;
      reply.ints = {static_cast<int32_t>(Crc32(*text))};
      reply.success = true;
      return true;
    }
    case Procedure::RequestWorkCoordPose: {
      if (request.strings.size() != 1) {
        RefuseLocked(request, "expects one work-coordinate name");
        return true;
      }
      const std::array<double, 7>* pose = tools_.WorkCoord(request.strings[0]);
      if (pose == nullptr) {
        RefuseLocked(request, "no work coordinate named \"" + request.strings[0] + "\"");
        return true;
      }
      reply.floats.assign(pose->begin(), pose->end());
      reply.success = true;
      return true;
    }
    default:
      return false;
  }
}

void RobotCore::HandleDeviceRequestLocked(const RecordedRequest& request, Reply& reply) {
  if (request.id == Id(Procedure::RequestDeviceList)) {
    for (const DeviceConfig& d : tools_.devices()) {
      reply.strings.push_back(d.name);
      reply.ints.push_back(d.on ? 1 : 0);
    }
    reply.success = true;
    return;
  }
  const bool names = request.id == Id(Procedure::RequestDeviceParamNames);
  const std::size_t args = names ? 1 : 2;
  if (request.strings.size() != args) {
    RefuseLocked(request, names ? "expects one device name" : "expects a device and a parameter name");
    return;
  }
  const std::vector<DeviceConfig>& devices = tools_.devices();
  auto dev = std::find_if(devices.begin(), devices.end(),
                          [&](const DeviceConfig& d) { return d.name == request.strings[0]; });
  if (dev == devices.end()) {
    RefuseLocked(request, "no device named \"" + request.strings[0] + "\"");
    return;
  }
  if (names) {
    for (const DeviceParam& p : dev->params) reply.strings.push_back(p.name);
    reply.success = true;
    return;
  }
  auto par = std::find_if(dev->params.begin(), dev->params.end(),
                          [&](const DeviceParam& p) { return p.name == request.strings[1]; });
  if (par == dev->params.end()) {
    RefuseLocked(request, "device \"" + dev->name + "\" has no parameter \"" + request.strings[1] + "\"");
    return;
  }
  if (!par->supported) {
    RefuseLocked(request, "the data type of parameter \"" + par->name + "\" cannot be reported");
    return;
  }
  reply.ints = par->ints;
  reply.floats = par->floats;
  reply.strings = par->strings;
  reply.success = true;
}

void RobotCore::HandleReachabilityLocked(const RecordedRequest& request, Reply& reply) {
  if (request.ints.size() != 1 || (request.ints[0] != 0 && request.ints[0] != 1)) {
    RefuseLocked(request, "expects one query flag (1 or 0)");
    return;
  }
  if (request.floats.size() != static_cast<std::size_t>(7 + dof_)) {
    RefuseLocked(request, "expects a pose (7) and a seed position for every joint");
    return;
  }
  if (!std::all_of(request.floats.begin(), request.floats.end(), [](float v) { return std::isfinite(v); })) {
    RefuseLocked(request, "values must be finite");
    return;
  }
  if (!kin_) {
    RefuseLocked(request, "this robot has no kinematics");
    return;
  }
  const auto& f = request.floats;
  Eigen::Quaterniond target_r(f[3], f[4], f[5], f[6]);
  if (target_r.norm() < 1e-6) {
    RefuseLocked(request, "the orientation must be a non-zero quaternion");
    return;
  }
  target_r.normalize();
  const Eigen::Vector3d target_p(f[0], f[1], f[2]);

  // Seeds: every joint, external axes first.
  std::vector<double> seeds(f.begin() + 7, f.end());
  std::vector<double> arm(seeds.begin() + dof_e_, seeds.end());
  const std::vector<double> max_step(arm.size(), kIkMaxStep);
  const double err = kin_->IkSteps(arm.data(), target_p, target_r, kIkSteps, max_step.data());
  bool reachable = err < kReachTolerance;
  for (std::size_t i = 0; reachable && i < arm.size(); ++i) {
    const std::size_t k = static_cast<std::size_t>(dof_e_) + i;
    if (arm[i] < joints_.q_min()[k] || arm[i] > joints_.q_max()[k]) reachable = false;
  }
  // The IK moved the kinematics away from the arm's state: back to it.
  UpdateKinematicsLocked();

  const bool query = request.ints[0] == 1;
  reply.ints = {reachable ? 1 : 0};
  if (reachable && query) std::copy(arm.begin(), arm.end(), seeds.begin() + dof_e_);
  reply.floats.assign(seeds.begin(), seeds.end());
  reply.success = true;
}

}  // namespace sim
}  // namespace korvel
