// The transparent (force-feedback) teleoperation law, as free functions over
// small fixed-size records, so that the 1 ms cycles of the LAN and WAN
// clients, the tests and the benchmarks all step the same code without DDS
// or a scheduler.
//
// Each robot follows a virtual body (VB): a simulated rigid body of 0.1 kg
// with an ellipsoidal inertia, integrated every 1 ms with RK4 sub-steps and
// pushed by the operator's wrench, the other arm's (scaled) wrench and
// repulsive terms that keep the arm away from its elbow singularity and
// wrist limits. The robot is streamed a target 30 % of the way from its TCP
// towards its VB. Guards freeze a VB at its held pose near a joint limit or
// the '-|' posture unless the force pulls it away.
//
// Conventions: SI units, world (base) frame unless a TCP frame is named;
// poses x, y, z, qw, qx, qy, qz; wrenches force first. Every function here is
// allocation-free, lock-free and does not throw, except ComputeTargetPose on
// a blend scale outside (0, 1] (never with the built-in 0.3) and
// CheckWanRole.
//
// Safety: a body at rest (its input inside the deadband) streams zero
// velocity; the forces that push a body from outside (the LAN user force, a
// WAN peer's wrench) have limits that keep its settling speed under the TCP
// speed no target may demand; and no pose further from the TCP than the
// target-jump check allows is streamed (HoldIfTargetJumps).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "vyt_client/value_types.h"

