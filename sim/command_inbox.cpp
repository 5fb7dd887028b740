// The simulated robot's motion commands as they arrive (command_inbox.h).
#include "sim/command_inbox.h"

#include <algorithm>
#include <cmath>

#include "sim/ctrl_modes.h"
#include "zum/robot_types.h"

namespace korvel {
namespace sim {

using namespace modes;

namespace {

// Kinds of ignored commands (one event per kind per second at most).
constexpr int kRejectMode = 0;
// A refusal's kind is an index into last_report_at_, which has four slots, so a new kind needs
// that array enlarged too.
constexpr int kRejectSequence = 1;
constexpr int kRejectSize = 2;
constexpr int kRejectValue = 3;

// True for an empty container as well, so an optional vector that was left out passes. Check tests
// the sizes separately.
template <class Floats>
bool AllFinite(const Floats& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

}  // namespace

// Only the fields that the given mode uses are examined; the others may hold anything and are
// still stored by Offer. Within each joint case sizes come before values, because the value tests
// accept empty vectors.
bool CommandInbox::Check(const MotionCommand& cmd, uint16_t mode, int dof, bool cartesian, std::string& why) {
  const auto n = static_cast<size_t>(dof);
  auto sized = [n](const std::vector<float>& v) { return v.size() == n; };
  auto sized_or_empty = [n](const std::vector<float>& v) { return v.empty() || v.size() == n; };
  auto positive = [](const std::vector<float>& v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x) && x > 0.0f; });
  };
  switch (mode) {
    case kRtTorque:
      if (!sized(cmd.torque)) { why = "torque needs one value per joint"; return false; }
      if (!AllFinite(cmd.torque)) { why = "torque is not finite"; return false; }
      return true;
    case kRtImpedance:
    case kRtPosition:
      if (!sized(cmd.position) || !sized_or_empty(cmd.velocity) || !sized_or_empty(cmd.acceleration)) {
        why = "position, velocity and acceleration need one value per joint";
        return false;
      }
      if (!AllFinite(cmd.position) || !AllFinite(cmd.velocity) || !AllFinite(cmd.acceleration)) {
        why = "joint targets are not finite";
        return false;
      }
      return true;
    case kNrtImpedance:
    case kNrtPosition:
    case kAutoRecovery:
      if (!sized(cmd.position) || !sized(cmd.max_vel) || !sized(cmd.max_acc)) {
        why = "position, max_vel and max_acc need one value per joint";
        return false;
      }
      if (!AllFinite(cmd.position) || !positive(cmd.max_vel) || !positive(cmd.max_acc)) {
        why = "joint targets must be finite and motion limits positive";
        return false;
      }
      return true;
    case kRtCartesian:
    case kNrtCartesian:
    case kSuperPrimitive: {
      if (!cartesian) { why = "this robot has no Cartesian control"; return false; }
      double qn = 0;
      // Elements 3 to 6 are the quaternion. The squares are summed in double, where the square of
      // even the largest float does not overflow.
      for (int i = 3; i < 7; ++i) qn += double(cmd.pose[i]) * cmd.pose[i];
      bool finite = std::isfinite(qn);
      for (float x : cmd.pose) finite = finite && std::isfinite(x);
      // The quaternion need not be unit length, only clearly non-zero: the squared norm must reach
      // 1e-6, a length of 0.001.
      if (!finite || qn < 1e-6) { why = "the target pose is not a valid pose"; return false; }
      if (!AllFinite(cmd.wrench) || !AllFinite(cmd.cart_velocity) || !AllFinite(cmd.cart_acceleration)) {
        why = "the target wrench, velocity or acceleration is not finite";
        return false;
      }
      // The real-time Cartesian mode skips the limits. Writing the test as a negated "greater than
      // zero" also refuses NaN, since every comparison with NaN is false.
      if (mode != kRtCartesian &&
          !(cmd.max_linear_vel > 0 && cmd.max_angular_vel > 0 && cmd.max_linear_acc > 0 && cmd.max_angular_acc > 0)) {
        why = "Cartesian motion limits must be positive";
        return false;
      }
      return true;
    }
    default:
      // The index is bounded so that an unknown mode takes the name at entry 0 instead of reading
      // past the table.
      why = "control mode " + zum::ExtCtrlModeStr[mode < 13 ? mode : 0] + " takes no motion commands";
      return false;
  }
}

