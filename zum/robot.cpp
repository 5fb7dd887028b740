/*
 * Connects to one robot and carries out its state queries, mode switches, motion commands and I/O
 * requests. Construction checks the serial number, starts the client and gathers the robot's data;
 * later calls go through Impl to that client. States are read from the received streams, while
 * modes and I/O go out as remote procedure calls. Motion commands share one outgoing message and
 * one sequence counter, both guarded by command_mutex. SwitchMode has to bring the robot into a
 * fitting mode first, because each motion command checks the current mode before it sends.
 */
#include "zum/robot.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>
#include <utility>

#include "runtime/base/interrupt.h"
#include "zum/wire/protocol.h"
#include "zum/zum_impl/robot_impl.h"

namespace korvel {
namespace zum {

namespace {

// Serves as the threshold for zero: a joint limit from the robot, or a velocity or acceleration
// limit from a caller, that is smaller than this is refused.
constexpr double kEps = std::numeric_limits<double>::epsilon();  // 2.220446049250313e-16
// About 1 degree per second. A motor at exactly this speed still counts as standing still.
constexpr double kStillVelocity = 0.017;                           // rad/s
// SwitchMode sleeps this long before each look at the motor velocities.
constexpr int kStopWaitStepMs = 10;
// How long construction waits for the remote procedures to be discovered
// before its first request: above the discovery's 3 s heartbeat period, so
// one lost discovery message (a loaded host drops some) does not fail a
// connection.
constexpr double kRemoteProcedureMatchWaitSec = 5.0;
// Caps the wait for standstill in SwitchMode; when it runs out, the switch goes on without another
// look at the velocities.
constexpr int kStopWaitLimitMs = 700;
constexpr int kModeReportPolls = 1000;  // 1 ms each
constexpr double kRecoveryMargin = 0.18;    // rad inside the violated limit
// Sent for every joint of the recovery motion, whichever of them lie outside their limits.
constexpr float kRecoveryMaxVel = 0.18f;
constexpr float kRecoveryMaxAcc = 0.5f;
constexpr auto kRecoveryPollPeriod = std::chrono::milliseconds(500);

using zum_wire::kSafetyInputEnablingButton;
using zum_wire::kSafetyInputEstop;
using zum_wire::Procedure;

// Gives the destination the length of the source and narrows each double to float, so an empty
// source leaves an empty field.
template <class Vec>
void AssignFloats(Vec& to, const std::vector<double>& from) {
  to.assign(from.begin(), from.end());
}

// For fields of fixed size: N comes from the source and nothing is resized, so the destination
// needs at least N elements.
template <class Arr, std::size_t N>
void AssignFloats(Arr& to, const std::array<double, N>& from) {
  for (std::size_t i = 0; i < N; ++i) to[i] = static_cast<float>(from[i]);
}

}  // namespace

// Compares magnitudes, so 0.018 and -0.018 both count as motion, and one moving motor is enough
// for false. An empty vector counts as still; a caller that must tell "no data" from "no motion"
// has to check the length first, as RunAutoRecovery does.
bool IsStill(const std::vector<double>& motor_velocity) {
  for (double v : motor_velocity) {
    if (std::fabs(v) > kStillVelocity) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Construction

Robot::Impl::Impl(const std::string& serial_number, const std::vector<std::string>& whitelist,
                  bool verbose_flag, bool lite_flag)
    : model_names(kModelNames), command_sequence(0), verbose(verbose_flag), lite(lite_flag) {
  if (verbose) {
    spdlog::info("| | | | | | | | | |  Korvel ZUM {}  | | | | | | | | | |", ZumVersion);
  }
  if (lite) spdlog::warn("[korvel::zum::Robot] This lite instance has limited functionalities");

  // Exactly one separator is required, an underscore or a dash but not both: "Ab4_061" and
  // "Ab4-061" pass, while "Ab4061", "Ab4--061" and "Ab4-06_1" are refused. The model name is cut
  // at this separator below, so the search for it cannot come up empty.
  std::size_t underscores = 0, dashes = 0;
  for (char c : serial_number) {
    if (c == '_') ++underscores;
    if (c == '-') ++dashes;
  }
  if (!((underscores == 1 && dashes == 0) || (underscores == 0 && dashes == 1))) {
    throw std::invalid_argument("[korvel::zum::Robot] Format of the provided robot serial number [" +
                                serial_number + "] is invalid");
  }

  std::string normalised;
  normalised.reserve(serial_number.size());
  // Brings both spellings to one form by dropping spaces and turning the underscore into a dash:
  // "Ab 4_06 1" becomes "Ab4-061", whose model name is "Ab4".
  for (char c : serial_number) {
    if (c == ' ') continue;
    normalised.push_back(c == '_' ? '-' : c);
  }
  const std::string model_name = normalised.substr(0, normalised.find('-'));

  // Index 0 never stands for a usable model: a name that matches entry 0 is refused below just
  // like one that matches nothing. The index found here later selects the nominal stiffness and
  // the rules that apply to single models.
  model_index = 0;
  bool found = false;
  for (std::size_t i = 0; i < model_names.size(); ++i) {
    if (model_names[i] == model_name) {
      model_index = static_cast<int32_t>(i);
      found = true;
      break;
    }
  }
  if (!found || model_index == 0) {
    throw std::logic_error("[korvel::zum::Robot] Robot model [" + model_name +
                           "] is not supported");
  }

  // Each step of the connection takes a while; an interrupt (the process's
  // check, runtime/base/interrupt.h) is looked for between them and in the
  // waits.
  korvel::base::ThrowIfInterrupted();
  client = std::make_shared<korvel::zum_impl::ZUMClient>(whitelist, verbose);
  // Uses the normalised serial number, not the caller's spelling. The requests below depend on
  // this step, so it has to come before them.
  client->Init(normalised, lite);

  // Bounded: a robot whose procedures never match fails below as before.
  client->WaitForRemoteProcedures(kRemoteProcedureMatchWaitSec);

  std::string version;
  if (!IsOk(client->operations_rpc.RequestServerVersion(version))) {
    throw std::runtime_error("[korvel::zum::Robot] Failed to sync server version");
  }
  // Only an identical version string is accepted. The test comes before the robot information is
  // requested, so a mismatch ends construction before that data is used.
  if (version != ZumVersion) {
    throw std::logic_error("[korvel::zum::Robot] Version of this client is incompatible with robot [" +
                           normalised + "]");
  }

  if (!IsOk(client->operations_rpc.RequestRobotInfo(robot_info))) {
    throw std::runtime_error("[korvel::zum::Robot] Failed to obtain robot information");
  }

  // The next three fields are set by the client and must follow RequestRobotInfo, which is handed
  // the whole record to fill.
  robot_info.serial_number = normalised;
  robot_info.model_name = model_names[static_cast<std::size_t>(model_index)];
  // External axes come first in the joint order and get an infinite nominal stiffness; the arm's
  // values are appended behind them. With DoF_e = 2 and seven arm values, entries 0 and 1 are
  // infinite and entries 2 to 8 hold the arm's values.
  robot_info.K_q_nom.assign(robot_info.DoF_e, std::numeric_limits<double>::infinity());

  const std::vector<double>* nominal = zum_wire::NominalJointStiffnessSet(model_index);
  // The null test has to come first, since nominal is dereferenced further down. The second lookup
  // also fills K_x_nom as its output.
  if (nominal == nullptr || !zum_wire::NominalCartesianStiffness(model_index, robot_info.K_x_nom)) {
    throw std::logic_error("[korvel::zum::Robot] Unsupported robot model");
  }
  // One nominal value per arm joint: an arm with fewer joints than its
  // model's set takes the set's first DoF_m values; joints beyond the set
  // get none, so that their stiffness fails the range check.
  const std::size_t arm_values = std::min<std::size_t>(robot_info.DoF_m, nominal->size());
  robot_info.K_q_nom.insert(robot_info.K_q_nom.end(), nominal->begin(),
                            nominal->begin() + static_cast<std::ptrdiff_t>(arm_values));

  // A limit this close to zero is taken as one the robot did not supply. RunAutoRecovery computes
  // its targets from q_min and q_max, so a zero there would send a joint to a wrong position.
  for (std::size_t i = 0; i < robot_info.DoF; ++i) {
    if (std::fabs(robot_info.q_min[i]) < kEps || std::fabs(robot_info.q_max[i]) < kEps ||
        std::fabs(robot_info.dq_max[i]) < kEps || std::fabs(robot_info.tau_max[i]) < kEps) {
      throw std::logic_error(
          "[korvel::zum::Robot] One or more robot joint limits received from server are invalid");
    }
  }

  if (verbose) spdlog::info("[korvel::zum::Robot] Initialization complete");
}

Robot::Impl::~Impl() = default;

// ---------------------------------------------------------------------------
// States

int Robot::Impl::CurrentCtrlMode() const {
  // Returns the raw code, which may lie outside the known modes. The cast keeps 16 bits as a
  // signed number, so 0xFFFF reads as -1 and fails the range checks in mode() and SwitchMode.
  return static_cast<int16_t>(client->states_sub.CurrExtCtrlMode());
}

// Maps the raw code straight onto Mode, which works only while Mode and qel::ExtCtrlMode number
// their modes alike. A negative code or one above AUTO_RECOVERY becomes UNKNOWN.
Mode Robot::Impl::mode() const {
  const int m = CurrentCtrlMode();
  if (m >= 0 && m <= static_cast<int>(qel::ExtCtrlMode::AUTO_RECOVERY)) {
    return static_cast<Mode>(m);
  }
  return Mode::UNKNOWN;
}

// Returns a copy, and two calls may see different samples. Code that needs several fields of the
// same sample should take one copy and read them all from it.
RobotStates Robot::Impl::states() const { return client->data_stream.GetRobotStates(); }

bool Robot::Impl::stopped() const { return IsStill(states().motor_velocity); }

OperationalStatus Robot::Impl::operational_status() const {
  // The three inputs are read one after another, and nothing here ties them to the same sample.
  return korvel::zum_impl::DeriveOperationalStatus(
      client->data_stream.GetSystemState(), client->data_stream.SafetyBoardState(),
      client->data_stream.SafetyInputs()[kSafetyInputEstop]);
}

// ---------------------------------------------------------------------------
// Modes and motion commands

TimelinessLimitReached::TimelinessLimitReached(std::string serial_number, const Figures& figures)
    : std::runtime_error("[korvel::zum::Robot] Timeliness failure counter has reached limit"),
      serial_number_(std::move(serial_number)),
      figures_(figures) {}

// Called by the Stream methods before they take command_mutex. It locks that mutex itself, so
// calling it with the mutex held would deadlock.
void Robot::Impl::ThrowIfTimelinessLimitReached() {
  // The exchange clears the flag as it reads it, so one raised limit causes one exception, and the
  // next streamed command goes through unless the flag has been raised again.
  if (!client->timeliness_limit_reached.exchange(false)) return;
  // The monitor wrote its figures before it raised the flag.
  TimelinessLimitReached::Figures f;
  // Relaxed loads are enough here because the exchange above already orders them after the
  // monitor's writes.
  f.reports = client->raised_reports.load(std::memory_order_relaxed);
  f.limit = client->raised_limit.load(std::memory_order_relaxed);
  f.first_report_ns = client->raised_first_ns.load(std::memory_order_relaxed);
  f.last_report_ns = client->raised_last_ns.load(std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(command_mutex);
    // The stream figures are copied only if they belong to the current timeliness epoch. Otherwise
    // they describe streaming from before a reset, and the exception keeps the default values of
    // Figures.
    if (pace.epoch == client->timeliness_epoch.load()) {
      f.streamed = pace.streamed;
      f.longest_stream_gap_ns = pace.longest_gap_ns;
      f.longest_stream_gap_end_ns = pace.longest_gap_end_ns;
    }
  }
  throw TimelinessLimitReached(robot_info.serial_number, f);
}

// Must be called after Publish and with command_mutex still held: it reads the end time of the
// write just made and updates pace, which that mutex guards. Writes ending at 1, 2 and 5 ms give
// three streamed commands and a longest gap of 3 ms that ends at 5 ms.
void Robot::Impl::NoteStreamed() noexcept {
  const uint32_t epoch = client->timeliness_epoch.load();
  const int64_t now = client->commands_pub.last_write_end_ns();
  // A new epoch starts the record afresh, so a pause that spans the reset is not counted as a gap.
  // The first command of an epoch has no predecessor and only sets last_ns.
  if (pace.epoch != epoch) {
    pace = StreamPace();
    pace.epoch = epoch;
  } else if (pace.streamed != 0 && now - pace.last_ns > pace.longest_gap_ns) {
    pace.longest_gap_ns = now - pace.last_ns;
    pace.longest_gap_end_ns = now;
  }
  ++pace.streamed;
  pace.last_ns = now;
}

// The motion methods call this before they touch the publisher's message, as a lite instance or an
// uninitialised publisher cannot send one.
void Robot::Impl::RequireFull(const char* method) const {
  if (lite || !client->commands_pub.initialized()) {
    throw std::logic_error(Tag(method) + " Motion commands are not available on a lite instance");
  }
}

// Reaches the target by way of IDLE: it checks the request, idles the robot and waits for
// standstill, requests the target, resets the command state and waits for the new mode to be
// reported. It blocks the caller throughout, so it does not belong in a control cycle.
void Robot::Impl::SwitchMode(Mode target) {
  const std::string tag = Tag("SwitchMode");
  const int t = static_cast<int>(target);
  // The range test relies on the modes from IDLE to NRT_SUPER_PRIMITIVE being numbered without
  // gaps. It also bounds t before it is used as an index into ExtCtrlModeStr.
  if (t < static_cast<int>(Mode::IDLE) || t > static_cast<int>(Mode::NRT_SUPER_PRIMITIVE)) {
    throw std::invalid_argument(tag + " Invalid control mode input");
  }
  // Depends on the order of the enum as well: every mode numbered from RT_JOINT_TORQUE to
  // NRT_JOINT_POSITION is refused for this model.
  if (model_index == kModelIndexNoJointModes && t >= static_cast<int>(Mode::RT_JOINT_TORQUE) &&
      t <= static_cast<int>(Mode::NRT_JOINT_POSITION)) {
    throw std::invalid_argument(tag + " Control mode [" + ExtCtrlModeStr[t] +
                                "] is not yet supported on " +
                                model_names[static_cast<std::size_t>(model_index)]);
  }
  // A lite instance skips this test, so it may ask for a switch whatever the operational status.
  if (!lite) {
    if (!zum_wire::IsOperational(operational_status())) {
      throw std::logic_error(tag + " Robot is not operational");
    }
  }
  const int current = CurrentCtrlMode();
  if (current < static_cast<int>(qel::ExtCtrlMode::IDLE) ||
      current > static_cast<int>(qel::ExtCtrlMode::AUTO_RECOVERY)) {
    throw std::logic_error(tag + " Robot is in an unknown control mode");
  }

  // Records whether a request was sent. Asking for IDLE while already in IDLE sends nothing, and
  // the wait for a report at the end is then skipped.
  bool requested = false;
  // Even a switch to the mode that is already active passes through IDLE, so it interrupts a
  // running motion.
  if (current != static_cast<int>(qel::ExtCtrlMode::IDLE)) {
    if (!IsOk(client->operations_rpc.SwitchCtrlMode(qel::ExtCtrlMode::IDLE))) {
      throw std::runtime_error(tag + " Failed to switch control mode to IDLE");
    }
    requested = true;
    int elapsed_ms = 0;
    // Sleeps before it looks, so the velocities are checked at 10, 20 and so on up to 690 ms. At
    // 700 ms the loop ends without a check.
    while (true) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kStopWaitStepMs));
      elapsed_ms += kStopWaitStepMs;
      if (elapsed_ms >= kStopWaitLimitMs) break;
      if (IsStill(states().motor_velocity)) break;
    }
    spdlog::debug("[korvel::zum::Robot] Time taken to decelerate and stop the robot: {} ms",
                  elapsed_ms);
  }
  if (target != Mode::IDLE) {
    if (!IsOk(client->operations_rpc.SwitchCtrlMode(static_cast<qel::ExtCtrlMode>(t)))) {
      throw std::runtime_error(tag + " Failed to switch control mode to [" + ExtCtrlModeStr[t] +
                               "]");
    }
    requested = true;
  }