namespace korvel {
namespace vyt_client {

// Joints of the arm (the law and the URDF link table cover exactly seven).
constexpr std::size_t kArmJoints = 7;
// External axes a robot may have in front of its arm joints.
constexpr std::size_t kMaxExternalAxes = 6;
constexpr std::size_t kMaxDoF = kArmJoints + kMaxExternalAxes;

using JointArray = std::array<double, kMaxDoF>;
using Pose = std::array<double, 7>;
using Vec6 = Eigen::Matrix<double, 6, 1>;

// Limits of one robot, copied once from its RobotInfo. Joint vectors list the
// dof_e external axes first, then the seven arm joints.
struct RobotLimits {
  std::size_t dof = 0;
  std::size_t dof_e = 0;
  JointArray q_min{};
  JointArray q_max{};
  JointArray dq_max{};
};

// What a cycle reads of one robot (copied from its state sample).
struct RobotSample {
  std::size_t dof = 0;
  JointArray q{};   // link positions, rad
  JointArray dq{};  // link velocities, rad/s
  Pose tcp_pose{};
  Pose flange_pose{};
  std::array<double, 6> tcp_velocity{};
  std::array<double, 6> ext_wrench_in_world{};      // filtered
  std::array<double, 6> ext_wrench_in_world_raw{};
  std::array<double, 6> ext_wrench_in_tcp_raw{};
};

// World poses of the seven arm links ("link1" to "link7"), entry k for arm
// joint k + 1.
struct LinkFrames {
  std::array<Eigen::Vector3d, kArmJoints> pos;
  std::array<Eigen::Matrix3d, kArmJoints> rot;
  LinkFrames() {
    for (auto& p : pos) p.setZero();
    for (auto& r : rot) r.setZero();
  }
};

// Parameters of a client's virtual bodies. Index 0 of `mass` and
// `inertia_mass` is the leader's (or the WAN client's only VB), 1 the
// follower's. The dampings are rescheduled every cycle.
struct VBModelParams {
  std::array<double, 2> mass{{0.1, 0.1}};   // kg
  double blend_scale = 0.3;                  // share of the VB in the target
  double ang_damping = 0.75;                 // N m s/rad
  double lin_damping = 22.5;                 // N s/m
  std::array<double, 2> inertia_mass{{0.1, 0.1}};    // kg
  std::array<double, 3> semi_axes{{0.18, 0.18, 0.18}};  // m, TCP x, y, z
};

// One virtual body.
struct VBModelStates {
  Eigen::Matrix3d inertia_inv = Eigen::Matrix3d::Zero();  // TCP (body) frame
  Eigen::Vector3d omega = Eigen::Vector3d::Zero();        // rad/s, world
  Eigen::Vector4d quat = Eigen::Vector4d::Zero();         // w, x, y, z; never renormalised
  Eigen::Vector3d vel = Eigen::Vector3d::Zero();          // m/s, world
  Eigen::Vector3d pos = Eigen::Vector3d::Zero();          // m, world
  Eigen::Vector4d quat_rate = Eigen::Vector4d::Zero();    // scratch of the integrator
};

// What a robot is streamed, derived from its VB.
struct VBTarget {
  Eigen::Quaterniond orientation = Eigen::Quaterniond::Identity();
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  Pose target_pose{};
  std::array<double, 6> target_vel{};
};

// One robot's side of the law: its VB, target, held pose and the values of
// the current cycle taken from its sample and kinematics.
struct RobotLawState {
  VBModelStates vb;
  VBTarget target;
  // From the sample of this cycle.
  std::size_t dof = 0;
  JointArray q{};
  JointArray dq{};
  Pose tcp_pose{};
  Eigen::Vector3d tcp_pos = Eigen::Vector3d::Zero();
  Eigen::Quaterniond tcp_quat = Eigen::Quaterniond::Identity();
  Eigen::Quaterniond flange_quat = Eigen::Quaterniond::Identity();
  Eigen::Vector3d tcp_lin_vel = Eigen::Vector3d::Zero();
  Vec6 ext_wrench_world = Vec6::Zero();      // filtered
  Vec6 ext_wrench_world_raw = Vec6::Zero();
  Vec6 ext_wrench_tcp_raw = Vec6::Zero();
  // From the kinematics of this cycle.
  LinkFrames links;
  // Fixed at construction: shoulder-to-wrist distance at full stretch.
  double reach = 0.0;
  // Set by Init: the wrist repulsion keeps joint 6 away from the singular
  // wrist posture rather than from its limit.
  bool limit_wrist_singular = true;
  // False in a cycle in which a guard froze the VB.
  bool vb_unlocked = true;
  // Pose at which a frozen VB is held: the TCP pose of the last cycle in
  // which it was not frozen.
  Pose hold_pose{};
};

// Repulsive terms of one robot (world frame) and whether it is near its
// elbow singularity.
struct RepulsiveTerms {
  Eigen::Vector3d force = Eigen::Vector3d::Zero();
  Eigen::Vector3d moment = Eigen::Vector3d::Zero();
  bool near_elbow = false;
};

// What a guard found: joint positions near their upper or lower limit (one
// bit per position in the joint vector), the singular posture, and whether
// it froze the VB.
struct GuardReport {
  uint32_t near_upper = 0;
  uint32_t near_lower = 0;
  bool near_posture = false;
  bool locked = false;
};

// --- per-robot building blocks ----------------------------------------------

// Copies the sample into the law state, the TCP and flange orientations
// normalised (in `tcp_pose` too): a quaternion of any length drives the law
// as the rotation it stands for. A zero or non-finite orientation is kept as
// it is, so that every target derived from it fails TargetIsSane. A
// non-finite wrench (filtered, raw world or raw TCP) is dropped: it counts
// as zero. Returns false when one was dropped.
bool RefreshFromSample(RobotLawState& r, const RobotSample& s);

// Inverse inertia of a solid ellipsoid of mass `inertia_mass` with the given
// semi-axes.
Eigen::Matrix3d EllipsoidInertiaInverse(const std::array<double, 3>& semi_axes, double inertia_mass);

// Shoulder-to-wrist distance (link2 to link6) of a set of link frames.
double ShoulderToWrist(const LinkFrames& links);

// Seeds the VB, target and held pose on the current TCP pose (after
// RefreshFromSample). Returns the TCP pose (the follower's first streamed
// pose).
Pose SeedVirtualBody(RobotLawState& r);

// The disengaged follower: VB at rest on the TCP.
void ReseatOnTcp(RobotLawState& r);

// Linear damping scheduled on the size of the coupling force.
double LinearDampingFor(double force_norm);

// True when a joint moves faster than its share of its speed limit (55 % for
// the fourth arm joint, 75 % for the others).
bool IsJointVelLarge(const RobotLawState& r, const RobotLimits& lim);

// One cycle (1 ms, 100 RK4 sub-steps) of the VB's translation under a
// constant force; nothing moves for |F| <= 0.5 N.
void IntegrateTranslation(VBModelStates& vb, const Eigen::Vector3d& force, double mass, double lin_damping);

// One cycle of the VB's rotation under a constant world moment with the
// inertia turned by `tcp_rotation`; nothing turns for |M| <= 0.1 N m.
void IntegrateRotation(VBModelStates& vb, const Eigen::Vector3d& moment, const Eigen::Matrix3d& tcp_rotation,
                       double ang_damping);

// G(q) with q' = 1/2 G(q) w for a world angular velocity w (q = w, x, y, z).
Eigen::Matrix<double, 4, 3> QuatProductMatrix(const Eigen::Vector4d& q);
// [v]x.
Eigen::Matrix3d CrossProductMatrix(const Eigen::Vector3d& v);

// Advances the VB by one cycle under (force, moment) and derives the target:
// the blend of the TCP pose with the VB pose, and the VB's scaled velocity.
// A body whose input falls inside a deadband (|force| <= 0.5 N, |moment| <=
// 0.1 N m) keeps its state but is at rest for the robot: the linear (or
// angular) part of the target velocity is zero then, so that the velocity
// streamed never contradicts a target pose that stands still.
// Throws std::runtime_error "Invalid scale ..." for a blend scale outside
// (0, 1].
void ComputeTargetPose(RobotLawState& r, const VBModelParams& params, std::size_t mass_index,
                       const Eigen::Vector3d& force, const Eigen::Vector3d& moment);

// True when the target pose and velocity are finite and the orientation is a
// unit quaternion.
bool TargetIsSane(const VBTarget& t);
// The same for a pose alone.
bool PoseIsSane(const Pose& p);
// True when every element is a finite number.
bool AllFinite(const std::array<double, 6>& a);

// Elbow and wrist repulsion of one robot.
RepulsiveTerms ComputeRepulsive(const RobotLawState& r, const RobotLimits& lim);

// Joint-limit and posture guard: whether the VB must be frozen for the input
// force `force` (the force is taken as it was when the guard started).
GuardReport JointLimitGuard(const RobotLawState& r, const RobotLimits& lim, const Eigen::Vector3d& force);

// Freezes the VB at its held pose and zeroes the input wrench.
void LockVirtualBody(RobotLawState& r, Vec6& vb_wrench);

// `v` clamped to the length `limit` (unchanged when not longer).
Eigen::Vector3d ClampNorm(const Eigen::Vector3d& v, double limit);

// Axis locking of the leader's VB input: the leader's own wrench plus the
// coupling term, with the locked components removed in the lock's frame.
// A frame other than TCP or WORLD locks nothing.
Eigen::Vector3d LockedForce(const vyt::AxisLock& lock, const RobotLawState& leader, const Eigen::Vector3d& coupling);
Eigen::Vector3d LockedMoment(const vyt::AxisLock& lock, const RobotLawState& leader,
                             const Eigen::Vector3d& coupling);

// --- limits of the forces that push a body from outside ---------------------
//
// A virtual body pushed by a steady force F against its linear damping D
// settles at the speed F / D, and the arm follows it there. The forces that
// come from outside the pair's own sensors are bounded so that this speed
// stays under the speed the target-jump guard allows a TCP
// (kSpeedGuardRatio x kMaxTcpLinearSpeed = 0.9 m/s, and 0.9 x
// kMaxTcpAngularSpeed = 1.8 rad/s for rotation, fault_guards.h), and never
// beyond what an operator's hand gives (a firm push is about 50 N, a hard
// one 100 N; a hand twists a handle with a few N m, 10 N m at most).

// LAN user force (SetRepulsiveForce, N). It joins the coupling force, which
// sets the bodies' damping: above 4.5 N of coupling force D = 67.5 N s/m, so
// 50 N, a firm push, settles the bodies at 0.74 m/s. Larger settings are
// refused.
constexpr double kMaxUserForce = 50.0;

// The largest force and moment of a wrench.
struct WrenchLimit {
  double force = 0.0;   // N, norm of the force
  double moment = 0.0;  // N m, norm of the moment
};

// A WAN peer's wrench on this site's body, by this site's role (larger ones
// are clamped):
//  - a follower's damping follows its own contact force, so in free space it
//    is 22.5 N s/m for translation and 1 N m s/rad for rotation: 20 N settles
//    at 0.89 m/s and 1.2 N m at 1.2 rad/s (the arm overshoots that by about
//    a tenth while it speeds up);
//  - a leader's damping follows the peer's force and moment (67.5 N s/m
//    above 4.5 N; 1 + 2.5 |M| N m s/rad, so that a moment alone never turns
//    it faster than 0.4 rad/s): 50 N, a firm push, settles at 0.74 m/s, and
//    10 N m is what a hand can twist.
constexpr WrenchLimit kFollowerPeerWrenchLimit{20.0, 1.2};
constexpr WrenchLimit kLeaderPeerWrenchLimit{50.0, 10.0};
// The limit for a peer's wrench on a site of `role` (the follower's for a
// role that is neither).
WrenchLimit PeerWrenchLimit(vyt::Role role) noexcept;

// Scales the force and the moment of `w` down to the limit's norms (each
// along its own direction). True when either was above its limit. A wrench
// that is not finite is not changed (callers drop those first).
bool ClampWrench(Vec6& w, const WrenchLimit& limit) noexcept;

// Settings of a robot's maximum contact wrench (per TCP axis: three forces,
// three moments). A cap above what the operator's hand can give would let
// the follower press harder than the person who guides it can feel or
// resist: 150 N and 30 N m per axis at most. Negative values are the robot
// client's to refuse.
constexpr double kMaxContactForceSetting = 150.0;   // N
constexpr double kMaxContactMomentSetting = 30.0;   // N m
// False when a value is not finite or above its cap.
bool ContactWrenchSettingInRange(const std::array<double, 6>& max_wrench) noexcept;

// --- the target-jump guard --------------------------------------------------

// What the guard found for one robot.
struct TargetJump {
  bool jumped = false;
  double distance_m = 0.0;  // from the TCP to the pose that was to be streamed
  double angle_rad = 0.0;
};

// The body at rest on the TCP; the target the TCP pose with zero velocity.
void HoldOnTcp(RobotLawState& r);

// Checks the pose about to be streamed to the robot against its TCP pose
// (CartesianTargetJump of fault_guards.h: further than the robot travels in
// kTargetHorizonSec at the guarded TCP speeds). On a jump: fills `out`,
// holds the robot on its TCP (HoldOnTcp) and returns true; the caller then
// streams the TCP pose with zero velocity and deactivates the coupling.
bool HoldIfTargetJumps(RobotLawState& r, const Pose& streamed, TargetJump& out);

// --- the LAN law (leader and follower in one process) -----------------------

struct LanLaw {
  VBModelParams params;
  RobotLawState leader;
  RobotLawState follower;
  Vec6 vb_wrench = Vec6::Zero();  // input of both VBs
  Pose last_cmd_pose{};            // the follower's last streamed pose
};

struct LanLawInput {
  bool engaged = false;
  double feedback_scale = 1.0;
  vyt::AxisLock axis_lock;
  Eigen::Vector3d user_force = Eigen::Vector3d::Zero();
};

struct LanLawReport {
  RepulsiveTerms leader_rep;
  RepulsiveTerms follower_rep;
  GuardReport leader_guard;
  GuardReport follower_guard;
};

// Constructor values of the LAN law (parameters, inverse inertias).
void InitLanLaw(LanLaw& law);

// The leader half of a LAN cycle, after both robots' samples and link frames
// are in: repulsion, VB input wrench with damping schedule and axis locks,
// guards, held poses, the leader's target.
void LanLeaderStep(LanLaw& law, const RobotLimits& leader_lim, const RobotLimits& follower_lim,
                   const LanLawInput& in, LanLawReport& report);

// The follower half: engaged, the follower's VB advances under the same
// wrench and its target becomes the pose to stream (`last_cmd_pose`);
// otherwise its VB rests on its TCP and it keeps `last_cmd_pose`.
void LanFollowerStep(LanLaw& law, bool engaged);

// The jump guard of a LAN cycle, after LanFollowerStep: checks the leader's
// target and the follower's pose to stream (its target when engaged, else
// `last_cmd_pose`) against their TCPs. A robot whose pose would jump is held
// on its TCP (the follower's `last_cmd_pose` becomes its TCP pose). True when
// either jumped: the caller disengages the pair and streams the follower
// `last_cmd_pose` with zero velocity.
bool LanJumpGuard(LanLaw& law, bool engaged, TargetJump& leader, TargetJump& follower);

// --- the WAN law (one side of a pair) ---------------------------------------

struct WanLaw {
  VBModelParams params;
  RobotLawState robot;
  Vec6 vb_wrench = Vec6::Zero();
  Pose last_cmd_pose{};
};

// Constructor values of the WAN law.
void InitWanLaw(WanLaw& law);

// Part of every WAN cycle: the repulsive terms, clamped (25 N, 3 N m), and the
// VB input moment with the peer moment held so far.
void WanRepulsionStep(WanLaw& law, const RobotLimits& lim, const Vec6& peer_wrench, Eigen::Vector3d& f_rep,
                      Eigen::Vector3d& m_rep, RepulsiveTerms& report);

// Throws std::logic_error "[korvel::vyt::TransparentCartesianTeleopWAN::Start]
// Invalid role!" for a role other than WAN_TELEOP_LEADER or
// WAN_TELEOP_FOLLOWER.
void CheckWanRole(vyt::Role role);

// The running part of a WAN cycle: VB input force, dampings by role, guard,
// held pose and target (after CheckWanRole).
void WanMotionStep(WanLaw& law, const RobotLimits& lim, vyt::Role role, const Vec6& peer_wrench,
                   const Eigen::Vector3d& f_rep, GuardReport& report);

// The jump guard of a WAN cycle, after WanMotionStep: checks the pose to
// stream (the target, or `last_cmd_pose` for a disengaged follower) against
// the TCP. On a jump the robot is held on its TCP, `last_cmd_pose` becomes
// its TCP pose and true is returned: the caller disengages and streams
// `last_cmd_pose` with zero velocity.
bool WanJumpGuard(WanLaw& law, bool stream_target, TargetJump& out);

}  // namespace vyt_client
}  // namespace korvel
