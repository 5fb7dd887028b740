// korvel::vyt_client::WanLinkProcess: a WAN link's TCP participant, its
// writer and its reader, run in a process of their own (korvel_wan_link),
// which this object starts, feeds and ends.
//
// Why a process: the WAN port faces the other site's network, and the DDS
// library's TCP transport can be made to loop for ever by what arrives
// there. A connection that announces a message longer than the transport's
// buffer (a header of "RTCP" and a length of 4 GB, say) sends the thread
// that reads it into a loop that drains the announced length and ends only
// when that many bytes have come: once the connection closes, the thread
// spins, and a participant being deleted waits for it for ever (the library
// joins every connection's thread). Nothing in the library's settings
// avoids it. In a process of its own, that participant is ended by ending
// the process: Stop and destruction return in bounded time, whatever the
// port received, and no thread of the controller's process is caught.
//
// The link process holds what a link needs of DDS: the participant
// (korvel::middleware2::RealtimeTcpNode), the writer and the reader of the
// link's message type with the real-time profiles, and the rule of the one
// followed peer (PeerGate, run on its receive thread as before). It hands
// the owner the followed peer's messages, in order, and sends each new
// outgoing message the owner writes once (an owner held up sends nothing).
//
// Start-up: the constructor starts the process and returns once it reports
// its endpoints created (a bounded wait, which an interrupt ends: see
// interrupt.h); it throws std::runtime_error with the process's reason
// otherwise. A server site checks that the transport
// really listens on its port: when it does not, the process reports
// "Cannot listen on <address>:<port>: another process holds this port" (or
// why else the port could not be bound), and the constructor throws that,
// after `tag`, leaving nothing running.
//
// End: the destructor tells the process to end (its endpoints first, so the
// peer sees this side leave at once, then its participant) and waits for it
// at most kEndBoundMs before it kills it. The process also ends on its own
// when its owner's process is gone.
//
// Threads of the owner: one receive thread (SCHED_FIFO
// korvel::middleware2::kRealtimeReceivePriority when allowed, as a DDS
// receive thread of the 1 ms streams) that calls `on_event` for every ring
// entry; Write is called from one thread (the link's publishing thread).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vyt_client/peer_gate.h"
#include "vyt_client/wan_link_shared.h"

namespace korvel {
namespace vyt_client {

struct WanLinkSettings {
  std::string tag;               // "[korvel::vyt::<Class>]": the first words of every error text
  std::string participant_name;  // the DDS participant's name
  bool is_server = false;        // listens on `port` (else connects to `ip`:`port`)
  std::string ip;                // dotted IPv4, already validated
  uint32_t port = 0;             // 1 to 65535
  uint32_t domain = 0;
  std::vector<std::string> whitelist;  // WAN interfaces
  std::string tx_topic;  // without "rt/"
  std::string rx_topic;
  wan_link::MessageKind kind = wan_link::MessageKind::kJoint;
};

class WanLinkProcess {
 public:
  // What the link process decided for one sample of the link's topic: a
  // message of the followed peer (verdict kFollow, kFirst or kReplaced; its
  // CDR form in `bytes`), or the first ignored sample of another
  // participant since a peer was (newly) followed (kIgnoredFirst, no bytes).
  // Runs on the receive thread, in the order the samples arrived; must not
  // throw.
  using EventFn = std::function<void(PeerVerdict verdict, int64_t arrival_ns, const uint8_t* bytes, uint32_t length)>;

  // Bounds of the start-up report and of the end.
  static constexpr int kStartBoundMs = 15000;
  static constexpr int kEndBoundMs = 3000;
  // A connecting link whose participant has matched nothing for this long
  // (since it was made, or since it last matched) is made again. The DDS
  // library's TCP client can hang for good on its first connection: when the
  // server's reply to its bind request arrives before the participant has
  // queued its first logical port (the connection is opened first, on
  // another thread), the reply is dropped and nothing is ever asked again.
  // A new participant opens a new connection.
  static constexpr int64_t kUnmatchedRemakeNs = 10'000'000'000;

  WanLinkProcess(const WanLinkSettings& settings, EventFn on_event);
  ~WanLinkProcess();

  WanLinkProcess(const WanLinkProcess&) = delete;
  WanLinkProcess& operator=(const WanLinkProcess&) = delete;

  // Hands one message (its CDR form) to the link process, which sends it
  // once. One calling thread; never blocks.
  void Write(const uint8_t* bytes, uint32_t length) noexcept;
  template <class Msg>
  void WriteMessage(const Msg& m) noexcept {
    uint8_t buf[wan_link::kMaxPayload];
    const uint32_t n = wan_link::Serialize(m, buf, sizeof(buf));
    if (n > 0) Write(buf, n);
  }

  // The followed peer counts as gone after sending nothing for `ns`.
  void SetPeerSilenceBound(int64_t ns) noexcept;
  // Samples of other participants ignored while a peer was followed.
  uint64_t samples_ignored() const noexcept;
  // Messages handed to the DDS writer.
  uint64_t samples_sent() const noexcept;
  // Whether the peer's reader matched this link's writer, and the peer's
  // writer this link's reader.
  bool writer_matched() const noexcept;
  bool reader_matched() const noexcept;
  // Participants the link process made so far (the first included).
  uint32_t participants_made() const noexcept;
  // Test seam: kUnmatchedRemakeNs for this link.
  void SetUnmatchedRemakeBoundForTest(int64_t ns) noexcept;
  // Whether the link process still runs (false once it ended on its own).
  bool alive() const noexcept { return !ended_.load(); }
  pid_t pid() const noexcept { return pid_; }

  // The link process's program: korvel_wan_link beside the libraries this
  // process loaded (<libdir>/../libexec/korvelvyt/), in the build tree and
  // installed alike.
  static std::string ProgramPath();

 private:
  void ReceiveLoop();
  void Drain();
  // Ends the process: asks, waits up to `bound_ms`, then kills. Reaps it.
  void EndProcess(int bound_ms) noexcept;
  // EndProcess, then the memory and the descriptors.
  void Discard(int bound_ms) noexcept;

  std::string tag_;
  EventFn on_event_;
  wan_link::Shared* shared_ = nullptr;
  std::size_t shared_size_ = 0;
  int memory_fd_ = -1;
  int control_fd_ = -1;
  int tx_event_fd_ = -1;
  int rx_event_fd_ = -1;
  pid_t pid_ = -1;
  uint64_t rx_next_ = 0;  // receive thread: the next ring entry to take
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::thread receiver_;
};

}  // namespace vyt_client
}  // namespace korvel
