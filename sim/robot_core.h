// The simulated robot controller's logic, without any DDS: the safety and
// system state machine, the control modes and their refusals, the arm's
// dynamics, the remote procedures and the test hooks. SimRobot (sim_robot.h)
// puts it on the wire.
//
// RobotCore ties together, and guards with its one mutex, the parts that
// each hold one concern:
//   SafetySystemState (safety_state.h)  safety board, system state, I/O, brake
//   JointMotion       (joint_motion.h)  joints, limits, joint-space laws
//   CommandInbox      (command_inbox.h) motion commands as they arrive
//   SettingsStore     (settings_store.h) impedance, force control, flags
//   ProgramState      (program_state.h) plans, primitives, global variables
//   ToolStore         (tool_store.h)    tools, devices, work coordinates, files
// It keeps what crosses them: the control mode and its switches, the 1 ms
// step, the kinematics, the Cartesian modes and contact (cartesian.cpp), the
// operator's hands (operator_hand.cpp), the request dispatch and the events.
//
// Every public member is thread-safe: one mutex guards the whole state. The
// 1 ms loop calls Tick(); the DDS receive threads call OnHeartbeat() and
// OnMotionCommand(); the request worker calls HandleRequest(); tests and the
// line commands call the hooks.
//
// Published status (what the robot client derives its status from):
//   power-on      safety 72 (CAT_1_STOP), e-stop input (safety input 7) false,
//                 system 4 (STOPPED_EXTERNAL_AUTO), ctrl_mode 1 (IDLE)
//   enable        procedure 1: safety 24 (RELEASE_BRAKE) at once, 12 (NORMAL)
//                 after kBrakeReleaseSec; the status is then READY
//   fault         system 13/14/15 by the current group (manual/auto/external);
//                 procedure 2 clears it after the clear-fault delay
//                 (0.5 s by default; never with the sticky variant):
//                 13 -> 2, 14 -> 3, 15 -> 4
//   e-stop        input 7 true, safety 72, IDLE; released: input 7 false,
//                 safety stays 72 until procedure 1
//   manual        system 2 (STOPPED_MANUAL), IDLE
//   reduced       safety 10
//   recovery      safety 9, one joint beyond its limit; AUTO_RECOVERY (12)
//                 follows the recovery command until still, then stays in 12
//
// Operator hands (the physical input of a teleoperation leader; types and
// physics in sim_types.h, line commands hand_joint / hand_cart / hands):
//   JointHandConfig h;                     // spring-damper on one joint
//   h.path = JointHandConfig::Path::kSine;  // or kHold, kRamp
//   h.amplitude = 0.2; h.frequency_hz = 0.5; h.stiffness = 800;
//   core.SetJointHand(3, h);                // joint index from 0
//   CartesianHandConfig c;                 // spring-damper on the TCP
//   c.path = CartesianHandConfig::Path::kRamp;
//   c.point = {x, y, z}; c.speed = 0.05;    // world frame, m, m/s
//   core.SetCartesianHand(c);
//   core.Hands();  core.ReleaseJointHand(-1);  core.ReleaseCartesianHand();
// The robot's own control resists them; what they apply is published as
// tau_ext (joint) and as the force-torque and external-wrench readings (TCP).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "runtime/base/pi_mutex.h"
#include <string>
#include <vector>

#include <Eigen/Core>

#include "sim/command_inbox.h"
#include "sim/joint_motion.h"
#include "sim/kinematics.h"
#include "sim/program_state.h"
#include "sim/safety_state.h"
#include "sim/settings_store.h"
#include "sim/sim_types.h"
#include "sim/timeliness.h"
#include "sim/tool_store.h"
#include "zum/wire/protocol.h"

