// korvel::vyt_client::PeerGate: the rule by which a WAN link follows one
// peer. The link's topic may have more than one writer (anyone who reaches
// the TCP port can add one); the link follows the writer of the first sample
// it takes, and ignores every other writer while that one is there.
//
// The followed writer is given up only when it is gone for good: its writer
// was unmatched (the peer's participant left: a process that ends its link
// says so at once), or it has sent nothing for the replacement bound, far
// longer than any hold-up of a live peer (a host that pauses the process, a
// link that stalls for a few hundred ms). Silence alone past the link's stall
// bound is a stall of the same peer, never a reason to follow another
// participant: otherwise whoever keeps sending while the peer is held up
// takes the link over. Once given up, the writer of the next sample is
// followed (kReplaced), and the link starts a new episode with it: the owner
// uncouples and lets only this side's operator couple again.
//
// Admit runs on the link's receive thread only (it keeps no lock); the bound
// may be set from any thread. `Id` is the writer's handle (any type with ==).
// Nothing here allocates or logs: the link logs by the verdict.
#pragma once

#include <atomic>
#include <cstdint>

namespace korvel {
namespace vyt_client {

// How long the followed writer must have sent nothing (strictly more) before another
// participant may be followed. The links' stall bounds are 100 ms
// (transparent) and 250 ms (joint); the host pauses a process for tens of
// ms, an operator's test of a stall for a few hundred. A peer process that
// crashed is never unmatched (the TCP participants' lease is infinite), so a
// restarted one is followed from this long after its predecessor's last
// sample on; one that ended normally is unmatched at once.
constexpr int64_t kPeerReplaceSilenceNs = 2'000'000'000;

enum class PeerVerdict {
  kFollow,         // from the followed writer
  kFirst,          // the first writer: followed from now on
  kReplaced,       // the followed writer is gone: this one is followed from now on
  kIgnoredFirst,   // another writer while the followed one is there: the first
                   // such sample since a writer was (newly) followed
  kIgnored,        // the same, again
};

inline bool Followed(PeerVerdict v) {
  return v == PeerVerdict::kFollow || v == PeerVerdict::kFirst || v == PeerVerdict::kReplaced;
}

template <typename Id>
class PeerGate {
 public:
  explicit PeerGate(int64_t silence_bound_ns = kPeerReplaceSilenceNs) : bound_ns_(silence_bound_ns) {}

  // How long the followed writer may send nothing before the next writer may
  // be followed.
  void set_silence_bound_ns(int64_t ns) { bound_ns_.store(ns, std::memory_order_relaxed); }
  int64_t silence_bound_ns() const { return bound_ns_.load(std::memory_order_relaxed); }

  // A sample of `writer` arriving at `now_ns` (CLOCK_MONOTONIC). `left(id)`
  // says whether the writer `id` is known to have left; it is asked only
  // about the followed writer, and only when another one sends.
  template <typename LeftFn>
  PeerVerdict Admit(const Id& writer, int64_t now_ns, LeftFn&& left) {
    if (!has_followed_) {
      Follow(writer, now_ns);
      return PeerVerdict::kFirst;
    }
    if (writer == followed_) {
      last_ns_ = now_ns;
      return PeerVerdict::kFollow;
    }
    if (now_ns - last_ns_ > bound_ns_.load(std::memory_order_relaxed) || left(followed_)) {
      Follow(writer, now_ns);
      return PeerVerdict::kReplaced;
    }
    ignored_count_.fetch_add(1, std::memory_order_relaxed);
    if (ignored_) return PeerVerdict::kIgnored;
    ignored_ = true;
    return PeerVerdict::kIgnoredFirst;
  }

  // Samples ignored so far (any thread).
  uint64_t ignored() const { return ignored_count_.load(std::memory_order_relaxed); }

 private:
  void Follow(const Id& writer, int64_t now_ns) {
    followed_ = writer;
    has_followed_ = true;
    last_ns_ = now_ns;
    ignored_ = false;
  }

  std::atomic<int64_t> bound_ns_;
  std::atomic<uint64_t> ignored_count_{0};
  Id followed_{};
  bool has_followed_ = false;
  int64_t last_ns_ = 0;
  bool ignored_ = false;  // a sample of another writer was ignored since followed_ was taken
};

}  // namespace vyt_client
}  // namespace korvel