bool CommandInbox::Offer(const MotionCommand& cmd, uint16_t mode, int dof, bool cartesian, double now,
                         std::string& why, bool& report) {
  report = false;
  // The content is checked before the sequence number, so a malformed command does not use its
  // number up: a corrected one may be sent with the same number.
  if (!Check(cmd, mode, dof, cartesian, why)) {
    int kind = kRejectValue;
    // The kind is read back from the wording set by Check. Rewording "takes no motion" or "one
    // value per joint" there would turn those refusals into value faults and make them share that
    // kind's report limit.
    if (why.find("takes no motion") != std::string::npos) kind = kRejectMode;
    else if (why.find("one value per joint") != std::string::npos) kind = kRejectSize;
    report = Reject(kind, now);
    return false;
  }
  // After a reset last_seq_ is 0, so the first number accepted is 1 or higher. Gaps are fine,
  // repeats are not: after 5, 9 passes and then 9 or 7 is refused.
  if (cmd.sequence_num <= last_seq_) {
    why = "sequence number " + std::to_string(cmd.sequence_num) + " is not above " + std::to_string(last_seq_);
    report = Reject(kRejectSequence, now);
    return false;
  }
  last_seq_ = cmd.sequence_num;
  // Assignment keeps the buffers' storage: no allocation in steady state.
  latest_.sequence_num = cmd.sequence_num;
  latest_.torque = cmd.torque;
  latest_.position = cmd.position;
  latest_.velocity = cmd.velocity;
  latest_.acceleration = cmd.acceleration;
  latest_.max_vel = cmd.max_vel;
  latest_.max_acc = cmd.max_acc;
  latest_.disable_gravity_comp = cmd.disable_gravity_comp;
  latest_.disable_soft_limit = cmd.disable_soft_limit;
  latest_.pose = cmd.pose;
  latest_.wrench = cmd.wrench;
  latest_.cart_velocity = cmd.cart_velocity;
  latest_.cart_acceleration = cmd.cart_acceleration;
  latest_.max_linear_vel = cmd.max_linear_vel;
  latest_.max_angular_vel = cmd.max_angular_vel;
  latest_.max_linear_acc = cmd.max_linear_acc;
  latest_.max_angular_acc = cmd.max_angular_acc;
  // A command still pending is simply overwritten, so only the newest one is applied, while
  // since_slot_ and accepted_ count both.
  pending_ = true;
  ++since_slot_;
  ++accepted_;
  return true;
}

// Counts every refusal but returns true only when one should be reported. The time moves only on a
// report, so a steady stream is still reported: refusals at 2.0, 2.4 and 3.0 s report the first
// and third.
bool CommandInbox::Reject(int kind, double now) {
  ++rejected_;
  double& last = last_report_at_[static_cast<size_t>(kind)];
  if (now - last < 1.0) return false;
  last = now;
  return true;
}

// The accepted and rejected totals, the report times and the contents of latest_ survive, so
// have_command() must be consulted before latest() is used.
void CommandInbox::Reset() {
  last_seq_ = 0;
  have_command_ = false;
  pending_ = false;
  since_slot_ = 0;
}

bool CommandInbox::TakePending() {
  if (!pending_) return false;
  pending_ = false;
  have_command_ = true;
  return true;
}

// Reading clears the count, so a second call in the same slot returns 0.
uint32_t CommandInbox::TakeSlotCount() {
  const uint32_t n = since_slot_;
  since_slot_ = 0;
  return n;
}

}  // namespace sim
}  // namespace korvel