namespace korvel {
namespace sim {

// What one published state sample and stream sample carry.
// The joint fields of a state-stream sample that SpoilJointField spoils (the
// motor position and velocity are sent as the link's, spoilt with them).
enum class JointField : uint8_t { kLinkPosition, kLinkVelocity, kTorqueExt };
enum class JointSpoil : uint8_t { kNaN, kInfinite, kShort };

struct PublishedState {
  bool publish_states = false;  // this tick publishes a real-time state sample
  bool publish_stream = false;  // this tick publishes a data-stream sample
  // Real-time states.
  bool program_running = false;
  bool timeliness_failed = false;
  uint16_t ctrl_mode = 0;
  // Data stream.
  uint16_t system_state = 0;
  int16_t safety_state = 0;
  std::array<bool, zum_wire::kSafetyInputCount> safety_inputs{};
  std::array<bool, zum_wire::kDigitalPortCount> digital_inputs{};
  std::vector<double> q, dq, tau, tau_des, tau_ext, temperature;
  std::array<double, 7> tcp_pose{}, flange_pose{};
  std::array<double, 6> tcp_velocity{}, ft_sensor_raw{}, ext_wrench_in_tcp{}, ext_wrench_in_tcp_raw{};
  int32_t time_sec = 0;
  uint32_t time_nanosec = 0;
};

// Model table lookups (the robot client's table).
int ModelIndexOf(const std::string& model_name);
// "AB_12" / "A B-12" -> "AB-12" (blanks removed, "_" -> "-").
std::string NormaliseSerial(const std::string& serial);
// The topic suffix of a serial number: normalised, then "-" -> "_".
std::string TopicSuffixOf(const std::string& serial);
// The model part of a serial number (text before the separator).
std::string ModelNameOf(const std::string& serial);
// The 7-joint fixture arm's URDF text (models/arm7.urdf).
const std::string& DefaultUrdf();
// A comfortable, non-singular posture of the fixture arm (7 values).
std::vector<double> DefaultPosture();
// The 6-joint fixture arm's URDF text (models/arm6.urdf).
const std::string& Arm6Urdf();
// The URDF and posture a robot with `dof_m` arm joints gets by default: the
// 6-joint arm for 6, the 7-joint arm otherwise.
const std::string& DefaultUrdfFor(int dof_m);
std::vector<double> DefaultPostureFor(int dof_m);

class RobotCore {
 public:
  static constexpr double kTickSec = JointMotion::kStepSec;
  static constexpr double kBrakeReleaseSec = 0.2;
  static constexpr double kIdleStopSec = JointMotion::kIdleStopSec;  // IDLE stops from top speed in about this
  static constexpr double kStoppedVelocity = 0.017;
  static constexpr double kModeReplyDelaySec = 0.002;

  // Throws std::invalid_argument for an inconsistent configuration (sizes of
  // the limit vectors, a bad serial number, an unreadable URDF).
  explicit RobotCore(RobotConfig config);
  ~RobotCore();

  RobotCore(const RobotCore&) = delete;
  RobotCore& operator=(const RobotCore&) = delete;

  // Identity (fixed at construction; no lock needed).
  const RobotConfig& config() const { return config_; }
  const std::string& serial_number() const { return serial_; }
  const std::string& topic_suffix() const { return suffix_; }
  const std::string& model_name() const { return model_name_; }
  int model_index() const { return model_index_; }
  int dof() const { return dof_; }
  bool has_kinematics() const { return kin_ != nullptr; }

  // --- inputs from the wire -------------------------------------------------
  void OnHeartbeat();
  // Returns whether the command was accepted (right mode, increasing
  // sequence number, right sizes).
  bool OnMotionCommand(const MotionCommand& cmd);
  // Operations pair. Fills `reply` (id echoed). Sets `mode_switched` when the
  // request switched the control mode (the reply must then follow a state
  // sample carrying the new mode).
  void HandleRequest(const RecordedRequest& request, Reply& reply, bool& mode_switched);
  // Data pair.
  void HandleDataRequest(uint16_t request_id, Reply& reply);