  {
    // Starts the new mode with an empty message and a fresh count: the counter is incremented
    // before use, so the next command carries number 1. The lock keeps another thread's command
    // from being cleared halfway through its assembly.
    std::lock_guard<std::mutex> lock(command_mutex);
    command_sequence = 0;
    client->commands_pub.Clear();
  }

  // The robot has accepted the switch; wait until its state stream reports
  // the new mode, so that a mode-gated call right after this one sees it.
  if (requested) {
    bool reported = false;
    // Each poll sleeps for at least 1 ms, so the wait lasts a second or somewhat longer before it
    // gives up.
    for (int poll = 0; poll < kModeReportPolls; ++poll) {
      if (CurrentCtrlMode() == t) {
        reported = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Reads the mode once more, because the report may have arrived during the last sleep.
    if (!reported && CurrentCtrlMode() != t) {
      throw std::runtime_error(tag + " Robot did not report control mode [" + ExtCtrlModeStr[t] +
                               "] after the switch");
    }
  }

  if (verbose) spdlog::info("[korvel::zum::Robot] Control mode switched to [{}]", ExtCtrlModeStr[t]);
}

// Sends a procedure that takes only integers; the other argument lists stay empty, and callers
// pass switches as 0 or 1. Failure is only returned here, and each caller turns it into an
// exception with its own message.
QelSt Robot::Impl::Call(zum_wire::Procedure procedure, const std::vector<int32_t>& ints) {
  return client->operations_rpc.GeneralCall(zum_wire::Id(procedure), "", ints, {}, {}, "");
}

// ---------------------------------------------------------------------------
// Robot: connection and states

Robot::Robot(const std::string& serial_number,
             const std::vector<std::string>& network_interface_whitelist, bool verbose, bool lite)
    : impl_(std::make_unique<Impl>(serial_number, network_interface_whitelist, verbose, lite)) {}

// Defaulted here, where Impl is a complete type, since deleting the object behind impl_ needs its
// full definition.
Robot::~Robot() = default;

bool Robot::lite() const { return impl_->lite; }
bool Robot::connected() const { return impl_->client->connected.load(); }
// Returns a copy of the whole record, vectors included. It is better fetched once than in every
// control cycle.
RobotInfo Robot::info() const { return impl_->robot_info; }
void Robot::SetTimelinessFailureLimit(uint32_t limit) {
  // Relaxed order is enough, as no other data is published together with the limit.
  impl_->client->timeliness_failure_limit.store(limit, std::memory_order_relaxed);
}
void Robot::ResetTimelinessFailures() { impl_->client->ResetTimeliness(); }

Mode Robot::mode() const { return impl_->mode(); }
RobotStates Robot::states() const { return impl_->states(); }
bool Robot::stopped() const { return impl_->stopped(); }
OperationalStatus Robot::operational_status() const { return impl_->operational_status(); }
bool Robot::operational() const { return zum_wire::IsOperational(impl_->operational_status()); }
bool Robot::busy() const { return impl_->client->states_sub.ProgramRunning(); }
bool Robot::fault() const {
  return zum_wire::IsFaultState(zum_wire::SystemStateOf(impl_->client->data_stream.GetSystemState()));
}
bool Robot::reduced() const {
  return impl_->client->data_stream.SafetyBoardState() == zum_wire::Code(qel::SafetyBoardState::REDUCED);
}
bool Robot::recovery() const {
  return impl_->client->data_stream.SafetyBoardState() == zum_wire::Code(qel::SafetyBoardState::RECOVERY);
}
bool Robot::estop_released() const {
  // The input reads true while the E-stop is not released, hence the negation.
  return !impl_->client->data_stream.SafetyInputs()[kSafetyInputEstop];
}
bool Robot::enabling_button_pressed() const {
  return impl_->client->data_stream.SafetyInputs()[kSafetyInputEnablingButton];
}
std::array<bool, 18> Robot::digital_inputs() const {
  return impl_->client->data_stream.GetDigitalInput();
}

// ---------------------------------------------------------------------------
// Robot: modes and motion commands

void Robot::SwitchMode(Mode mode) { impl_->SwitchMode(mode); }

// Runs the full switch to IDLE and so shares its checks and waits: on a full instance it throws if
// the robot is not operational. Whatever the cause, the caller sees the same runtime_error,
// without the original message.
void Robot::Stop() {
  try {
    impl_->SwitchMode(Mode::IDLE);
  } catch (const std::exception&) {
    throw std::runtime_error("[korvel::zum::Robot::Stop] Failed to stop the robot");
  }
}

void Robot::StreamJointTorque(const std::vector<double>& torques, bool enable_gravity_comp,
                              bool enable_soft_limits) {
  Impl& im = *impl_;
  // The checks run from here down to the lock, so a refused command leaves the shared message and
  // the sequence counter untouched.
  im.RequireFull("StreamJointTorque");
  const std::string_view tag = "[korvel::zum::Robot::StreamJointTorque]";
  if (im.CurrentCtrlMode() != static_cast<int>(Mode::RT_JOINT_TORQUE)) {
    throw std::logic_error(std::string(tag) + " Robot is not in an applicable control mode");
  }
  im.ThrowIfTimelinessLimitReached();
  if (torques.size() != im.robot_info.DoF) {
    throw std::invalid_argument(std::string(tag) +
                                " Size of input vector [torques] does not match robot DoF");
  }
  // Held from filling the message until it is published and counted, so commands from two threads
  // cannot mix their fields, and sequence numbers go out in rising order.
  std::lock_guard<std::mutex> lock(im.command_mutex);
  auto& msg = im.client->commands_pub.message();
  auto& jc = msg.joint_commands();
  AssignFloats(jc.torque(), torques);
  // The message is reused from one command to the next, so the fields this command does not use
  // have to be emptied or they would go out again with old values.
  jc.position().clear();
  jc.velocity().clear();
  jc.acceleration().clear();
  jc.max_vel().clear();
  jc.max_acc().clear();
  // The message's flags say "disable" while the parameters say "enable", so both are inverted.
  jc.disable_gravity_comp(!enable_gravity_comp);
  jc.disable_soft_limit(!enable_soft_limits);
  msg.sequence_num(++im.command_sequence);
  im.client->commands_pub.Publish();
  im.NoteStreamed();
}

void Robot::StreamJointPosition(const std::vector<double>& positions,
                                const std::vector<double>& velocities,
                                const std::vector<double>& accelerations) {
  Impl& im = *impl_;
  im.RequireFull("StreamJointPosition");
  const std::string_view tag = "[korvel::zum::Robot::StreamJointPosition]";
  const int m = im.CurrentCtrlMode();
  if (m != static_cast<int>(Mode::RT_JOINT_IMPEDANCE) &&
      m != static_cast<int>(Mode::RT_JOINT_POSITION)) {
    throw std::logic_error(std::string(tag) + " Robot is not in an applicable control mode");
  }
  im.ThrowIfTimelinessLimitReached();
  const std::size_t dof = im.robot_info.DoF;
  if (positions.size() != dof) {
    throw std::invalid_argument(std::string(tag) +
                                " Size of input vector [positions] does not match robot DoF");
  }
  if (velocities.size() != dof) {
    throw std::invalid_argument(std::string(tag) +
                                " Size of input vector [velocities] does not match robot DoF");
  }
  if (accelerations.size() != dof) {
    throw std::invalid_argument(std::string(tag) +
                                " Size of input vector [accelerations] does not match robot DoF");
  }
  std::lock_guard<std::mutex> lock(im.command_mutex);
  auto& msg = im.client->commands_pub.message();
  auto& jc = msg.joint_commands();
  // Sends explicit zero torques, one per joint, in place of whatever the reused message held
  // before.
  jc.torque().assign(dof, 0.0f);
  AssignFloats(jc.position(), positions);
  AssignFloats(jc.velocity(), velocities);
  AssignFloats(jc.acceleration(), accelerations);
  jc.max_vel().clear();
  jc.max_acc().clear();
  // Both flags are written as well, since the reused message would otherwise keep what a torque
  // command had set.
  jc.disable_gravity_comp(false);
  jc.disable_soft_limit(false);
  msg.sequence_num(++im.command_sequence);
  im.client->commands_pub.Publish();
  im.NoteStreamed();
}

void Robot::SendJointPosition(const std::vector<double>& positions,
                              const std::vector<double>& velocities,
                              const std::vector<double>& max_vel,
                              const std::vector<double>& max_acc) {
  // Unlike the Stream methods, this one neither checks the timeliness limit nor counts towards the
  // stream's pace.
  Impl& im = *impl_;
  im.RequireFull("SendJointPosition");
  const std::string tag = Tag("SendJointPosition");
  const int m = im.CurrentCtrlMode();
  if (m != static_cast<int>(Mode::NRT_JOINT_IMPEDANCE) &&
      m != static_cast<int>(Mode::NRT_JOINT_POSITION)) {
    throw std::logic_error(tag + " Robot is not in an applicable control mode");
  }
  const std::size_t dof = im.robot_info.DoF;
  const std::pair<const std::vector<double>*, const char*> sized[] = {
      {&positions, "positions"}, {&velocities, "velocities"}, {&max_vel, "max_vel"},
      {&max_acc, "max_acc"}};
  for (const auto& s : sized) {
    if (s.first->size() != dof) {
      throw std::invalid_argument(tag + " Size of input vector [" + s.second +
                                  "] does not match robot DoF");
    }
  }
  for (const auto* limits : {&max_vel, &max_acc}) {
    for (double v : *limits) {
      // Written as a negated comparison so that NaN is refused too; a test for v < kEps would let
      // it through.
      if (!(v >= kEps)) {
        throw std::invalid_argument(tag +
                                    " Input parameters [max_vel] and [max_acc] must be greater than 0");
      }
    }
  }
  // Built in a local message, so the lock below is needed only to hand it over, number it and
  // publish it.
  zum_msgs::msg::JointCommands jc;
  AssignFloats(jc.position(), positions);
  AssignFloats(jc.velocity(), velocities);
  AssignFloats(jc.max_vel(), max_vel);
  AssignFloats(jc.max_acc(), max_acc);
  std::lock_guard<std::mutex> lock(im.command_mutex);
  im.client->commands_pub.SetJointCommands(jc, ++im.command_sequence);
  im.client->commands_pub.Publish();
}

void Robot::StreamCartesianMotionForce(const std::array<double, 7>& pose,
                                       const std::array<double, 6>& wrench,
                                       const std::array<double, 6>& velocity,
                                       const std::array<double, 6>& acceleration) {
  Impl& im = *impl_;
  im.RequireFull("StreamCartesianMotionForce");
  if (im.CurrentCtrlMode() != static_cast<int>(Mode::RT_CARTESIAN_MOTION_FORCE)) {
    throw std::logic_error(
        "[korvel::zum::Robot::StreamCartesianMotionForce] Robot is not in an applicable control "
        "mode");
  }
  // No length checks are needed from here on, because the array types fix the sizes.
  im.ThrowIfTimelinessLimitReached();
  std::lock_guard<std::mutex> lock(im.command_mutex);
  auto& msg = im.client->commands_pub.message();
  auto& cc = msg.cartesian_commands();
  AssignFloats(cc.pose(), pose);
  AssignFloats(cc.wrench(), wrench);
  AssignFloats(cc.velocity(), velocity);
  AssignFloats(cc.acceleration(), acceleration);
  // A streamed command carries no motion limits of its own; the zeros replace any that a
  // SendCartesianMotionForce call left in the reused message.
  cc.max_linear_vel(0.0f);
  cc.max_angular_vel(0.0f);
  cc.max_linear_acc(0.0f);
  cc.max_angular_acc(0.0f);
  msg.sequence_num(++im.command_sequence);
  im.client->commands_pub.Publish();
  im.NoteStreamed();
}

void Robot::SendCartesianMotionForce(const std::array<double, 7>& pose,
                                     const std::array<double, 6>& wrench,
                                     const std::array<double, 6>& velocity,
                                     double max_linear_vel, double max_angular_vel,
                                     double max_linear_acc, double max_angular_acc) {
  Impl& im = *impl_;
  im.RequireFull("SendCartesianMotionForce");
  const std::string tag = Tag("SendCartesianMotionForce");
  const int m = im.CurrentCtrlMode();
  if (m != static_cast<int>(Mode::NRT_CARTESIAN_MOTION_FORCE) &&
      m != static_cast<int>(Mode::NRT_SUPER_PRIMITIVE)) {
    throw std::logic_error(tag + " Robot is not in an applicable control mode");
  }
  // As in SendJointPosition, the negated form also refuses NaN.
  if (!(max_linear_vel >= kEps) || !(max_angular_vel >= kEps) || !(max_linear_acc >= kEps) ||
      !(max_angular_acc >= kEps)) {
    throw std::invalid_argument(tag +
                                " Input parameters [max_linear_vel, max_angular_vel, "
                                "max_linear_acc, max_angular_acc] must be greater than 0");
  }
  zum_msgs::msg::CartesianCommands cc;
  AssignFloats(cc.pose(), pose);
  AssignFloats(cc.wrench(), wrench);
  AssignFloats(cc.velocity(), velocity);
  cc.max_linear_vel(static_cast<float>(max_linear_vel));
  cc.max_angular_vel(static_cast<float>(max_angular_vel));
  cc.max_linear_acc(static_cast<float>(max_linear_acc));
  cc.max_angular_acc(static_cast<float>(max_angular_acc));
  std::lock_guard<std::mutex> lock(im.command_mutex);
  im.client->commands_pub.SetCartesianCommands(cc, ++im.command_sequence);
  im.client->commands_pub.Publish();
}

// Moves each joint that is outside its position limits back inside and holds the others. It blocks
// until the arm stands still, with no time limit of its own, and returns at once if the safety
// board does not report recovery.
void Robot::RunAutoRecovery() {
  Impl& im = *impl_;
  im.RequireFull("RunAutoRecovery");
  const std::string tag = Tag("RunAutoRecovery");
  if (im.client->data_stream.SafetyBoardState() != static_cast<int>(qel::SafetyBoardState::RECOVERY)) {
    spdlog::debug("{} Robot system is not in recovery state, nothing to be done", tag);
    return;
  }
  // Requested directly, because SwitchMode would insist on an operational robot and pass through
  // IDLE first.
  if (!IsOk(im.client->operations_rpc.SwitchCtrlMode(qel::ExtCtrlMode::AUTO_RECOVERY))) {
    throw std::runtime_error(tag + " Failed to enter automatic recovery mode");
  }
  const std::size_t dof = im.robot_info.DoF;
  const std::string wrong_length = tag + " Robot states do not match robot DoF";

  // A single copy serves the length check and all targets, so they come from the same sample.
  const RobotStates snapshot = im.states();
  if (snapshot.link_position.size() != dof) throw std::runtime_error(wrong_length);
  std::vector<double> targets(dof);
  for (std::size_t i = 0; i < dof; ++i) {
    const double q = snapshot.link_position[i];
    // With q_max = 2.0, a joint at 2.1 gets the target 1.82; with q_min = -2.0, one at -2.1 gets
    // -1.82. A joint within its limits gets its present position as the target.
    if (q > im.robot_info.q_max[i]) {
      targets[i] = im.robot_info.q_max[i] - kRecoveryMargin;
    } else if (q < im.robot_info.q_min[i]) {
      targets[i] = im.robot_info.q_min[i] + kRecoveryMargin;
    } else {
      targets[i] = q;
    }
  }
  zum_msgs::msg::JointCommands jc;
  AssignFloats(jc.position(), targets);
  jc.velocity().assign(dof, 0.0f);
  jc.acceleration().assign(dof, 0.0f);
  jc.max_vel().assign(dof, kRecoveryMaxVel);
  jc.max_acc().assign(dof, kRecoveryMaxAcc);
  {
    std::lock_guard<std::mutex> lock(im.command_mutex);
    im.client->commands_pub.SetJointCommands(jc, ++im.command_sequence);
    im.client->commands_pub.Publish();
  }
  if (im.verbose) spdlog::info("{} Automatic recovery in progress ...", tag);

  // Wait for the arm to stand still. A lost link or a sample of the wrong
  // length ends the wait with an error instead of waiting for ever.
  while (true) {
    // Sleeping before the first look gives the arm time to start moving; otherwise it could be
    // found still before the motion had begun and the wait would end too early.
    std::this_thread::sleep_for(kRecoveryPollPeriod);
    if (!im.client->connected.load()) {
      throw std::runtime_error(tag + " Connection to the robot was lost during recovery");
    }
    const RobotStates s = im.states();
    // Has to come before IsStill, which would take an empty sample for standstill.
    if (s.motor_velocity.size() != dof) throw std::runtime_error(wrong_length);
    if (IsStill(s.motor_velocity)) break;
  }
  if (im.verbose) spdlog::info("{} Automatic recovery complete, please reboot the robot", tag);
}

// ---------------------------------------------------------------------------
// Robot: enabling, fault clearing and robot I/O

void Robot::Enable() {
  const std::string tag = Tag("Enable");
  if (!impl_->client->connected.load()) throw std::logic_error(tag + " Robot is not connected");
  if (!estop_released()) throw std::logic_error(tag + " E-stop is not released");
  // Returning normally means only that the request was delivered. Whether the robot has become
  // operational must be read from operational() afterwards.
  if (!IsOk(impl_->Call(Procedure::Enable))) throw std::runtime_error(tag + " Failed to deliver the request");
}

bool Robot::ClearFault(unsigned timeout_sec) {
  if (!IsOk(impl_->Call(Procedure::ClearFault))) {
    throw std::runtime_error(Tag("ClearFault") + " Failed to deliver the request");
  }
  // Looks once a second and returns at the first look without a fault: with a timeout of 3 it
  // looks after about 1, 2 and 3 seconds. A timeout of 0 sends the request and returns false
  // without looking.
  for (unsigned attempt = 1; attempt <= timeout_sec; ++attempt) {
    korvel::base::SleepInterruptible(std::chrono::seconds(1));
    if (!fault()) return true;
  }
  return false;
}

void Robot::SetDigitalOutputs(const std::map<unsigned, bool>& digital_outputs) {
  const std::string tag = Tag("SetDigitalOutputs");
  // Ports the caller did not name stay at -1, apart from 0 for off and 1 for on: {0: true, 2:
  // false} gives 1, -1, 0 and then -1 for the rest. A bad port index throws before anything is
  // sent, so no part of the map is applied.
  std::vector<int32_t> ports(zum_wire::kDigitalPortCount, -1);
  for (const auto& entry : digital_outputs) {
    if (entry.first >= zum_wire::kDigitalPortCount) {
      throw std::invalid_argument(tag + " Input map contains port index outside the valid range");
    }
    ports[entry.first] = entry.second ? 1 : 0;
  }
  if (!IsOk(impl_->Call(Procedure::SetDigitalOutputs, ports))) {
    throw std::runtime_error(tag + " Failed to deliver the request");
  }
}

void Robot::LockExternalAxes(bool toggle) {
  const std::string tag = Tag("LockExternalAxes");
  if (mode() != Mode::IDLE) throw std::logic_error(tag + " Robot is not in IDLE mode");
  if (!IsOk(impl_->Call(Procedure::LockExternalAxes, {toggle ? 1 : 0}))) {
    throw std::runtime_error(tag + " Failed to deliver the request");
  }
}

void Robot::SyncWithPositioner(bool sync) {
  if (!IsOk(impl_->Call(Procedure::SyncWithPositioner, {sync ? 1 : 0}))) {
    throw std::runtime_error(Tag("SyncWithPositioner") + " Failed to deliver the request");
  }
}

void Robot::SetVelocityScale(unsigned velocity_scale) {
  const std::string tag = Tag("SetVelocityScale");
  const Mode m = mode();
  if (m != Mode::NRT_PLAN_EXECUTION && m != Mode::NRT_PRIMITIVE_EXECUTION) {
    throw std::logic_error(tag + " Robot is not in an applicable control mode");
  }
  // Zero is accepted. The check also keeps the value well within int32_t for the cast below.
  if (velocity_scale > 100) {
    throw std::invalid_argument(tag + " Input parameter [velocity_scale] cannot exceed 100%");
  }
  if (!IsOk(impl_->Call(Procedure::SetVelocityScale, {static_cast<int32_t>(velocity_scale)}))) {
    throw std::runtime_error(tag + " Failed to deliver the request");
  }
}

void Robot::Brake(bool engage) {
  const std::string tag = Tag("Brake");
  if (impl_->model_index != kModelIndexMedical) {
    throw std::logic_error(tag + " This function is only available to medical robots");
  }
  // Standstill is required for releasing the brakes as well as for engaging them.
  if (!impl_->stopped()) throw std::logic_error(tag + " Robot is not fully stopped");
  if (!IsOk(impl_->Call(Procedure::Brake, {engage ? 1 : 0}))) {
    throw std::runtime_error(tag + (engage ? " Failed to engage the robot brakes"
                                           : " Failed to release the robot brakes"));
  }
}

void Robot::SetPassiveForceControl(bool toggle) {
  const std::string tag = Tag("SetPassiveForceControl");
  if (mode() != Mode::IDLE) throw std::logic_error(tag + " Robot is not in IDLE mode");
  if (!IsOk(impl_->Call(Procedure::SetPassiveForceControl, {toggle ? 1 : 0}))) {
    throw std::runtime_error(tag + " Failed to deliver the request");
  }
}

// Returns the events by value, so the caller's list does not change when later events arrive.
std::vector<RobotEvent> Robot::event_log() const { return impl_->client->log_event.Events(); }

}  // namespace zum
}  // namespace korvel
