// korvel::sim::TcpRelay: a user-space TCP relay between two loopback
// addresses that adds a scripted one-way delay, jitter, stalls and cuts, for
// testing wide-area links on one machine.
//
// Every connection accepted on the listening address gets its own
// connection to the target; bytes go through unchanged and in order, each
// direction on its own schedule:
//   delay   every chunk read is written `delay` ms later (one way), plus
//   jitter  a uniform extra of 0 to `jitter` ms per chunk (seeded, so runs
//           repeat); a chunk never overtakes the one before it, so the extra
//           delay is "at least delay", never less
//   stall   nothing is written in either direction for T (or until Resume);
//           what arrives meanwhile queues and goes out, in order, at the end
//   cut     every connection is reset (both sides, queued bytes dropped) and
//           new ones are refused (the listening socket is closed) until
//           Restore, which listens again on the same port
// Memory is bounded: a direction holding `max_queued_bytes` stops reading
// from its source until it has written some out (TCP flow control then
// slows the sender). A half-close travels like data (after the bytes before
// it); a reset or error on one side resets the other.
//
// It binds and connects only to IPv4 loopback addresses (127.0.0.0/8).
// One I/O thread serves every connection; the destructor closes every
// socket and joins it. All members are thread-safe.
//
// Fast DDS over TCP through the relay. The connecting participant opens its
// channel to its initial peer, but then also to every locator the listening
// participant advertises (its WAN address and listening port): with the
// relay on another port, that second channel would bypass it. So the relay
// takes the server's port number on a second loopback address:
//   server:  RealtimeTcpNode(name, true,  "127.0.0.2", P, domain, {"127.0.0.1"})
//            (listens on 127.0.0.1:P, advertises 127.0.0.2:P)
//   relay:   TcpRelay({"127.0.0.2", P, "127.0.0.1", P})
//   client:  RealtimeTcpNode(name, false, "127.0.0.2", P, domain, {"127.0.0.1"})
// and every byte between the two goes through the relay (tested in
// tests/sim/tcp_relay_test.cpp). The executable korvel_tcp_relay (see
// tcp_relay_main.cpp) runs one relay scripted by line commands on stdin.
//
// Usage:
//   korvel::sim::TcpRelay relay({"127.0.0.1", 0, "127.0.0.1", 17650});
//   relay.SetDelay(korvel::sim::TcpRelay::kBoth, 20.0);   // ms each way
//   relay.SetJitter(korvel::sim::TcpRelay::kForward, 5.0);
//   relay.Stall(0.5);  relay.Cut();  relay.Restore();
//   connect to 127.0.0.1:relay.port()
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace korvel {
namespace sim {

class TcpRelay {
 public:
  struct Options {
    std::string listen_address = "127.0.0.1";
    uint16_t listen_port = 0;  // 0: any free port (see port())
    std::string target_address = "127.0.0.1";
    uint16_t target_port = 0;
    std::size_t max_queued_bytes = 4u << 20;  // per connection and direction
    uint64_t jitter_seed = 1;
  };

  // Directions: forward is from the connecting side to the target.
  enum Direction { kForward = 1, kBackward = 2, kBoth = 3 };

  struct Stats {
    uint64_t accepted = 0;          // connections accepted
    uint64_t active = 0;            // connections open now
    uint64_t failed_connects = 0;   // the target refused or was unreachable
    uint64_t reset = 0;             // connections ended by a cut or a reset
    uint64_t forward_bytes = 0;     // written to the target
    uint64_t backward_bytes = 0;    // written back to the connecting side
    uint64_t queued_bytes = 0;      // held now, both directions
    bool cut = false;
    bool stalled = false;
  };

  // Throws std::invalid_argument for an address that is not IPv4 loopback or
  // a zero target port, std::runtime_error when the port cannot be bound.
  explicit TcpRelay(const Options& options);
  ~TcpRelay();

  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  // The port listened on (the one bound when listen_port was 0).
  uint16_t port() const { return port_; }

  // One-way delay and jitter in ms (>= 0, finite; std::invalid_argument
  // otherwise), for chunks read from now on.
  void SetDelay(Direction direction, double ms);
  void SetJitter(Direction direction, double ms);
  // Holds every byte for `seconds` from now (< 0: until Resume()).
  void Stall(double seconds);
  void Resume();
  // Resets every connection and refuses new ones until Restore().
  void Cut();
  // Listens again (same port). Throws std::runtime_error when the port
  // cannot be bound again.
  void Restore();

  Stats stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

// Line commands for one relay (the executable reads them on stdin; tests
// may run them in process). Every non-blank line that does not start with
// "#" gets one reply line starting with "ok" or "error":
//   delay MS [forward|backward|both]    one-way delay (default: both)
//   jitter MS [forward|backward|both]   extra delay, uniform 0..MS per chunk
//   stall MS | stall on | stall off     hold every byte for MS / until off
//   cut | restore                       reset and refuse / listen again
//   stats                               "ok stats port=P accepted=N active=N
//                                       failed=N reset=N forward_bytes=N
//                                       backward_bytes=N queued=N cut=0|1
//                                       stalled=0|1"
//   quit                                "ok quit", sets `quit`
std::string ExecuteRelayCommand(TcpRelay& relay, const std::string& line, bool& quit);

}  // namespace sim
}  // namespace korvel
