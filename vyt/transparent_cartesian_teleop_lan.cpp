/*
 * Drives up to kMaxRobotPairsNum leader/follower robot pairs on a LAN, one 1 ms task per pair.
 * Construction checks the input, builds one client per pair and starts the scheduler, which then
 * runs until destruction: Start and Stop act on the clients alone, while the tasks keep cycling.
 * Public calls pass through impl_ to the shared pairs object, which checks the pair index before
 * handing the call to that pair's client. Callers run Init, then Start; calling Init on a running
 * controller stops it first.
 */
#include "vyt/transparent_cartesian_teleop_lan.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <stdexcept>
#include <string>

#include "vyt/detail/test_seam.h"
#include "vyt/diagnostics.h"
#include "vyt/transparent_cartesian_teleop_common.h"
#include "vyt_client/interrupt.h"
#include "vyt_client/network_config.h"
#include "vyt_client/robot_claim.h"
#include "vyt_client/transparent_lan_client.h"

namespace korvel {
namespace vyt {

namespace {
constexpr const char* kTransparentLanCls = "TransparentCartesianTeleopLAN";
using LanClient = korvel::vyt_client::TransparentLANClient;
}  // namespace

// Owns everything behind impl_. When the constructor throws, ~Impl does not run and cleanup falls
// to the member destructors: core is declared last in TransparentPairs, so the loop goes before
// the clients its tasks use.
class TransparentCartesianTeleopLAN::Impl {
 public:
  Impl(const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn,
       const std::vector<std::string>& whitelist, const detail::LoopSettings& settings);
  virtual ~Impl();

