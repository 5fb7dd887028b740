/*
 * Keeps one network link and one client per pair behind an Impl, next to the single scheduler that
 * steps them all, and turns the public calls into calls on that state. Construction runs strictly
 * forward: the arguments are checked, the links opened, the clients built on them, and the loop
 * started last, so a periodic task never meets a half-built pair. Calls with an index reach their
 * client through the shared pairs object, which also handles starting, stopping and index checks.
 * Destruction shuts the pairs down before links and clients are released. The test seam and the
 * diagnostics at the end work on the same Impl, not on a copy.
 */
#include "vyt/transparent_cartesian_teleop_wan.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "vyt/detail/test_seam.h"
#include "vyt/diagnostics.h"
#include "vyt/transparent_cartesian_teleop_common.h"
#include "vyt_client/interrupt.h"
#include "vyt_client/data_stream_over_wan.h"
#include "vyt_client/network_config.h"
#include "vyt_client/robot_claim.h"
#include "vyt_client/transparent_wan_client.h"

namespace korvel {
namespace vyt {

namespace {
constexpr const char* kTransparentWanCls = "TransparentCartesianTeleopWAN";
using WanClient = korvel::vyt_client::TransparentWANClient;
using Link = korvel::vyt_client::DataStreamOverWAN;
}  // namespace

// Member order matters when the constructor throws: ~Impl does not run then, and the members
// unwind in reverse, so pairs with its loop and clients goes before the links those clients use.
// After a complete construction, ~Impl sets the release order itself.
class TransparentCartesianTeleopWAN::Impl {
 public:
  Impl(const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn, Role role, const NetworkCfg& cfg,
       const detail::LoopSettings& settings);
  virtual ~Impl();

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void SetNullSpacePosture(uint32_t idx, const std::vector<double>& ref_joint_positions);
  void SetMaxContactWrench(uint32_t idx, const std::array<double, kCartDoF>& max_wrench);

