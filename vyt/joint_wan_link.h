// The link between the two sides of a joint WAN teleoperation pair: one DDS
// participant on TCP (domain 0), one writer and one reader of
// teleop_msgs::msg::JointTeleopData, run in the link's own process
// (vyt_client::WanLinkProcess, which says why), a 1 ms publishing thread,
// the receive callback with the connection rule, and the activation
// hand-shake.
//
//   side        publishes on                           subscribes to
//   TCP server  "korvel_vyt/joint_teleop_wan/server_tx"  ".../client_tx"
//   TCP client  "korvel_vyt/joint_teleop_wan/client_tx"  ".../server_tx"
// (the middleware puts "rt/" in front of both). The server listens on
// `listening_port` and advertises `public_ipv4_address`; the client connects
// to that address and port. Both endpoints are best effort, volatile, keep
// last 1; the writer writes on the link process's sending thread, never on
// the step's or the publishing thread.
//
// Threads:
//   step thread (1 ms, real time)  FillOutgoing, ReadPeer         tx_mutex / rx_mutex, never both
//                                  (RestOutgoing after a halt)
//   publishing thread (1 ms)       PublishOnce in a loop          tx_mutex
//   link's receive thread          OnSample                       rx_mutex
//   caller                         Activate, WaitForConnection,   rx_mutex
//                                  PeerPositions
// Both mutexes are held only for a copy of one fixed-size message.
//
// Connection: a side counts as connected once more than kConnectMessages
// peer messages have arrived. The count is one for the whole process (every
// link in it adds to the same counter), so a second link created after a
// first one connected connects on its first message. `connected` never goes
// back to false.
//
// One peer: the link follows the writer of the first message it takes
// (korvel::vyt_client::PeerGate, applied in the link's process). While that writer is there, messages of
// any other participant on the link's topic are ignored (not counted, not
// handed to the step; logged once per followed peer), also while the peer is
// held up or stalled: a stall of the peer is the step's to handle. Only once
// it has left (its writer unmatched) or sent nothing for
// vyt_client::kPeerReplaceSilenceNs (or the stall bound set, when longer) is
// the writer of the next message followed. That is a new episode: the link
// switches the coupling off (and orders the new peer to), says so once, and
// refuses the new peer's orders to activate (answering each with an order to
// deactivate; the first refusal logged) until this side's caller activates
// (ActivateFromCaller(true)).
//
// Hand-shake: Activate(x) (the step's velocity guard calls Activate(false))
// sets `activated` and raises the pending order. FillOutgoing takes the order
// by an exchange and marks the outgoing message; the mark stays there for
// kMarkRepeats written messages, since best effort may drop a sample and the
// link process sends only the newest message it was handed (a sending thread
// held up replaces a message it has not sent yet by the next one). A side at rest (RestOutgoing: halted, stopped) keeps the mark of its
// last order until its step fills the message again: a halted side's order
// to uncouple reaches the peer with the first of its messages that gets
// through, however long a busy host held the writer back. A side adopts the
// `activated` of the first marked message of a run that reaches it (again
// when the run's value changes) and does not answer, so a repeat never
// overrides a change the side made after it adopted the order.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "msgs/teleop_msgs/msg/JointTeleopDataPubSubTypes.h"
#include "vyt/value_types.h"
#include "vyt_client/peer_gate.h"
#include "vyt_client/wan_link_process.h"

