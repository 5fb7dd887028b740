/*
 * Computes one control cycle for two coupled robots from plain records. StepCartesianPair is the
 * entry: it checks both inputs, crosses poses and velocities while coupled, adds the shaped
 * acceleration, rejects non-finite commands and finally applies the jump guard. The order matters,
 * because the velocity guard indexes arrays whose sizes the input check has confirmed, and the
 * jump guard overrides what coupling wrote. State between cycles lives in the caller's
 * CartesianPairTargets. SharedInertiaShaping hands the shaping setting from another thread to the
 * step as one record.
 */
#include "vyt/cartesian_law.h"

#include <cmath>
#include <stdexcept>

#include "vyt/constants.h"
#include "vyt_client/fault_guards.h"

namespace korvel {
namespace vyt {

namespace {

template <std::size_t N>
bool AllFinite(const std::array<double, N>& v) {
  for (double x : v) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

bool CommandFinite(const CartesianCommand& c) {
  return AllFinite(c.pose) && AllFinite(c.wrench) && AllFinite(c.velocity) &&
         AllFinite(c.acceleration);
}

// Index j trips on a robot with `dof` joints when its velocity is not within
// the guard band (a NaN is never within it).
bool Trips(const CartesianRobotInput& in, const CartesianRobotLimits& lim, std::size_t j) {
  // The shared loop runs to the larger DoF, so an index past this robot's own joints must count as
  // no trip and must not reach dq_max.
  if (j >= lim.dof) return false;
  const double v = std::fabs(in.link_velocity[j]);
  return !(v <= kVelocityGuardRatio * lim.dq_max[j]);
}

}  // namespace

std::array<double, 3> PoseToEulerZYXDegrees(const std::array<double, kPoseSize>& pose) {
  const double w = pose[3], x = pose[4], y = pose[5], z = pose[6];
  const double r00 = 1.0 - 2.0 * (y * y + z * z);
  const double r01 = 2.0 * (x * y - w * z);
  const double r02 = 2.0 * (x * z + w * y);
  const double r10 = 2.0 * (x * y + w * z);
  const double r11 = 1.0 - 2.0 * (x * x + z * z);
  const double r12 = 2.0 * (y * z - w * x);
  const double r20 = 2.0 * (x * z - w * y);
  const double r21 = 2.0 * (y * z + w * x);
  const double r22 = 1.0 - 2.0 * (x * x + y * y);

  double a = std::atan2(r10, r00);
  const double c = std::sqrt(r22 * r22 + r21 * r21);
  double b;
  // Adding half a turn to a negative a keeps the rotation only if b takes the negative cosine. A
  // turn of -90 degrees about Z becomes a = 90, with b and g both half a turn, which is the same
  // orientation.
  if (a < 0.0) {
    a += kPi;
    b = std::atan2(-r20, -c);
  } else {
    b = std::atan2(-r20, c);
  }
  const double sa = std::sin(a), ca = std::cos(a);
  // g is read after undoing the chosen a, so it matches either branch and does not need c to be
  // non-zero, as at b = 90 degrees.
  const double g = std::atan2(sa * r02 - ca * r12, ca * r11 - sa * r01);
  return {g / kPi * 180.0, b / kPi * 180.0, a / kPi * 180.0};
}

vyt_client::SampleNeeds CartesianSampleNeeds(std::size_t dof) noexcept {
  using vyt_client::FieldBit;
  using vyt_client::SampleField;
  return {zum::Mode::RT_CARTESIAN_MOTION_FORCE, dof,
          FieldBit(SampleField::kLinkVelocity) | FieldBit(SampleField::kTcpPose) |
              FieldBit(SampleField::kTcpVelocity) | FieldBit(SampleField::kExtWrenchInWorld)};
}

vyt_client::SampleView ViewOf(const CartesianRobotInput& in) noexcept {
  using vyt_client::SampleField;
  vyt_client::SampleView v;
  v.mode = in.mode;
  v.operational = in.operational;
  // Each entry carries its own length. Joint velocities pass the received count, not the array's
  // capacity, so a short sample stays visible to the check.
  auto set = [&v](SampleField f, const double* data, std::size_t n) {
    v.fields[static_cast<std::size_t>(f)] = {data, n};
  };
  set(SampleField::kLinkVelocity, in.link_velocity.data(), in.n_link_velocity);
  set(SampleField::kTcpPose, in.tcp_pose.data(), in.tcp_pose.size());
  set(SampleField::kTcpVelocity, in.tcp_velocity.data(), in.tcp_velocity.size());
  set(SampleField::kExtWrenchInWorld, in.ext_wrench_in_world.data(), in.ext_wrench_in_world.size());
  return v;
}

void CheckCartesianPairInputs(const CartesianRobotInput& first, const CartesianRobotInput& second,
                              const CartesianRobotLimits& first_limits,
                              const CartesianRobotLimits& second_limits) {
  vyt_client::RobotUnderCheck pair[] = {{ViewOf(first), CartesianSampleNeeds(first_limits.dof)},
                                        {ViewOf(second), CartesianSampleNeeds(second_limits.dof)}};
  vyt_client::SampleFault f = vyt_client::CheckRobotSamples(pair, 2);
  if (!f) {
    // Limits whose guard does not cover every joint read: the joint
    // velocities cannot be judged.
    for (int k = 0; k < 2 && !f; ++k) {
      const CartesianRobotLimits& lim = k == 0 ? first_limits : second_limits;
      // Trips reads dq_max[j] for each j below dof, so this equality keeps that access in bounds.
      if (lim.dq_max.size() != lim.dof) {
        f.kind = vyt_client::SampleFaultKind::kShortSample;
        f.robot = k;
        f.field = vyt_client::SampleField::kLinkVelocity;
        f.count = (k == 0 ? first : second).n_link_velocity;
        f.expected = lim.dq_max.size();
      }
    }
    if (!f) return;
  }
  throw std::runtime_error(vyt_client::SampleHaltText("[korvel::vyt::CartesianTeleopLAN]", vyt_client::kStepHaltTexts,
                                                      f, f.robot == 0 ? first_limits.sn : second_limits.sn));
}

std::size_t CountVelocityGuardTrips(const CartesianRobotInput& first,
                                    const CartesianRobotInput& second,
                                    const CartesianRobotLimits& first_limits,
                                    const CartesianRobotLimits& second_limits) {
  const std::size_t n = first_limits.dof > second_limits.dof ? first_limits.dof : second_limits.dof;
  std::size_t trips = 0;
  for (std::size_t j = 0; j < n; ++j) {
    // An index counts once even if both robots trip there: joint 2 on both and joint 5 on the
    // second give 2, not 3.
    if (Trips(first, first_limits, j) || Trips(second, second_limits, j)) ++trips;
  }
  return trips;
}

void ShapeAcceleration(const InertiaShaping& shaping, const std::array<double, kCartDoF>& wrench,
                       std::array<double, kCartDoF>& acceleration) {
  for (std::size_t k = 0; k < kCartDoF; ++k) {
    // The divisor is used only on axes that are on, so an off axis may hold any value, even zero.
    // With 10 N and 5 kg the result is 2 m/s^2.
    acceleration[k] = shaping[k].first ? wrench[k] / shaping[k].second : 0.0;
  }
}

CartesianStepOutcome StepCartesianPair(const CartesianRobotInput& first, const CartesianRobotInput& second,
                                       const CartesianRobotLimits& first_limits,
                                       const CartesianRobotLimits& second_limits, bool activated,
                                       const InertiaShaping& shaping, CartesianPairTargets& targets,
                                       CartesianCommand& first_cmd, CartesianCommand& second_cmd) {
  // This throws before targets or commands are touched, so a rejected input leaves the previous
  // cycle's records intact.
  CheckCartesianPairInputs(first, second, first_limits, second_limits);
  // Time since the previous cycle read the robots: normally one period.
  const int64_t lag_ns = targets.read_ns > 0 ? first.read_ns - targets.read_ns : 0;
  targets.read_ns = first.read_ns;

  CartesianStepOutcome outcome;
  first_cmd.wrench.fill(0.0);
  second_cmd.wrench.fill(0.0);
  if (activated) {
    // Once uncoupled, these stored poses are no longer refreshed, so both robots keep being sent
    // the last ones.
    targets.first = second.tcp_pose;
    targets.second = first.tcp_pose;
    first_cmd.velocity = second.tcp_velocity;
    second_cmd.velocity = first.tcp_velocity;
    outcome.guard_trips = CountVelocityGuardTrips(first, second, first_limits, second_limits);
  } else {
    first_cmd.velocity.fill(0.0);
    second_cmd.velocity.fill(0.0);
  }
  first_cmd.pose = targets.first;
  second_cmd.pose = targets.second;
  ShapeAcceleration(shaping, first.ext_wrench_in_world, first_cmd.acceleration);
  ShapeAcceleration(shaping, second.ext_wrench_in_world, second_cmd.acceleration);

  // Finite inputs do not guarantee finite commands: a wrench divided by a tiny enough apparent
  // mass overflows to infinity. The targets have already been updated when this throws, but the
  // caller never gets to stream.
  if (!CommandFinite(first_cmd) || !CommandFinite(second_cmd)) {
    throw std::runtime_error(
        "[korvel::vyt::CartesianTeleopLAN] Robot states hold a non-finite value, please "
        "reinitialize and start again.");
  }

  // Target-jump guard: never a target the robot could only reach by a jump.
  // While coupled each target is the other robot's TCP: the gap between the
  // two grows by at most their relative velocity over the lag, which is
  // trailing, for both robots alike.
  std::array<double, kCartDoF> relative{};
  for (std::size_t k = 0; k < kCartDoF; ++k) relative[k] = second.tcp_velocity[k] - first.tcp_velocity[k];
  const auto* first_follows = activated ? &relative : nullptr;
  const auto* second_follows = activated ? &relative : nullptr;
  double dist = 0.0, angle = 0.0;
  if (vyt_client::CartesianTargetJump(first_cmd.pose, first.tcp_pose, &dist, &angle, first_follows, lag_ns)) {
    outcome.first_jump = true;
    outcome.jump_distance_m = dist;
    outcome.jump_angle_rad = angle;
  }
  if (vyt_client::CartesianTargetJump(second_cmd.pose, second.tcp_pose, &dist, &angle, second_follows, lag_ns)) {
    outcome.second_jump = true;
    // dist and angle are reused by the second call, so the first robot's gaps are copied out above
    // and take precedence when both jump.
    if (!outcome.first_jump) {
      outcome.jump_distance_m = dist;
      outcome.jump_angle_rad = angle;
    }
  }
  if (outcome.jumped()) {
    // Storing the robot's own pose in targets, not just in the command, makes the hold last into
    // later uncoupled cycles. If only one robot jumped, the other keeps its target pose but loses
    // its velocity feed-forward.
    if (outcome.first_jump) targets.first = first.tcp_pose;
    if (outcome.second_jump) targets.second = second.tcp_pose;
    first_cmd.pose = targets.first;
    second_cmd.pose = targets.second;
    first_cmd.velocity.fill(0.0);
    second_cmd.velocity.fill(0.0);
  }
  return outcome;
}

SharedInertiaShaping::SharedInertiaShaping() {
  Record off;
  // With every axis off, a load before the caller's first Store gives zero acceleration; 1.0 is a
  // harmless divisor.
  off.value.fill(1.0);
  box_.Store(off);
}

void SharedInertiaShaping::Store(const InertiaShaping& shaping) {
  Record r;
  // Flags and values are split into plain arrays because std::pair is not guaranteed to be
  // trivially copyable, which suits a sequence-locked copy poorly.
  for (std::size_t k = 0; k < kCartDoF; ++k) {
    r.on[k] = shaping[k].first;
    r.value[k] = shaping[k].second;
  }
  box_.Store(r);
}

void SharedInertiaShaping::Fill(const Record& r, InertiaShaping& copy) {
  for (std::size_t k = 0; k < kCartDoF; ++k) copy[k] = {r.on[k], r.value[k]};
}

bool SharedInertiaShaping::TryLoad(InertiaShaping& copy) const {
  Record r;
  box_.Load(r);
  Fill(r, copy);
  return true;
}

bool SharedInertiaShaping::LoadIfNewer(InertiaShaping& copy, uint64_t& seen) const {
  Record r;
  // Without a newer setting copy is left untouched, so the step goes on with the one it holds.
  if (!box_.LoadIfNewer(r, seen)) return false;
  Fill(r, copy);
  return true;
}

}  // namespace vyt
}  // namespace korvel
