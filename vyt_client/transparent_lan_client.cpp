/*
 * Runs a leader and a follower robot as one force-coupled pair. Step, called once per control
 * tick, reads both robots' records, halts the pair on a stale or unsound sample, refreshes the
 * law's state, computes the targets and streams one to each robot. Init has to succeed before
 * Start, and Start before Engage; Stop undoes both Init and Start. cycle_mutex_ keeps a cycle
 * apart from Init and Stop, while settings made by a caller reach the cycle through atomics and
 * Store/Load slots that it reads once per tick. The single operations of the law at the end work
 * on the same law_ state and take no lock of their own.
 */
#include "vyt_client/transparent_lan_client.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "vyt_client/control_loop.h"
#include "vyt_client/frame_queries.h"
#include "vyt_client/interrupt.h"
#include "vyt_client/network_config.h"
#include "vyt_client/sample_check.h"

namespace korvel {
namespace vyt_client {

namespace {

const std::string kLanTag = "[korvel::vyt::TransparentCartesianTeleopLAN]";
const std::string kLanInitTag = "[korvel::vyt::TransparentCartesianTeleopLAN::Init]";
const std::string kStopTag = "[korvel::vyt::TransparentCartesianTeleopLAN::Stop]";
// A cycle longer than this counts as slow. It lies just under the 1 ms step, so a cycle is counted
// when it has used up nearly its whole tick.
constexpr double kSlowCycleMs = 0.99;

// Milliseconds of the steady clock, cut to whole microseconds first: 1234567 us gives 1234.567.
// Only the difference of two readings means anything, and a change of the system time does not
// disturb it.
double NowMs() {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count()) *
         0.001;
}

std::string NotStarted(const char* method) {
  return "[korvel::vyt::TransparentCartesianTeleopLAN::" + std::string(method) +
         "] Teleoperation control loop is not started yet";
}

// A cap the robot would take but no operator could give (negative values are
// the robot client's to refuse, with its own text).
void CheckContactWrench(const char* method, const std::array<double, 6>& w) {
  if (!ContactWrenchSettingInRange(w)) {
    throw std::invalid_argument("[korvel::vyt::TransparentCartesianTeleopLAN::" + std::string(method) +
                                "] Input parameter [max_wrench] contains value outside the valid range");
  }
}

// Joint positions of a caller into the law's joint array; the model's own
// error for a length other than the robot's DoF.
void ToJointArray(const std::vector<double>& q, std::size_t dof, JointArray& out) {
  if (q.size() != dof) {
    throw std::invalid_argument(
        "[korvel::zum::Model::Update] Size of input vector [positions] does not match robot DoF");
  }
  // The second bound keeps the writes inside the fixed array whatever DoF is passed. Entries from
  // dof on are left as they were, so the callers hand in a zeroed array.
  for (std::size_t i = 0; i < dof && i < kMaxDoF; ++i) out[i] = q[i];
}

}  // namespace

// Static, so all clients in a process share both counters. The cycle count also paces the repeated
// warnings and the reset of the slow count.
std::atomic<uint32_t> TransparentLANClient::cycle_count{0};
std::atomic<uint64_t> TransparentLANClient::slow_cycle_count{0};

// Connects and checks both robots before the object exists. A refusal anywhere in the body throws,
// and the members built so far, such as the claims, robots and models, are then released by their
// own destructors.
TransparentLANClient::TransparentLANClient(const std::string& leader, const std::string& follower,
                                           const std::vector<std::string>& whitelist)
    : leader_sn(leader), follower_sn(follower) {
  InitLanLaw(law_);
  ReserveStates(leader_states);
  ReserveStates(follower_states);
  frame::Translate(kLanTag, [&] {
    validateNetworkConfig(whitelist);
    spdlog::info("[korvel::vyt::TransparentCartesianTeleopLAN] Connecting to robot pair [{}]-[{}]", leader_sn,
                 follower_sn);
    // One driver per robot: both are claimed before either is connected.
    leader_claim_ = RobotClaim(leader_sn, kLanTag);
    follower_claim_ = RobotClaim(follower_sn, kLanTag);
    frame::LogLevelGuard level(spdlog::level::err);
    leader_robot = std::make_shared<korvel::zum::Robot>(leader_sn, whitelist, false, false);
    follower_robot = std::make_shared<korvel::zum::Robot>(follower_sn, whitelist, false, false);
    leader_model = std::make_unique<korvel::zum::Model>(*leader_robot, kModelGravity);
    follower_model = std::make_unique<korvel::zum::Model>(*follower_robot, kModelGravity);
    // Reached only when both robots and both models were built; an exception above leaves the
    // guard uncommitted.
    level.Commit(spdlog::level::info);
  });
  spdlog::info("[korvel::vyt::TransparentCartesianTeleopLAN] Connected to all robots");
  leader_info = leader_robot->info();
  follower_info = follower_robot->info();
  const std::string pair = "pair [" + leader_sn + "]-[" + follower_sn + "]";
  flags.Drive(kLanTag, {{leader_robot.get(), pair}, {follower_robot.get(), pair}});

  // The law holds seven arm joints; anything else is refused before it is
  // read.
  CheckArmShape(leader_info, kLanTag);
  CheckArmShape(follower_info, kLanTag);
  leader_limits_ = LimitsOf(leader_info);
  follower_limits_ = LimitsOf(follower_info);
  // The readers are bound before the virtual-body parameters are set, because InitVBModelParams
  // works out each arm's reach through its reader and limits.
  leader_reader_.Bind(leader_robot.get(), leader_model.get(), leader_limits_);
  follower_reader_.Bind(follower_robot.get(), follower_model.get(), follower_limits_);
  // Virtual-body parameters and the arms' reach.
  InitLocalVBModelParams();
  InitRemoteVBModelParams();

  // The law couples the arms through their external wrenches, and Init zeroes the sensors these
  // rest on, so a robot without one is refused here rather than at Init.
  if (!leader_info.has_FT_sensor) {
    throw std::logic_error(kLanTag + " A force-torque (FT) sensor is not installed on robot [" + leader_sn + "]");
  }
  if (!follower_info.has_FT_sensor) {
    throw std::logic_error(kLanTag + " A force-torque (FT) sensor is not installed on robot [" + follower_sn + "]");
  }
  // Both robots of the pair are of a model the law is made for.
  for (const korvel::zum::RobotInfo* info : {&leader_info, &follower_info}) {
    // A result of 0 stands for a model that is not supported. The leader is looked at first, so it
    // is the one named when neither is.
    if (getRobotModel(info->model_name) == 0) {
      throw std::logic_error(kLanTag + " " + info->model_name + " is not supported.");
    }
  }
}

TransparentLANClient::~TransparentLANClient() = default;

// --- life cycle --------------------------------------------------------------

void TransparentLANClient::WaitForCycleToEnd() { std::lock_guard<std::mutex> wait(cycle_mutex_); }

// Leaves the pair initialized but not started: nothing is streamed until Start is called, also
// when the pair was running before.
void TransparentLANClient::Init(bool limit_wrist_singular) {
  // A running pair stops streaming before its robots are switched.
  started.store(false);
  // Clearing the flag only turns away later steps. One that has already passed its checks holds
  // cycle_mutex_ and may still stream, so it has to finish before the robots are enabled and their
  // sensors zeroed.
  WaitForCycleToEnd();
  // Interrupted by the caller (Ctrl-C), or failed: neither robot is left
  // moving.
  StopRobotsIfFailed(
      {leader_robot, follower_robot}, frame::kWaitStaleBoundNs,
      [&] {
        // The three calls share one failure path: an exception in any of them concerns both
        // robots, even if only one was being prepared.
        Enable();
        InitLocalRobot(limit_wrist_singular);
        InitRemoteRobot(limit_wrist_singular);
      },
      kLanInitTag);
  {
    // Seeding writes the law_ state that a cycle works on, hence the lock. A step that comes
    // meanwhile is skipped, as Step only tries the mutex. The samples are read anew here, after
    // the robots were prepared.
    std::lock_guard<std::mutex> cycle(cycle_mutex_);
    InitLocalVBModelStates();
    InitRemoteVBModelStates();
  }
  flags.Arm();
  initialized.store(true);
  // Must follow the store of initialized, because SetFollowerCartStiff throws while that flag is
  // false. Each Init thus also puts both robots' stiffness back to the defaults.
  SetCartStiff();
}

void TransparentLANClient::Start() {
  if (!initialized.load()) {
    throw std::logic_error(
        "[korvel::vyt::TransparentCartesianTeleopLAN::Start] Initialization sequence has not been triggered yet");
  }
  // On a running pair this changes nothing: it goes on running (and its
  // robots' late-command reports count on).
  if (!started.load()) flags.Arm();
  // Published after the arming, so the first step that sees the flag finds the guard flags already
  // armed.
  started.store(true);
}

void TransparentLANClient::Stop() {
  // With initialized cleared as well, a later Start throws until Init has run again.
  initialized.store(false);
  started.store(false);
  // Step reads both flags again once it holds the mutex, so after this wait no cycle can stream to
  // a robot that is being stopped.
  WaitForCycleToEnd();
  frame::LogLevelGuard level(spdlog::level::warn);
  // Both robots are stopped whatever happens to the first; the leader's
  // error, if any, is the one reported.
  std::size_t failures = 0;
  const std::exception_ptr first = frame::TryEach(
      2,
      [&](std::size_t i) {
        const std::string& sn = i == 0 ? leader_sn : follower_sn;
        korvel::zum::Robot& robot = i == 0 ? *leader_robot : *follower_robot;
        frame::StopNamingRobot(robot, sn, kStopTag);
      },
      &failures);
  // Only with two failures would the follower's error be lost, since the leader's is the one
  // thrown. If the follower alone fails, its error is the first one and is rethrown below.
  if (failures == 2) spdlog::error("{} Follower robot {} could not be stopped either", kStopTag, follower_sn);
  if (first) std::rethrow_exception(first);
  level.CommitSaved();
}

void TransparentLANClient::Engage(bool value) {
  if (!started.load()) {
    throw std::logic_error("[korvel::vyt::TransparentCartesianTeleopLAN::Engage] Start has not been triggered yet");
  }
  // Takes effect at the next cycle, when ReadShared loads it. A target jump clears the flag again,
  // after which the caller has to engage anew.
  engaged.store(value);
}

void TransparentLANClient::Enable() {
  // The follower comes first; if enabling it throws, the leader is not touched.
  EnableRemoteRobot();
  EnableLocalRobot();
}

void TransparentLANClient::EnableLocalRobot() { EnableRobot(true); }
void TransparentLANClient::EnableRemoteRobot() { EnableRobot(false); }

void TransparentLANClient::EnableRobot(bool leader) {
  korvel::zum::Robot& robot = leader ? *leader_robot : *follower_robot;
  const std::string& sn = leader ? leader_sn : follower_sn;
  // Some texts name the robot by the serial number it reports and others by the one the caller
  // gave, so both are at hand.
  const std::string isn = (leader ? leader_info : follower_info).serial_number;
  const std::string who = leader ? "leader robot " : "follower robot ";
  frame::EnableOptions o;
  o.tag = kLanInitTag;
  o.already_operational =
      std::string(" ") + (leader ? "Leader robot " : "Follower robot ") + isn + " is already operational";
  o.estop_error = " E-stop of " + who + "[" + isn + "] has not been released";
  if (!leader) o.estop_error_log = "remote estop not released";
  o.fault_warning = " Fault occurred on " + who + sn + ", trying to clear ...";
  o.fault_cleared = " Fault on " + who + sn + " is cleared";
  o.fault_not_cleared = " Fault on " + who + sn + " cannot be cleared.";
  o.go_on_when_fault_stays = true;
  o.enabling_line = " Enabling " + who + sn + " ...";
  o.operational_polls = 10;
  o.not_operational = " Still waiting for " + who + sn +
                      " to become operational, please check that the robot 1) has no fault, 2) is in "
                      "[Auto (remote)] mode";
  o.enabled_line = std::string(" ") + (leader ? "leader robot " : "Follower robot ") + sn + " is now enabled";
  frame::Translate(kLanInitTag, [&] { frame::EnableRobot(robot, sn, o, PollTiming(operational_poll_sec_)); });
}

void TransparentLANClient::InitLocalRobot(bool limit_wrist_singular) { InitRobot(true, limit_wrist_singular); }
void TransparentLANClient::InitRemoteRobot(bool limit_wrist_singular) { InitRobot(false, limit_wrist_singular); }

void TransparentLANClient::InitRobot(bool leader, bool limit_wrist_singular) {
  korvel::zum::Robot& robot = leader ? *leader_robot : *follower_robot;
  const std::string& sn = leader ? leader_sn : follower_sn;
  const std::string p = kLanInitTag + " ";
  // Whatever the sensor feels while it is zeroed becomes its zero. A contact at that moment would
  // stay in the readings as an offset, and the law would answer it as if someone were pushing.
  spdlog::warn("{}Zeroing force/torque sensors, make sure nothing is in contact with the robot {}", p, sn);
  frame::LogLevelGuard level(spdlog::level::err);
  frame::Translate(kLanTag, [&] {
    frame::ZeroSensor(robot, sn, kLanInitTag, frame::AfterZeroing::kCartesianMotionForce, level);
    // The push a caller set earlier is dropped, so it does not act at the next engagement. Init
    // prepares the follower last, so once per Init is enough.
    if (!leader) user_force_.Store({0.0, 0.0, 0.0});
  });
  (leader ? law_.leader : law_.follower).limit_wrist_singular = limit_wrist_singular;
  level.Commit(spdlog::level::info);
}

void TransparentLANClient::InitLocalVBModelStates() {
  // The sample has to be refreshed first, since the body is seeded from the state it leaves in
  // law_.leader.
  UpdateLocalStates();
  SeedVirtualBody(law_.leader);
  // SetRepulsiveForce turns a TCP-frame force with this orientation until a cycle has published a
  // newer one.
  leader_tcp_quat_seen_ = law_.leader.tcp_quat;
}

void TransparentLANClient::InitRemoteVBModelStates() {
  UpdateRemoteStates();
  // While the pair is disengaged RunLaw streams last_cmd_pose to the follower, so it needs a valid
  // pose before the first cycle.
  law_.last_cmd_pose = SeedVirtualBody(law_.follower);
}

// --- settings ----------------------------------------------------------------

void TransparentLANClient::SetLeaderNullSpacePosture(const std::vector<double>& ref) {
  if (!started.load()) throw std::logic_error(NotStarted("SetLeaderNullSpacePosture"));
  // Goes straight to the robot on the caller's thread, not through the law or the cycle's
  // settings.
  frame::Translate("[korvel::vyt::TransparentCartesianTeleopLAN::SetNullSpacePosture]",
                   [&] { leader_robot->SetNullSpacePosture(ref); });
}

void TransparentLANClient::SetFollowerNullSpacePosture(const std::vector<double>& ref) {
  if (!started.load()) throw std::logic_error(NotStarted("SetFollowerNullSpacePosture"));
  frame::Translate("[korvel::vyt::TransparentCartesianTeleopLAN::SetNullSpacePosture]",
                   [&] { follower_robot->SetNullSpacePosture(ref); });
}

void TransparentLANClient::SetLeaderMaxContactWrench(const std::array<double, 6>& w) {
  if (!started.load()) throw std::logic_error(NotStarted("SetLeaderMaxContactWrench"));
  // Checked before the robot is called, so a refused wrench leaves the cap in force as it was.
  CheckContactWrench("SetLeaderMaxContactWrench", w);
  frame::Translate("[korvel::vyt::TransparentCartesianTeleopLAN::SetLeaderMaxContactWrench]", [&] {
    spdlog::info(
        "[korvel::vyt::TransparentCartesianTeleopLAN::SetLeaderMaxContactWrench] Set leader robot max contact "
        "wrench: [{},{},{},{},{},{}]",
        w[0], w[1], w[2], w[3], w[4], w[5]);
    leader_robot->SetMaxContactWrench(w);
  });
}

void TransparentLANClient::SetFollowerMaxContactWrench(const std::array<double, 6>& w) {
  if (!started.load()) throw std::logic_error(NotStarted("SetFollowerMaxContactWrench"));
  CheckContactWrench("SetFollowerMaxContactWrench", w);
  frame::Translate("[korvel::vyt::TransparentCartesianTeleopLAN::SetFollowerMaxContactWrench]", [&] {
    spdlog::info(
        "[korvel::vyt::TransparentCartesianTeleopLAN::SetFollowerMaxContactWrench] Set follower robot max "
        "contact wrench: [{},{},{},{},{},{}]",
        w[0], w[1], w[2], w[3], w[4], w[5]);
    follower_robot->SetMaxContactWrench(w);
  });
}

void TransparentLANClient::SetFollowerCartStiff(double stiff_scale) {
  if (!initialized.load()) {
    throw std::logic_error(
        "[korvel::vyt::TransparentCartesianTeleopLAN::SetFollowerCartStiff] Initialization sequence has not been "
        "triggered yet");
  }
  frame::LogLevelGuard level(spdlog::level::warn);
  CheckStiffnessScale(stiff_scale, "[korvel::vyt::TransparentCartesianTeleopLAN::SetFollowerCartStiff]");
  std::array<double, 6> k{};
  // Each axis is scaled from the robot's own nominal stiffness, not from the current setting, so
  // repeated calls do not add up: a nominal of 10000 with scale 0.2 gives 2000 every time.
  for (std::size_t i = 0; i < 6; ++i) k[i] = follower_info.K_x_nom[i] * stiff_scale;
  frame::Translate("[korvel::vyt::SetFollowerCartStiff]",
                   [&] { follower_robot->SetCartesianImpedance(k, DefaultDampingRatios()); });
  level.Commit(spdlog::level::info);
}

void TransparentLANClient::SetFollowerCartStiff(const std::array<double, 6>& K_x) {
  if (!initialized.load()) {
    throw std::logic_error(
        "[korvel::vyt::TransparentCartesianTeleopLAN::SetFollowerCartStiff] Initialization sequence has not been "
        "triggered yet");
  }
  frame::LogLevelGuard level(spdlog::level::warn);
  if (!AllFinite(K_x)) {
    throw std::invalid_argument(
        "[korvel::vyt::TransparentCartesianTeleopLAN::SetFollowerCartStiff] Input stiffness must be finite.");
  }
  // The values are absolute and go out as given; the nominal stiffness plays no part in this form.
  frame::Translate("[korvel::vyt::SetFollowerCartStiff]",
                   [&] { follower_robot->SetCartesianImpedance(K_x, DefaultDampingRatios()); });
  level.Commit(spdlog::level::info);
}

void TransparentLANClient::SetCartStiff() {
  // Shares of the leader's nominal stiffness, three translations and then three rotations. With
  // nominals of 1000 the leader gets 750 and 850, while the follower, at 0.2 on all axes, gets 200
  // and is much the softer of the two.
  constexpr std::array<double, 6> kShare{{0.75, 0.75, 0.75, 0.85, 0.85, 0.85}};
  std::array<double, 6> k{};
  for (std::size_t i = 0; i < 6; ++i) k[i] = leader_info.K_x_nom[i] * kShare[i];
  SetLocalCartStiff(k);
  SetFollowerCartStiff(0.2);
}

void TransparentLANClient::SetLocalCartStiff(const std::array<double, 6>& K_x) {
  frame::LogLevelGuard level(spdlog::level::warn);
  if (!AllFinite(K_x)) {
    throw std::invalid_argument("[korvel::vyt::SetLocalCartStiff] Input stiffness must be finite.");
  }
  frame::Translate("[korvel::vyt::SetLocalCartStiff]",
                   [&] { leader_robot->SetCartesianImpedance(K_x, DefaultDampingRatios()); });
  level.Commit(spdlog::level::info);
}

void TransparentLANClient::SetLocalCartStiff(double scale) {
  frame::LogLevelGuard level(spdlog::level::warn);
  CheckStiffnessScale(scale, "[korvel::vyt::TransparentCartesianTeleopLAN::SetLocalCartStiff]");
  std::array<double, 6> k{};
  for (std::size_t i = 0; i < 6; ++i) k[i] = leader_info.K_x_nom[i] * scale;
  leader_robot->SetCartesianImpedance(k, DefaultDampingRatios());
  level.Commit(spdlog::level::info);
}

void TransparentLANClient::SetWrenchFeedbackScalingFactor(double factor) {
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  // Both ends of the range are allowed.
  if (!(factor >= 0.0 && factor <= vyt::kMaxWrenchFeedbackScale)) {
    char bound[32];
    std::snprintf(bound, sizeof(bound), "%f", vyt::kMaxWrenchFeedbackScale);
    throw std::invalid_argument(
        "[korvel::vyt::TransparentCartesianTeleopLAN::SetWrenchFeedbackScalingFactor] Input scale outside the "
        "valid range (0 ~ " +
        std::string(bound) + ")");
  }
  // The cycle loads this once per tick, so a change acts from the next cycle on and not in the
  // middle of one.
  wrench_feedback_scale.store(factor);
}

void TransparentLANClient::SetLocalAxisLockCmd(const korvel::vyt::AxisLock& cmd) {
  // Handed over as one record, not as six separate flags. ReadShared loads it in every cycle,
  // engaged or not, so a lock also holds while the pair is disengaged.
  axis_lock_.Store(cmd);
  auto b = [](bool v) { return v ? "true" : "false"; };
  spdlog::info("[korvel::vyt::TransparentCartesianTeleopLAN::SetAxisLockCmd] frame type:[{}], X Y Z Rx Ry Rz: "
               "[{},{},{},{},{},{}]",
               vyt::CoordTypeName(cmd.coord), b(cmd.lock_trans_axis[0]), b(cmd.lock_trans_axis[1]),
               b(cmd.lock_trans_axis[2]), b(cmd.lock_ori_axis[0]), b(cmd.lock_ori_axis[1]), b(cmd.lock_ori_axis[2]));
}

void TransparentLANClient::GetLocalAxisLockState(korvel::vyt::AxisLock& out) const { axis_lock_.Load(out); }

korvel::vyt::AxisLock TransparentLANClient::GetLocalAxisLockState() const { return axis_lock_.Load(); }

void TransparentLANClient::SetRepulsiveForce(const std::array<double, 3>& force, bool in_world) {
  // Must come before the check of the length: with a NaN component the norm is NaN, the comparison
  // below is false and the force would pass.
  if (!std::isfinite(force[0]) || !std::isfinite(force[1]) || !std::isfinite(force[2])) {
    throw std::invalid_argument(
        "[korvel::vyt::TransparentCartesianTeleopLAN::SetRepulsiveForce] Input force must be finite.");
  }
  // The limit is on the length of the vector, not on each axis: were it 10, a force of (8, 8, 0)
  // with length 11.3 would be refused. A rotation keeps the length, so the check holds for either
  // frame and can come before the turn.
  Eigen::Vector3d f(force[0], force[1], force[2]);
  // More than a firm push of a hand would drive the bodies faster than any
  // target may move (kMaxUserForce).
  if (f.norm() > kMaxUserForce) {
    throw std::invalid_argument(
        "[korvel::vyt::TransparentCartesianTeleopLAN::SetRepulsiveForce] Input parameter [repulsive_force] "
        "contains value outside the valid range");
  }
  if (!in_world) {
    // A null result means there is no newer orientation to take, and the one last seen stays in
    // use.
    if (const std::array<double, 4>* q = leader_tcp_quat_out_.Read()) {
      leader_tcp_quat_seen_ = Eigen::Quaterniond((*q)[0], (*q)[1], (*q)[2], (*q)[3]);
    }
    // Turned once, with the orientation at the time of the call; afterwards the force keeps its
    // world direction while the TCP moves on. For a TCP turned 90 degrees about z, (1, 0, 0)
    // becomes (0, 1, 0).
    f = leader_tcp_quat_seen_.toRotationMatrix() * f;
  }
  // The force stays set until another call replaces it or Init clears it; to end a push, the
  // caller stores zeros. It enters the law only while the pair is engaged.
  user_force_.Store({f.x(), f.y(), f.z()});
}

// --- status ------------------------------------------------------------------

std::pair<bool, bool> TransparentLANClient::fault() const {
  const bool l = leader_robot->fault();
  const bool f = follower_robot->fault();
  return {l, f};
}

bool TransparentLANClient::any_fault() const { return leader_robot->fault() || follower_robot->fault(); }

bool TransparentLANClient::operational() const {
  return leader_robot->operational() && follower_robot->operational();
}

// As every controller: a robot without fault is not asked.
std::pair<bool, bool> TransparentLANClient::ClearFault(unsigned int timeout_sec) {
  // The robots are handled in turn, each with the full timeout, so with 30 s and two faulted
  // robots the call may take about 60 s. The follower is handled even if the leader's fault stays.
  const bool l = frame::ClearedOrNoFault(*leader_robot, timeout_sec);
  const bool f = frame::ClearedOrNoFault(*follower_robot, timeout_sec);
  return {l, f};
}

bool TransparentLANClient::ClearFault() {
  const std::pair<bool, bool> cleared = ClearFault(30);
  return cleared.first && cleared.second;
}

std::pair<std::array<bool, 18>, std::array<bool, 18>> TransparentLANClient::digital_inputs() const {
  return {leader_robot->digital_inputs(), follower_robot->digital_inputs()};
}

// --- the cycle ---------------------------------------------------------------

void TransparentLANClient::ReadRobots() {
  // Fill uses the records Cycle has just read and checked. Reading again here would let values
  // into the law that passed no check.
  leader_reader_.Fill(leader_sample_);
  follower_reader_.Fill(follower_sample_);
  // Both results are stored before they are combined below; calling the second refresh inside the
  // || expression would skip the follower whenever the leader's failed.
  const bool leader_ok = RefreshFromSample(law_.leader, leader_sample_);
  const bool follower_ok = RefreshFromSample(law_.follower, follower_sample_);
  CopyToStates(leader_sample_, leader_states);
  CopyToStates(follower_sample_, follower_states);
  // Kept set across cycles until LogWarnings has reported it, because most cycles log nothing.
  dropped_wrench_ = dropped_wrench_ || !leader_ok || !follower_ok;
  leader_reader_.Kinematics(leader_sample_.q, law_.leader.links);
  follower_reader_.Kinematics(follower_sample_.q, law_.follower.links);
  const Eigen::Quaterniond& q = law_.leader.tcp_quat;
  // Written in the order w, x, y, z, which SetRepulsiveForce relies on when it rebuilds the
  // quaternion on the caller's side.
  leader_tcp_quat_out_.Write({{q.w(), q.x(), q.y(), q.z()}});
}

void TransparentLANClient::ReadShared(LanLawInput& in) {
  // All settings are taken once at the start of the law, so the leader's step, the follower's step
  // and the streaming choice work from the same values.
  in.engaged = engaged.load();
  in.feedback_scale = wrench_feedback_scale.load();
  axis_lock_.Load(in.axis_lock);
  // While disengaged the push is not loaded, and in.user_force keeps its last value.
  if (in.engaged) {
    std::array<double, 3> f;
    user_force_.Load(f);
    in.user_force = Eigen::Vector3d(f[0], f[1], f[2]);
  }
}

void TransparentLANClient::WarnElbow(bool leader) const {
  spdlog::warn("{} {} robot {} is near elbow singularity!", kLanTag, leader ? "Leader" : "Follower",
               leader ? leader_sn : follower_sn);
}

void TransparentLANClient::WarnGuard(bool leader, const GuardReport& g) const {
  const char* who = leader ? "leader" : "follower";
  const std::string& sn = leader ? leader_sn : follower_sn;
  // Bit i of a mask stands for joint A(i+1): a near_upper of 4 has bit 2 set and names joint A3.
  for (uint32_t i = 0; i < kMaxDoF; ++i) {
    if (g.near_upper & (1u << i)) {
      spdlog::warn("{} Joint [A{}] of {} robot {} is near joint upper limit!", kLanTag, i + 1, who, sn);
    }
    if (g.near_lower & (1u << i)) {
      spdlog::warn("{} Joint [A{}] of {} robot {} is near joint lower limit!", kLanTag, i + 1, who, sn);
    }
  }
  // The leader's posture line says "leader robot", the follower's "Follower robot".
  if (g.near_posture) {
    spdlog::warn("{} {} robot {} is near '-|' singular pose!", kLanTag, leader ? "leader" : "Follower", sn);
  }
}

void TransparentLANClient::LogWarnings(uint32_t cycle) {
  // Cycle 0 passes too, so a condition present at the very first cycle is reported at once.
  if (cycle % kWarnEvery != 0) return;
  if (report_.leader_rep.near_elbow) WarnElbow(true);
  WarnGuard(true, report_.leader_guard);
  if (report_.follower_rep.near_elbow) WarnElbow(false);
  WarnGuard(false, report_.follower_guard);
  // Covers all the cycles since the last report: a single bad wrench in a silent cycle still gives
  // one line, and many of them give no more than one.
  if (dropped_wrench_) {
    spdlog::warn("{} A non-finite external wrench was reported and ignored.", kLanTag);
    dropped_wrench_ = false;
  }
}

void TransparentLANClient::Configure(const frame::LoopSettings& settings) {
  const int64_t leader = settings.stale_sample_bound_ns;
  // A follower bound of 0 stands for the leader's: (100, 0) sets both to 100, while (100, 250)
  // keeps them apart.
  const int64_t follower =
      settings.follower_stale_sample_bound_ns != 0 ? settings.follower_stale_sample_bound_ns : leader;
  // Relaxed order is enough, as each bound is a value on its own and guards no other data. The
  // next cycle picks them up.
  leader_bound_ns_.store(leader, std::memory_order_relaxed);
  follower_bound_ns_.store(follower, std::memory_order_relaxed);
}

void TransparentLANClient::ThrowIfStale(int64_t now_ns) {
  // After an arming by Init or Start both watches and the pacer begin anew; otherwise the pause
  // before it would count as a robot gone silent or a process held up.
  if (flags.Rearmed(armed_)) {
    leader_watch_.Reset();
    follower_watch_.Reset();
    pacer_.Reset();
  }
  leader_watch_.set_bound_ns(leader_bound_ns_.load(std::memory_order_relaxed));
  follower_watch_.set_bound_ns(follower_bound_ns_.load(std::memory_order_relaxed));
  // Both watches are updated before either result is used, so the follower's keeps up with its
  // samples even when the leader is stale.
  const bool leader_stale = leader_watch_.Update(leader_reader_.samples(), leader_reader_.arrival_ns(), now_ns);
  const bool follower_stale =
      follower_watch_.Update(follower_reader_.samples(), follower_reader_.arrival_ns(), now_ns);
  if (!leader_stale && !follower_stale) return;
  // Halted as a failing cycle: nothing more is streamed to either robot.
  const std::string pair = "pair [" + leader_sn + "]-[" + follower_sn + "]";
  // This call leaves by an exception, so the one after it is reached only when the follower alone
  // is stale. If both are, the leader is named.
  if (leader_stale) frame::ThrowStaleHalt(kLanTag, leader_sn, leader_watch_, leader_reader_.record(), pair);
  frame::ThrowStaleHalt(kLanTag, follower_sn, follower_watch_, follower_reader_.record(), pair);
}

void TransparentLANClient::OnTargetJump() {
  // Two copies are cleared: the shared flag keeps the following cycles disengaged, and the cycle's
  // own copy makes RunLaw stream the follower's hold pose already in this one.
  engaged.store(false);
  input_.engaged = false;
  // Each jump restarts the count of quiet cycles. Only after kWarnEvery cycles without a jump does
  // RunLaw allow a new line, so a run of jumps close together is logged once.
  cycles_since_jump_ = 0;
  if (jump_logged_) return;
  jump_logged_ = true;
  auto line = [&](const char* who, const std::string& sn, const TargetJump& j) {
    // Either robot may have caused the stop; only one that jumped gets a line. Its distance is
    // given in mm: 0.0123 m is printed as 12.3.
    if (!j.jumped) return;
    spdlog::warn("{} The target of the {} robot {} lay {:.1f} mm and {:.3f} rad from its TCP, beyond what it may "
                 "travel in {:.0f} ms; the robot holds and the pair is disengaged. Engage again to resume.",
                 kLanTag, who, sn, j.distance_m * 1000.0, j.angle_rad, kTargetHorizonSec * 1000.0);
  };
  line("leader", leader_sn, leader_jump_);
  line("follower", follower_sn, follower_jump_);
}

void TransparentLANClient::ReportFailure(const std::exception* failure) const {
  // Without an exception object there is no text to show, so only the general advice is logged.
  if (failure == nullptr) {
    spdlog::warn("{} Exception occurred. Try reinitialize and start again", kLanTag);
    return;
  }
  // Tested before the general kinds, since a stale halt has its own report and must not get the
  // advice below as well.
  if (const auto* halt = dynamic_cast<const frame::StaleHalt*>(failure)) {
    frame::LogStaleHalt(*halt);
    return;
  }
  // A runtime_error counts as a connection failure. The halts thrown in the cycle for unsound
  // samples and targets are logic_errors and so lead to the advice to reinitialize.
  const bool connection = dynamic_cast<const std::runtime_error*>(failure) != nullptr;
  const bool tagged = connection || dynamic_cast<const std::logic_error*>(failure) != nullptr;
  // Texts of these two kinds may begin with a tag of their own, which is cut so that the line does
  // not carry two. Other exceptions are shown whole, after a space.
  spdlog::warn("{}{}", kLanTag, tagged ? frame::AfterTag(failure->what()) : " " + std::string(failure->what()));
  if (connection) {
    spdlog::warn("{} Poor connection with robot control box.", kLanTag);
  } else {
    spdlog::warn("{} Please reinitialize and start again.", kLanTag);
  }
}

void TransparentLANClient::RunLaw(uint32_t count, bool advance) {
  ReadShared(input_);
  // A catch-up tick after this process was held up: the bodies stay where
  // they are and both robots hold their last commands (see StepPacer).
  if (advance) LanLeaderStep(law_, leader_limits_, follower_limits_, input_, report_);
  // On a tick that does not advance, the report is still that of the last computed step.
  LogWarnings(count);

  // Runs after the leader's step and uses the same copy of the engaged flag that step was given.
  if (advance) LanFollowerStep(law_, input_.engaged);
  // Nothing is streamed unless both targets are sound.
  if (!TargetIsSane(law_.leader.target) || (input_.engaged && !TargetIsSane(law_.follower.target)) ||
      (!input_.engaged && !PoseIsSane(law_.last_cmd_pose))) {
    // Thrown before either stream call, so neither robot gets a command from this cycle. The
    // follower is judged by what it would be sent: its target when engaged, the last commanded
    // pose when not.
    throw std::logic_error(kLanTag + " The computed target pose is not finite.");
  }
  // Nor a pose the robot could only reach by a jump: it holds on its TCP.
  leader_jump_ = TargetJump();
  // Cleared in each cycle, so a jump found earlier is not logged again when only the other robot
  // jumps.
  follower_jump_ = TargetJump();
  if (LanJumpGuard(law_, input_.engaged, leader_jump_, follower_jump_)) {
    OnTargetJump();
    // The holds are the TCP poses, which must be sound too.
    if (!TargetIsSane(law_.leader.target) || !PoseIsSane(law_.last_cmd_pose)) {
      throw std::logic_error(kLanTag + " The computed target pose is not finite.");
    }
  } else if (jump_logged_ && ++cycles_since_jump_ >= kWarnEvery) {
    // The counter moves only in cycles without a jump and only while a line has been logged; the
    // pair has then been quiet long enough for the next jump to be reported.
    jump_logged_ = false;
  }
  // Read after the jump guard, which may have cleared it: a pair that was engaged at the top of
  // this function can end in the hold branch.
  if (input_.engaged) {
    // On a tick that does not advance, the target pose stands still, so its velocity is sent as
    // zero; the old velocity would urge the robot on past a pose that is meant to hold.
    follower_robot->StreamCartesianMotionForce(law_.follower.target.target_pose, kZeros6,
                                               advance ? law_.follower.target.target_vel : kZeros6, kZeros6);
  } else {
    follower_robot->StreamCartesianMotionForce(law_.last_cmd_pose, kZeros6, kZeros6, kZeros6);
  }
  // The leader gets its target whether or not the pair is engaged; only the follower's command
  // depends on that.
  leader_robot->StreamCartesianMotionForce(law_.leader.target.target_pose, kZeros6,
                                           advance ? law_.leader.target.target_vel : kZeros6, kZeros6);
}

void TransparentLANClient::Cycle(uint32_t count) {
  // One reading of the clock serves both the stale check and the pacer, so they judge the same
  // instant.
  const int64_t now_ns = MonotonicNowNs();
  leader_reader_.ReadRecord();
  follower_reader_.ReadRecord();
  // Never follow a robot that has stopped sending: the pair halts.
  ThrowIfStale(now_ns);
  // Nor one that is not operational in its mode, or whose sample the law
  // cannot take whole and sound: the pair halts before anything is computed.
  const RobotUnderCheck pair[] = {leader_reader_.ForCheck(), follower_reader_.ForCheck()};
  // The order of the array gives f.robot its meaning: 0 is the leader, 1 the follower.
  if (const SampleFault f = CheckRobotSamples(pair, 2, StatusOrder::kOperationalFirst)) {
    throw std::logic_error(SampleHaltText(kLanTag, kTransparentLanHaltTexts, f, f.robot == 0 ? leader_sn : follower_sn));
  }
  ReadRobots();
  // Advance stands first so that it runs in every cycle and the pacer keeps its time even with
  // pacing switched off. In the other order || would skip it, and switching pacing on later would
  // start from an old time.
  RunLaw(count, pacer_.Advance(now_ns) || !pacing_.load(std::memory_order_relaxed));
}

void TransparentLANClient::Step() {
  // A cheap way out for an idle pair, before the mutex is touched.
  if (!initialized.load() || !started.load()) return;
  std::unique_lock<std::mutex> cycle(cycle_mutex_, std::try_to_lock);
  if (!cycle.owns_lock()) return;  // Init or Stop is taking the pair over
  // Asked again under the mutex: Init or Stop may have cleared a flag and finished between the
  // first check and the lock, and the robots must then not be streamed to.
  if (!initialized.load() || !started.load()) return;

  const double t0 = NowMs();
  const uint32_t count = cycle_count.load();
  flags.Guarded([this, count] { Cycle(count); }, [this](const std::exception* e) { ReportFailure(e); });

  const double elapsed = NowMs() - t0;
  if (elapsed > kSlowCycleMs) slow_cycle_count.fetch_add(1);
  // More than 7 slow cycles are needed before the count is cleared at the next multiple of 10. If
  // cycles 1 to 8 are slow, the warning comes in cycles 8, 9 and 10, each with its own time, and
  // the count starts anew after cycle 10.
  if (slow_cycle_count.load() > 7) {
    spdlog::warn(
        "[korvel::vyt::TransparentCartesianTeleopLAN] time cost: {:.3f} ms. This indicates that the computation is "
        "busy.",
        elapsed);
  }
  if (count % 10 == 0) slow_cycle_count.store(0);
  cycle_count.fetch_add(1);
}

// --- the law's operations ----------------------------------------------------

void TransparentLANClient::UpdateTeleopRobotStates() {
  UpdateLocalStates();
  UpdateRemoteStates();
}

void TransparentLANClient::UpdateLocalStates() {
  // The single-robot form of what ReadRobots does, with a read of its own. It does not update the
  // links or the orientation published for SetRepulsiveForce.
  leader_reader_.Read(leader_sample_);
  CopyToStates(leader_sample_, leader_states);
  if (!RefreshFromSample(law_.leader, leader_sample_)) dropped_wrench_ = true;
}

void TransparentLANClient::UpdateRemoteStates() {
  follower_reader_.Read(follower_sample_);
  CopyToStates(follower_sample_, follower_states);
  if (!RefreshFromSample(law_.follower, follower_sample_)) dropped_wrench_ = true;
}

void TransparentLANClient::UpdateFK(const std::vector<double>& leader_q, const std::vector<double>& follower_q) {
  // The leader's links are already updated when a wrong length for the follower throws.
  UpdateLocalFK(leader_q);
  UpdateRemoteFK(follower_q);
}

void TransparentLANClient::UpdateLocalFK(const std::vector<double>& q) {
  JointArray joints{};
  // A wrong length throws here, before the links in law_ are written.
  ToJointArray(q, leader_limits_.dof, joints);
  leader_reader_.Kinematics(joints, law_.leader.links);
}

void TransparentLANClient::UpdateRemoteFK(const std::vector<double>& q) {
  JointArray joints{};
  ToJointArray(q, follower_limits_.dof, joints);
  follower_reader_.Kinematics(joints, law_.follower.links);
}

void TransparentLANClient::InitVBModelParams(bool leader) {
  const VBModelParams nominal;
  // Index 0 is the leader and 1 the follower in the per-robot arrays. The blend scale and both
  // dampings are shared, so setting up either robot puts them back to nominal for both.
  const std::size_t i = leader ? 0 : 1;
  VBModelParams& p = law_.params;
  p.mass[i] = nominal.mass[i];
  p.blend_scale = nominal.blend_scale;
  p.ang_damping = nominal.ang_damping;
  p.lin_damping = nominal.lin_damping;
  p.inertia_mass[i] = nominal.inertia_mass[i];
  RobotLawState& r = leader ? law_.leader : law_.follower;
  // Needs the inertia mass set just above, and takes the semi-axes as they stand in law_.params.
  r.vb.inertia_inv = EllipsoidInertiaInverse(p.semi_axes, p.inertia_mass[i]);
  r.reach = leader ? ArmReach(leader_reader_, leader_limits_) : ArmReach(follower_reader_, follower_limits_);
}

void TransparentLANClient::InitLocalVBModelParams() { InitVBModelParams(true); }
void TransparentLANClient::InitRemoteVBModelParams() { InitVBModelParams(false); }

Eigen::Vector3d TransparentLANClient::updateExtForceWithAxisLocking(Eigen::Vector3d F_rep) {
  // While disengaged only the repulsion acts on the body; the follower's contact force and the
  // caller's push are left out.
  Eigen::Vector3d coupling = F_rep;
  if (engaged.load()) {
    const std::array<double, 3> u = user_force_.Load();
    const Eigen::Vector3d user_repulsive_force(u[0], u[1], u[2]);
    const Eigen::Vector3d f_fol = law_.follower.ext_wrench_world.head<3>();
    const double k = wrench_feedback_scale.load();
    // The caller's push counts only while the repulsion is at most 0.5, so it cannot work against
    // a stronger one. With k 0.5, follower force (10, 0, 0) and push (2, 0, 0), no repulsion gives
    // (7, 0, 0); a repulsion of (-3, 0, 0) gives (2, 0, 0), without the push.
    coupling = F_rep.norm() > 0.5 ? Eigen::Vector3d(k * f_fol + F_rep)
                                  : Eigen::Vector3d((k * f_fol + user_repulsive_force) + F_rep);
  }
  // Set from the force before the axis locks are applied. The value stays in law_.params for both
  // bodies, so this method has to run before ComputeLocalVBPos or ComputeRemoteVBPos uses it.
  law_.params.lin_damping = LinearDampingFor(coupling.norm());
  // Fast joints on either arm override the damping found from the force, for both bodies.
  if (IsLocalJntVelLarge() || IsRemoteJntVelLarge()) law_.params.lin_damping = 90.0;
  return LockedForce(axis_lock_.Load(), law_.leader, coupling);
}

Eigen::Vector3d TransparentLANClient::updateExtMomentWithAxisLocking(Eigen::Vector3d M_rep, Eigen::Vector3d F_rep) {
  Eigen::Vector3d coupling = M_rep;
  if (engaged.load()) {
    const double k = wrench_feedback_scale.load();
    coupling = k * law_.follower.ext_wrench_world.tail<3>() + M_rep;
    // The damping grows with the load: a repulsion of 1, a coupled moment of 2 and a follower
    // force of 10 give 0.75 + 2.5 * (1 + 2 + 1) = 10.75.
    law_.params.ang_damping =
        0.75 + 2.5 * (F_rep.norm() + coupling.norm() + 0.1 * law_.follower.ext_wrench_world.head<3>().norm());
  } else {
    law_.params.ang_damping = 0.75 + 2.5 * (M_rep.norm() + F_rep.norm());
  }
  // The cap is reached when the bracketed sum is 16, as 0.75 + 2.5 * 16 = 40.75; larger loads add
  // no more damping.
  law_.params.ang_damping = std::min(law_.params.ang_damping, 40.75);
  return LockedMoment(axis_lock_.Load(), law_.leader, coupling);
}

bool TransparentLANClient::IsLocalJntVelLarge() const { return IsJointVelLarge(law_.leader, leader_limits_); }
bool TransparentLANClient::IsRemoteJntVelLarge() const { return IsJointVelLarge(law_.follower, follower_limits_); }
bool TransparentLANClient::IsJntVelLarge() const { return IsLocalJntVelLarge() || IsRemoteJntVelLarge(); }

void TransparentLANClient::ComputeLocalVBPos(const Eigen::Vector3d& force) {
  // Uses the linear damping last left in law_.params, normally by updateExtForceWithAxisLocking
  // for the same step.
  IntegrateTranslation(law_.leader.vb, force, law_.params.mass[0], law_.params.lin_damping);
}

void TransparentLANClient::ComputeRemoteVBPos(const Eigen::Vector3d& force) {
  IntegrateTranslation(law_.follower.vb, force, law_.params.mass[1], law_.params.lin_damping);
}

void TransparentLANClient::ComputeLocalVBQuat(const Eigen::Vector3d& moment) {
  // Takes the angular damping last left by updateExtMomentWithAxisLocking, and the leader's
  // orientation from its latest refreshed sample.
  IntegrateRotation(law_.leader.vb, moment, law_.leader.tcp_quat.toRotationMatrix(), law_.params.ang_damping);
}

void TransparentLANClient::ComputeRemoteVBQuat(const Eigen::Vector3d& moment) {
  IntegrateRotation(law_.follower.vb, moment, law_.follower.tcp_quat.toRotationMatrix(), law_.params.ang_damping);
}

TransparentLANClient::QuatProductMatrixXd TransparentLANClient::computeQuatProductMatrix(
    const Eigen::Quaterniond& q) const {
  // The parts are named one by one because the scalar goes first here, while Eigen's own
  // coefficient vector has it last.
  return QuatProductMatrix(Eigen::Vector4d(q.w(), q.x(), q.y(), q.z()));
}

Eigen::Matrix3d TransparentLANClient::computeCrossProductMatrix(const Eigen::Vector3d& v) const {
  return CrossProductMatrix(v);
}

void TransparentLANClient::ComputeLocalTargetPose(const Eigen::Vector3d& force, const Eigen::Vector3d& moment) {
  ComputeTargetPose(law_.leader, law_.params, 0, force, moment);
}

void TransparentLANClient::ComputeRemoteTargetPose(const Eigen::Vector3d& force, const Eigen::Vector3d& moment) {
  ComputeTargetPose(law_.follower, law_.params, 1, force, moment);
}

Vec6 TransparentLANClient::ComputeLocalRepulsiveForce() {
  const RepulsiveTerms t = ComputeRepulsive(law_.leader, leader_limits_);
  if (t.near_elbow && cycle_count.load() % kWarnEvery == 0) WarnElbow(true);
  Vec6 out;
  // Force in the first three rows and moment in the last three, the layout in which head and tail
  // are read from the other wrenches here.
  out << t.force, t.moment;
  return out;
}

Vec6 TransparentLANClient::ComputeRemoteRepulsiveForce() {
  const RepulsiveTerms t = ComputeRepulsive(law_.follower, follower_limits_);
  if (t.near_elbow && cycle_count.load() % kWarnEvery == 0) WarnElbow(false);
  Vec6 out;
  out << t.force, t.moment;
  return out;
}

void TransparentLANClient::LocalJntLimitAvoidance() {
  // A copy, taken before LockLocal is handed the same wrench. The wrench has to be computed before
  // this method is called.
  const Eigen::Vector3d force = law_.vb_wrench.head<3>();
  const GuardReport g = JointLimitGuard(law_.leader, leader_limits_, force);
  // A leader at its limit freezes its own body only; the follower's guard below is the one that
  // freezes both.
  if (g.locked) LockLocal();
  if (cycle_count.load() % kWarnEvery == 0) WarnGuard(true, g);
}

void TransparentLANClient::RemoteJntLimitAvoidance() {
  const Eigen::Vector3d force = law_.vb_wrench.head<3>();
  const GuardReport g = JointLimitGuard(law_.follower, follower_limits_, force);
  // A frozen follower freezes the leader's body too.
  if (g.locked) {
    LockRemote();
    LockLocal();
  }
  if (cycle_count.load() % kWarnEvery == 0) WarnGuard(false, g);
}

// Both lock methods are given the one wrench the bodies share, so RemoteJntLimitAvoidance passes
// it twice when it freezes the pair.
void TransparentLANClient::LockLocal() { LockVirtualBody(law_.leader, law_.vb_wrench); }
void TransparentLANClient::LockRemote() { LockVirtualBody(law_.follower, law_.vb_wrench); }

}  // namespace vyt_client
}  // namespace korvel
