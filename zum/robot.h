// The robot client: korvel::zum::Robot, the handle to one robot's controller.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "runtime/base/interrupt.h"
#include "zum/realtime.h"
#include "zum/robot_types.h"

namespace korvel {
namespace zum {

// Description of a connected robot, read once at connection.
// Every joint vector lists the DoF_e external axes first, then the DoF_m arm
// joints.
struct RobotInfo {
  std::string serial_number;     // normalised: no blanks, "_" turned into "-"
  std::string software_version;  // as reported by the robot
  std::string model_name;        // entry of the robot-model table
  std::size_t DoF_e = 0;         // external axes
  std::size_t DoF_m = 0;         // arm joints
  std::size_t DoF = 0;           // DoF_e + DoF_m
  std::array<double, 6> K_x_nom{};  // nominal Cartesian stiffness (3 linear, 3 angular)
  std::vector<double> K_q_nom;      // nominal joint stiffness (+inf for external axes)
  std::vector<double> q_min;        // rad
  std::vector<double> q_max;        // rad
  std::vector<double> dq_max;       // rad/s
  std::vector<double> tau_max;      // Nm
  bool has_FT_sensor = false;
};

// One snapshot of the robot's full state stream.
struct RobotStates {
  std::pair<int32_t, uint32_t> server_time{0, 0};  // robot clock: seconds, nanoseconds
  std::vector<double> link_position;
  std::vector<double> motor_position;
  std::vector<double> link_velocity;
  std::vector<double> motor_velocity;
  std::vector<double> torque;
  std::vector<double> torque_des;
  std::vector<double> torque_dot;
  std::vector<double> torque_ext;
  std::vector<double> torque_interact;
  std::vector<double> temperature;
  std::array<double, 7> tcp_pose{};     // x, y, z, qw, qx, qy, qz (world frame)
  std::array<double, 6> tcp_velocity{};
  std::array<double, 7> flange_pose{};  // x, y, z, qw, qx, qy, qz
  std::array<double, 6> ft_sensor_raw{};
  std::array<double, 6> ext_wrench_in_tcp{};
  std::array<double, 6> ext_wrench_in_world{};
  std::array<double, 6> ext_wrench_in_tcp_raw{};
  std::array<double, 6> ext_wrench_in_world_raw{};
};

// One entry of the robot's event log.
struct RobotEvent {
  int32_t level = 0;
  int32_t id = 0;
  std::string description;
  std::string consequences;
  std::string probable_causes;
  std::string recommended_actions;
  std::chrono::system_clock::time_point timestamp;  // local arrival time
};

class Model;

// What a real-time streaming call (StreamJointTorque, StreamJointPosition,
// StreamCartesianMotionForce) throws when the robot's late-command reports
// have reached the client's limit: a std::runtime_error "[korvel::zum::Robot]
// Timeliness failure counter has reached limit" that also tells which robot
// it is and what was counted, for whoever reports the halt it causes.
class TimelinessLimitReached : public std::runtime_error {
 public:
  struct Figures {
    uint32_t reports = 0;         // late-command reports counted when the limit was reached
    uint32_t limit = 0;           // the limit then
    int64_t first_report_ns = 0;  // CLOCK_MONOTONIC: when the first of them was counted (0: none)
    int64_t last_report_ns = 0;   // ... and when the limit was reached
    // The real-time commands streamed to the robot since its count began
    // afresh (ResetTimelinessFailures; construction), the longest time
    // between two of them and when that gap ended (CLOCK_MONOTONIC, 0:
    // none).
    uint64_t streamed = 0;
    int64_t longest_stream_gap_ns = 0;
    int64_t longest_stream_gap_end_ns = 0;
  };
  TimelinessLimitReached(std::string serial_number, const Figures& figures);
  const std::string& serial_number() const noexcept { return serial_number_; }
  const Figures& figures() const noexcept { return figures_; }

