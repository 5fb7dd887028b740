#include "vyt/joint_wan_link.h"

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "vyt_client/fault_guards.h"
#include "vyt_client/network_config.h"

namespace korvel {
namespace vyt {
namespace detail {

namespace {

constexpr auto kPublishPeriod = std::chrono::milliseconds(1);
static_assert(kMarkRepeats * std::chrono::duration_cast<std::chrono::nanoseconds>(kPublishPeriod).count() >=
                  kWanPeerStallBoundNs,
              "an activation order must stay marked for at least the peer-stall bound");
const char kTopicPrefix[] = "korvel_vyt/joint_teleop_wan/";

// Peer messages received by every link of this process; never reset.
std::atomic<uint32_t> g_callback_counter{0};

}  // namespace

std::string JointWanParticipantName(const std::string& robot_sn) {
  std::string name = "JointTeleopWAN/" + robot_sn;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

std::string JointWanTopic(bool server_side_writes) {
  return std::string(kTopicPrefix) + (server_side_writes ? "server_tx" : "client_tx");
}

uint32_t JointWanLink::process_message_count() { return g_callback_counter.load(); }

JointWanLink::JointWanLink(const std::string& robot_sn, const NetworkCfg& cfg,
                           std::function<void(const Message&)> on_sample)
    : participant_name_(JointWanParticipantName(robot_sn)),
      tx_topic_(JointWanTopic(cfg.is_tcp_server)),
      rx_topic_(JointWanTopic(!cfg.is_tcp_server)),
      on_sample_(std::move(on_sample)) {
  // Address and port are checked before any socket exists: the node uses
  // only the low 16 bits of the port and takes the address as it is.
  korvel::vyt_client::validateNetworkConfig(cfg);

  korvel::vyt_client::WanLinkSettings link;
  link.tag = "[korvel::vyt::JointTeleopWAN]";
  link.participant_name = participant_name_;
  link.is_server = cfg.is_tcp_server;
  link.ip = cfg.public_ipv4_address;
  link.port = cfg.listening_port;
  link.domain = kJointWanDomain;
  link.whitelist = cfg.wan_interface_whitelist;
  link.tx_topic = tx_topic_;
  link.rx_topic = rx_topic_;
  link.kind = korvel::vyt_client::wan_link::MessageKind::kJoint;
  link_ = std::make_unique<korvel::vyt_client::WanLinkProcess>(
      link, [this](korvel::vyt_client::PeerVerdict verdict, int64_t, const uint8_t* bytes, uint32_t length) {
        OnSample(verdict, bytes, length);
      });
}

JointWanLink::~JointWanLink() {
  stop_publishing_.store(true);
  if (pub_thread_.joinable()) pub_thread_.join();
  // The link's receive thread ends with it, before anything it writes.
  link_.reset();
}

void JointWanLink::StartPublishing() {
  if (pub_thread_.joinable()) return;
  stop_publishing_.store(false);
  pub_thread_ = std::thread([this] { PublishLoop(); });
}

bool JointWanLink::PublishOnce() {
  Message out;
  bool marked = false;
  {
    std::lock_guard<std::mutex> lock(tx_mutex_);
    if (!tx_filled_) return false;
    out = tx_data_;
    marked = tx_data_.pending_activation_sync();
  }
  bool written = false;
  if (drop_writes_.load(std::memory_order_relaxed) > 0) {
    drop_writes_.fetch_sub(1);
    written = true;
  } else {
    link_->WriteMessage(out);
    written = true;
  }
  if (marked && written) {
    // The mark leaves the outgoing message after kMarkRepeats written
    // messages (a newer order in between starts the count again); a side at
    // rest keeps it.
    std::lock_guard<std::mutex> lock(tx_mutex_);
    if (!tx_resting_ && tx_mark_left_ > 0 && --tx_mark_left_ == 0) tx_data_.pending_activation_sync(false);
  }
  return written;
}

void JointWanLink::PublishLoop() {
  while (!stop_publishing_.load()) {
    PublishOnce();
    // sleep_for goes on sleeping after an interruption by a signal.
    std::this_thread::sleep_for(kPublishPeriod);
  }
}

void JointWanLink::FillOutgoing(const double* q, const double* dq, std::size_t n) {
  const std::size_t count = std::min(n, kJointWanMaxDoF);
  std::lock_guard<std::mutex> lock(tx_mutex_);
  tx_filled_ = true;
  tx_resting_ = false;
  for (std::size_t j = 0; j < count; ++j) {
    tx_data_.positions()[j] = static_cast<float>(q[j]);
    tx_data_.velocities()[j] = static_cast<float>(dq[j]);
  }
  // Taken in one exchange: an Activate between a test and a clear would be lost.
  if (pending_activation_sync_.exchange(false)) {
    tx_data_.pending_activation_sync(true);
    tx_mark_left_ = kMarkRepeats;
  }
  tx_data_.activated(activated_.load());
}

void JointWanLink::RestOutgoing() {
  std::lock_guard<std::mutex> lock(tx_mutex_);
  tx_resting_ = true;
  for (std::size_t j = 0; j < kJointWanMaxDoF; ++j) tx_data_.velocities()[j] = 0.0f;
  if (pending_activation_sync_.exchange(false)) {
    tx_data_.pending_activation_sync(true);
    tx_mark_left_ = kMarkRepeats;
  }
  tx_data_.activated(activated_.load());
}

void JointWanLink::ReadPeer(PeerSample& out) const {
  std::lock_guard<std::mutex> lock(rx_mutex_);
  for (std::size_t j = 0; j < kJointWanMaxDoF; ++j) {
    out.positions[j] = rx_data_.positions()[j];
    out.velocities[j] = rx_data_.velocities()[j];
  }
}

JointWanLink::Message JointWanLink::OutgoingSnapshot() const {
  std::lock_guard<std::mutex> lock(tx_mutex_);
  return tx_data_;
}

JointWanLink::Message JointWanLink::PeerSnapshot() const {
  std::lock_guard<std::mutex> lock(rx_mutex_);
  return rx_data_;
}

void JointWanLink::AnnounceConnection() {
  if (announced_.load(std::memory_order_relaxed) || !connected_.load()) return;
  const auto logger = spdlog::default_logger();
  if (!logger->should_log(spdlog::level::info) || announced_.exchange(true)) return;
  // Written to the sinks directly: a guard that raises the level between the
  // check above and the write would otherwise drop the line for good.
  const spdlog::details::log_msg msg(logger->name(), spdlog::level::info,
                                     "[korvel::vyt::JointTeleopWAN] Connected to the remote robot");
  for (const auto& sink : logger->sinks()) {
    if (sink->should_log(msg.level)) sink->log(msg);
  }
}

void JointWanLink::OnSample(korvel::vyt_client::PeerVerdict verdict, const uint8_t* bytes, uint32_t length) {
  switch (verdict) {
    case korvel::vyt_client::PeerVerdict::kReplaced:
      // A new episode: uncoupled before anything of the new peer is taken,
      // and only this side's caller couples again.
      refusing_.store(true);
      refusal_logged_ = false;
      Activate(false);
      spdlog::warn("[korvel::vyt::JointTeleopWAN] The peer that was followed is gone; another participant on the "
                   "link is followed now; the coupling is switched off until Activate on this side");
      break;
    case korvel::vyt_client::PeerVerdict::kIgnoredFirst:
      spdlog::warn("[korvel::vyt::JointTeleopWAN] Another participant sends on the link while the peer is "
                   "connected; its messages are ignored");
      break;
    default:
      break;
  }
  if (korvel::vyt_client::Followed(verdict) && korvel::vyt_client::wan_link::Deserialize(bytes, length, rx_buffer_)) {
    TakeSample();
  }
}

void JointWanLink::TakeSample() {
  last_arrival_ns_.store(korvel::vyt_client::MonotonicNowNs());
  received_.fetch_add(1);
  if (!connected_.load()) {
    const uint32_t count = g_callback_counter.fetch_add(1) + 1;
    if (count > kConnectMessages) {
      connected_.store(true);
      AnnounceConnection();
    }
  }
  // An order is adopted once, from the first of its repeated messages that
  // arrives (or when a run of marked messages changes its value): a repeat
  // never overrides a local change made after the order was adopted.
  const bool marked = rx_buffer_.pending_activation_sync();
  if (marked && (!rx_last_marked_ || rx_buffer_.activated() != rx_last_order_)) {
    if (rx_buffer_.activated() && refusing_.load()) {
      // A peer followed since a change of peer does not activate this side:
      // it is told to deactivate as well.
      Activate(false);
      if (!refusal_logged_) {
        refusal_logged_ = true;
        spdlog::warn("[korvel::vyt::JointTeleopWAN] The remote side's activation is refused: the link follows "
                     "another participant than the one this side was activated with; Activate on this side to "
                     "couple again");
      }
    } else {
      activated_.store(rx_buffer_.activated());
    }
  }
  rx_last_marked_ = marked;
  if (marked) rx_last_order_ = rx_buffer_.activated();
  {
    std::lock_guard<std::mutex> lock(rx_mutex_);
    rx_data_ = rx_buffer_;
  }
  if (on_sample_) on_sample_(rx_buffer_);
}

}  // namespace detail
}  // namespace vyt
}  // namespace korvel
