// What a WAN link's process (korvel_wan_link, wan_link_main.cpp) and the
// controller's process that owns it (WanLinkProcess, wan_link_process.h)
// share: the memory both map, the file descriptors the link process is given,
// and the CDR form in which messages cross between them.
//
// Memory (one memfd, mapped by both):
//   tx        the owner's newest outgoing message, newest wins (one writer:
//             the owner's publishing thread; one reader: the link process's
//             sending thread). A sequence count, odd while written.
//   rx        the messages the link process received from the followed peer,
//             in order, in a ring of kRingSize entries that the link process
//             overwrites when the owner falls that far behind (a paused
//             owner): the owner skips what was overwritten.
//   counters  what the owner asks about the link (writers matched, samples
//             of other participants ignored, the peer's silence bound).
// Every field is an atomic word: a reader that copies an entry while the
// writer refills it sees a changed sequence count and drops the copy; it
// never waits for the writer.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <fastcdr/Cdr.h>
#include <fastcdr/FastBuffer.h>
#include <fastcdr/exceptions/Exception.h>

namespace korvel {
namespace vyt_client {
namespace wan_link {

// The file descriptors of the link process (dup2'd by the spawn).
constexpr int kControlFd = 3;  // AF_UNIX seqpacket socket: start-up report, end order
constexpr int kMemoryFd = 4;   // the shared memory
constexpr int kTxEventFd = 5;  // eventfd: a new outgoing message is in `tx`
constexpr int kRxEventFd = 6;  // eventfd: new entries are in `rx`
constexpr int kFirstFreeFd = 7;

// Largest serialized message (encapsulation header included).
constexpr uint32_t kMaxPayload = 256;
constexpr uint32_t kPayloadWords = kMaxPayload / 8;
// Entries of the receive ring: 0.5 s of a peer's 1 ms messages.
constexpr uint32_t kRingSize = 512;
constexpr uint32_t kMagic = 0x4B574C31;  // "KWL1"

// The one message types a link carries, by the argument the link process is
// started with.
enum class MessageKind : uint32_t { kJoint = 1, kCartesian = 2 };

// An entry of the receive ring tells the owner what the link's peer gate
// decided (vyt_client/peer_gate.h): a sample of the followed peer (with its
// verdict: kFollow, kFirst, kReplaced) or the first ignored sample of
// another participant (kIgnoredFirst, no message).
struct Payload {
  std::atomic<uint32_t> length;
  std::array<std::atomic<uint64_t>, kPayloadWords> words;
};

struct TxSlot {
  std::atomic<uint64_t> seq;  // odd while written; +2 per message
  Payload payload;
};

struct RxEntry {
  std::atomic<uint64_t> seq;  // 2n + 1 while entry n is written, 2n + 2 once whole
  std::atomic<uint32_t> verdict;
  std::atomic<int64_t> arrival_ns;  // CLOCK_MONOTONIC, when the link process took it
  Payload payload;
};

struct Shared {
  uint32_t magic;
  uint32_t size;
  TxSlot tx;
  // Owner's bound (ns): the followed peer counts as gone after sending
  // nothing for this long.
  std::atomic<int64_t> silence_bound_ns;
  std::atomic<uint64_t> rx_written;  // ring entries written so far
  std::array<RxEntry, kRingSize> rx;
  std::atomic<uint64_t> samples_ignored;  // of other participants
  std::atomic<uint64_t> samples_sent;     // handed to the DDS writer
  std::atomic<uint32_t> writer_matched;   // a reader of the peer matched this link's writer
  std::atomic<uint32_t> reader_matched;   // a writer of the peer matched this link's reader
  std::atomic<uint32_t> malformed;        // the TCP transport got a message it cannot read
  // A connecting link that has matched nothing for this long (ns) since its
  // participant was made, or since it last matched, makes it again.
  std::atomic<int64_t> unmatched_remake_ns;
  std::atomic<uint32_t> participants_made;  // by the link process, the first included
};

static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<int64_t>::is_always_lock_free &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "the shared words must be lock-free to be shared between processes");

// Copies `length` bytes into / out of a payload's words (relaxed; the
// sequence counts order them).
inline void StoreBytes(Payload& p, const uint8_t* bytes, uint32_t length) noexcept {
  std::array<uint64_t, kPayloadWords> w{};
  std::memcpy(w.data(), bytes, length);
  const uint32_t n = (length + 7) / 8;
  for (uint32_t i = 0; i < n; ++i) p.words[i].store(w[i], std::memory_order_relaxed);
  p.length.store(length, std::memory_order_relaxed);
}

// Returns the length copied (0 when the entry claims more than fits).
inline uint32_t LoadBytes(const Payload& p, uint8_t* out) noexcept {
  const uint32_t length = p.length.load(std::memory_order_relaxed);
  if (length > kMaxPayload) return 0;
  std::array<uint64_t, kPayloadWords> w;
  const uint32_t n = (length + 7) / 8;
  for (uint32_t i = 0; i < n; ++i) w[i] = p.words[i].load(std::memory_order_relaxed);
  std::memcpy(out, w.data(), length);
  return length;
}

// A message in its CDR form (encapsulation header first), as DDS carries it.
// Returns the length written, 0 when it does not fit.
template <class Msg>
uint32_t Serialize(const Msg& m, uint8_t* out, uint32_t capacity) noexcept {
  try {
    eprosima::fastcdr::FastBuffer buffer(reinterpret_cast<char*>(out), capacity);
    eprosima::fastcdr::Cdr ser(buffer, eprosima::fastcdr::Cdr::DEFAULT_ENDIAN, eprosima::fastcdr::Cdr::DDS_CDR);
    ser.serialize_encapsulation();
    m.serialize(ser);
    return static_cast<uint32_t>(ser.getSerializedDataLength());
  } catch (const eprosima::fastcdr::exception::Exception&) {
    return 0;
  }
}

// Reads a message written by Serialize; false for a malformed one (then `m`
// may hold a mix of old and new fields and must not be used).
template <class Msg>
bool Deserialize(const uint8_t* in, uint32_t length, Msg& m) noexcept {
  try {
    eprosima::fastcdr::FastBuffer buffer(const_cast<char*>(reinterpret_cast<const char*>(in)), length);
    eprosima::fastcdr::Cdr deser(buffer, eprosima::fastcdr::Cdr::DEFAULT_ENDIAN, eprosima::fastcdr::Cdr::DDS_CDR);
    deser.read_encapsulation();
    m.deserialize(deser);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace wan_link
}  // namespace vyt_client
}  // namespace korvel