 private:
  std::string serial_number_;
  Figures figures_;
};

// Handle to one robot. Constructing it connects to the robot's controller by
// serial number; destroying it disconnects (once the last model built from it
// is gone as well).
//
// The motion calls below say which control mode each needs (made in another
// mode, such a call throws std::logic_error "... Robot is not in an
// applicable control mode" and sends nothing) and how long it may wait. A
// call that sends a request waits for the robot's reply up to 2 s (after
// any call of this handle already waiting on another thread), then throws
// std::runtime_error when none came or the robot refused. Units: joint
// positions rad, joint velocities rad/s, joint accelerations rad/s^2,
// torques N m; poses x, y, z in m then the orientation as a unit quaternion
// qw, qx, qy, qz, in the world frame; Cartesian velocities m/s then rad/s,
// accelerations m/s^2 then rad/s^2, wrenches N then N m.
class Robot {
 public:
  // Connects to the robot `serial_number` over the network interfaces in
  // `network_interface_whitelist` and reads its description. Blocks until the
  // robot is connected or throws (std::invalid_argument for a malformed
  // serial number, std::logic_error for an unsupported robot or version,
  // std::runtime_error for a link failure). A lite instance creates only the
  // state subscriber and the two request clients: no heartbeat, no monitors,
  // no streaming. The waits on the caller's thread run the process's
  // interrupt check (korvel::base's, which a host program such as the Python
  // module installs) at least every 20 ms; when it fires, the construction
  // is undone as after any failure and korvel::base::Interrupted
  // (runtime/base/interrupt.h; not a std::exception) is thrown.
  Robot(const std::string& serial_number,
        const std::vector<std::string>& network_interface_whitelist,
        bool verbose = false, bool lite = false);
  // Disconnects: streaming, heartbeat and monitors end, and every endpoint
  // goes. Nothing is sent to the robot: it keeps the control mode it is in,
  // a real-time mode included, and is not stopped; call Stop() first to
  // take it to IDLE. (A robot that misses the client's heartbeat while in a
  // real-time mode may switch itself to IDLE.)
  virtual ~Robot();

  Robot(const Robot&) = delete;
  Robot& operator=(const Robot&) = delete;

  // Connection and description.
  bool lite() const;
  bool connected() const;
  RobotInfo info() const;
  void SetTimelinessFailureLimit(uint32_t limit);
  // Begins a fresh count of the robot's late-command reports: the count so
  // far, a limit reached that no streaming call has reported yet and a
  // report not counted yet are dropped; reports that come later count as
  // usual. A controller calls it when it begins to stream (Init, Start), so
  // that what the robot reported while nothing was streamed to it (a halted
  // or stopped teleoperation) fails no command of the new one.
  void ResetTimelinessFailures();

  // States and status. A 1 ms control step reads its robot through
  // ReadRealtimeStates (zum/realtime.h) instead: no allocation, no lock.
  Mode mode() const;
  RobotStates states() const;
  bool stopped() const;
  bool operational() const;
  OperationalStatus operational_status() const;
  bool busy() const;
  bool fault() const;
  bool reduced() const;
  bool recovery() const;
  bool estop_released() const;
  bool enabling_button_pressed() const;
  std::array<bool, 18> digital_inputs() const;