  // --- the 1 ms loop -------------------------------------------------------
  // Advances `slots` 1 ms slots (more than one after the loop overslept);
  // `count_timeliness` is false for slots the simulator itself lost. Fills
  // `out` with what this tick publishes and returns the events raised since
  // the last call (moved into `events`).
  void Tick(int slots, bool count_timeliness, PublishedState& out, std::vector<EventRecord>& events);

  // --- hooks (tests, line commands) -----------------------------------------
  void PressEstop();
  void ReleaseEstop();
  void RaiseFault(bool sticky);
  void SetClearFaultDelay(double seconds);  // < 0: a cleared fault never goes
  void SetManual(bool on);
  void SetReduced(bool on);
  // Safety state 9 with `joint` placed `excess` rad beyond its upper limit
  // (below its lower limit when excess < 0). on = false: back to NORMAL.
  void SetRecovery(bool on, int joint = 0, double excess = 0.1);
  void SetSafetyState(int16_t state);    // raw
  void SetSystemState(uint16_t state);   // raw
  void SetSafetyInput(int index, bool value);
  void SetDigitalInput(int index, bool value);
  void SetProgramRunning(bool on);
  // External load: a wrench at the TCP (force, moment; world axes) and joint
  // torques (dof() values; empty = none).
  void SetExternalWrench(const std::array<double, 6>& wrench_world);
  void SetExternalJointTorque(const std::vector<double>& tau);
  void ClearExternal();
  void SetFtOffset(const std::array<double, 6>& offset);
  void SetNeverStops(bool on);
  void SetProtocolVersion(const std::string& version);
  // Replaces the robot-information reply's ints and floats (empty optional
  // semantics: `use` false restores the configured reply).
  void OverrideInfoReply(bool use, const std::vector<int32_t>& ints, const std::vector<float>& floats);
  void ForceTimelinessFailures(int count, int spacing_ms);
  // The next `count` state-stream samples (< 0: every one from now on, 0:
  // none, which ends an earlier spoiling) report the TCP orientation (or,
  // with `flange`, the flange orientation) multiplied by `factor`: 0 sends
  // a zero quaternion, NaN a NaN one. The arm itself is not changed.
  void SpoilOrientation(bool flange, double factor, long count);
  // The next `count` state-stream samples (< 0: every one from now on, 0:
  // none, which ends an earlier spoiling) report joint field `field` spoilt
  // as `how` says: its last joint's value NaN or +infinity, or that value
  // left out (one value fewer than the robot's joints). The arm itself is
  // not changed.
  void SpoilJointField(JointField field, JointSpoil how, long count);
  void PublishEvent(const EventRecord& event);
  void SetLinkLost(bool lost);
  bool link_lost() const;

  StatusSnapshot Status() const;
  std::vector<EventRecord> EventsPublished() const;

 private:
  enum class Kind;

  void SetModeLocked(uint16_t mode);
  void StopMotionLocked();
  void RaiseEventLocked(zum_wire::EventLevel level, int32_t id, const std::string& description,
                        const std::string& consequences = "", const std::string& causes = "",
                        const std::string& actions = "");
  void RefuseLocked(const RecordedRequest& request, const std::string& why);

  void StepLocked(bool count_timeliness);
  void StepTimersLocked();
  void StepDynamicsLocked();
  void CartesianLocked();
  void UpdateKinematicsLocked();
  void ReportExternalTorqueLocked();
  void ApplyCommandLocked();

  void FillReplyInfoLocked(Reply& reply) const;
  void HandleModeLocked(const RecordedRequest& request, Reply& reply, bool& mode_switched);

  // Request groups, each in its own file; each returns false for an id it
  // does not serve.
  // --- plans, primitives, global variables (core_plans.cpp) ---
  bool HandlePlanRequestLocked(const RecordedRequest& request, Reply& reply);
  // --- tools, devices, files, work coordinates, reachability (core_tools.cpp) ---
  bool HandleToolRequestLocked(const RecordedRequest& request, Reply& reply);

