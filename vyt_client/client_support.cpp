/*
 * Helps the transparent clients vet a robot's shape, copy its joint limits and turn its live state
 * into fixed-size samples and link frames. The steps build on each other: CheckArmShape vouches
 * for the sizes LimitsOf indexes, and Bind takes those limits to size the buffers that RobotReader
 * reuses on each later call. CopyToStates goes the opposite way, from a sample back to the robot
 * library's state type.
 */
#include "vyt_client/client_support.h"

#include <algorithm>
#include <array>
#include <variant>

#include "vyt_client/interrupt.h"
#include "vyt_client/network_config.h"
#include "vyt_client/state_fields.h"

namespace korvel {
namespace vyt_client {

std::array<double, 6> DefaultDampingRatios() {
  std::array<double, 6> z;
  z.fill(0.3);
  return z;
}

void CheckStiffnessScale(double scale, const std::string& op_tag) {
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  // 0 is refused and 1 accepted.
  if (!(scale > 0.0 && scale <= 1.0)) {
    throw std::invalid_argument(op_tag + " Input scale outside the valid range (0,1].");
  }
}

frame::FrameTiming PollTiming(double operational_poll_sec) {
  frame::FrameTiming t;
  t.machine_poll_sec = operational_poll_sec;
  return t;
}

static_assert(kMaxDoF <= korvel::zum::kRtMaxJoints,
              "the robot client's real-time record holds every joint the law drives");

void CheckArmShape(const korvel::zum::RobotInfo& info, const std::string& tag) {
  // The vector sizes are checked because LimitsOf reads all three up to DoF without a test of its
  // own. The joint counts must add up as well: 7 arm joints and 1 external axis with a DoF of 9 is
  // refused.
  const bool fits = info.DoF_m == kArmJoints && info.DoF_e <= kMaxExternalAxes &&
                    info.DoF == info.DoF_e + info.DoF_m && info.q_min.size() == info.DoF &&
                    info.q_max.size() == info.DoF && info.dq_max.size() == info.DoF;
  if (!fits) {
    throw std::logic_error(tag + " " + info.model_name + " with " + std::to_string(info.DoF_m) +
                           " arm joints and " + std::to_string(info.DoF_e) + " external axes is not supported.");
  }
}

RobotLimits LimitsOf(const korvel::zum::RobotInfo& info) {
  RobotLimits lim;
  lim.dof = info.DoF;
  lim.dof_e = info.DoF_e;
  for (std::size_t i = 0; i < info.DoF && i < kMaxDoF; ++i) {
    lim.q_min[i] = info.q_min[i];
    lim.q_max[i] = info.q_max[i];
    lim.dq_max[i] = info.dq_max[i];
  }
  return lim;
}

// Stores plain pointers without owning them, so robot and model must outlive the reader. Call it
// before any read.
void RobotReader::Bind(korvel::zum::Robot* robot, korvel::zum::Model* model, const RobotLimits& limits) {
  robot_ = robot;
  model_ = model;
  dof_ = limits.dof;
  dof_e_ = limits.dof_e;
  q_.assign(dof_, 0.0);
  zeros_.assign(dof_, 0.0);
}

void RobotReader::Read(RobotSample& out) {
  ReadRecord();
  Fill(out);
}

// Only fetches the record into states_; the checks that can throw are left to Fill, which works on
// whatever record was fetched last.
void RobotReader::ReadRecord() noexcept { korvel::zum::ReadRealtimeStates(*robot_, states_); }

void RobotReader::Fill(RobotSample& out) {
  // Extra joints are tolerated: with dof_ 7 and 8 reported, the first 7 are copied. On a throw,
  // out is still unchanged.
  if (states_.n_link_position < dof_ || states_.n_link_velocity < dof_) {
    throw std::runtime_error("[korvel::vyt_client] State sample of robot [" + robot_->info().serial_number +
                             "] holds fewer joints than the robot's DoF");
  }
  out.dof = dof_;
  for (std::size_t i = 0; i < dof_; ++i) {
    out.q[i] = states_.link_position[i];
    out.dq[i] = states_.link_velocity[i];
  }
  CopyPosesAndWrenches(states_, out);
}

void RobotReader::Kinematics(const JointArray& q, LinkFrames& out) {
  for (std::size_t i = 0; i < dof_; ++i) q_[i] = q[i];
  // Update must precede T, which reads the poses of the model's current state. Zero velocities
  // suffice because link poses depend on positions alone. The model is left at q afterwards, not
  // at the robot's measured posture.
  model_->Update(q_, zeros_);
  for (std::size_t k = 0; k < kArmJoints; ++k) {
    const Eigen::Matrix4d t = model_->T(kLinkNames[k]);
    out.pos[k] = t.topRightCorner<3, 1>();
    out.rot[k] = t.topLeftCorner<3, 3>();
  }
}

double ArmReach(RobotReader& reader, const RobotLimits& limits) {
  JointArray q{};
  // The offset skips the external axes, which come first: index 1 without any, index 2 with one.
  // All other joints stay at zero.
  q[limits.dof_e + 1] = -1.57;
  LinkFrames links;
  reader.Kinematics(q, links);
  return ShoulderToWrist(links);
}

// Reserves the most CopyToStates can assign, so its later joint copies into s need no allocation.
void ReserveStates(korvel::zum::RobotStates& s) {
  s.link_position.reserve(kMaxDoF);
  s.link_velocity.reserve(kMaxDoF);
}

void CopyToStates(const RobotSample& in, korvel::zum::RobotStates& out) {
  const std::size_t n = std::min<std::size_t>(in.dof, kMaxDoF);
  out.link_position.assign(in.q.begin(), in.q.begin() + static_cast<std::ptrdiff_t>(n));
  out.link_velocity.assign(in.dq.begin(), in.dq.begin() + static_cast<std::ptrdiff_t>(n));
  CopyPosesAndWrenches(in, out);
}

}  // namespace vyt_client
}  // namespace korvel