  // Modes and motion commands. The commands (Stream..., Send...,
  // RunAutoRecovery) are not available on a lite instance
  // (std::logic_error).
  //
  // SwitchMode: `mode` from IDLE to NRT_SUPER_PRIMITIVE, one the robot's
  // model has (else std::invalid_argument), from any mode the robot
  // reports, the robot operational (not checked on a lite instance). A
  // robot not in IDLE is first switched to IDLE (a request) and given up to
  // 0.7 s to stand still; then `mode` is requested; then the call waits
  // until the robot's state stream reports `mode` (1000 polls 1 ms apart,
  // about 1 s; std::runtime_error when it does not). At most about 6 s in
  // all: two replies of up to 2 s each, the stop, the report. Nothing is
  // requested or waited for when both the robot and `mode` are IDLE.
  void SwitchMode(Mode mode);
  // SwitchMode(IDLE) from any mode, with its waits (at most about 4 s); any
  // failure is std::runtime_error "[korvel::zum::Robot::Stop] Failed to
  // stop the robot".
  void Stop();
  // The streaming calls (StreamJointTorque, StreamJointPosition,
  // StreamCartesianMotionForce) are made once per 1 ms cycle: each writes
  // one command and returns; it waits for no reply and for no motion (the
  // robot takes the command in its next cycle). Once the robot's
  // late-command reports have reached the client's limit, the next one
  // throws TimelinessLimitReached and sends nothing.
  //
  // RT_JOINT_TORQUE: one torque per joint (N m); the robot adds gravity
  // compensation and keeps the soft limits when asked to.
  void StreamJointTorque(const std::vector<double>& torques, bool enable_gravity_comp,
                         bool enable_soft_limits);
  // RT_JOINT_IMPEDANCE or RT_JOINT_POSITION: the target's positions (rad),
  // velocities (rad/s) and accelerations (rad/s^2), one per joint.
  void StreamJointPosition(const std::vector<double>& positions,
                           const std::vector<double>& velocities,
                           const std::vector<double>& accelerations);
  // NRT_JOINT_IMPEDANCE or NRT_JOINT_POSITION: a move to a joint target
  // (positions in rad, velocities in rad/s), which the robot makes on its
  // own with each joint's speed at most max_vel (rad/s) and its
  // acceleration at most max_acc (rad/s^2); one value per joint in each,
  // max_vel and max_acc above 0 (else std::invalid_argument). Writes the
  // command and returns at once: it waits neither for a reply nor for the
  // move; a later command replaces the target.
  void SendJointPosition(const std::vector<double>& positions,
                         const std::vector<double>& velocities,
                         const std::vector<double>& max_vel,
                         const std::vector<double>& max_acc);
  // RT_CARTESIAN_MOTION_FORCE: the TCP's target pose, wrench, velocity and
  // acceleration.
  void StreamCartesianMotionForce(const std::array<double, 7>& pose,
                                  const std::array<double, 6>& wrench,
                                  const std::array<double, 6>& velocity,
                                  const std::array<double, 6>& acceleration);
  // NRT_CARTESIAN_MOTION_FORCE or NRT_SUPER_PRIMITIVE: a move of the TCP to
  // `pose` (with `wrench` and the target `velocity`), which the robot makes
  // on its own at most at max_linear_vel (m/s) and max_angular_vel (rad/s),
  // accelerating at most at max_linear_acc (m/s^2) and max_angular_acc
  // (rad/s^2), each above 0 (else std::invalid_argument). Writes the
  // command and returns at once, as SendJointPosition does.
  void SendCartesianMotionForce(const std::array<double, 7>& pose,
                                const std::array<double, 6>& wrench,
                                const std::array<double, 6>& velocity, double max_linear_vel,
                                double max_angular_vel, double max_linear_acc,
                                double max_angular_acc);
  // From any mode, and only in the recovery safety state (otherwise it
  // returns at once, sending nothing): switches the robot to AUTO_RECOVERY
  // (a request; the mode is not waited for), sends each joint beyond its
  // limit to 0.18 rad inside it at 0.18 rad/s and 0.5 rad/s^2, then waits,
  // polling every 0.5 s, until the arm stands still. That wait has no time
  // limit: it ends early only when the link to the robot is lost or a state
  // sample does not match the robot's DoF (std::runtime_error each). The
  // robot is left in AUTO_RECOVERY, to be rebooted.
  void RunAutoRecovery();

