// korvel::vyt_client::DataStreamOverWAN: the link between the two sites of a
// transparent WAN pair. One TCP participant (DDS domain = pair index, port =
// listening_port + pair index), one publisher and one subscriber of
// teleop_msgs::msg::CartTeleopData, run in the link's own process
// (WanLinkProcess, wan_link_process.h), and a 1 ms publishing thread.
//
// The client's 1 ms step never waits on the network: it leaves its newest
// outgoing sample in one triple buffer and takes the newest incoming sample
// from another; the publishing thread sends each new outgoing sample once,
// the DDS receive thread fills the incoming buffer. Newest wins both ways.
//
// The link follows one peer (PeerGate, vyt_client/peer_gate.h, applied in
// the link's process): the writer of the first sample. While it is there, samples of any other participant
// on the link's topic never reach the incoming buffer (logged once per
// followed peer). A stall of the followed peer, however long its bound, does
// not hand the link to another participant: only a peer that has left (its
// writer unmatched) or sent nothing for kPeerReplaceSilenceNs (or the stall
// bound set, when longer) is given up, and the writer of the next sample is
// followed. The link counts such changes (peer_changes()); the client reads
// the count after each sample it takes and starts a new episode (uncoupled,
// logged by the client) when it moved.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "msgs/teleop_msgs/msg/CartTeleopData.h"
#include "msgs/teleop_msgs/msg/CartTeleopDataPubSubTypes.h"
#include "runtime/base/triple_buffer.h"
#include "vyt_client/peer_gate.h"
#include "vyt_client/value_types.h"
#include "vyt_client/wan_link_process.h"

namespace korvel {
namespace vyt_client {

// Topic prefix of the link and its two directions.
static const std::string kTopicTransparentCartTeleopWAN = "korvel_vyt/transparent_cart_teleop_wan/";
static const std::string kTopicServerTx = "server_tx";
static const std::string kTopicClientTx = "client_tx";
static const std::string kTransparentWanParticipant = "TransparentCartesianTeleopWAN/";

// How long the peer may send nothing before its silence counts as a stall
// (see TransparentWANClient::kPeerStaleBoundNs for the choice).
constexpr int64_t kWanPeerStaleBoundNs = 100'000'000;

// TCP port of pair `idx`: listening_port + idx. std::invalid_argument
// "[korvel::vyt::NetworkConfig] Invalid listening_port." (after an error
// line) when it is not a TCP port.
uint32_t PairPort(const korvel::vyt::NetworkCfg& cfg, uint32_t idx);

class DataStreamOverWAN {
 public:
  using Message = teleop_msgs::msg::CartTeleopData;
  using MessageType = teleop_msgs::msg::CartTeleopDataPubSubType;

  // Validates the settings (and the pair's port), starts the link's process
  // (participant, publisher, subscriber; 100 ms pause after each endpoint)
  // and returns once the publishing thread runs. Throws
  // std::invalid_argument for bad settings (before anything exists) and
  // std::runtime_error when the link cannot be opened: a DDS entity that
  // cannot be created, or a server site whose port another process holds
  // ("[korvel::vyt::TransparentCartesianTeleopWAN] Cannot listen on
  // <address>:<port>: another process holds this port"); nothing is left
  // running then.
  DataStreamOverWAN(uint32_t idx, const korvel::vyt::NetworkCfg& network_cfg);
  // Stops and joins the publishing thread, then ends the link's process (in
  // bounded time, whatever its port received).
  virtual ~DataStreamOverWAN();

  DataStreamOverWAN(const DataStreamOverWAN&) = delete;
  DataStreamOverWAN& operator=(const DataStreamOverWAN&) = delete;

  // The step's two calls (one step thread): never block, never allocate.
  void WriteDataToTripleBufAndPub(const Message& data) { tx_buffer.Write(data); }
  // The newest peer sample since the last non-null call, or null.
  Message* SubDataFromTripleBuf() { return rx_buffer.Read(); }

  // The link's receive thread: a sample of the followed peer goes into the
  // incoming buffer.
  void OnLinkEvent(PeerVerdict verdict, const uint8_t* bytes, uint32_t length);
  // The client's stall bound (any thread): the followed peer counts as gone
  // after sending nothing for kPeerReplaceSilenceNs or this bound, whichever
  // is longer.
  void SetPeerSilenceBound(int64_t stall_bound_ns) {
    link_->SetPeerSilenceBound(stall_bound_ns > kPeerReplaceSilenceNs ? stall_bound_ns : kPeerReplaceSilenceNs);
  }
  // Samples of other participants ignored while a peer was followed.
  uint64_t samples_ignored() const { return link_->samples_ignored(); }
  // Whether a reader of the peer has matched this link's writer (what is
  // sent now arrives).
  bool writer_matched() const { return link_->writer_matched(); }
  // The link's process (tests and benchmarks).
  WanLinkProcess& link_process() { return *link_; }
  // Times another participant was followed after the followed peer was gone
  // (any thread). Raised before the new peer's first sample enters the
  // incoming buffer: a step that takes that sample and then reads the count
  // sees it raised.
  uint64_t peer_changes() const { return peer_changes_.load(); }
  // Samples of the followed peer that carried `engage` false (any thread;
  // raised before the sample enters the incoming buffer). Counted on the
  // receive thread, so none is missed when several arrive between two steps.
  uint64_t disengaged_samples() const { return disengaged_samples_.load(); }
  // Hands `m` on as a sample of the followed peer (a new one when
  // `new_peer`), on the caller's thread: tests of the client without a peer
  // only (no peer may be sending).
  void DeliverForTest(const Message& m, bool new_peer = false) {
    if (new_peer) peer_changes_.fetch_add(1);
    Take(m);
  }
  // Body of the publishing thread.
  void AsyncPub(std::promise<void>&& started_signal);

  uint32_t index() const { return pair_index; }
  const std::string& publish_topic() const { return pub_topic_; }
  const std::string& subscribe_topic() const { return sub_topic_; }
  // Samples the publishing thread has handed to the writer.
  uint64_t samples_sent() const { return sent_.load(); }

  uint32_t pair_index = 0;
  korvel::base::TripleBuffer<Message> rx_buffer;
  korvel::base::TripleBuffer<Message> tx_buffer;
  Message rx_message;

 private:
  std::string pub_topic_;
  std::string sub_topic_;
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> peer_changes_{0};
  std::atomic<uint64_t> disengaged_samples_{0};
  // A followed peer's sample into the incoming buffer.
  void Take(const Message& m) {
    if (!m.engage()) disengaged_samples_.fetch_add(1);
    rx_buffer.Write(m);
  }
  std::unique_ptr<WanLinkProcess> link_;

 public:
  std::thread pub_thread;
  std::atomic<bool> stop_pub{false};
};

}  // namespace vyt_client
}  // namespace korvel
