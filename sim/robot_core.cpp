/*
 * Simulates a robot controller: requests, motion commands and heartbeats change its state as they
 * arrive, and Tick() advances that state in fixed slots and copies out what is to be published. In
 * a slot, StepLocked() moves the clock, runs the timers, takes the pending command, moves the
 * joints and then derives poses, wrenches and torques from the new joint state. Mode changes go
 * through SetModeLocked(), which drops the commands and targets of the mode before. One mutex
 * guards all of this; methods ending in Locked expect it to be held and must not be wrapped in a
 * second lock. Events are queued where they arise and leave with the next Tick().
 */
#include "sim/robot_core.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include <Eigen/Geometry>

#include "sim/ctrl_modes.h"
#include "zum/robot_types.h"
#include "zum/wire/protocol.h"

namespace korvel {
namespace sim {

using namespace modes;
using zum_wire::EventLevel;
using zum_wire::Procedure;

namespace {

constexpr int kEstopInput = zum_wire::kSafetyInputEstop;
constexpr size_t kDigitalPorts = zum_wire::kDigitalPortCount;

// Event ids of the simulated controller.
constexpr int32_t kEventEnabled = 1001;
// The thousands digit follows the level an event is raised with: 1 for info, 2 for warning, 3 for
// error.
constexpr int32_t kEventFaultCleared = 1002;
constexpr int32_t kEventEstopReleased = 1003;
constexpr int32_t kEventRequestRefused = 2001;
constexpr int32_t kEventCommandIgnored = 2002;
constexpr int32_t kEventHeartbeatLost = 2003;
constexpr int32_t kEventManual = 2004;
constexpr int32_t kEventFault = 3001;
constexpr int32_t kEventEstopPressed = 3002;

// Floor for the inertias that the constructor takes from the diagonal of the model's mass matrix.
constexpr double kMinJointInertia = 0.02;
// Bounds the history in events_published_. Later events still go out through Tick() but are not
// added to the history.
constexpr size_t kMaxEventsKept = 100000;

}  // namespace

// --- free helpers ------------------------------------------------------------

int ModelIndexOf(const std::string& model_name) {
  // Entry 0 is skipped because index 0 is the answer for an unknown model.
  for (size_t i = 1; i < zum::kModelNames.size(); ++i) {
    if (zum::kModelNames[i] == model_name) return static_cast<int>(i);
  }
  return 0;
}

// Brings the accepted spellings to one form by dropping blanks and turning "_" into "-": "AB_ 12"
// becomes "AB-12".
std::string NormaliseSerial(const std::string& serial) {
  std::string s;
  s.reserve(serial.size());
  for (char c : serial) {
    if (c == ' ') continue;
    s.push_back(c == '_' ? '-' : c);
  }
  return s;
}

// Built from the normalised serial, so both spellings of one serial lead to the same suffix.
std::string TopicSuffixOf(const std::string& serial) { return zum_wire::TopicSuffix(NormaliseSerial(serial)); }

std::string ModelNameOf(const std::string& serial) {
  const std::string s = NormaliseSerial(serial);
  // "AB-12" gives "AB"; a serial without a dash is returned whole, as find() then yields npos.
  return s.substr(0, s.find('-'));
}

std::vector<double> DefaultPosture() { return {0.0, 0.35, 0.0, 1.3, 0.0, 0.9, 0.0}; }

// Each count other than 6 gets the default URDF, even where the joint counts differ; the
// constructor compares them before it builds a model.
const std::string& DefaultUrdfFor(int dof_m) { return dof_m == 6 ? Arm6Urdf() : DefaultUrdf(); }

std::vector<double> DefaultPostureFor(int dof_m) {
  if (dof_m == 6) return {0.0, 0.4, 1.2, 0.0, 0.9, 0.0};
  return DefaultPosture();
}

// --- construction ------------------------------------------------------------

RobotCore::RobotCore(RobotConfig config) : config_(std::move(config)) {
  const std::string& raw = config_.serial_number;
  const auto dashes = std::count(raw.begin(), raw.end(), '-');
  const auto unders = std::count(raw.begin(), raw.end(), '_');
  // Both separators count together, so "A-B_C" is rejected: model and number could not be told
  // apart.
  if (dashes + unders != 1) {
    throw std::invalid_argument("Simulated robot: serial number [" + raw +
                                "] must hold exactly one \"-\" or \"_\"");
  }
  serial_ = NormaliseSerial(raw);
  suffix_ = TopicSuffixOf(raw);
  model_name_ = ModelNameOf(raw);
  model_index_ = ModelIndexOf(model_name_);
  timeliness_.SetMissLimit(config_.late_command_miss_limit);

  if (config_.dof_e < 0 || config_.dof_m < 0 || config_.dof_e + config_.dof_m == 0) {
    throw std::invalid_argument("Simulated robot: needs at least one joint");
  }
  // Tick() takes the tick count modulo these periods, so a zero would divide by zero.
  if (config_.state_period_ticks < 1 || config_.stream_period_ticks < 1) {
    throw std::invalid_argument("Simulated robot: publishing periods must be at least one tick");
  }
  // Joint vectors hold the dof_e_ joints first and the arm's after them, so arm joint i stands at
  // dof_e_ + i throughout.
  dof_e_ = config_.dof_e;
  dof_ = config_.dof_e + config_.dof_m;
  // Filled in before the joint count below is taken; RequestUrdf therefore also sends the default
  // text.
  if (config_.urdf.empty()) config_.urdf = DefaultUrdfFor(config_.dof_m);

  // Kinematics only when the URDF describes exactly the arm joints.
  std::vector<zum_impl::KdlJointLimits> urdf_limits;
  // On a mismatch kin_ stays null: the robot still runs in joint space, the limits fall back to
  // the defaults below, and code that needs poses has to test kin_.
  if (UrdfJointCount(config_.urdf) == config_.dof_m) {
    try {
      kin_ = std::make_unique<Kinematics>(config_.urdf, config_.tool);
      urdf_limits = kin_->joint_limits();
    } catch (const std::exception& e) {
      throw std::invalid_argument(std::string("Simulated robot: cannot model the URDF and tool: ") + e.what());
    }
  }

  auto limit = [&](std::vector<double>& out, const std::vector<double>& given, const char* name,
                   double ext_default, double (*from_urdf)(const zum_impl::KdlJointLimits&),
                   double arm_default) {
    // Values from the configuration win over the URDF, and the URDF over the defaults. Given
    // values must cover all joints, the first dof_e_ included.
    if (!given.empty()) {
      if (static_cast<int>(given.size()) != dof_) {
        throw std::invalid_argument(std::string("Simulated robot: ") + name + " needs one value per joint");
      }
      out = given;
      return;
    }
    out.assign(static_cast<size_t>(dof_e_), ext_default);
    for (int i = 0; i < config_.dof_m; ++i) {
      double v = arm_default;
      if (i < static_cast<int>(urdf_limits.size())) {
        const double u = from_urdf(urdf_limits[static_cast<size_t>(i)]);
        // A zero in the URDF counts as not stated: an upper limit of 0 becomes 2.9, while one of
        // 2.5 is used as it is.
        if (u != 0.0) v = u;
      }
      out.push_back(v);
    }
  };
  std::vector<double> q_max, q_min, dq_max, tau_max;
  limit(q_max, config_.q_max, "q_max", 3.0, [](const zum_impl::KdlJointLimits& l) { return l.upper; }, 2.9);
  limit(q_min, config_.q_min, "q_min", -3.0, [](const zum_impl::KdlJointLimits& l) { return l.lower; }, -2.9);
  limit(dq_max, config_.dq_max, "dq_max", 1.0, [](const zum_impl::KdlJointLimits& l) { return l.velocity; },
        2.0);
  limit(tau_max, config_.tau_max, "tau_max", 500.0,
        [](const zum_impl::KdlJointLimits& l) { return l.effort; }, 100.0);

  // Initial posture.
  std::vector<double> q;
  if (!config_.q_init.empty()) {
    if (static_cast<int>(config_.q_init.size()) != dof_) {
      throw std::invalid_argument("Simulated robot: q_init needs one value per joint");
    }
    q = config_.q_init;
  } else {
    q.assign(static_cast<size_t>(dof_), 0.0);
    const std::vector<double> posture = DefaultPostureFor(config_.dof_m);
    // Copies as many values as both sides have; further arm joints and the first dof_e_ ones start
    // at 0.
    for (int i = 0; i < config_.dof_m && i < static_cast<int>(posture.size()); ++i) {
      q[static_cast<size_t>(dof_e_ + i)] = posture[static_cast<size_t>(i)];
    }
  }
  for (int i = 0; i < dof_; ++i) {
    const auto k = static_cast<size_t>(i);
    // std::clamp is undefined for a lower bound above the upper one, so a joint without a proper
    // range keeps its start value.
    if (q_min[k] < q_max[k]) q[k] = std::clamp(q[k], q_min[k], q_max[k]);
  }

  // Joints without a model keep an inertia of 1.
  std::vector<double> inertia(static_cast<size_t>(dof_), 1.0);
  if (kin_) {
    std::vector<double> zero(static_cast<size_t>(config_.dof_m), 0.0);
    // The mass matrix depends on the posture, so the model is brought to the start position, at
    // rest, before its diagonal is read. These inertias then stay as passed to joints_ here.
    kin_->Update(q.data() + dof_e_, zero.data());
    const Eigen::VectorXd diag = kin_->MassDiagonal();
    for (int i = 0; i < config_.dof_m; ++i) {
      inertia[static_cast<size_t>(dof_e_ + i)] = std::max(kMinJointInertia, diag(i));
    }
  }
  joints_.Init(q, q_min, q_max, dq_max, tau_max, inertia);
  settings_.Init(model_index_, dof_e_, config_.dof_m, q_min, q_max, tau_max);
  ik_q_.assign(static_cast<size_t>(config_.dof_m), 0.0);
  ik_max_step_.assign(static_cast<size_t>(config_.dof_m), 0.0);
  protocol_version_ = config_.protocol_version;
  scratch_tau_.resize(config_.dof_m);
  // One hand per joint: ReportExternalTorqueLocked() uses this length to index the joint torques.
  joint_hands_.resize(static_cast<size_t>(dof_));
  timeliness_.Reset();
  // Comes last, as it needs the joints and scratch vectors set up. It gives Status() and the first
  // mode switch real poses before the first tick. No lock is needed while the object is still
  // being constructed.
  UpdateKinematicsLocked();
}

RobotCore::~RobotCore() = default;

// --- events ---------------------------------------------------------------------

void RobotCore::RaiseEventLocked(EventLevel level, int32_t id, const std::string& description,
                                 const std::string& consequences, const std::string& causes,
                                 const std::string& actions) {
  EventRecord e;
  e.level = zum_wire::Code(level);
  e.id = id;
  e.description = description;
  e.consequences = consequences;
  e.probable_causes = causes;
  e.recommended_actions = actions;
  // The record goes to two places: the queue that the next Tick() hands out, and the history that
  // EventsPublished() returns.
  pending_events_.push_back(e);
  if (events_published_.size() < kMaxEventsKept) events_published_.push_back(std::move(e));
}

void RobotCore::RefuseLocked(const RecordedRequest& request, const std::string& why) {
  // Raises just the event. The reply needs no change, because HandleRequest() starts it as a
  // failure.
  RaiseEventLocked(EventLevel::Warning, kEventRequestRefused,
                   "Request " + std::to_string(request.id) + " refused: " + why, "The request had no effect",
                   why, "Check the robot's state and the request's arguments");
}

// --- modes ----------------------------------------------------------------------

void RobotCore::SetModeLocked(uint16_t mode) {
  ctrl_mode_ = mode;
  // Runs for a switch to the current mode too, so repeating a mode also drops its commands and
  // targets.
  commands_.Reset();
  timeliness_.Reset();
  joints_.ResetTargets();
  // The target starts at the present pose and is marked invalid, so a pose commanded in an earlier
  // Cartesian mode cannot pull the arm back.
  cart_target_ = tcp_pose_;
  cart_target_valid_ = false;
  cart_ref_valid_ = false;
  // Gives the client a full timeout from the switch. With the last heartbeat at 2 s, a switch at
  // 10 s and a 500 ms timeout, the next slot would otherwise see more than 8000 ms and return to
  // IDLE at once.
  if (IsRtMode(mode)) last_heartbeat_at_ = std::max(last_heartbeat_at_, now_);
}

void RobotCore::StopMotionLocked() { SetModeLocked(kIdle); }

void RobotCore::HandleModeLocked(const RecordedRequest& request, Reply& reply, bool& mode_switched) {
  // Each refusal returns early; success and `mode_switched` are set together at the end, after the
  // mode has changed.
  if (request.ints.size() != 1) {
    RefuseLocked(request, "a mode switch takes exactly one integer");
    return;
  }
  const int32_t m = request.ints[0];
  // Checked on the signed 32-bit value, since the later cast to uint16_t would turn 65536 into 0.
  // The check also keeps the index into the mode names below in range.
  if (m < kIdle || m > kAutoRecovery) {
    RefuseLocked(request, "control mode " + std::to_string(m) + " does not exist");
    return;
  }
  if (m == kAutoRecovery) {
    // Recovery is the one mode that does not ask for an operational robot: it needs the recovery
    // state and a released emergency stop.
    if (!safety_.in_recovery() || safety_.estop_pressed()) {
      RefuseLocked(request, "AUTO_RECOVERY needs the safety board in RECOVERY");
      return;
    }
  } else {
    if (!safety_.operational()) {
      RefuseLocked(request, "the robot is not operational");
      return;
    }
    // Applies to the modes from kRtTorque to kNrtPosition, so the order of the mode constants
    // matters here.
    if (model_index_ == zum::kModelIndexNoJointModes && m >= kRtTorque && m <= kNrtPosition) {
      RefuseLocked(request, zum::ExtCtrlModeStr[static_cast<size_t>(m)] + " is not supported on " + model_name_);
      return;
    }
  }
  SetModeLocked(static_cast<uint16_t>(m));
  reply.success = true;
  mode_switched = true;
}

// --- inputs ---------------------------------------------------------------------

void RobotCore::OnHeartbeat() {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  // With the link lost, heartbeats do not count, so a real-time mode runs into its heartbeat
  // timeout as it would on a broken network.
  if (link_lost_) return;
  ++heartbeats_;
  // Stamped with simulated time, the clock that StepTimersLocked() compares with, not with the
  // time of day.
  last_heartbeat_at_ = now_;
}

bool RobotCore::OnMotionCommand(const MotionCommand& cmd) {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  if (link_lost_) return false;
  std::string why;
  bool report = false;
  // An accepted command does not move anything yet; ApplyCommandLocked() takes it up in a
  // following slot. `report` decides whether a rejected one also raises an event.
  if (commands_.Offer(cmd, ctrl_mode_, dof_, kin_ != nullptr, now_, why, report)) return true;
  if (report) {
    RaiseEventLocked(EventLevel::Warning, kEventCommandIgnored, "Motion command ignored: " + why,
                     "The arm does not follow the command", why, "Send commands that fit the control mode");
  }
  return false;
}

// --- requests -------------------------------------------------------------------

void RobotCore::FillReplyInfoLocked(Reply& reply) const {
  reply.strings = {config_.software_version};
  // The override replaces the numbers; the software version is still the configured one.
  if (info_override_) {
    reply.ints = info_ints_;
    reply.floats = info_floats_;
    return;
  }
  reply.ints = {dof_e_, config_.dof_m, dof_, config_.has_ft_sensor ? 1 : 0};
  reply.floats.clear();
  // Four blocks of dof_ values in the order q_max, q_min, dq_max, tau_max: 28 floats for 7 joints.
  for (const auto* v : {&joints_.q_max(), &joints_.q_min(), &joints_.dq_max(), &joints_.tau_max()}) {
    for (double x : *v) reply.floats.push_back(static_cast<float>(x));
  }
}

void RobotCore::HandleRequest(const RecordedRequest& request, Reply& reply, bool& mode_switched) {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  mode_switched = false;
  // The reply starts as a failure with the request's id, so each path that does not set success is
  // a refusal.
  reply = Reply();
  reply.id = request.id;
  reply.success = false;

  auto one_flag = [&](int32_t& out) {
    if (request.ints.size() != 1 || (request.ints[0] != 0 && request.ints[0] != 1)) {
      RefuseLocked(request, "expects one flag (1 or 0)");
      return false;
    }
    out = request.ints[0];
    return true;
  };

  switch (static_cast<Procedure>(request.id)) {
    case Procedure::Enable: {
      if (const char* why = safety_.EnableRefusal()) { RefuseLocked(request, why); return; }
      // Success means the request was accepted. Enabling completes later, when the timers report
      // it and the "Robot enabled" event is raised.
      safety_.Enable(now_, kBrakeReleaseSec);
      reply.success = true;
      return;
    }
    case Procedure::ClearFault: {  // the fault goes after the delay
      safety_.ClearFault(now_);
      reply.success = true;
      return;
    }
    case Procedure::RequestServerVersion:
      reply.strings = {protocol_version_};
      reply.success = true;
      return;
    case Procedure::RequestUrdf: {  // in pieces of at most 255 characters
      const std::string& urdf = config_.urdf;
      // A text of 600 characters goes out as pieces of 255, 255 and 90; joined in order they give
      // the URDF back.
      for (size_t i = 0; i < urdf.size(); i += 255) reply.strings.push_back(urdf.substr(i, 255));
      reply.success = true;
      return;
    }
    case Procedure::RequestRobotInfo:
      FillReplyInfoLocked(reply);
      reply.success = true;
      return;
    case Procedure::SwitchCtrlMode:
      HandleModeLocked(request, reply, mode_switched);
      return;
    case Procedure::SetDigitalOutputs: {  // one value per port, -1 leaves a port as it is
      if (request.ints.size() != kDigitalPorts) { RefuseLocked(request, "expects 18 port values"); return; }
      // All values are checked before the outputs are set, so one bad value leaves all ports
      // unchanged.
      for (int32_t v : request.ints) {
        if (v < -1 || v > 1) { RefuseLocked(request, "port values are 1, 0 or -1"); return; }
      }
      safety_.SetDigitalOutputs(request.ints);
      reply.success = true;
      return;
    }
    case Procedure::Brake: {
      int32_t engage = 0;
      if (!one_flag(engage)) return;
      if (model_index_ != zum::kModelIndexMedical) { RefuseLocked(request, "this model has no brake control"); return; }
      // The brake is refused in motion, whether the flag asks to engage or to release it.
      if (!joints_.Stopped(kStoppedVelocity)) { RefuseLocked(request, "the robot is moving"); return; }
      safety_.SetBrake(engage == 1);
      reply.success = true;
      return;
    }
    default:
      // The procedures of the plan, settings and tool groups live in their
      // own files (core_plans.cpp, settings_store.cpp, core_tools.cpp).
      if (HandlePlanRequestLocked(request, reply)) return;
      // Asking Serves() first tells "not a settings request" from "refused by the settings", so a
      // refusal ends here and is not reported again as an unknown procedure.
      if (SettingsStore::Serves(request.id)) {
        std::string why;
        if (!settings_.Apply(request, ctrl_mode_, why)) { RefuseLocked(request, why); return; }
        reply.success = true;
        return;
      }
      if (HandleToolRequestLocked(request, reply)) return;
      RefuseLocked(request, "unknown procedure");
      return;
  }
}

// HandleDataRequest (the data pair) is in core_plans.cpp.

// --- the loop -------------------------------------------------------------------

void RobotCore::Tick(int slots, bool count_timeliness, PublishedState& out, std::vector<EventRecord>& events) {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  // A call may cover several slots, as when the loop catches up; what is published is the state
  // after the last of them.
  for (int i = 0; i < slots; ++i) StepLocked(count_timeliness);

  // Counts calls, not slots: with a period of 5 the 5th, 10th and 15th call publish, however many
  // slots each covered.
  ++ticks_;
  // A lost link withholds the samples, but the simulation itself goes on.
  out.publish_states = !link_lost_ && (ticks_ % static_cast<uint64_t>(config_.state_period_ticks) == 0);
  out.publish_stream = !link_lost_ && (ticks_ % static_cast<uint64_t>(config_.stream_period_ticks) == 0);

  out.program_running = programs_.running();
  out.ctrl_mode = ctrl_mode_;
  out.timeliness_failed = false;
  if (out.publish_states) {
    // One raised flag per sample: flags raised in the same tick (a loop
    // catching up) go out on the following samples.
    out.timeliness_failed = timeliness_pending_ > 0;
    if (out.timeliness_failed) {
      ++timeliness_flags_;
      --timeliness_pending_;
    }
    ++state_samples_;
  }
  if (out.publish_stream) ++stream_samples_;

  out.system_state = safety_.system_state();
  out.safety_state = safety_.safety_state();
  out.safety_inputs = safety_.safety_inputs();
  out.digital_inputs = safety_.digital_inputs();
  out.q = joints_.q();
  out.dq = joints_.dq();
  joints_.MeasuredTorque(out.tau);
  // The desired torque is reported equal to the measured one.
  out.tau_des = out.tau;
  out.tau_ext = joints_.tau_ext();
  out.temperature.assign(joints_.q().size(), 35.0);
  out.tcp_pose = tcp_pose_;
  out.flange_pose = flange_pose_;
  // Spoils the copy in `out`, so the simulated pose stays intact. Elements 3 to 6 are the
  // orientation; a factor of 1.1 on a unit quaternion gives one of length 1.1. The count falls
  // with stream samples, not with ticks.
  if (out.publish_stream && spoil_left_ != 0) {
    auto& pose = spoil_flange_ ? out.flange_pose : out.tcp_pose;
    for (std::size_t i = 3; i < 7; ++i) pose[i] *= spoil_factor_;
    if (spoil_left_ > 0) --spoil_left_;
  }
  // Damages the last joint of one published field, either by leaving it out or by a value that is
  // not finite; the joints in the simulation keep theirs.
  if (out.publish_stream && joint_spoil_left_ != 0) {
    std::vector<double>& field = joint_spoil_field_ == JointField::kLinkPosition   ? out.q
                                 : joint_spoil_field_ == JointField::kLinkVelocity ? out.dq
                                                                                   : out.tau_ext;
    if (!field.empty()) {
      // pop_back keeps the storage: the next tick's assignment refills it
      // without allocating.
      if (joint_spoil_how_ == JointSpoil::kShort) {
        field.pop_back();
      } else {
        field.back() =
            joint_spoil_how_ == JointSpoil::kNaN ? std::nan("") : std::numeric_limits<double>::infinity();
      }
    }
    if (joint_spoil_left_ > 0) --joint_spoil_left_;
  }
  out.tcp_velocity = tcp_velocity_;
  out.ext_wrench_in_tcp = ext_wrench_tcp_;
  out.ext_wrench_in_tcp_raw = ext_wrench_tcp_;
  // The sensor's offset shows up in this raw reading alone; the wrenches above are free of it.
  // Without a sensor the reading is zero.
  for (size_t i = 0; i < 6; ++i) out.ft_sensor_raw[i] = config_.has_ft_sensor ? ext_wrench_tcp_[i] + ft_offset_[i] : 0.0;
  timespec ts{};
  // Samples carry the time of day, while the timeouts inside run on simulated time.
  clock_gettime(CLOCK_REALTIME, &ts);
  out.time_sec = static_cast<int32_t>(ts.tv_sec);
  out.time_nanosec = static_cast<uint32_t>(ts.tv_nsec);

  if (link_lost_) {
    // Events raised while the link is lost are not sent later, though they stay in the history.
    // `events` is left as it was passed in.
    pending_events_.clear();
  } else {
    // Whatever the caller left in `events` comes back through the swap and is then cleared, which
    // lets the two vectors reuse their storage.
    events.swap(pending_events_);
    pending_events_.clear();
  }
}

void RobotCore::StepLocked(bool count_timeliness) {
  // The clock moves first, as the timers compare with it. They run before the command is taken, so
  // a mode that ends in this slot no longer accepts one, and the kinematics come last to match the
  // joints just moved.
  now_ += kTickSec;
  StepTimersLocked();
  ApplyCommandLocked();
  StepDynamicsLocked();
  UpdateKinematicsLocked();

  const uint32_t commands = commands_.TakeSlotCount();
  // Late commands matter in real-time modes alone, and the caller can switch the count off for a
  // call.
  if (IsRtMode(ctrl_mode_) && count_timeliness) {
    if (timeliness_.Slot(commands)) ++timeliness_pending_;
  }
  // Stands outside the mode test, so failures forced by the hook are raised in other modes as
  // well.
  if (timeliness_.ForcedSlot()) ++timeliness_pending_;
}

void RobotCore::StepTimersLocked() {
  const SafetySystemState::TimerEvents done = safety_.StepTimers(now_);
  if (done.enabled) {
    RaiseEventLocked(EventLevel::Info, kEventEnabled, "Robot enabled", "The robot accepts motion commands");
  }
  if (done.fault_cleared) RaiseEventLocked(EventLevel::Info, kEventFaultCleared, "Fault cleared");
  // A timeout of 0 switches the watch off. The comparison is strict: at 100 ms the mode ends in
  // the first slot more than 0.1 s after the last heartbeat.
  if (config_.heartbeat_timeout_ms > 0 && IsRtMode(ctrl_mode_) &&
      (now_ - last_heartbeat_at_) * 1000.0 > config_.heartbeat_timeout_ms) {
    // With the mode now IDLE the condition above is false in the next slot, so one loss raises one
    // event.
    SetModeLocked(kIdle);
    RaiseEventLocked(EventLevel::Warning, kEventHeartbeatLost, "Heartbeat lost: switched to IDLE", "The arm stops",
                     "The client stopped sending heartbeats", "Check the network link");
  }
}

void RobotCore::ApplyCommandLocked() {
  if (!commands_.TakePending()) return;
  const MotionCommand& c = commands_.latest();
  if (!IsCartesianMode(ctrl_mode_)) {
    joints_.Apply(ctrl_mode_, c);
    return;
  }
  // A Cartesian command just sets the target here; CartesianLocked() moves the arm towards it, in
  // this slot and the following ones.
  for (size_t i = 0; i < 7; ++i) cart_target_[i] = c.pose[i];
  cart_target_valid_ = true;
}

void RobotCore::StepDynamicsLocked() {
  // The torque command stays applied until the next one.
  const bool torque_applies = ctrl_mode_ == kRtTorque && commands_.have_command();
  // Set in each slot, with null outside the torque mode or before its first command, so a torque
  // does not outlast its mode.
  joints_.SetControlTorque(torque_applies ? &commands_.latest() : nullptr);

  // External joint torques: injected ones plus the TCP wrench through J^T.
  std::vector<double>& tau_ext = joints_.tau_ext();
  // The sum is rebuilt from zero in each slot; otherwise the contributions below would pile up.
  std::fill(tau_ext.begin(), tau_ext.end(), 0.0);
  for (size_t i = 0; i < ext_joint_torque_.size() && i < tau_ext.size(); ++i) tau_ext[i] = ext_joint_torque_[i];
  if (kin_) {
    // The wrench acts on the arm's joints, so its torques are added from dof_e_ on and the joints
    // before it are not touched.
    kin_->WrenchToTorques(TotalExternalWrenchLocked(), scratch_tau_);
    for (int i = 0; i < config_.dof_m; ++i) tau_ext[static_cast<size_t>(dof_e_ + i)] += scratch_tau_(i);
  }
  // The operator's hands enter the integration implicitly (operator_hand.cpp).
  HandTermsLocked();

  const bool enabled = safety_.powered();
  const bool brake = safety_.brake_engaged();
  const bool recovery = safety_.in_recovery();
  // Plans and primitives (program_state.h): a running move drives the arm.
  const bool can_move = enabled && !brake && !recovery;
  // Called even when the arm cannot move, as plans and primitives must still notice that their
  // mode was left. A running move writes the joint positions and velocities itself, and the return
  // keeps the code below from changing them again.
  if (programs_.Step(ctrl_mode_, can_move, kTickSec, joints_.q(), joints_.dq())) return;
  if (!enabled || brake || (recovery && ctrl_mode_ != kAutoRecovery)) {
    // The second argument is false in recovery, where SetRecovery() has placed a joint beyond its
    // limit.
    joints_.Hold(false, !recovery);
    return;
  }
  switch (ctrl_mode_) {
    case kRtTorque:
    case kRtImpedance:
    case kRtPosition:
    case kNrtImpedance:
    case kNrtPosition:
    case kAutoRecovery:  // joint_motion.cpp
      joints_.Step(ctrl_mode_, settings_.k_q(), settings_.z_q(), !recovery);
      break;
    case kRtCartesian:
    case kNrtCartesian:
    case kSuperPrimitive:  // cartesian.cpp
      CartesianLocked();
      break;
    default:  // IDLE, plans and primitives: the arm comes to rest and holds
      // The never-stops hook acts in IDLE alone; plans and primitives come to rest regardless of
      // it.
      joints_.Hold(never_stops_ && ctrl_mode_ == kIdle, !recovery);
      break;
  }
}

void RobotCore::UpdateKinematicsLocked() {
  // Without a model the poses keep their values, but hands and injected joint torques still have
  // to be reported.
  if (!kin_) {
    UpdateHandsLocked();
    ReportExternalTorqueLocked();
    return;
  }
  const auto e = static_cast<size_t>(dof_e_);
  // The model knows the arm's joints alone, hence the offset into both vectors.
  kin_->Update(joints_.q().data() + e, joints_.dq().data() + e);
  flange_pose_ = kin_->flange_pose();
  tcp_pose_ = kin_->tcp_pose();
  tcp_velocity_ = kin_->tcp_velocity();
  const Eigen::VectorXd& g = kin_->gravity_torques();
  for (int i = 0; i < config_.dof_m; ++i) joints_.tau_grav()[e + static_cast<size_t>(i)] = g(i);
  // The external wrench (injected plus the wall's) seen in the TCP frame.
  UpdateContactLocked();
  UpdateHandsLocked();
  // Contact and hands are updated first because this sum uses their results at the new pose.
  std::array<double, 6> ext = TotalExternalWrenchLocked();
  for (size_t i = 0; i < 6; ++i) ext[i] += cart_hand_.wrench[i];
  const Eigen::Matrix3d& r = kin_->tcp_rotation();
  // The transposed rotation turns world axes into TCP axes. With the TCP turned by 90 degrees
  // about z, a world force of (1, 0, 0) reads (0, -1, 0). The moments are just turned, not moved
  // to another point.
  const Eigen::Vector3d f = r.transpose() * Eigen::Vector3d(ext[0], ext[1], ext[2]);
  const Eigen::Vector3d mo = r.transpose() * Eigen::Vector3d(ext[3], ext[4], ext[5]);
  ext_wrench_tcp_ = {{f.x(), f.y(), f.z(), mo.x(), mo.y(), mo.z()}};
  // Kept in world axes, hand included, for ReportExternalTorqueLocked(), which must therefore come
  // after this line.
  ext_wrench_world_reported_ = ext;
  ReportExternalTorqueLocked();
}

// The external joint torques as published, at the current state: injected
// torques, J^T of every wrench at the TCP (injected, wall, hand) and the
// joint hands.
void RobotCore::ReportExternalTorqueLocked() {
  std::vector<double>& tau_ext = joints_.tau_ext();
  // Replaces the sum that StepDynamicsLocked() built for the integration; that one is explicit
  // about neither kind of hand, while the published torques include both.
  std::fill(tau_ext.begin(), tau_ext.end(), 0.0);
  for (size_t i = 0; i < ext_joint_torque_.size() && i < tau_ext.size(); ++i) tau_ext[i] = ext_joint_torque_[i];
  if (kin_) {
    kin_->WrenchToTorques(ext_wrench_world_reported_, scratch_tau_);
    for (int i = 0; i < config_.dof_m; ++i) tau_ext[static_cast<size_t>(dof_e_ + i)] += scratch_tau_(i);
  }
  for (size_t i = 0; i < joint_hands_.size(); ++i) tau_ext[i] += joint_hands_[i].torque;
}

// --- hooks ----------------------------------------------------------------------

void RobotCore::PressEstop() {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  safety_.PressEstop();
  // Goes to IDLE after the safety state has changed, dropping the pending command, so releasing
  // the stop later does not resume the motion.
  StopMotionLocked();
  RaiseEventLocked(EventLevel::Error, kEventEstopPressed, "Emergency stop pressed",
                   "The arm stopped and its power is off",
                   "The emergency stop button was pressed", "Release the emergency stop, then enable the robot");
}

void RobotCore::ReleaseEstop() {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  // When the safety state reports no release, no event is raised. The mode stays IDLE, and the
  // robot has to be enabled by a request.
  if (!safety_.ReleaseEstop()) return;
  RaiseEventLocked(EventLevel::Info, kEventEstopReleased, "Emergency stop released", "The robot can be enabled");
}

void RobotCore::RaiseFault(bool sticky) {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  safety_.RaiseFault(sticky);
  // Motion stops for a clearable fault as well as for a sticky one; clearing the fault does not
  // bring the old mode back.
  StopMotionLocked();
  RaiseEventLocked(EventLevel::Error, kEventFault, sticky ? "Fault (cannot be cleared)" : "Fault", "The arm stopped",
                   "A simulated fault was raised", "Clear the fault");
}

void RobotCore::SetClearFaultDelay(double seconds) {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  safety_.SetClearFaultDelay(seconds);
}

void RobotCore::SetManual(bool on) {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  safety_.SetManual(on);
  // Selecting manual mode ends the motion. Leaving it raises no event and does not restore the
  // former control mode.
  if (on) {
    StopMotionLocked();
    RaiseEventLocked(EventLevel::Warning, kEventManual, "Manual mode selected", "Remote control is off");
  }
}

void RobotCore::SetReduced(bool on) {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  safety_.SetReduced(on);
}

void RobotCore::SetRecovery(bool on, int joint, double excess) {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  if (!on) {
    safety_.LeaveRecovery();
    // AUTO_RECOVERY makes no sense outside the recovery state, so it falls back to IDLE; other
    // modes are kept.
    if (ctrl_mode_ == kAutoRecovery) SetModeLocked(kIdle);
    return;
  }
  // Thrown before the first write, so a bad index changes nothing.
  if (joint < 0 || joint >= dof_) throw std::invalid_argument("Simulated robot: no joint " + std::to_string(joint));
  const auto j = static_cast<size_t>(joint);
  std::fill(joints_.dq().begin(), joints_.dq().end(), 0.0);
  // The sign selects the limit: with limits of -2.9 and 2.9, an excess of 0.1 puts the joint at
  // 3.0 and -0.1 puts it at -3.0. Zero places it on the upper limit.
  joints_.q()[j] = excess >= 0.0 ? joints_.q_max()[j] + excess : joints_.q_min()[j] + excess;
  safety_.EnterRecovery();
  SetModeLocked(kIdle);
  // The joint has jumped, so poses and torques are brought into line before the lock is released.
  UpdateKinematicsLocked();
}

void RobotCore::SetSafetyState(int16_t state) {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  safety_.SetSafetyState(state);
}

void RobotCore::SetSystemState(uint16_t state) {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  safety_.SetSystemState(state);
}

void RobotCore::SetSafetyInput(int index, bool value) {
  if (index < 0 || index >= static_cast<int>(zum_wire::kSafetyInputCount)) {
    throw std::invalid_argument("Simulated robot: safety inputs are 0 to 7");
  }
  // The emergency stop input takes the same path as the button, events included. Those two methods
  // lock the mutex themselves, so this branch must stay before the lock below.
  if (index == kEstopInput) {
    if (value) PressEstop(); else ReleaseEstop();
    return;
  }
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  safety_.SetSafetyInput(static_cast<size_t>(index), value);
}

void RobotCore::SetDigitalInput(int index, bool value) {
  if (index < 0 || index >= static_cast<int>(kDigitalPorts)) {
    throw std::invalid_argument("Simulated robot: digital inputs are 0 to 17");
  }
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  safety_.SetDigitalInput(static_cast<size_t>(index), value);
}

void RobotCore::SetProgramRunning(bool on) {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  // Sets the published flag and starts no plan; the start or end of a plan overwrites it.
  programs_.SetRunning(on);
}

void RobotCore::SetExternalWrench(const std::array<double, 6>& wrench_world) {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  ext_wrench_world_ = wrench_world;
  // Makes the new wrench visible in Status() at once instead of after the next slot.
  UpdateKinematicsLocked();
}

void RobotCore::SetExternalJointTorque(const std::vector<double>& tau) {
  // An empty vector removes the injected torques. dof_ can be read before the lock because it is
  // set in the constructor.
  if (!tau.empty() && static_cast<int>(tau.size()) != dof_) {
    throw std::invalid_argument("Simulated robot: external joint torque needs one value per joint");
  }
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  ext_joint_torque_ = tau;
}

void RobotCore::ClearExternal() {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  ext_wrench_world_.fill(0.0);
  ext_joint_torque_.clear();
  UpdateKinematicsLocked();
}

void RobotCore::SetFtOffset(const std::array<double, 6>& offset) {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  ft_offset_ = offset;
}

void RobotCore::SetNeverStops(bool on) {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  never_stops_ = on;
}

void RobotCore::SetProtocolVersion(const std::string& version) {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  protocol_version_ = version;
}

void RobotCore::OverrideInfoReply(bool use, const std::vector<int32_t>& ints, const std::vector<float>& floats) {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  info_override_ = use;
  info_ints_ = ints;
  info_floats_ = floats;
}

void RobotCore::ForceTimelinessFailures(int count, int spacing_ms) {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  timeliness_.Force(count, spacing_ms);
}

void RobotCore::SpoilOrientation(bool flange, double factor, long count) {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  spoil_flange_ = flange;
  spoil_factor_ = factor;
  // Zero ends the effect; a negative count is not reduced in Tick() and lasts until the next call.
  spoil_left_ = count;
}

void RobotCore::SpoilJointField(JointField field, JointSpoil how, long count) {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  joint_spoil_field_ = field;
  joint_spoil_how_ = how;
  // Counted like the orientation hook, but separately, so both can be active in the same sample.
  joint_spoil_left_ = count;
}

void RobotCore::PublishEvent(const EventRecord& event) {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  // Queues the caller's record as it is, with its own level and id, next to the events that the
  // simulation raises.
  pending_events_.push_back(event);
  if (events_published_.size() < kMaxEventsKept) events_published_.push_back(event);
}

void RobotCore::SetLinkLost(bool lost) {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  // Queued events are discarded by the ticks that run while the link is lost, so restoring it does
  // not deliver them.
  link_lost_ = lost;
}

bool RobotCore::link_lost() const {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  return link_lost_;
}

ImpedanceSettings RobotCore::Settings() const {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  return settings_.Snapshot();
}

StatusSnapshot RobotCore::Status() const {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  // Filled under a single lock, so its values belong to the same moment between two ticks.
  StatusSnapshot s;
  s.safety_state = safety_.safety_state();
  s.system_state = safety_.system_state();
  s.ctrl_mode = ctrl_mode_;
  s.program_running = programs_.running();
  s.safety_inputs = safety_.safety_inputs();
  s.digital_inputs = safety_.digital_inputs();
  s.digital_outputs = safety_.digital_outputs();
  s.brake_engaged = safety_.brake_engaged();
  s.link_lost = link_lost_;
  s.q = joints_.q();
  s.dq = joints_.dq();
  joints_.MeasuredTorque(s.tau);
  s.tcp_pose = tcp_pose_;
  s.flange_pose = flange_pose_;
  s.tau_ext = joints_.tau_ext();
  s.ext_wrench_tcp = ext_wrench_tcp_;
  s.heartbeats = heartbeats_;
  s.commands_accepted = commands_.accepted();
  s.commands_rejected = commands_.rejected();
  s.last_sequence = commands_.last_sequence();
  s.timeliness_flags = timeliness_flags_;
  s.state_samples = state_samples_;
  s.stream_samples = stream_samples_;
  return s;
}

std::vector<EventRecord> RobotCore::EventsPublished() const {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  // Returned by value, so the caller can go through the history without the mutex while new events
  // are added.
  return events_published_;
}

}  // namespace sim
}  // namespace korvel