  // Enabling, fault clearing and robot I/O.
  void Enable();
  bool ClearFault(unsigned timeout_sec);
  void SetDigitalOutputs(const std::map<unsigned, bool>& digital_outputs);
  void LockExternalAxes(bool toggle);
  void SyncWithPositioner(bool sync);
  void SetVelocityScale(unsigned velocity_scale);
  void Brake(bool engage);
  void SetPassiveForceControl(bool toggle);

  // Event log: every event received since construction, oldest first.
  std::vector<RobotEvent> event_log() const;

  // Impedance and force-control settings (robot_settings.cpp). Each checks
  // the current mode, then sizes, then ranges against info(), sends one
  // request and returns once the robot has acknowledged it; nothing is sent
  // when a check fails. Joint impedance modes: SetJointImpedance,
  // SetJointInertiaScale, SetMaxContactTorque. Cartesian modes (9, 10, 11):
  // the others. An empty Z_q means a damping ratio of 0.7 on every joint.
  void SetJointImpedance(const std::vector<double>& K_q, const std::vector<double>& Z_q);
  void SetJointInertiaScale(const std::vector<double>& inertia_scales);
  void SetMaxContactTorque(const std::vector<double>& max_torques);
  void SetCartesianImpedance(const std::array<double, 6>& K_x, const std::array<double, 6>& Z_x);
  void SetMaxContactWrench(const std::array<double, 6>& max_wrench);
  void SetNullSpacePosture(const std::vector<double>& ref_positions);
  void SetNullSpaceObjectives(double linear_manipulability, double angular_manipulability,
                              double ref_positions_tracking);
  void SetForceControlAxis(const std::array<bool, 6>& enabled_axes,
                           const std::array<double, 3>& max_linear_vel);
  void SetForceControlFrame(CoordType root_coord, const std::array<double, 7>& pose_in_root);

  // Data requests, plans, primitives and global variables (robot_plans.cpp).
  // Plans run in NRT_PLAN_EXECUTION, primitives in NRT_PRIMITIVE_EXECUTION.
  // A command or assignment text over 10000 characters throws
  // std::length_error; any other text argument that does not fit the request
  // whole (a plan name over 10000 characters, or a text holding a NUL) fails
  // as an undelivered request. Each call makes one request (up to 2 s for
  // its reply), but for three: ExecutePlan by index asks for the plan list
  // first, SetGlobalVariables for the current variables first, and
  // primitive_states asks again, up to 5 requests in all, while a reply
  // holds an empty line.
  // ExecutePlan (NRT_PLAN_EXECUTION) and ExecutePrimitive
  // (NRT_PRIMITIVE_EXECUTION) return once the robot has accepted the plan or
  // primitive, not when it is done: `wait_after_send` only adds a pause of
  // 0.2 s. The caller follows the motion through plan_info() or
  // primitive_states() (a MoveJ's "reachedTarget", for instance). PausePlan,
  // StopPlan, SetBreakpointMode, StepBreakpoint and plan_info need
  // NRT_PLAN_EXECUTION too.
  std::vector<std::string> plan_list() const;
  void ExecutePlan(const std::string& plan_name, bool exec_flag, bool wait_after_send);
  void ExecutePlan(unsigned index, bool exec_flag, bool wait_after_send);
  void PausePlan(bool pause);
  void StopPlan();
  void SetBreakpointMode(bool enabled);
  void StepBreakpoint();
  PlanInfo plan_info() const;
  void ExecutePrimitive(const std::string& primitive_name,
                        const std::map<std::string, DataValue>& input_params,
                        bool wait_after_send);
  std::map<std::string, DataValue> primitive_states() const;
  std::map<std::string, DataValue> global_variables() const;
  void SetGlobalVariables(const std::map<std::string, DataValue>& global_vars);

  class Impl;

 private:
  friend class Model;
  friend bool ReadRealtimeStates(const Robot& robot, RtRobotStates& out) noexcept;  // zum/realtime.h
  std::unique_ptr<Impl> impl_;
};

}  // namespace zum
}  // namespace korvel