  // Fixed at construction.
  RobotConfig config_;
  std::string serial_, suffix_, model_name_;
  int model_index_ = 0;
  int dof_ = 0;
  int dof_e_ = 0;

  // Priority inheritance: the 1 ms loop (real-time) and the command receive
  // thread (real-time) share it with the request worker and the line
  // commands (ordinary threads); an ordinary holder runs at the waiter's
  // priority until it lets go, so ordinary load cannot stall the loop.
  mutable korvel::base::PiMutex mutex_;
  std::unique_ptr<Kinematics> kin_;

  // Status.
  SafetySystemState safety_;  // safety board, system state, I/O, brake
  uint16_t ctrl_mode_ = static_cast<uint16_t>(qel::ExtCtrlMode::IDLE);
  bool link_lost_ = false;
  std::string protocol_version_;
  bool info_override_ = false;
  std::vector<int32_t> info_ints_;
  std::vector<float> info_floats_;

  // Timers, in simulated seconds.
  double now_ = 0.0;
  double last_heartbeat_at_ = 0.0;

  // Motion: the joints with their limits, targets and joint-space laws
  // (joint_motion.h), the motion commands as they arrive (command_inbox.h),
  // and the TCP's state and Cartesian target.
  JointMotion joints_;
  CommandInbox commands_;
  std::vector<double> ik_q_, ik_max_step_;  // the Cartesian modes' joint-following steps
  std::array<double, 7> cart_target_{};
  bool cart_target_valid_ = false;
  std::array<double, 6> ext_wrench_world_{};
  std::vector<double> ext_joint_torque_;
  std::array<double, 6> ft_offset_{};
  std::array<double, 7> tcp_pose_{{0, 0, 0, 1, 0, 0, 0}}, flange_pose_{{0, 0, 0, 1, 0, 0, 0}};
  std::array<double, 6> tcp_velocity_{};
  std::array<double, 6> ext_wrench_tcp_{};
  std::array<double, 6> ext_wrench_world_reported_{};  // every wrench at the TCP, world axes
  bool never_stops_ = false;
  Eigen::VectorXd scratch_tau_;

  // Timeliness.
  TimelinessMonitor timeliness_;
  uint32_t timeliness_pending_ = 0;  // flags raised, not yet on a sample
  uint64_t timeliness_flags_ = 0;

  // Publishing.
  uint64_t ticks_ = 0;
  uint64_t state_samples_ = 0;
  uint64_t stream_samples_ = 0;
  // SpoilOrientation: samples left to spoil (< 0: all), which pose, factor.
  long spoil_left_ = 0;
  bool spoil_flange_ = false;
  double spoil_factor_ = 1.0;
  // SpoilJointField: samples left to spoil (< 0: all), which field, how.
  long joint_spoil_left_ = 0;
  JointField joint_spoil_field_ = JointField::kLinkPosition;
  JointSpoil joint_spoil_how_ = JointSpoil::kNaN;
  uint64_t heartbeats_ = 0;
  std::vector<EventRecord> pending_events_;
  std::vector<EventRecord> events_published_;

  // Stored settings: impedance, force control and the flags of
  // LockExternalAxes, SyncWithPositioner and SetPassiveForceControl
  // (settings_store.h).
  SettingsStore settings_;

  // --- plans, primitives, global variables ---
  // (program_state.h, core_plans.cpp) Procedures GlobalVariables to
  // StepBreakpoint, SetVelocityScale and the data requests.
 public:
  static constexpr int kPlanNodes = ProgramState::kPlanNodes;

