// korvel::vyt_client::PeerGate: the rule by which a WAN link follows one
// peer. The link's topic may have more than one writer (anyone who reaches
// the TCP port can add one); the link follows the writer of the first sample
// it takes, and ignores every other writer while that one is there. The
// followed writer is gone when it has left (its writer was unmatched) or has
// sent nothing for longer than the link's stall bound; the writer of the
// next sample is then followed.
//
// Admit runs on the link's receive thread only (it keeps no lock); the bound
// may be set from any thread. `Id` is the writer's handle (any type with ==).
// Nothing here allocates or logs: the link logs by the verdict.
#pragma once

#include <atomic>
#include <cstdint>

namespace korvel {
namespace vyt_client {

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
  explicit PeerGate(int64_t silence_bound_ns) : bound_ns_(silence_bound_ns) {}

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