  const std::string tag = detail::ClassTag(kTransparentWanCls);
  // The links, shared with the clients; released before the clients.
  std::array<std::shared_ptr<Link>, kMaxRobotPairsNum> streams;
  // Clients, pair count and the scheduler (released in that reverse order).
  detail::TransparentPairs<WanClient> pairs{kTransparentWanCls, " Exception occurred."};
};

TransparentCartesianTeleopWAN::Impl::Impl(const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn,
                                          Role role, const NetworkCfg& cfg, const detail::LoopSettings& settings) {
  detail::LogBanner();
  // Must precede the loops below, which index the fixed arrays streams and pairs.clients without
  // another bound check. It stands outside Translate because its text already carries the tag. A
  // list of exactly kMaxRobotPairsNum pairs passes.
  if (robot_pairs_sn.size() > kMaxRobotPairsNum) {
    throw std::invalid_argument(tag + " size of robot_pairs_sn is: " + std::to_string(robot_pairs_sn.size()) +
                                ", exceeds the allowed robot pairs: " + std::to_string(kMaxRobotPairsNum));
  }
  detail::Translate(tag, detail::kTranslateAll, [&] {
    // The settings and every pair's port are checked before the first
    // participant, also without pairs: pair i listens on listening_port + i,
    // which must still be a TCP port.
    korvel::vyt_client::validateNetworkConfig(cfg);
    // The returned port is dropped; the call is made for its check alone. With listening_port
    // 65534, pairs 0 and 1 get 65534 and 65535, while a third would need 65536, which is no TCP
    // port.
    for (std::size_t i = 0; i < robot_pairs_sn.size(); ++i) {
      korvel::vyt_client::PairPort(cfg, static_cast<uint32_t>(i));
    }
    // This site drives one robot of each pair: none of them twice.
    if (role == WAN_TELEOP_LEADER || role == WAN_TELEOP_FOLLOWER) {
      // Only the local column of the list is compared. For the pairs (A, B) and (A, C) a leader
      // site would drive A twice and is refused, while a follower site drives B and C and passes.
      std::vector<std::string> local;
      for (const auto& p : robot_pairs_sn) local.push_back(role == WAN_TELEOP_LEADER ? p.first : p.second);
      korvel::vyt_client::RefuseRepeatedRobots(local, tag);
    }
    // All links are opened before the first client is built, so a link that cannot be opened ends
    // the construction before any robot is connected.
    for (std::size_t i = 0; i < robot_pairs_sn.size(); ++i) {
      streams[i] = std::make_shared<Link>(static_cast<uint32_t>(i), cfg);
    }
    // The role, as each pair's client checks it after the links: without
    // pairs, here.
    if (robot_pairs_sn.empty()) korvel::vyt_client::CheckSiteRole(role);
    for (std::size_t j = 0; j < robot_pairs_sn.size(); ++j) {
      pairs.clients[j] =
          std::make_shared<WanClient>(robot_pairs_sn[j], static_cast<uint32_t>(j), streams[j], role, cfg);
    }
    // Set only once every client slot below it is filled, because Init and ClearFault dereference
    // clients[i] for each i under num_pairs. Configure comes before StartLoop so that the loop
    // begins with the settings given.
    pairs.num_pairs = robot_pairs_sn.size();
    pairs.Configure(settings);
    pairs.StartLoop();
    // The loop's start looks for Ctrl-C in its waits; one that came just
    // after ends the construction here (the loop and the clients are undone
    // with it).
    korvel::vyt_client::ThrowIfInterrupted();
  });
}

// TearDown has to come first: the loop's tasks use the clients and links, and releasing either
// under a running task would leave it with dangling pointers. Both loops cover all slots rather
// than num_pairs, since resetting an empty pointer does nothing.
TransparentCartesianTeleopWAN::Impl::~Impl() {
  pairs.TearDown(tag);
  // The test compares before it decrements, so with two slots the body sees 1, then 0, and the
  // unsigned index never wraps inside it. A reset drops only this object's share; a link that a
  // client still holds lives until that client goes.
  for (std::size_t i = kMaxRobotPairsNum; i-- > 0;) streams[i].reset();
  for (std::size_t i = kMaxRobotPairsNum; i-- > 0;) pairs.clients[i].reset();
}

// The index is resolved outside Translate, so an error from at(idx) keeps its own text, and only
// failures of the client's call are tagged with the operation's name.
void TransparentCartesianTeleopWAN::Impl::SetNullSpacePosture(uint32_t idx,
                                                             const std::vector<double>& ref_joint_positions) {
  WanClient& c = pairs.at(idx);
  detail::Translate(detail::OpTag(kTransparentWanCls, "SetNullSpacePosture"), detail::kTranslateAll,
                    [&] { c.SetNullSpacePosture(ref_joint_positions); });
}

// The caps are handed on unaltered. Any refusal comes from the client and is re-tagged here with
// this operation's name.
void TransparentCartesianTeleopWAN::Impl::SetMaxContactWrench(uint32_t idx,
                                                             const std::array<double, kCartDoF>& max_wrench) {
  WanClient& c = pairs.at(idx);
  detail::Translate(detail::OpTag(kTransparentWanCls, "SetMaxContactWrench"), detail::kTranslateAll,
                    [&] { c.SetMaxContactWrench(max_wrench); });
}

// ---------------------------------------------------------------------------

TransparentCartesianTeleopWAN::TransparentCartesianTeleopWAN(
    const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn, Role role, const NetworkCfg& network_cfg)
    : TransparentCartesianTeleopWAN(robot_pairs_sn, role, network_cfg, detail::LoopSettings()) {}

// Both the public constructor and the test seam end here, so they share one construction path and
// differ only in the settings. If Impl throws, the exception leaves this constructor and no
// controller with a null impl_ exists.
TransparentCartesianTeleopWAN::TransparentCartesianTeleopWAN(
    const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn, Role role, const NetworkCfg& network_cfg,
    const detail::LoopSettings& settings)
    : impl_(std::make_unique<Impl>(robot_pairs_sn, role, network_cfg, settings)) {}

// Defaulted here rather than in the header because unique_ptr needs the complete Impl type to
// delete it.
TransparentCartesianTeleopWAN::~TransparentCartesianTeleopWAN() = default;

void TransparentCartesianTeleopWAN::Init(bool limit_wrist_singular) {
  auto& p = impl_->pairs;
  p.StopAllBeforeReinit();
  spdlog::info("{} Initialize all connected robots ...", detail::OpTag(kTransparentWanCls, "Init"));
  // Rearm is repeated ahead of each client, not called once for all. Nothing is rolled back on
  // failure: with three pairs and an exception at index 1, pair 0 stays initialised and pair 2 has
  // not been touched.
  for (std::size_t i = 0; i < p.num_pairs; ++i) {
    p.Rearm();
    p.clients[i]->Init(limit_wrist_singular);
  }
}

void TransparentCartesianTeleopWAN::InitWithIdx(uint32_t idx, bool limit_wrist_singular) {
  impl_->pairs.InitOne(idx, limit_wrist_singular);
}

void TransparentCartesianTeleopWAN::Start() { impl_->pairs.StartAll(); }

void TransparentCartesianTeleopWAN::StartWithIdx(uint32_t idx) { impl_->pairs.StartOne(idx); }

void TransparentCartesianTeleopWAN::Stop() { impl_->pairs.StopAll(); }

void TransparentCartesianTeleopWAN::StopWithIdx(uint32_t idx) { impl_->pairs.StopOne(idx); }

void TransparentCartesianTeleopWAN::Engage(uint32_t idx, bool engaged) { impl_->pairs.at(idx).Engage(engaged); }

bool TransparentCartesianTeleopWAN::engaged(uint32_t idx) const { return impl_->pairs.at(idx).is_engaged(); }

// No separate stopped state is kept; the answer is the client's started flag negated, so the two
// cannot disagree.
bool TransparentCartesianTeleopWAN::stopped(uint32_t idx) const { return !impl_->pairs.at(idx).started.load(); }

bool TransparentCartesianTeleopWAN::fault(uint32_t idx) const { return impl_->pairs.at(idx).instance()->fault(); }

std::array<bool, kIOPorts> TransparentCartesianTeleopWAN::digital_inputs(uint32_t idx) const {
  return impl_->pairs.at(idx).instance()->digital_inputs();
}

korvel::zum::RobotStates TransparentCartesianTeleopWAN::robot_states(uint32_t idx) const {
  return impl_->pairs.at(idx).instance()->states();
}

// The caller gets shared ownership: a pointer kept after the controller is destroyed still holds
// the robot object alive.
std::shared_ptr<korvel::zum::Robot> TransparentCartesianTeleopWAN::instance(uint32_t idx) const {
  return impl_->pairs.at(idx).instance();
}

// Robots are handled one after another, so waits add up: two faulted robots with the default 30 s
// can block for about a minute. Element i of the result belongs to pair i, and without pairs the
// result is empty.
std::vector<bool> TransparentCartesianTeleopWAN::ClearFault(uint32_t timeout_sec) {
  const auto& p = impl_->pairs;
  std::vector<bool> out;
  out.reserve(p.num_pairs);
  // As every controller: a robot without fault is not asked.
  for (std::size_t i = 0; i < p.num_pairs; ++i) {
    out.push_back(detail::ClearedOrNoFault(*p.clients[i]->instance(), timeout_sec));
  }
  return out;
}

void TransparentCartesianTeleopWAN::SetNullSpacePosture(uint32_t idx, const std::vector<double>& ref_joint_positions) {
  impl_->SetNullSpacePosture(idx, ref_joint_positions);
}

void TransparentCartesianTeleopWAN::SetMaxContactWrench(uint32_t idx,
                                                        const std::array<double, kCartDoF>& max_wrench) {
  impl_->SetMaxContactWrench(idx, max_wrench);
}

bool TransparentCartesianTeleopWAN::CheckTeleopConnectionLatency(uint32_t idx, double& latency_ms) const {
  return impl_->pairs.at(idx).CheckTeleopConnectionLatency(latency_ms);
}

void TransparentCartesianTeleopWAN::SetTeleopLatencyLimit(uint32_t idx, double threshold_ms) {
  impl_->pairs.at(idx).SetTeleopLatencyLimit(threshold_ms);
}

// ---------------------------------------------------------------------------
// Internal seam and diagnostics

namespace detail {

// Uses new because the constructor is private: this seam is a friend, std::make_unique is not.
std::unique_ptr<TransparentCartesianTeleopWAN> TestSeam<TransparentCartesianTeleopWAN>::Make(
    const LoopSettings& settings, const std::vector<std::pair<std::string, std::string>>& robot_pairs_sn, Role role,
    const NetworkCfg& cfg) {
  return std::unique_ptr<TransparentCartesianTeleopWAN>(
      new TransparentCartesianTeleopWAN(robot_pairs_sn, role, cfg, settings));
}
void TestSeam<TransparentCartesianTeleopWAN>::Step(TransparentCartesianTeleopWAN& ctrl, uint32_t idx) {
  ctrl.impl_->pairs.StepTask(idx);
}
ControlLoop& TestSeam<TransparentCartesianTeleopWAN>::Loop(const TransparentCartesianTeleopWAN& ctrl) { return ctrl.impl_->pairs.core; }
void TestSeam<TransparentCartesianTeleopWAN>::Configure(TransparentCartesianTeleopWAN& ctrl, const LoopSettings& settings) {
  ctrl.impl_->pairs.Configure(settings);
}
// Check must come first, since clients[idx] is a plain array access. The shared pointer is
// returned instead of at(idx)'s reference, so a test can hold the client beyond the controller's
// life.
std::shared_ptr<korvel::vyt_client::TransparentWANClient> TestSeam<TransparentCartesianTeleopWAN>::Client(
    const TransparentCartesianTeleopWAN& ctrl, uint32_t idx) {
  ctrl.impl_->pairs.Check(idx);
  return ctrl.impl_->pairs.clients[idx];
}
std::shared_ptr<korvel::vyt_client::DataStreamOverWAN> TestSeam<TransparentCartesianTeleopWAN>::Link(
    const TransparentCartesianTeleopWAN& ctrl, uint32_t idx) {
  ctrl.impl_->pairs.Check(idx);
  return ctrl.impl_->streams[idx];
}

}  // namespace detail

std::vector<detail::TaskStatsSnapshot> Diagnostics<TransparentCartesianTeleopWAN>::LoopStatistics(
    const TransparentCartesianTeleopWAN& ctrl) {
  return ctrl.impl_->pairs.core.loop.Stats();
}
// Takes no pair index: one call with one capacity covers the whole controller, while
// RecordedCycles reads back a single pair.
bool Diagnostics<TransparentCartesianTeleopWAN>::RecordCycles(TransparentCartesianTeleopWAN& ctrl,
                                                              std::size_t capacity) {
  return ctrl.impl_->pairs.ArmRecorders(capacity);
}
std::vector<CycleFigures> Diagnostics<TransparentCartesianTeleopWAN>::RecordedCycles(
    const TransparentCartesianTeleopWAN& ctrl, uint32_t idx) {
  return ctrl.impl_->pairs.RecordedCycles(idx);
}

}  // namespace vyt
}  // namespace korvel