  // The plan names procedure 23 lists.
  void SetPlans(const std::vector<std::string>& names);
  // Duration of one plan node (0.4 s by default); < 0: a plan never ends.
  void SetPlanNodeDuration(double seconds);
  // Replaces the plan-information texts (data request 3); `use` false
  // restores the robot's own.
  void OverridePlanInfo(bool use, const std::vector<std::string>& texts);
  // Delay between "ZeroFTSensor()" and its 'terminated = 1' (0.2 s).
  void SetZeroFtDelay(double seconds);
  // While on, every MovePTP target counts as unreachable: the arm stays and
  // 'reachedTarget' stays 0.
  void SetPtpUnreachable(bool on);
  // The next `count` primitive-state replies hold an empty entry.
  void CorruptPrimitiveStates(int count);
  // Replaces the primitive-state lines (data request 2); `use` false
  // restores the robot's own.
  void OverridePrimitiveStates(bool use, const std::vector<std::string>& lines);
  // Adds or replaces a global variable; `value_text` goes out unchanged.
  void SetGlobalVariable(const std::string& name, const std::string& value_text);
  // The lines procedure 11 reports ("name = value").
  std::vector<std::string> GlobalVariableLines() const;
  // Replaces the manipulability floats (data request 8); `use` false
  // restores the computed ones.
  void OverrideManipulability(bool use, const std::vector<float>& values);
  ProgramSnapshot Programs() const;

 private:
  void HandlePrimitiveLocked(const RecordedRequest& request, Reply& reply);
  bool SolvePtpLocked(const std::vector<std::string>& target, std::vector<double>& goal,
                      std::string& why);
  bool ManipulabilityLocked(std::vector<float>& out);

  ProgramState programs_;  // plans, primitives, global variables, program-running flag
  bool manip_override_ = false;
  std::vector<float> manip_values_;

  // --- tools, devices, files, reachability ---
  // (core_tools.cpp) The tool, device, file, work-coordinate and
  // reachability procedures; the two whose id is the client's choice are
  // served under:
 public:
  // UpdateTool stores a tool record, RequestFile downloads a text file.
  static constexpr uint16_t kUpdateToolProcedure = zum_wire::Id(zum_wire::Procedure::UpdateTool);
  static constexpr uint16_t kRequestFileProcedure = zum_wire::Id(zum_wire::Procedure::RequestFile);
  // Reachability: the pose is reachable when the simulator's own IK
  // reaches it within this error (m + rad) inside the joint limits.
  static constexpr double kReachTolerance = 1e-4;

  // Mounts `tool` (also stored under its name): the published TCP, the
  // kinematics and procedure 34 follow it. Throws std::invalid_argument for
  // a tool the kinematics cannot take.
  void MountTool(const ToolConfig& tool);
  ToolConfig mounted_tool() const;
  // Adds or replaces a work coordinate (53).
  void SetWorkCoord(const std::string& name, const std::array<double, 7>& pose);
  // Replaces the device table (40, 43, 44); names may repeat.
  void SetDevices(const std::vector<DeviceConfig>& devices);
  // Adds or replaces a text file served by kRequestFileProcedure. Throws
  // std::invalid_argument for a text holding a NUL or over 1000000 bytes.
  void SetFile(const std::string& name, const std::string& content);

 private:
  bool MountToolLocked(const ToolConfig& tool, std::string& why);
  void InitToolsLocked();
  void HandleReachabilityLocked(const RecordedRequest& request, Reply& reply);
  void HandleDeviceRequestLocked(const RecordedRequest& request, Reply& reply);

  ToolStore tools_;  // tools, devices, work coordinates, files

  // --- impedance, force control, Cartesian mode, contact ---
  // (settings_store.h, cartesian.cpp) Procedures SetCartesianImpedance to
  // SetForceControlFrame are stored by settings_; the Cartesian modes track
  // their target through a Cartesian impedance (TCP axes) with
  // force-controlled axes in the force-control frame; a scripted wall pushes
  // the TCP back and is reported like any external wrench.
 public:
  // Apparent mass and rotational inertia of the TCP in the Cartesian modes.
  static constexpr double kCartesianMass = 5.0;      // kg
  static constexpr double kCartesianInertia = 0.05;  // kg m^2