  // The tasks started by StartLoop capture the address of pairs, so an Impl has to stay where it
  // was built.
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  const std::string tag = detail::ClassTag(kTransparentLanCls);
  // Clients, pair count and the scheduler (released in that reverse order).
  detail::TransparentPairs<LanClient> pairs{kTransparentLanCls,
                                           " Exception occurred. Try reinitialize and start again"};
};

// The count is checked before the loop below indexes the fixed-size clients array. That check sits
// outside Translate because its text already carries the tag. An empty list is accepted and gives
// a controller with no pairs, on which every indexed call throws.
TransparentCartesianTeleopLAN::Impl::Impl(const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn,
                                          const std::vector<std::string>& whitelist,
                                          const detail::LoopSettings& settings) {
  detail::LogBanner();
  if (robot_pairs_sn.size() > kMaxRobotPairsNum) {
    throw std::invalid_argument(tag + " size of robot_pairs_sn is: " + std::to_string(robot_pairs_sn.size()) +
                                ", exceeds the allowed robot pairs: " + std::to_string(kMaxRobotPairsNum));
  }
  detail::Translate(tag, detail::kTranslateAll, [&] {
    // The whitelist first, with pairs or without: an entry that is no IPv4
    // address is refused before any client, robot or loop exists.
    korvel::vyt_client::validateNetworkConfig(whitelist);
    // Runs before the first client is made, so a refused list leaves no client to undo.
    korvel::vyt_client::RefuseRepeatedRobots(robot_pairs_sn, tag);
    // num_pairs is still 0 during this loop. If the second client's constructor throws, the first
    // is released by the array's own destructor, with no Stop call on it.
    for (std::size_t i = 0; i < robot_pairs_sn.size(); ++i) {
      pairs.clients[i] = std::make_shared<LanClient>(robot_pairs_sn[i].first, robot_pairs_sn[i].second, whitelist);
    }
    // The tasks read num_pairs: set before the scheduler exists.
    pairs.num_pairs = robot_pairs_sn.size();
    // Has to come after num_pairs, since it loops over that count, and before StartLoop, which
    // builds the scheduler from these settings and whose tasks may step a client at once.
    pairs.Configure(settings);
    pairs.StartLoop();
    // The loop's start looks for Ctrl-C in its waits; one that came just
    // after ends the construction here (the loop and the clients are undone
    // with it).
    korvel::vyt_client::ThrowIfInterrupted();
  });
}

// TearDown stops the robots and ends the loop first, so no task can step a client while it is
// being released.
TransparentCartesianTeleopLAN::Impl::~Impl() {
  pairs.TearDown(tag);
  // The test reads i before decrementing it, so the body sees kMaxRobotPairsNum - 1 down to 0 and
  // the unsigned index never wraps inside it. Slots past num_pairs are empty and their reset does
  // nothing.
  for (std::size_t i = kMaxRobotPairsNum; i-- > 0;) pairs.clients[i].reset();
}

// ---------------------------------------------------------------------------

TransparentCartesianTeleopLAN::TransparentCartesianTeleopLAN(
    const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn,
    const std::vector<std::string>& network_interface_whitelist)
    : TransparentCartesianTeleopLAN(robot_pairs_sn, network_interface_whitelist, detail::LoopSettings()) {}

TransparentCartesianTeleopLAN::TransparentCartesianTeleopLAN(
    const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn,
    const std::vector<std::string>& network_interface_whitelist, const detail::LoopSettings& settings)
    : impl_(std::make_unique<Impl>(robot_pairs_sn, network_interface_whitelist, settings)) {}

// Defaulted here and not in the header because unique_ptr needs the complete Impl to delete it.
TransparentCartesianTeleopLAN::~TransparentCartesianTeleopLAN() = default;

// Pairs are initialized in index order. A throw from one ends the call: later pairs are not
// initialized and the completion line is not logged.
void TransparentCartesianTeleopLAN::Init(bool limit_wrist_singular) {
  auto& p = impl_->pairs;
  p.StopAllBeforeReinit();
  spdlog::info("{} Enabling all connected robots ...", detail::OpTag(kTransparentLanCls, "Init"));
  for (std::size_t i = 0; i < p.num_pairs; ++i) {
    p.Rearm();
    p.clients[i]->Init(limit_wrist_singular);
  }
  spdlog::info("{} Initialization sequence complete", detail::OpTag(kTransparentLanCls, "Init"));
}

// Stops and initializes this pair alone; the others keep running.
void TransparentCartesianTeleopLAN::InitWithIdx(uint32_t idx, bool limit_wrist_singular) {
  impl_->pairs.InitOne(idx, limit_wrist_singular);
}

// Starts in index order without rollback: if pair 1 throws, pair 0 stays started.
void TransparentCartesianTeleopLAN::Start() { impl_->pairs.StartAll(); }

void TransparentCartesianTeleopLAN::StartWithIdx(uint32_t idx) { impl_->pairs.StartOne(idx); }

void TransparentCartesianTeleopLAN::Stop() { impl_->pairs.StopAll(); }

void TransparentCartesianTeleopLAN::StopWithIdx(uint32_t idx) { impl_->pairs.StopOne(idx); }

void TransparentCartesianTeleopLAN::Engage(uint32_t idx, bool engaged) { impl_->pairs.at(idx).Engage(engaged); }

// Reports the client's own flag, not the scheduler's state, so it can be true while the pair's
// task is still cycling.
bool TransparentCartesianTeleopLAN::stopped(uint32_t idx) const { return !impl_->pairs.at(idx).started.load(); }

std::pair<bool, bool> TransparentCartesianTeleopLAN::fault(uint32_t idx) const { return impl_->pairs.at(idx).fault(); }

// Stops at the first pair with a fault; with no pairs the answer is false.
bool TransparentCartesianTeleopLAN::any_fault() const {
  const auto& p = impl_->pairs;
  for (std::size_t i = 0; i < p.num_pairs; ++i) {
    if (p.clients[i]->any_fault()) return true;
  }
  return false;
}

std::pair<std::array<bool, kIOPorts>, std::array<bool, kIOPorts>> TransparentCartesianTeleopLAN::digital_inputs(
    uint32_t idx) const {
  return impl_->pairs.at(idx).digital_inputs();
}

// Leader first, then follower. The two are read one after the other, so they need not belong to
// the same instant.
std::pair<korvel::zum::RobotStates, korvel::zum::RobotStates> TransparentCartesianTeleopLAN::robot_states(
    uint32_t idx) const {
  const LanClient& c = impl_->pairs.at(idx);
  return {c.leader_robot->states(), c.follower_robot->states()};
}

// The caller shares ownership: a robot held this way outlives the controller.
std::pair<std::shared_ptr<korvel::zum::Robot>, std::shared_ptr<korvel::zum::Robot>>
TransparentCartesianTeleopLAN::instances(uint32_t idx) const {
  const LanClient& c = impl_->pairs.at(idx);
  return {c.leader_robot, c.follower_robot};
}

// Handles the pairs one after another and gives each the full timeout_sec, not a share of it.
// Entry i of the result belongs to pair i.
std::vector<std::pair<bool, bool>> TransparentCartesianTeleopLAN::ClearFault(uint32_t timeout_sec) {
  const auto& p = impl_->pairs;
  std::vector<std::pair<bool, bool>> out;
  out.reserve(p.num_pairs);
  for (std::size_t i = 0; i < p.num_pairs; ++i) out.push_back(p.clients[i]->ClearFault(timeout_sec));
  return out;
}

void TransparentCartesianTeleopLAN::SetFollowerCartStiff(uint32_t idx, double stiff_scale) {
  impl_->pairs.at(idx).SetFollowerCartStiff(stiff_scale);
}

void TransparentCartesianTeleopLAN::SetFollowerCartStiff(uint32_t idx, const std::array<double, kCartDoF>& K_x) {
  impl_->pairs.at(idx).SetFollowerCartStiff(K_x);
}

void TransparentCartesianTeleopLAN::SetRepulsiveForce(uint32_t idx, const std::array<double, 3>& repulsive_force,
                                                      bool in_world) {
  impl_->pairs.at(idx).SetRepulsiveForce(repulsive_force, in_world);
}

void TransparentCartesianTeleopLAN::SetAxisLockCmd(uint32_t idx, const AxisLock& cmd) {
  LanClient& c = impl_->pairs.at(idx);
  // A record filled from outside may hold any 32-bit frame number; the law
  // knows only these three.
  const auto coord = static_cast<uint32_t>(cmd.coord);
  // The unsigned cast lets one comparison cover both ends: a coord of -1 becomes 4294967295 and is
  // refused like any value above WORLD.
  if (coord > static_cast<uint32_t>(WORLD)) {
    throw std::invalid_argument(detail::OpTag(kTransparentLanCls, "SetAxisLockCmd") + detail::OutsideRange("coord"));
  }
  c.SetLocalAxisLockCmd(cmd);
}

AxisLock TransparentCartesianTeleopLAN::GetAxisLockState(uint32_t idx) const {
  return impl_->pairs.at(idx).GetLocalAxisLockState();
}

void TransparentCartesianTeleopLAN::GetAxisLockState(uint32_t idx, AxisLock& lock) const {
  impl_->pairs.at(idx).GetLocalAxisLockState(lock);
}

namespace {
// The setters' translation blocks: std::invalid_argument and
// std::runtime_error re-tagged; a std::logic_error keeps the client's text.
constexpr unsigned kSetterMask = detail::kTranslateInvalidArgument | detail::kTranslateRuntimeError;
}  // namespace

// at() runs outside Translate, so a bad index keeps the class-level text from TransparentPairs,
// while the client's own refusals get this operation's tag. The next three setters follow the same
// pattern.
void TransparentCartesianTeleopLAN::SetLeaderNullSpacePosture(uint32_t idx,
                                                              const std::vector<double>& ref_joint_positions) {
  LanClient& c = impl_->pairs.at(idx);
  detail::Translate(detail::OpTag(kTransparentLanCls, "SetLeaderNullSpacePosture"), kSetterMask,
                    [&] { c.SetLeaderNullSpacePosture(ref_joint_positions); });
}

void TransparentCartesianTeleopLAN::SetFollowerNullSpacePosture(uint32_t idx,
                                                                const std::vector<double>& ref_joint_positions) {
  LanClient& c = impl_->pairs.at(idx);
  detail::Translate(detail::OpTag(kTransparentLanCls, "SetFollowerNullSpacePosture"), kSetterMask,
                    [&] { c.SetFollowerNullSpacePosture(ref_joint_positions); });
}

void TransparentCartesianTeleopLAN::SetLeaderMaxContactWrench(uint32_t idx,
                                                              const std::array<double, kCartDoF>& max_wrench) {
  LanClient& c = impl_->pairs.at(idx);
  detail::Translate(detail::OpTag(kTransparentLanCls, "SetLeaderMaxContactWrench"), kSetterMask,
                    [&] { c.SetLeaderMaxContactWrench(max_wrench); });
}

void TransparentCartesianTeleopLAN::SetFollowerMaxContactWrench(uint32_t idx,
                                                                const std::array<double, kCartDoF>& max_wrench) {
  LanClient& c = impl_->pairs.at(idx);
  detail::Translate(detail::OpTag(kTransparentLanCls, "SetFollowerMaxContactWrench"), kSetterMask,
                    [&] { c.SetFollowerMaxContactWrench(max_wrench); });
}

// No Translate here, so a client exception keeps its own text. The log line follows the call and
// therefore appears only for a factor the client accepted.
void TransparentCartesianTeleopLAN::SetWrenchFeedbackScalingFactor(uint32_t idx, double factor) {
  impl_->pairs.at(idx).SetWrenchFeedbackScalingFactor(factor);
  spdlog::info("{} robot pair index:{}, factor:{}", detail::OpTag(kTransparentLanCls, "SetWrenchFeedbackScalingFactor"), idx,
               factor);
}

// ---------------------------------------------------------------------------
// Internal seam and diagnostics

namespace detail {

std::unique_ptr<TransparentCartesianTeleopLAN> TestSeam<TransparentCartesianTeleopLAN>::Make(
    const LoopSettings& settings, const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn,
    const std::vector<std::string>& network_interface_whitelist) {
  return std::unique_ptr<TransparentCartesianTeleopLAN>(
      new TransparentCartesianTeleopLAN(robot_pairs_sn, network_interface_whitelist, settings));
}
// Runs the same cycle as the task, on the calling thread. The index is not checked up front: one
// past the pairs throws inside the cycle, where it is the loop guard's to report.
void TestSeam<TransparentCartesianTeleopLAN>::Step(TransparentCartesianTeleopLAN& ctrl, uint32_t idx) {
  ctrl.impl_->pairs.StepTask(idx);
}
// Hands out a mutable loop from a const controller, which works because unique_ptr does not pass
// constness on. The reference is valid only while the controller lives.
ControlLoop& TestSeam<TransparentCartesianTeleopLAN>::Loop(const TransparentCartesianTeleopLAN& ctrl) { return ctrl.impl_->pairs.core; }
// Reaches the clients and the stored settings, but does not rebuild the scheduler, whose timing
// was taken at construction.
void TestSeam<TransparentCartesianTeleopLAN>::Configure(TransparentCartesianTeleopLAN& ctrl, const LoopSettings& settings) {
  ctrl.impl_->pairs.Configure(settings);
}
// Indexes the array directly, hence the explicit Check. The returned pointer can keep the client
// alive after the controller is gone.
std::shared_ptr<korvel::vyt_client::TransparentLANClient> TestSeam<TransparentCartesianTeleopLAN>::Client(
    const TransparentCartesianTeleopLAN& ctrl, uint32_t idx) {
  ctrl.impl_->pairs.Check(idx);
  return ctrl.impl_->pairs.clients[idx];
}

}  // namespace detail

std::vector<detail::TaskStatsSnapshot> Diagnostics<TransparentCartesianTeleopLAN>::LoopStatistics(
    const TransparentCartesianTeleopLAN& ctrl) {
  return ctrl.impl_->pairs.core.loop.Stats();
}
// Every pair is tried even after one refuses, so false can still mean that other pairs have begun
// recording.
bool Diagnostics<TransparentCartesianTeleopLAN>::RecordCycles(TransparentCartesianTeleopLAN& ctrl,
                                                              std::size_t capacity) {
  return ctrl.impl_->pairs.ArmRecorders(capacity);
}
std::vector<CycleFigures> Diagnostics<TransparentCartesianTeleopLAN>::RecordedCycles(
    const TransparentCartesianTeleopLAN& ctrl, uint32_t idx) {
  return ctrl.impl_->pairs.RecordedCycles(idx);
}

}  // namespace vyt
}  // namespace korvel
