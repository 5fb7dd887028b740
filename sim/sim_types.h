// Plain value types of the simulated robot controller: its configuration,
// the requests it receives and the replies it sends (independent of the DDS
// message classes), the records it keeps for tests, and the fault hooks.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "zum/wire/protocol.h"

namespace korvel {
namespace sim {

// A tool as the robot reports it (procedures 34, 35, 37): mass in kg, centre
// of mass in the flange frame, inertia xx yy zz xy xz yz about the centre of
// mass, TCP pose in the flange frame (x y z qw qx qy qz). The name "Flange"
// means no tool.
struct ToolConfig {
  std::string name = "Flange";
  double mass = 0.0;
  std::array<double, 3> com{{0, 0, 0}};
  std::array<double, 6> inertia{{0, 0, 0, 0, 0, 0}};
  std::array<double, 7> tcp_location{{0, 0, 0, 1, 0, 0, 0}};
};

// Configuration of one simulated robot. Empty vectors take their defaults:
// the arm joints' limits from the URDF (external axes: +-3 m or rad, 1 unit/s,
// 500 N or Nm), the initial posture from DefaultPostureFor(dof_m).
struct RobotConfig {
  // Serial number, "<model>-<number>" or "<model>_<number>". The topics use
  // it normalised (blanks removed, "_" -> "-") with "-" turned into "_".
  std::string serial_number;
  int dof_e = 0;  // external axes (prismatic, listed first)
  int dof_m = 7;  // arm joints
  std::vector<double> q_max, q_min, dq_max, tau_max;
  bool has_ft_sensor = true;
  std::string protocol_version = "v1.8";  // reply to procedure 3
  std::string software_version = "v1.8";  // string 0 of procedure 6
  // URDF text served by procedure 5 and used for the simulator's own
  // kinematics. Empty: the 6-joint fixture arm (models/arm6.urdf) when
  // dof_m is 6, the 7-joint one (models/arm7.urdf) otherwise. When its number of movable
  // joints differs from dof_m, the URDF is still served but the simulator
  // runs without kinematics (poses stay at the identity, torques at 0).
  std::string urdf;
  ToolConfig tool;
  std::vector<double> q_init;
  // DDS settings: the robot's domain and the interfaces its participants use.
  unsigned int domain_id = zum_wire::kRobotDomainId;
  std::vector<std::string> interface_whitelist{"127.0.0.1"};
  // Publishing periods in 1 ms ticks (1 = 1 kHz).
  int state_period_ticks = 1;
  int stream_period_ticks = 1;
  // Robot-side heartbeat rule: in a real-time mode, more than this many ms
  // without a heartbeat switches to IDLE with a level-2 event. 0 = off.
  int heartbeat_timeout_ms = 0;
  // Late-command rule (sim/timeliness.h): slots missed in a 2000-slot window
  // before a state sample is flagged; 0 = never flagged.
  int late_command_miss_limit = 20;
};

// One request as it arrived, recorded for tests. `hyb` marks the data pair
// (only `id` is meaningful there).
struct RecordedRequest {
  bool hyb = false;
  uint16_t id = 0;
  std::vector<int32_t> ints;
  std::vector<float> floats;
  std::vector<std::string> strings;
  std::string long_string;
  std::string file;
  ToolConfig tool;  // tool_params of the request (only `name` and values as sent)
  int64_t arrival_ns = 0;  // CLOCK_MONOTONIC
};

// A reply before it is turned into a message. For the data pair only `id`,
// `success`, `strings` and `floats` travel.
struct Reply {
  uint32_t id = 0;
  bool success = false;
  std::vector<int32_t> ints;
  std::vector<float> floats;
  std::vector<std::string> strings;
  std::string file;
  bool has_tool = false;
  ToolConfig tool;
};

// One event-log entry published by the robot.
struct EventRecord {
  uint16_t level = 1;  // 1 info, 2 warning, 3 error, 4 critical
  int32_t id = 0;
  std::string description;
  std::string consequences;
  std::string probable_causes;
  std::string recommended_actions;
};

// Fault injected into replies (for client tests).
enum class ReplyFaultKind {
  kDrop,       // no reply at all
  kDelay,      // reply after `delay_ms`
  kWrongId,    // reply echoes id + 1
  kFailure,    // success = false
  kShort,      // every container emptied
  kDuplicate,  // the reply is sent twice
};

struct ReplyFault {
  ReplyFaultKind kind = ReplyFaultKind::kDrop;
  bool hyb = false;       // applies to the data pair instead of the operations pair
  int procedure_id = -1;  // -1: any request
  int count = 1;          // requests it applies to; -1: for ever
  int delay_ms = 0;       // kDelay only
};

// Values reported as the robot's status, for tests and the line commands.
struct StatusSnapshot {
  int16_t safety_state = 0;
  uint16_t system_state = 0;
  uint16_t ctrl_mode = 0;
  bool program_running = false;
  std::array<bool, zum_wire::kSafetyInputCount> safety_inputs{};
  std::array<bool, zum_wire::kDigitalPortCount> digital_inputs{};
  std::array<int32_t, zum_wire::kDigitalPortCount> digital_outputs{};
  bool brake_engaged = false;
  bool link_lost = false;
  std::vector<double> q, dq, tau;
  std::array<double, 7> tcp_pose{};
  std::array<double, 7> flange_pose{};
  std::vector<double> tau_ext;              // external joint torques (as published)
  std::array<double, 6> ext_wrench_tcp{};   // external wrench, TCP axes (as published, no offset)
  uint64_t heartbeats = 0;
  uint64_t commands_accepted = 0;
  uint64_t commands_rejected = 0;
  uint64_t last_sequence = 0;
  uint64_t timeliness_flags = 0;  // samples published with timeliness_failed
  uint64_t state_samples = 0;     // real-time state samples published
  uint64_t stream_samples = 0;    // data-stream samples published
};

// A scripted contact: a spring-damper half-space that pushes the TCP back
// along `normal` (world axes, need not be unit length) once the TCP has
// crossed the plane through `point`. It only pushes, never pulls.
struct WallConfig {
  bool enabled = false;
  std::array<double, 3> point{{0, 0, 0}};   // m, world frame
  std::array<double, 3> normal{{0, 0, 1}};  // points out of the wall
  double stiffness = 20000.0;               // N/m
  double damping = 200.0;                   // N s/m (only while pressing)
};

// --- operator hands ---
// An operator's hand on one joint: a spring-damper between the joint and a
// point moving along a scripted path, applying to the robot the torque
//   tau = stiffness (q_path - q) + damping (dq_path - dq).
// It acts like any external torque, so the arm's own control resists it: in
// joint impedance modes the joint gives way by about tau / K_q, in the stiff
// position modes barely, in torque mode only its command holds it; braked,
// idle or following a non-real-time position target the arm does not move
// but the torque is still felt; in the Cartesian modes (where the TCP's
// impedance moves the arm) it is felt and moves nothing. It is reported in
// the joint states' external torque (tau_ext, the torque the surroundings
// apply to the robot). Paths start where the hand is (where the joint is, unless a hand
// already holds it), so a new path never jumps, except kHold to a given
// position.
struct JointHandConfig {
  enum class Path {
    kHold,  // stay at `position` (or where the hand is, when `here`)
    kRamp,  // move to `position` at `speed`, then stay there
    kSine,  // start + amplitude sin(2 pi frequency_hz t)
  };
  Path path = Path::kHold;
  bool here = true;        // kHold only
  double position = 0.0;   // rad (m for an external axis)
  double speed = 0.0;      // kRamp, > 0
  double amplitude = 0.0;  // kSine
  double frequency_hz = 0.0;  // kSine, >= 0
  double stiffness = 500.0;   // N m/rad (N/m), >= 0
  // N m s/rad (N s/m); < 0: 0.7 of critical damping for the joint's inertia.
  double damping = -1.0;
};

// An operator's hand on the TCP: a spring-damper between the TCP and a point
// moving along a scripted path (world frame), plus optionally a torsional
// spring-damper holding the orientation the TCP had when grabbed. It applies
// to the robot the wrench (at the TCP, world axes)
//   f = stiffness (p_path - p) + damping (v_path - v)
//   m = rot_stiffness rotvec(R_grab R^T) - rot_damping w
// which the force-torque sensor measures (TCP axes, raw and filtered), the
// world-frame external wrench carries and the joints feel as J^T (f, m). In
// the Cartesian modes the TCP's impedance resists it; in joint modes the
// joints' (through J^T); it adds to the wall and any injected wrench.
struct CartesianHandConfig {
  enum class Path {
    kHold,  // stay at `point` (or where the hand is, when `here`)
    kRamp,  // move along a straight line to `point` at `speed`, then stay
    kSine,  // start + amplitude sin(2 pi frequency_hz t), per world axis
  };
  Path path = Path::kHold;
  bool here = true;                        // kHold only
  std::array<double, 3> point{{0, 0, 0}};  // m, world frame
  double speed = 0.0;                      // kRamp, m/s, > 0
  std::array<double, 3> amplitude{{0, 0, 0}};  // kSine, m, world axes
  double frequency_hz = 0.0;                   // kSine, >= 0
  double stiffness = 1000.0;  // N/m, >= 0
  double damping = -1.0;      // N s/m; < 0: 0.7 of critical for the TCP's apparent mass
  double rot_stiffness = 0.0;  // N m/rad, >= 0 (0: no moment)
  double rot_damping = -1.0;   // N m s/rad; < 0: 0.7 of critical for the TCP's apparent inertia
};

// What the hands do at the last tick, for tests and the line commands.
struct HandsSnapshot {
  std::vector<bool> joint_held;         // per joint
  std::vector<double> joint_path;       // path position per joint (held joints)
  std::vector<double> joint_torque;     // torque each hand applies (0 where none)
  bool cartesian_held = false;
  std::array<double, 3> cartesian_path{{0, 0, 0}};  // m, world
  std::array<double, 6> cartesian_wrench{};         // on the robot at the TCP, world axes
};

// The impedance and force-control settings the robot holds (procedures 70 to
// 76, 80, 81), as it applies them.
struct ImpedanceSettings {
  std::vector<double> K_q, Z_q;                 // joint stiffness, damping ratio
  std::vector<double> inertia_scales;           // joint inertia scale
  std::vector<double> max_torques;              // max contact torque (Nm)
  std::array<double, 6> K_x{}, Z_x{};           // Cartesian stiffness (TCP axes), damping ratio
  std::array<double, 6> max_wrench{};           // max contact wrench (TCP axes); +inf = none
  std::vector<double> null_space_posture;       // rad
  std::array<double, 3> null_space_objectives{};  // linear, angular manipulability, tracking
  std::array<bool, 6> force_axes{};             // force-controlled axes of the force frame
  std::array<double, 3> max_linear_vel{};       // m/s along force-controlled linear axes
  std::string force_frame_root = "WORLD";       // "WORLD" or "TCP"
  std::array<double, 7> force_frame_pose{{0, 0, 0, 1, 0, 0, 0}};  // in the root (unit quaternion)
};

// --- tools, devices, files, reachability ---
// One parameter of a device as procedure 44 reports it: the values that
// travel (ints, floats or strings). `supported` false: the robot refuses it.
struct DeviceParam {
  std::string name;
  std::vector<int32_t> ints;
  std::vector<float> floats;
  std::vector<std::string> strings;
  bool supported = true;
};

// A device as procedures 40, 43 and 44 report it.
struct DeviceConfig {
  std::string name;
  bool on = false;
  std::vector<DeviceParam> params;
};

// --- plans, primitives, global variables ---
// What the robot's plans and primitives are doing, for tests.
struct ProgramSnapshot {
  std::string plan;              // the plan last started ("" for none)
  bool plan_running = false;     // started and neither finished nor stopped
  bool plan_paused = false;
  bool breakpoint_mode = false;
  bool at_breakpoint = false;    // waiting for a step
  int plan_node = 0;             // node being run (0-based)
  std::string primitive;         // the primitive last started ("" for none)
  bool primitive_active = false;  // started and not yet terminated
  int reached_target = 0;
  int terminated = 0;
  std::array<double, 6> ft_offset{};
};

}  // namespace sim
}  // namespace korvel