  // The settings as the robot holds them (defaults: nominal stiffness,
  // damping ratio 0.7, no wrench or torque cap, no force-controlled axis).
  ImpedanceSettings Settings() const;
  // Puts up (enabled) or removes the wall. Throws std::invalid_argument for
  // a non-finite value, a zero normal or a negative stiffness or damping.
  void SetWall(const WallConfig& wall);
  WallConfig wall() const;
  // The wall's wrench on the TCP (force, moment; world axes) at the last tick.
  std::array<double, 6> ContactWrench() const;

 private:
  // Injected wrench plus the wall's (world axes, at the TCP).
  std::array<double, 6> TotalExternalWrenchLocked() const;
  // The wall's force for the current TCP pose and velocity.
  void UpdateContactLocked();

  WallConfig wall_;
  std::array<double, 6> contact_wrench_world_{};
  // Non-real-time Cartesian reference (moves to the target under the limits).
  bool cart_ref_valid_ = false;
  std::array<double, 7> cart_ref_{};
  double cart_ref_lin_speed_ = 0.0, cart_ref_ang_speed_ = 0.0;

  // --- operator hands ---
  // (operator_hand.cpp) Spring-dampers that pull joints or the TCP along a
  // scripted path; see JointHandConfig and CartesianHandConfig. They are
  // integrated with the arm's own spring (linearly implicit, stable for any
  // stiffness at 1 ms) and stay on through mode switches, stops and faults
  // until released.
 public:
  // Grabs joint `joint` (0-based, external axes first) or gives it a new
  // path. Throws std::invalid_argument for a joint that does not exist or a
  // non-finite, negative or zero-speed value.
  void SetJointHand(int joint, const JointHandConfig& hand);
  // Lets go of `joint`; joint < 0: of every joint.
  void ReleaseJointHand(int joint);
  // Grabs the TCP or gives the hand a new path. Throws std::invalid_argument
  // for bad values or a robot without kinematics.
  void SetCartesianHand(const CartesianHandConfig& hand);
  void ReleaseCartesianHand();
  HandsSnapshot Hands() const;

 private:
  struct JointHand {
    bool held = false;
    JointHandConfig config;
    double start = 0.0;       // path start
    double grabbed_at = 0.0;  // simulated time of the path's start
    double k = 0.0, d = 0.0;  // resolved stiffness and damping
    double torque = 0.0;      // applied at the last state
  };
  struct CartesianHand {
    bool held = false;
    CartesianHandConfig config;
    std::array<double, 3> start{{0, 0, 0}};
    std::array<double, 4> grab_rotation{{1, 0, 0, 0}};  // w x y z
    double grabbed_at = 0.0;
    double k = 0.0, d = 0.0, kr = 0.0, dr = 0.0;
    std::array<double, 6> wrench{};  // applied at the last state (world)
  };
  // Path point and velocity at the current simulated time.
  void JointHandPathLocked(const JointHand& h, double& x, double& v) const;
  void CartesianHandPathLocked(double* p, double* v) const;
  // For the step: each joint's hand torque at the current state (joint and
  // Cartesian hands) and the diagonal of its stiffness and damping.
  void HandTermsLocked();
  // After the step: the torques and the wrench the hands apply at the new
  // state (reported).
  void UpdateHandsLocked();
  // The hand's wrench for a TCP at `tcp_pose` moving at `tcp_velocity`.
  std::array<double, 6> CartesianHandWrenchLocked(const std::array<double, 7>& tcp_pose,
                                                  const std::array<double, 6>& tcp_velocity) const;

  std::vector<JointHand> joint_hands_;
  CartesianHand cart_hand_;
  bool any_joint_hand_ = false;
  std::vector<double> hand_tau0_, hand_k_, hand_d_;  // per joint, for the step
};

}  // namespace sim
}  // namespace korvel
