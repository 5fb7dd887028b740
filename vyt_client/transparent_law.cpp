/*
 * Turns force, moment and joint readings into target poses for one or two arms by simulating a
 * virtual body per arm and blending it with the measured TCP pose. RefreshFromSample fills the
 * per-robot caches; the repulsion and guard functions read those and the link frames, which it
 * does not fill. In the LAN law the leader step computes the shared input wrench and dampings,
 * then the follower step reuses them. In the WAN law WanRepulsionStep must precede WanMotionStep,
 * which uses its repulsion and completes its wrench. The jump guards work on the finished targets,
 * so they come last.
 */
#include "vyt_client/transparent_law.h"

#include "vyt_client/fault_guards.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace korvel {
namespace vyt_client {

namespace {

using Eigen::Matrix3d;
using Eigen::Quaterniond;
using Eigen::Vector3d;
using Eigen::Vector4d;

// Integration: 100 sub-steps of 0.01 ms per 1 ms cycle.
constexpr int kSubSteps = 100;
// Has to stay equal to the cycle time over kSubSteps. The position and quaternion updates spell
// the same 1e-5 as 0.01 times 0.001, so changing this constant alone would alter only the velocity
// integration.
constexpr double kSubStep = 1e-5;  // s
// Inputs at or below these leave the VB as it is.
constexpr double kForceDeadband = 0.5;    // N
constexpr double kMomentDeadband = 0.1;   // N m

// Repulsion and guards.
constexpr double kElbowBand = 0.05;            // m
constexpr double kElbowForce = 25.0;           // N
constexpr double kElbowDamping = 22.5;         // N s/m
constexpr double kWristBand = 0.17453292519943295;  // 10 deg
constexpr double kWristMoment = 3.0;           // N m
constexpr double kWristSingularCentre = 1.3788101090755203;  // 79 deg
constexpr double kWristSingularSlope = -34.37746770784939;   // -6 / 10 deg
constexpr double kJointLimitMargin = 0.17976891295541597;    // 10.3 deg
constexpr double kPostureJoint2 = 0.2617993877991494;        // 15 deg
constexpr double kPostureJoint3 = 1.2217304763960306;        // 70 deg
constexpr double kEscapeWide = 2.6179938779914944;           // 150 deg
constexpr double kEscapeNarrow = 0.5235987755982988;         // 30 deg
constexpr double kEps = DBL_EPSILON;

// Clamps of the coupling's repulsive part.
constexpr double kMaxRepulsiveForce = 25.0;   // N
// The clamp matters even for one arm: three wrist terms of nearly 3 N m each can add up to more
// than this.
constexpr double kMaxRepulsiveMoment = 3.0;   // N m

// Smooth step that is 0.5 at x0; a negative k makes it rise with x, a positive k makes it fall.
// The callers use a slope of 6 over the band width, so the band runs from about 0.05 to 0.95.
double Logistic(double x, double x0, double k) { return 1.0 / (1.0 + std::exp(k * (x - x0))); }

// One bad component discards the whole wrench. `dropped` is only ever set here, so a caller can
// collect several calls in one flag, provided it starts out false.
Vec6 WrenchOrZero(const std::array<double, 6>& a, bool& dropped) {
  if (!AllFinite(a)) {
    dropped = true;
    return Vec6::Zero();
  }
  return Vec6(Eigen::Map<const Vec6>(a.data()));
}

// A Pose holds the quaternion as w, x, y, z from index 3, the order of Eigen's constructor;
// Eigen's coeffs() would give x, y, z, w instead.
Quaterniond QuatOf(const Pose& p) { return Quaterniond(p[3], p[4], p[5], p[6]); }

// The pose's orientation normalised. A zero or non-finite one is kept as it
// is, so that every target derived from it fails TargetIsSane instead of
// turning the arm towards some default orientation.
Quaterniond UnitQuatOf(const Pose& p) {
  Quaterniond q = QuatOf(p);
  const double n2 = q.squaredNorm();
  if (n2 > 0.0 && std::isfinite(n2)) q.coeffs() /= std::sqrt(n2);
  return q;
}

// The condition is negated as a whole so that NaN is refused along with zero, negative values and
// values above 1.
void CheckBlend(double s) {
  if (!(s >= DBL_EPSILON && s <= 1.0)) {
    char text[64];
    std::snprintf(text, sizeof(text), "Invalid scale %f", s);
    throw std::runtime_error(text);
  }
}

// The pull-away test of joint position `i` near its upper (`upper`) or lower
// limit: true when the force does not pull the joint away.
bool HoldsNearLimit(std::size_t i, bool upper, const RobotLawState& r, const Vector3d& f) {
  // The positions serve as axis directions and are not normalised; only the sign of each product
  // against kEps decides.
  const auto& p = r.links.pos;  // p[k - 1] is link k
  switch (i) {
    case 0: {
      // Moment of the force at the TCP about the line from the base origin to link 2; its sign
      // tells which way joint position 0 is driven.
      const double tau = r.tcp_pos.cross(f).dot(p[1]);
      return upper ? tau > kEps : tau < kEps;
    }
    case 1:
      return f.dot(p[1]) < kEps;
    case 2: {
      // Same test about the line from link 2 to link 4, with the lever arm measured from link 3.
      const double tau = (r.tcp_pos - p[2]).cross(f).dot(p[3] - p[1]);
      return upper ? tau > kEps : tau < kEps;
    }
    case 3:
      return f.dot(p[5] - p[1]) < kEps;
    // Later positions never lock the body; JointLimitGuard still marks them in its near_upper and
    // near_lower bits.
    default:
      return false;
  }
}

}  // namespace

// Returns false when at least one of the three wrenches was replaced by zero. The link frames are
// not touched, so they must be brought up to date separately before the repulsion and the guards
// run.
bool RefreshFromSample(RobotLawState& r, const RobotSample& s) {
  r.dof = s.dof;
  r.q = s.q;
  r.dq = s.dq;
  r.tcp_pos = Vector3d(s.tcp_pose[0], s.tcp_pose[1], s.tcp_pose[2]);
  r.tcp_quat = UnitQuatOf(s.tcp_pose);
  r.flange_quat = UnitQuatOf(s.flange_pose);
  // The TCP pose that the body is seeded on, held at and streamed carries
  // the normalised orientation too.
  r.tcp_pose = s.tcp_pose;
  // PoseIsSane accepts only a squared quaternion norm within 1e-6 of 1, so a raw, slightly
  // unnormalised pose held as a target could be refused.
  r.tcp_pose[3] = r.tcp_quat.w();
  r.tcp_pose[4] = r.tcp_quat.x();
  r.tcp_pose[5] = r.tcp_quat.y();
  r.tcp_pose[6] = r.tcp_quat.z();
  r.tcp_lin_vel = Vector3d(s.tcp_velocity[0], s.tcp_velocity[1], s.tcp_velocity[2]);
  bool dropped = false;
  r.ext_wrench_world = WrenchOrZero(s.ext_wrench_in_world, dropped);
  r.ext_wrench_world_raw = WrenchOrZero(s.ext_wrench_in_world_raw, dropped);
  r.ext_wrench_tcp_raw = WrenchOrZero(s.ext_wrench_in_tcp_raw, dropped);
  return !dropped;
}

// Principal inertia of a solid ellipsoid is m/5 times the sum of the other two squared semi-axes.
// With all axes 0.1 m and 10 kg that is 0.04, giving 25 on the diagonal. Mass and axes must be
// non-zero.
Matrix3d EllipsoidInertiaInverse(const std::array<double, 3>& ax, double m) {
  const double a2 = ax[0] * ax[0], b2 = ax[1] * ax[1], c2 = ax[2] * ax[2];
  Matrix3d inv = Matrix3d::Zero();
  inv(0, 0) = 1.0 / (0.2 * m * (b2 + c2));
  inv(1, 1) = 1.0 / (0.2 * m * (a2 + c2));
  inv(2, 2) = 1.0 / (0.2 * m * (a2 + b2));
  return inv;
}

// The same link 2 to link 6 distance that ComputeRepulsive compares with `reach` to see how
// straight the arm is.
double ShoulderToWrist(const LinkFrames& links) { return (links.pos[5] - links.pos[1]).norm(); }

// Moves only the body: target, hold pose and last commanded pose stay as they were. Use
// SeedVirtualBody when those must follow too.
void ReseatOnTcp(RobotLawState& r) {
  r.vb.vel.setZero();
  r.vb.omega.setZero();
  r.vb.quat_rate.setZero();
  r.vb.pos = r.tcp_pos;
  r.vb.quat = Vector4d(r.tcp_quat.w(), r.tcp_quat.x(), r.tcp_quat.y(), r.tcp_quat.z());
}

// Does not clear target_vel; HoldOnTcp adds that for a target that is about to be streamed.
Pose SeedVirtualBody(RobotLawState& r) {
  ReseatOnTcp(r);
  r.target.orientation = r.tcp_quat;
  r.target.position = r.tcp_pos;
  r.target.target_pose = r.tcp_pose;
  r.hold_pose = r.tcp_pose;
  return r.tcp_pose;
}

// Rises with the force and saturates without a step: 2 N gives 42.5, 4.5 N gives 67.5, and
// anything above stays at 67.5.
double LinearDampingFor(double force_norm) {
  return 10.0 * force_norm > 45.0 ? 67.5 : 22.5 + 10.0 * force_norm;
}

// Looks at every position both records cover, including those before dof_e. With a limit of 2
// rad/s the fourth arm joint counts as fast above 1.1 rad/s, the others above 1.5 rad/s.
bool IsJointVelLarge(const RobotLawState& r, const RobotLimits& lim) {
  const std::size_t n = std::min(lim.dof, r.dof);
  for (std::size_t i = 0; i < n; ++i) {
    const double share = (i == lim.dof_e + 3) ? 0.55 : 0.75;
    if (std::fabs(r.dq[i]) > share * lim.dq_max[i]) return true;
  }
  return false;
}

// Fourth-order Runge-Kutta on m v' = f - d v, with the force constant over the cycle. Working on
// local copies means the body is written once, at the end.
void IntegrateTranslation(VBModelStates& vb, const Vector3d& f, double m, double d) {
  // Returning early keeps the old velocity, so the body resumes with it when the force leaves the
  // deadband. A NaN norm also returns here.
  if (!(f.norm() > kForceDeadband)) return;
  const double h = kSubStep;
  Vector3d v = vb.vel;
  Vector3d p = vb.pos;
  for (int i = 0; i < kSubSteps; ++i) {
    const Vector3d k1 = (f - d * v) / m;
    const Vector3d k2 = (f - d * (v + h / 2 * k1)) / m;
    const Vector3d k3 = (f - d * (v + h / 2 * k2)) / m;
    const Vector3d k4 = (f - d * (v + h * k3)) / m;
    v += h * (k1 + 2 * k2 + 2 * k3 + k4) / 6;
    // Uses the velocity just updated in this sub-step, not the one from its start.
    p += (0.01 * v) * 0.001;
  }
  vb.vel = v;
  vb.pos = p;
}

Eigen::Matrix<double, 4, 3> QuatProductMatrix(const Vector4d& q) {
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  Eigen::Matrix<double, 4, 3> g;
  g << -x, -y, -z,  //
      w, z, -y,     //
      -z, w, x,     //
      y, -x, w;
  return g;
}

Matrix3d CrossProductMatrix(const Vector3d& v) {
  Matrix3d m;
  m << 0, -v.z(), v.y(),  //
      v.z(), 0, -v.x(),   //
      -v.y(), v.x(), 0;
  return m;
}

// Integrates c-damped rotation in world axes. Unlike in IntegrateTranslation, k1 to k4 already
// contain the step h, which is why the weighted sum is not multiplied by it again.
void IntegrateRotation(VBModelStates& vb, const Vector3d& moment, const Matrix3d& r_tcp, double c) {
  if (!(moment.norm() > kMomentDeadband)) return;
  const double h = kSubStep;
  // The inertia is diagonal in TCP axes, so it is turned into world axes with the measured TCP
  // orientation and held fixed for all sub-steps.
  const Matrix3d w_inv = r_tcp * vb.inertia_inv * r_tcp.transpose();
  Vector3d w = vb.omega;
  Vector4d q = vb.quat;
  for (int i = 0; i < kSubSteps; ++i) {
    const Vector3d k1 = h * w_inv * (moment - c * w);
    const Vector3d k2 = h * w_inv * (moment - c * (w + k1 / 2));
    const Vector3d k3 = h * w_inv * (moment - c * (w + k2 / 2));
    const Vector3d k4 = h * w_inv * (moment - c * (w + k3));
    w += (k1 + 2 * k2 + 2 * k3 + k4) / 6;
    vb.quat_rate = 0.5 * QuatProductMatrix(q) * w;
    q += (0.01 * vb.quat_rate) * 0.001;
  }
  vb.omega = w;
  // Stored as integrated, without renormalising; ComputeTargetPose normalises its own copy before
  // blending.
  vb.quat = q;
}

// Advances the body, then places the target between body and TCP with weight s on the body.
// `mass_index` selects the translational mass only; the rotational inertia is already in r.vb. An
// invalid blend share throws after the translation has been integrated.
void ComputeTargetPose(RobotLawState& r, const VBModelParams& params, std::size_t mass_index, const Vector3d& f,
                       const Vector3d& m) {
  const double s = params.blend_scale;
  IntegrateTranslation(r.vb, f, params.mass[mass_index], params.lin_damping);
  CheckBlend(s);
  r.target.position = s * r.vb.pos + (1.0 - s) * r.tcp_pos;
  r.target.target_pose[0] = r.target.position.x();
  r.target.target_pose[1] = r.target.position.y();
  r.target.target_pose[2] = r.target.position.z();

  IntegrateRotation(r.vb, m, r.tcp_quat.toRotationMatrix(), params.ang_damping);
  Quaterniond vb_quat(r.vb.quat[0], r.vb.quat[1], r.vb.quat[2], r.vb.quat[3]);
  // slerp expects unit quaternions; a zero one is left alone to avoid dividing by zero.
  if (vb_quat.squaredNorm() > 0.0) vb_quat.coeffs() /= vb_quat.norm();
  CheckBlend(s);
  // slerp starts at the body, hence 1 - s. With s = 0.75 the orientation goes a quarter of the way
  // to the TCP, matching the 0.75 and 0.25 weights of the position.
  r.target.orientation = vb_quat.slerp(1.0 - s, r.tcp_quat);
  r.target.target_pose[3] = r.target.orientation.w();
  r.target.target_pose[4] = r.target.orientation.x();
  r.target.target_pose[5] = r.target.orientation.y();
  r.target.target_pose[6] = r.target.orientation.z();
  // Inside a deadband the body does not move this cycle: its kept velocity
  // is not streamed.
  const bool moves = f.norm() > kForceDeadband;
  const bool turns = m.norm() > kMomentDeadband;
  for (int i = 0; i < 3; ++i) {
    r.target.target_vel[static_cast<std::size_t>(i)] = moves ? s * r.vb.vel[i] : 0.0;
    r.target.target_vel[static_cast<std::size_t>(i + 3)] = turns ? s * r.vb.omega[i] : 0.0;
  }
}

bool AllFinite(const std::array<double, 6>& a) {
  for (double v : a) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// The tolerance applies to the squared norm, so the norm itself may be off by only about 5e-7. A
// zero quaternion fails.
bool PoseIsSane(const Pose& p) {
  double n2 = 0.0;
  for (double v : p) {
    if (!std::isfinite(v)) return false;
  }
  for (std::size_t i = 3; i < 7; ++i) n2 += p[i] * p[i];
  return std::fabs(n2 - 1.0) <= 1e-6;
}

bool TargetIsSane(const VBTarget& t) {
  if (!PoseIsSane(t.target_pose)) return false;
  for (double v : t.target_vel) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// Needs current link frames and a `reach` set beforehand. The result is not clamped; the step
// functions do that.
RepulsiveTerms ComputeRepulsive(const RobotLawState& r, const RobotLimits& lim) {
  RepulsiveTerms out;
  const auto& p = r.links.pos;
  const double d = (p[5] - p[1]).norm();
  const double h = r.reach;
  out.near_elbow = h - d < kElbowBand;

  Vector3d u = p[1] - r.tcp_pos;
  if (u.squaredNorm() > 0.0) u /= u.norm();
  const double l = h - kElbowBand;
  // Pulls the TCP towards link 2 as the arm straightens: about 1.2 N at 5 cm short of full reach,
  // 12.5 N at 2.5 cm and 23.8 N at full reach. Outside the band a tiny tail remains.
  out.force = kElbowForce * Logistic(d, (l + h) / 2, -6.0 / (h - l)) * u;
  // Damping acts only inside the band and opposes TCP motion in every direction, not just along
  // the arm.
  if (out.near_elbow) out.force -= kElbowDamping * r.tcp_lin_vel;

  // Wrist joints 5, 6 and 7.
  double m[3] = {0.0, 0.0, 0.0};
  for (std::size_t k = 0; k < 3; ++k) {
    const std::size_t i = lim.dof_e + 4 + k;
    if (i >= lim.dof || i >= r.dof) continue;
    const double q = r.q[i];
    if (q > 0.0) {
      if (k == 1 && r.limit_wrist_singular) {
        // Replaces the upper joint limit by a softer stop around 79 degrees: about 0.14 N m at 74
        // degrees and 2.86 N m at 84 degrees, pushing back towards zero.
        m[k] = -kWristMoment * Logistic(q, kWristSingularCentre, kWristSingularSlope);
      } else {
        const double qh = lim.q_max[i], lo = qh - kWristBand;
        // Centred half a band before the limit, so the push is already about 95 percent of
        // kWristMoment when the joint reaches it.
        m[k] = -kWristMoment * Logistic(q, (qh + lo) / 2, -6.0 / (qh - lo));
      }
    } else {
      const double ql = lim.q_min[i], up = ql + kWristBand;
      m[k] = kWristMoment * Logistic(q, (ql + up) / 2, 6.0 / (up - ql));
    }
  }
  const Matrix3d flange = r.flange_quat.toRotationMatrix();
  // Each scalar acts about its own axis, taken as a column of a rotation matrix, so the sum is one
  // moment vector in the frame of the links.
  out.moment = m[0] * r.links.rot[4].col(2) + m[1] * r.links.rot[5].col(1) + m[2] * flange.col(2);
  return out;
}

// `f` must be the complete input force, as it decides whether motion away from the limit is
// allowed. The near bits and near_posture are set even when nothing locks, so they can be reported
// on their own.
GuardReport JointLimitGuard(const RobotLawState& r, const RobotLimits& lim, const Vector3d& f) {
  GuardReport g;
  const std::size_t n = std::min(lim.dof, r.dof);
  for (std::size_t i = lim.dof_e; i < n; ++i) {
    const double q = r.q[i];
    if (std::fabs(q - lim.q_max[i]) < kJointLimitMargin) {
      if (HoldsNearLimit(i, true, r, f)) g.locked = true;
      g.near_upper |= (1u << i);
    }
    if (std::fabs(q - lim.q_min[i]) < kJointLimitMargin) {
      if (HoldsNearLimit(i, false, r, f)) g.locked = true;
      g.near_lower |= (1u << i);
    }
  }
  const std::size_t j2 = lim.dof_e + 1, j3 = lim.dof_e + 2;
  // Testing j3 against n also covers j2, the index just below it.
  if (j3 < n && std::fabs(r.q[j2]) < kPostureJoint2) {
    const double q3 = r.q[j3];
    const Vector3d y3 = r.links.rot[2].col(1);
    const double denom = f.norm() * y3.norm();
    const bool has_angle = denom > 0.0;
    double theta = 0.0;
    // Rounding can push the cosine slightly past 1, for which acos returns NaN; the clamp prevents
    // that.
    if (has_angle) theta = std::acos(std::max(-1.0, std::min(1.0, f.dot(y3) / denom)));
    if (q3 < -kPostureJoint3) {
      if (has_angle && theta <= kEscapeWide) g.locked = true;
      g.near_posture = true;
    } else if (q3 > kPostureJoint3) {
      // Only a force within 30 degrees of link 3's y axis leaves the body free here: with q3 = 1.3
      // rad an angle of 0.4 rad passes and 0.6 rad locks. The negative side needs more than 150
      // degrees. A zero force has no angle and does not lock.
      if (has_angle && theta >= kEscapeNarrow) g.locked = true;
      g.near_posture = true;
    }
  }
  return g;
}

// Zeroing the wrench puts the following ComputeTargetPose inside both deadbands, so the body stays
// on hold_pose. Clearing vb_unlocked keeps the step from overwriting hold_pose with the current
// TCP pose, which would let a locked arm creep.
void LockVirtualBody(RobotLawState& r, Vec6& vb_wrench) {
  r.vb_unlocked = false;
  vb_wrench.setZero();
  r.vb.vel.setZero();
  r.vb.omega.setZero();
  r.vb.quat_rate.setZero();
  r.vb.pos = Vector3d(r.hold_pose[0], r.hold_pose[1], r.hold_pose[2]);
  r.vb.quat = Vector4d(r.hold_pose[3], r.hold_pose[4], r.hold_pose[5], r.hold_pose[6]);
}

// Scales the whole vector and so keeps its direction: (30, 40, 0) limited to 25 becomes (15, 20,
// 0).
Vector3d ClampNorm(const Vector3d& v, double limit) {
  const double n = v.norm();
  return n > limit ? Vector3d(v * (limit / n)) : v;
}

WrenchLimit PeerWrenchLimit(vyt::Role role) noexcept {
  return role == vyt::WAN_TELEOP_LEADER ? kLeaderPeerWrenchLimit : kFollowerPeerWrenchLimit;
}

// Force and moment are limited independently. A non-finite norm is left unscaled and not counted
// as clamped, since multiplying an infinite component by limit over infinity would only yield NaN.
bool ClampWrench(Vec6& w, const WrenchLimit& limit) noexcept {
  bool clamped = false;
  const double f = w.head<3>().norm();
  if (f > limit.force && std::isfinite(f)) {
    w.head<3>() *= limit.force / f;
    clamped = true;
  }
  const double m = w.tail<3>().norm();
  if (m > limit.moment && std::isfinite(m)) {
    w.tail<3>() *= limit.moment / m;
    clamped = true;
  }
  return clamped;
}

// Bounds each component by magnitude, not the vector norm; the first three are forces, the rest
// moments.
bool ContactWrenchSettingInRange(const std::array<double, 6>& w) noexcept {
  for (std::size_t i = 0; i < 6; ++i) {
    const double cap = i < 3 ? kMaxContactForceSetting : kMaxContactMomentSetting;
    // Written so that NaN fails as well.
    if (!(std::fabs(w[i]) <= cap)) return false;
  }
  return true;
}

void HoldOnTcp(RobotLawState& r) {
  SeedVirtualBody(r);
  r.target.target_vel.fill(0.0);
}

// Returns true after replacing the target by a hold on the TCP. `out` is written only on a jump,
// so an earlier report stays in it otherwise.
bool HoldIfTargetJumps(RobotLawState& r, const Pose& streamed, TargetJump& out) {
  double dist = 0.0, angle = 0.0;
  if (!CartesianTargetJump(streamed, r.tcp_pose, &dist, &angle)) return false;
  out.jumped = true;
  out.distance_m = dist;
  out.angle_rad = angle;
  // `streamed` may refer to r.target.target_pose, which this overwrites; the distance and angle
  // therefore have to be taken first.
  HoldOnTcp(r);
  return true;
}

namespace {

Vector3d Masked(Vector3d v, const std::array<bool, 3>& locked) {
  for (int i = 0; i < 3; ++i) {
    if (locked[static_cast<std::size_t>(i)]) v[i] = 0.0;
  }
  return v;
}

// Adds the leader's own wrench and the coupling in the lock's frame, zeroes the locked axes there
// and returns world axes. With world x locked, (5, 1, 0) plus (2, 0, 0) gives (0, 1, 0). Masking
// the sum keeps the coupling from pushing along a locked axis.
Vector3d Locked(const vyt::AxisLock& lock, const std::array<bool, 3>& flags, const RobotLawState& leader,
                const Vector3d& own_tcp, const Vector3d& own_world, const Vector3d& coupling) {
  switch (lock.coord) {
    case vyt::TCP: {
      const Matrix3d r = leader.tcp_quat.toRotationMatrix();
      return r * Masked(own_tcp + r.transpose() * coupling, flags);
    }
    case vyt::WORLD:
      return Masked(own_world + coupling, flags);
    default:
      return own_world + coupling;
  }
}

}  // namespace

Vector3d LockedForce(const vyt::AxisLock& lock, const RobotLawState& leader, const Vector3d& coupling) {
  return Locked(lock, lock.lock_trans_axis, leader, leader.ext_wrench_tcp_raw.head<3>(),
                leader.ext_wrench_world_raw.head<3>(), coupling);
}

Vector3d LockedMoment(const vyt::AxisLock& lock, const RobotLawState& leader, const Vector3d& coupling) {
  return Locked(lock, lock.lock_ori_axis, leader, leader.ext_wrench_tcp_raw.tail<3>(),
                leader.ext_wrench_world_raw.tail<3>(), coupling);
}

// Resets the parameters to their defaults, dropping dampings left by earlier cycles. Mass index 0
// is the leader and 1 the follower.
void InitLanLaw(LanLaw& law) {
  law.params = VBModelParams();
  law.leader.vb.inertia_inv = EllipsoidInertiaInverse(law.params.semi_axes, law.params.inertia_mass[0]);
  law.follower.vb.inertia_inv = EllipsoidInertiaInverse(law.params.semi_axes, law.params.inertia_mass[1]);
}

// Expects both robots' caches and link frames to be current. Leaves in `law` the wrench and
// dampings that LanFollowerStep consumes, so it has to run first in a cycle.
void LanLeaderStep(LanLaw& law, const RobotLimits& leader_lim, const RobotLimits& follower_lim,
                   const LanLawInput& in, LanLawReport& report) {
  RobotLawState& lead = law.leader;
  RobotLawState& fol = law.follower;
  lead.vb_unlocked = true;
  fol.vb_unlocked = true;

  report.leader_rep = ComputeRepulsive(lead, leader_lim);
  if (in.engaged) {
    report.follower_rep = ComputeRepulsive(fol, follower_lim);
  } else {
    report.follower_rep = RepulsiveTerms();
  }
  // The two arms' repulsions are added before clamping, so opposing pushes cancel and the pair
  // together never exceeds the limit.
  const Vector3d f_rep =
      ClampNorm((in.engaged ? report.follower_rep.force : Vector3d::Zero()) + report.leader_rep.force,
                kMaxRepulsiveForce);
  const Vector3d m_rep =
      ClampNorm((in.engaged ? report.follower_rep.moment : Vector3d::Zero()) + report.leader_rep.moment,
                kMaxRepulsiveMoment);

  // Input force.
  const Vector3d f_fol = fol.ext_wrench_world.head<3>();
  const Vector3d m_fol = fol.ext_wrench_world.tail<3>();
  const double k = in.feedback_scale;
  Vector3d f_coupling = f_rep;
  if (in.engaged) {
    f_coupling = f_rep.norm() > 0.5 ? Vector3d(k * f_fol + f_rep) : Vector3d((k * f_fol + in.user_force) + f_rep);
  }
  // Based on the coupling alone; the leader's own wrench enters later, in LockedForce, and does
  // not change the damping.
  law.params.lin_damping = LinearDampingFor(f_coupling.norm());
  if (IsJointVelLarge(lead, leader_lim) || IsJointVelLarge(fol, follower_lim)) law.params.lin_damping = 90.0;
  law.vb_wrench.head<3>() = LockedForce(in.axis_lock, lead, f_coupling);

  // Input moment.
  Vector3d m_coupling = m_rep;
  if (in.engaged) {
    m_coupling = k * m_fol + m_rep;
    law.params.ang_damping = 0.75 + 2.5 * (f_rep.norm() + m_coupling.norm() + 0.1 * f_fol.norm());
  } else {
    law.params.ang_damping = 0.75 + 2.5 * (m_rep.norm() + f_rep.norm());
  }
  // The cap is reached when the bracket sums to 16. As an example, no repulsion, a 2 N m coupling
  // moment and a 10 N follower force give 0.75 + 2.5 * 3 = 8.25.
  law.params.ang_damping = std::min(law.params.ang_damping, 40.75);
  law.vb_wrench.tail<3>() = LockedMoment(in.axis_lock, lead, m_coupling);

  // Guards: the follower's (engaged only) freezes both VBs.
  report.leader_guard = JointLimitGuard(lead, leader_lim, law.vb_wrench.head<3>());
  if (report.leader_guard.locked) LockVirtualBody(lead, law.vb_wrench);
  if (in.engaged) {
    // If the leader's guard has just locked, this sees the zeroed force, not the original one.
    report.follower_guard = JointLimitGuard(fol, follower_lim, law.vb_wrench.head<3>());
    if (report.follower_guard.locked) {
      LockVirtualBody(fol, law.vb_wrench);
      LockVirtualBody(lead, law.vb_wrench);
    }
  } else {
    report.follower_guard = GuardReport();
  }
  // Must follow the guards: a free robot records its TCP pose as the place to freeze at, while a
  // locked one keeps the pose from before the lock.
  if (lead.vb_unlocked) lead.hold_pose = lead.tcp_pose;
  if (fol.vb_unlocked) fol.hold_pose = fol.tcp_pose;

  ComputeTargetPose(lead, law.params, 0, law.vb_wrench.head<3>(), law.vb_wrench.tail<3>());
}

// Disengaged, the body is kept at rest on the TCP so that engaging starts without a stored offset
// or velocity; last_cmd_pose is left unchanged.
void LanFollowerStep(LanLaw& law, bool engaged) {
  RobotLawState& fol = law.follower;
  if (engaged) {
    ComputeTargetPose(fol, law.params, 1, law.vb_wrench.head<3>(), law.vb_wrench.tail<3>());
    law.last_cmd_pose = fol.target.target_pose;
  } else {
    ReseatOnTcp(fol);
  }
}

bool LanJumpGuard(LanLaw& law, bool engaged, TargetJump& leader, TargetJump& follower) {
  const bool lead = HoldIfTargetJumps(law.leader, law.leader.target.target_pose, leader);
  const Pose& fol_pose = engaged ? law.follower.target.target_pose : law.last_cmd_pose;
  // Both robots are checked before the results are combined, so a jump of the leader does not skip
  // the follower.
  const bool fol = HoldIfTargetJumps(law.follower, fol_pose, follower);
  // Without this a disengaged follower would be compared with the same distant pose again in the
  // next cycle.
  if (fol) law.last_cmd_pose = law.follower.tcp_pose;
  return lead || fol;
}

void InitWanLaw(WanLaw& law) {
  law.params = VBModelParams();
  law.params.ang_damping = 1.0;
  law.robot.vb.inertia_inv = EllipsoidInertiaInverse(law.params.semi_axes, law.params.inertia_mass[0]);
}

// Starts the cycle by clearing the lock and fills only the moment half of the wrench;
// WanMotionStep adds the force half from the f_rep returned here.
void WanRepulsionStep(WanLaw& law, const RobotLimits& lim, const Vec6& peer_wrench, Vector3d& f_rep, Vector3d& m_rep,
                      RepulsiveTerms& report) {
  law.robot.vb_unlocked = true;
  report = ComputeRepulsive(law.robot, lim);
  m_rep = ClampNorm(report.moment, kMaxRepulsiveMoment);
  f_rep = ClampNorm(report.force, kMaxRepulsiveForce);
  law.vb_wrench.tail<3>() = law.robot.ext_wrench_world_raw.tail<3>() + peer_wrench.tail<3>() + m_rep;
}

void CheckWanRole(vyt::Role role) {
  if (role != vyt::WAN_TELEOP_LEADER && role != vyt::WAN_TELEOP_FOLLOWER) {
    throw std::logic_error("[korvel::vyt::TransparentCartesianTeleopWAN::Start] Invalid role!");
  }
}

void WanMotionStep(WanLaw& law, const RobotLimits& lim, vyt::Role role, const Vec6& peer_wrench,
                   const Vector3d& f_rep, GuardReport& report) {
  RobotLawState& r = law.robot;
  law.vb_wrench.head<3>() = r.ext_wrench_world_raw.head<3>() + peer_wrench.head<3>() + f_rep;
  // The dampings follow the peer's wrench on the leader and the robot's own raw external wrench on
  // the other role.
  const Vec6& x = role == vyt::WAN_TELEOP_LEADER ? peer_wrench : r.ext_wrench_world_raw;
  const double fx = x.head<3>().norm();
  law.params.lin_damping = LinearDampingFor(fx);
  // With 10 N, 2 N m and no repulsion this gives 1 + 2.5 * 3 = 8.5; the cap is reached when the
  // bracket sums to 16.
  law.params.ang_damping = std::min(41.0, 1.0 + 2.5 * (0.1 * fx + x.tail<3>().norm() + f_rep.norm()));
  if (IsJointVelLarge(r, lim)) law.params.lin_damping = 90.0;
  // Runs once both halves of the wrench are set, because a lock has to zero all of it before the
  // body is advanced.
  report = JointLimitGuard(r, lim, law.vb_wrench.head<3>());
  if (report.locked) LockVirtualBody(r, law.vb_wrench);
  if (r.vb_unlocked) r.hold_pose = r.tcp_pose;
  ComputeTargetPose(r, law.params, 0, law.vb_wrench.head<3>(), law.vb_wrench.tail<3>());
}

// `stream_target` selects which pose is checked, the new target or the last commanded one; it
// should match what is sent to the robot.
bool WanJumpGuard(WanLaw& law, bool stream_target, TargetJump& out) {
  const Pose& pose = stream_target ? law.robot.target.target_pose : law.last_cmd_pose;
  if (!HoldIfTargetJumps(law.robot, pose, out)) return false;
  law.last_cmd_pose = law.robot.tcp_pose;
  return true;
}

}  // namespace vyt_client
}  // namespace korvel