namespace korvel {
namespace vyt {
namespace detail {

// A peer whose messages stop for longer than this (counted in step time, as
// vyt_client::SampleAgeWatch does) has stalled: the robot holds, the
// coupling is switched off on both sides and comes back only by an
// activation. Why 250 ms:
//   - the peer sends every 1 ms; a steady one-way latency, however long,
//     opens no gap between messages, so only a link that stops counts;
//   - a lost TCP segment holds back everything behind it for about one
//     round trip (the stream is in order): a link of up to ~100 ms one way
//     bridges a loss without a deactivation;
//   - when messages come back, what was queued arrives at once: the target
//     leaps by the peer's motion during the gap. The target-jump guard
//     takes such a leap for the peer's pace when its velocity explains it
//     over the gap, counted up to vyt_client::kMaxExplainedLagNs (this
//     bound) plus the 50 ms horizon: a longer bound would bridge little
//     more for a moving peer, a shorter one would deactivate on routine
//     retransmissions;
//   - during the gap the robot holds its target (the peer's velocity is
//     dropped after kWanPeerVelocityAgeNs), so it travels a few mm at most.
constexpr int64_t kWanPeerStallBoundNs = 250'000'000;
// Joints carried by one message.
constexpr std::size_t kJointWanMaxDoF = 7;
// Peer messages after which a process counts as connected (strictly more).
constexpr uint32_t kConnectMessages = 50;
// DDS domain of the link.
constexpr unsigned int kJointWanDomain = 0;
// Written messages that carry one activation order: at the link's 1 ms pace
// at least as long as the peer-stall bound. A writer held back for longer
// than that leaves the peer without messages past its bound, and a stalled
// peer uncouples on its own; a shorter run was lost whole when a busy host
// held the writer back for more than its 20 ms.
constexpr int kMarkRepeats = 250;

// "JointTeleopWAN/" + serial number with every "-" turned into "_".
std::string JointWanParticipantName(const std::string& robot_sn);
// "korvel_vyt/joint_teleop_wan/server_tx" or ".../client_tx", without "rt/".
std::string JointWanTopic(bool server_side_writes);

// The newest message of the peer, as the step uses it.
struct PeerSample {
  std::array<double, kJointWanMaxDoF> positions{};   // rad
  std::array<double, kJointWanMaxDoF> velocities{};  // rad/s
};

class JointWanLink {
 public:
  using Message = teleop_msgs::msg::JointTeleopData;
  using PubSubType = teleop_msgs::msg::JointTeleopDataPubSubType;

  // Checks the settings (korvel::vyt_client::validateNetworkConfig:
  // std::invalid_argument, before any participant exists), then starts the
  // link's process, which creates the participant, the writer (then 100 ms
  // pause) and the reader (then 100 ms pause). Failures throw
  // std::runtime_error, e.g. "[korvel::vyt::JointTeleopWAN] Cannot listen on
  // <address>:<port>: another process holds this port" for a server whose
  // port is taken; nothing is left running then. Nothing is sent until
  // StartPublishing. `on_sample`, when given, runs on the receive thread
  // after each message has been handled (measurements and tests).
  JointWanLink(const std::string& robot_sn, const NetworkCfg& cfg,
               std::function<void(const Message&)> on_sample = nullptr);
  // Stops and joins the publishing thread, then ends the link's process (in
  // bounded time, whatever its port received). Never throws.
  ~JointWanLink();

  JointWanLink(const JointWanLink&) = delete;
  JointWanLink& operator=(const JointWanLink&) = delete;

  // --- publishing thread ---------------------------------------------------
  // Starts the thread that writes the outgoing message every 1 ms. A call
  // while it runs does nothing: the link has one publishing thread for its
  // whole life. Throws std::system_error when no thread can be created.
  void StartPublishing();
  bool publishing() const { return pub_thread_.joinable(); }
  // One pass of the publishing thread: copies the outgoing message and
  // writes it; a hand-shake mark is cleared after kMarkRepeats writes
  // (none counted while the side rests).
  // Nothing is written before the first FillOutgoing: a side whose step has
  // never read its robot must not hand the peer an all-zero pose. Returns
  // whether a message was written.
  bool PublishOnce();

  // --- step side (no allocation, no blocking beyond tx_mutex) ----------------
  // Writes this side's joint positions and velocities (n <= 7 entries; the
  // rest stay as they are) and `activated` into the outgoing message, and
  // moves a pending hand-shake order into it.
  void FillOutgoing(const double* q, const double* dq, std::size_t n);
  // Copies the peer's newest message (zeros before the first one).
  void ReadPeer(PeerSample& out) const;
  // For a side whose step no longer reads its robot (stopped, halted): the
  // outgoing message keeps the last positions, its velocities become 0 (the
  // peer must not follow a motion that is no longer measured), and a pending
  // hand-shake order is moved into it as FillOutgoing does; its mark stays
  // until the next FillOutgoing. Nothing is written before the first
  // FillOutgoing.
  void RestOutgoing();

