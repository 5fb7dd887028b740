/*
 * Runs one site's end of a WAN pair. The constructor refuses bad settings first, then opens the
 * link and last starts the publishing thread, which writes through link_. Outgoing samples pass
 * from tx_buffer through AsyncPub to the link; incoming bytes reach OnLinkEvent, which decodes
 * them into rx_message and hands them to Take. The destructor goes the other way: thread first,
 * link second.
 */
#include "vyt_client/data_stream_over_wan.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <stdexcept>

#include "vyt_client/fault_guards.h"
#include "vyt_client/network_config.h"

namespace korvel {
namespace vyt_client {

namespace {
constexpr uint32_t kMaxTcpPort = 65535;
constexpr auto kPublishPeriod = std::chrono::milliseconds(1);
const char kWanLinkTag[] = "[korvel::vyt::TransparentCartesianTeleopWAN]";
}  // namespace

uint32_t PairPort(const korvel::vyt::NetworkCfg& cfg, uint32_t idx) {
  // Summed in 64 bits: in 32 bits a port of 2 with idx 4294967295 would wrap to 1 and pass, while
  // here it is 4294967297 and is refused.
  const uint64_t port = static_cast<uint64_t>(cfg.listening_port) + idx;
  if (port < 1 || port > kMaxTcpPort) {
    spdlog::error("Invalid listening_port:[{}], expected port range: [1,65535]", port);
    throw std::invalid_argument("[korvel::vyt::NetworkConfig] Invalid listening_port.");
  }
  return static_cast<uint32_t>(port);
}

DataStreamOverWAN::DataStreamOverWAN(uint32_t idx, const korvel::vyt::NetworkCfg& cfg) : pair_index(idx) {
  validateNetworkConfig(cfg);
  // A pair beyond the first adds its index to the port: that sum must still
  // be a TCP port.
  const uint32_t port = PairPort(cfg, idx);
  // The sites mirror each other: the server publishes on "server_tx" and reads "client_tx", the
  // client the reverse. Two sites with the same role would publish on one topic and listen on the
  // other, and never hear each other.
  pub_topic_ = kTopicTransparentCartTeleopWAN + (cfg.is_tcp_server ? kTopicServerTx : kTopicClientTx);
  sub_topic_ = kTopicTransparentCartTeleopWAN + (cfg.is_tcp_server ? kTopicClientTx : kTopicServerTx);

  WanLinkSettings link;
  link.tag = kWanLinkTag;
  link.participant_name = kTransparentWanParticipant;
  link.is_server = cfg.is_tcp_server;
  link.ip = cfg.public_ipv4_address;
  link.port = port;
  link.domain = idx;
  link.whitelist = cfg.wan_interface_whitelist;
  link.tx_topic = pub_topic_;
  link.rx_topic = sub_topic_;
  link.kind = wan_link::MessageKind::kCartesian;
  // Opened before the thread starts, so that a throw here leaves no joinable std::thread behind,
  // whose destruction would end the program.
  link_ = std::make_unique<WanLinkProcess>(
      link, [this](PeerVerdict verdict, int64_t, const uint8_t* bytes, uint32_t length) {
        OnLinkEvent(verdict, bytes, length);
      });

  std::promise<void> started;
  std::future<void> running = started.get_future();
  pub_thread = std::thread(&DataStreamOverWAN::AsyncPub, this, std::move(started));
  running.wait();
}

DataStreamOverWAN::~DataStreamOverWAN() {
  stop_pub.store(true);
  if (pub_thread.joinable()) pub_thread.join();
  // The link's receive thread writes rx_message and rx_buffer: it ends with
  // the link, before they do.
  link_.reset();
}

void DataStreamOverWAN::OnLinkEvent(PeerVerdict verdict, const uint8_t* bytes, uint32_t length) {
  // A change of peer is told by the client, which knows what it does about
  // it (one line).
  if (verdict == PeerVerdict::kIgnoredFirst) {
    spdlog::warn("{} Another participant sends on the link while the peer is connected; its samples are ignored, "
                 "ID:{}",
                 kWanLinkTag, pair_index);
  }
  if (verdict == PeerVerdict::kReplaced) peer_changes_.fetch_add(1);
  // A sample that does not decode leaves the incoming buffer as it was, though a change of peer
  // has already been counted.
  if (Followed(verdict) && wan_link::Deserialize(bytes, length, rx_message)) Take(rx_message);
}

void DataStreamOverWAN::AsyncPub(std::promise<void>&& started_signal) {
  started_signal.set_value();
  while (!stop_pub.load()) {
    if (tx_buffer.HasNewData()) {
      if (Message* m = tx_buffer.Read()) {
        link_->WriteMessage(*m);
        sent_.fetch_add(1);
      }
    }
    // The pause follows the work, so a round lasts a little over 1 ms. Of several samples written
    // during one round only the newest is sent.
    std::this_thread::sleep_for(kPublishPeriod);
  }
  spdlog::debug("AsyncPub exit");
}

}  // namespace vyt_client
}  // namespace korvel
