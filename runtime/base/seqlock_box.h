// korvel::base::SeqlockBox: hands a whole record (a group of settings, a
// state sample) from writing threads to a real-time reader without a lock
// on the reader's side.
//
// Two slots, each under a sequence number. A writer fills the slot that
// readers are not pointed at, then publishes it; a reader copies the
// published slot and keeps the copy when the slot's sequence number and the
// published index are unchanged after the copy. So a reader
//   - never waits for a writer (a writer held up in the middle of a record
//     is filling the other slot), and retries only when writers completed
//     a whole record in the slot it was copying;
//   - never gets a torn record (a mix of two writes), and never an older
//     record after a newer one.
// Writers are serialised by a lock that readers never take. Neither side
// allocates. T must be trivially copyable; it is copied word by word.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <type_traits>

namespace korvel {
namespace base {

template <typename T>
class SeqlockBox {
  static_assert(std::is_trivially_copyable<T>::value, "SeqlockBox holds trivially copyable records only");

 public:
  SeqlockBox() noexcept : SeqlockBox(T{}) {}
  explicit SeqlockBox(const T& initial) noexcept {
    Words buf;
    ToWords(initial, buf);
    for (auto& slot : slots_) {
      for (std::size_t i = 0; i < kWords; ++i) slot.words[i].store(buf[i], std::memory_order_relaxed);
    }
  }

  SeqlockBox(const SeqlockBox&) = delete;
  SeqlockBox& operator=(const SeqlockBox&) = delete;

  // Writer side: `value` becomes the newest record. Returns its version
  // (1 for the first Store, then counting up).
  uint64_t Store(const T& value) noexcept {
    std::lock_guard<std::mutex> lock(writer_);
    return StoreLocked(value);
  }

  // Writer side: changes part of the newest record, `change(T&)` applied to
  // a copy of it, and stores the result as one record (writers that change
  // different parts do not lose each other's changes). Returns its version.
  template <typename F>
  uint64_t Update(F&& change) {
    std::lock_guard<std::mutex> lock(writer_);
    // No other writer: the published slot holds still.
    const Slot& slot = slots_[published_.load(std::memory_order_relaxed)];
    Words buf;
    for (std::size_t i = 0; i < kWords; ++i) buf[i] = slot.words[i].load(std::memory_order_relaxed);
    T value;
    std::memcpy(static_cast<void*>(&value), buf.data(), sizeof(T));
    change(value);
    return StoreLocked(value);
  }

  // Reader side: copies the newest whole record into `out` and returns its
  // version (0 while nothing was stored). Never waits for a writer.
  uint64_t Load(T& out) const noexcept {
    Words buf;
    uint64_t version;
    for (;;) {
      const unsigned index = published_.load(std::memory_order_acquire);
      const Slot& slot = slots_[index];
      const uint64_t before = slot.seq.load(std::memory_order_acquire);
      if (before & 1u) continue;  // lapped: a writer refills it; the other slot is published
      for (std::size_t i = 0; i < kWords; ++i) buf[i] = slot.words[i].load(std::memory_order_relaxed);
      version = slot.version.load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      // Whole, and still the published slot: a reader held up after it chose
      // the slot may find there a newer record that is not published yet, and
      // its next read would then go back to the published, older one.
      if (slot.seq.load(std::memory_order_relaxed) == before &&
          published_.load(std::memory_order_relaxed) == index) {
        break;
      }
    }
    std::memcpy(static_cast<void*>(&out), buf.data(), sizeof(T));
    return version;
  }

  T Load() const noexcept {
    T out;
    Load(out);
    return out;
  }

  // Reader side: refreshes `out` only when a record newer than version
  // `seen` was stored since; `seen` becomes the version copied. Returns
  // whether `out` changed. Cheap when nothing is new (one load).
  bool LoadIfNewer(T& out, uint64_t& seen) const noexcept {
    if (slots_[published_.load(std::memory_order_acquire)].version.load(std::memory_order_relaxed) == seen) {
      return false;
    }
    seen = Load(out);
    return true;
  }

 private:
  static constexpr std::size_t kWords = (sizeof(T) + sizeof(uint64_t) - 1) / sizeof(uint64_t);
  using Words = std::array<uint64_t, kWords>;
  struct Slot {
    std::atomic<uint64_t> seq{0};      // odd while a writer fills the slot
    std::atomic<uint64_t> version{0};  // the Store that filled it
    std::array<std::atomic<uint64_t>, kWords> words{};
  };

  uint64_t StoreLocked(const T& value) noexcept {
    Words buf;
    ToWords(value, buf);
    const uint64_t version = ++stores_;
    const unsigned w = 1u - published_.load(std::memory_order_relaxed);
    Slot& slot = slots_[w];
    const uint64_t seq = slot.seq.load(std::memory_order_relaxed);
    slot.seq.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (std::size_t i = 0; i < kWords; ++i) slot.words[i].store(buf[i], std::memory_order_relaxed);
    slot.version.store(version, std::memory_order_relaxed);
    slot.seq.store(seq + 2, std::memory_order_release);
    published_.store(w, std::memory_order_release);
    return version;
  }

  static void ToWords(const T& value, Words& buf) noexcept {
    buf[kWords - 1] = 0;  // the bytes beyond sizeof(T)
    std::memcpy(buf.data(), static_cast<const void*>(&value), sizeof(T));
  }

  std::array<Slot, 2> slots_;
  std::atomic<unsigned> published_{0};
  std::mutex writer_;
  uint64_t stores_ = 0;  // guarded by writer_
};

}  // namespace base
}  // namespace korvel