  // --- hand-shake state ---------------------------------------------------
  // Sets `activated` and orders the peer to adopt it.
  void Activate(bool on) {
    activated_.store(on);
    pending_activation_sync_.store(true);
  }
  // The caller's own activation (JointTeleopWAN::Activate): as Activate; an
  // activation also lets a peer followed since a change of peer activate
  // this side again.
  void ActivateFromCaller(bool on) {
    if (on) refusing_.store(false);
    Activate(on);
  }
  // Whether the peer's orders to activate are refused (since a change of
  // peer, until the caller activates).
  bool refusing_peer_activation() const { return refusing_.load(); }
  bool activated() const { return activated_.load(); }
  bool pending_activation_sync() const { return pending_activation_sync_.load(); }
  bool connected() const { return connected_.load(); }
  // Says "Connected to the remote robot" once the link has connected, as soon
  // as the log takes info lines. The link connects on its receive thread,
  // possibly while a call of the controller holds the level at warning for
  // its own chatter: the controller calls this again once it is back at the
  // program's level (each step, each wait), so the line is never lost.
  void AnnounceConnection();

  // Peer messages this link has received (not the process-wide count).
  uint64_t messages_received() const { return received_.load(); }
  // CLOCK_MONOTONIC (ns) when the newest peer message arrived; 0 before the
  // first one.
  int64_t last_arrival_ns() const { return last_arrival_ns_.load(); }
  // The process-wide count of peer messages that led to a connection.
  static uint32_t process_message_count();

  // Copy of the outgoing message (tests and diagnostics).
  Message OutgoingSnapshot() const;
  // Copy of the peer's newest message.
  Message PeerSnapshot() const;

  const std::string& participant_name() const { return participant_name_; }
  const std::string& tx_topic() const { return tx_topic_; }
  const std::string& rx_topic() const { return rx_topic_; }

  // Marks the link connected without a peer (tests and measurements of the
  // step only).
  void ForceConnected() { connected_.store(true); }
  // Handles `m` as if it had just arrived from the followed peer, on the
  // caller's thread (tests of the step without a peer only: no peer may be
  // sending).
  void DeliverForTest(const Message& m) {
    rx_buffer_ = m;
    TakeSample();
  }

  // The step's stall bound (any thread): the followed peer counts as gone
  // after sending nothing for vyt_client::kPeerReplaceSilenceNs or this
  // bound, whichever is longer.
  void SetPeerSilenceBound(int64_t stall_bound_ns) {
    link_->SetPeerSilenceBound(std::max(stall_bound_ns, korvel::vyt_client::kPeerReplaceSilenceNs));
  }
  // Test seam: the next `passes` writes of the publishing thread are lost
  // after the writer took them (as a writer held back by a busy host
  // replaces a sample it has not sent yet): they count as written.
  void DropWritesForTest(int passes) { drop_writes_.store(passes); }
  // Messages of other participants ignored while a peer was followed.
  uint64_t messages_ignored() const { return link_->samples_ignored(); }
  // Whether a reader of the peer has matched this link's writer.
  bool writer_matched() const { return link_->writer_matched(); }
  // The link's process (tests and benchmarks).
  korvel::vyt_client::WanLinkProcess& link_process() { return *link_; }

 private:
  // The link's receive thread: a message of the followed peer goes on to
  // TakeSample.
  void OnSample(korvel::vyt_client::PeerVerdict verdict, const uint8_t* bytes, uint32_t length);
  void TakeSample();
  void PublishLoop();

  std::string participant_name_;
  std::string tx_topic_;
  std::string rx_topic_;
  std::function<void(const Message&)> on_sample_;

  std::atomic<bool> connected_{false};
  std::atomic<bool> announced_{false};
  std::atomic<bool> activated_{false};
  std::atomic<bool> pending_activation_sync_{false};
  std::atomic<uint64_t> received_{0};
  std::atomic<int64_t> last_arrival_ns_{0};
  std::atomic<bool> stop_publishing_{false};
  std::atomic<bool> refusing_{false};
  std::atomic<int> drop_writes_{0};
  bool refusal_logged_ = false;  // receive thread only; since the change of peer

  mutable std::mutex tx_mutex_;
  Message tx_data_;
  bool tx_filled_ = false;  // guarded by tx_mutex_
  int tx_mark_left_ = 0;    // guarded by tx_mutex_
  bool tx_resting_ = false;  // guarded by tx_mutex_; from RestOutgoing to FillOutgoing
  bool rx_last_marked_ = false;  // receive thread only
  bool rx_last_order_ = false;   // receive thread only
  mutable std::mutex rx_mutex_;
  Message rx_data_;
  Message rx_buffer_;  // receive thread only

  std::unique_ptr<korvel::vyt_client::WanLinkProcess> link_;
  std::thread pub_thread_;
};

}  // namespace detail
}  // namespace vyt
}  // namespace korvel
