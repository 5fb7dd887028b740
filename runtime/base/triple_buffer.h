// korvel::base::TripleBuffer: lock-free hand-over of the newest value from one
// writer thread to one reader thread over three slots.
//
// The writer fills its own slot and swaps it with the shared one (marking it
// new); the reader swaps its own slot with the shared one when it is marked
// new. The two never touch the same slot, neither ever blocks, and the newest
// value wins: a value the reader has not taken is overwritten by the next
// write. Exactly one writer thread and one reader thread per buffer.
#pragma once

#include <atomic>
#include <cstdint>

namespace korvel {
namespace base {

template <typename T>
class TripleBuffer {
 public:
  TripleBuffer() { Initialize(); }
  virtual ~TripleBuffer() = default;

  TripleBuffer(const TripleBuffer&) = delete;
  TripleBuffer& operator=(const TripleBuffer&) = delete;

  // Back to the state of a fresh buffer. Not safe while a reader or a writer
  // is active.
  void Initialize() {
    new_data_mask = 0x80;
    read_index = 0;
    write_index = 1;
    shared_index.store(2);
    buffers[0] = T();
    buffers[1] = T();
    buffers[2] = T();
  }

  // Writer side: publishes a copy of `value` as the newest value.
  void Write(const T& value) {
    T& slot = buffers[write_index];
    if (&slot != &value) slot = value;
    write_index = static_cast<uint8_t>(shared_index.exchange(static_cast<uint8_t>(write_index | new_data_mask)) &
                                       static_cast<uint8_t>(~new_data_mask));
  }

  // True while the shared slot holds a value the reader has not taken.
  bool HasNewData() const { return (shared_index.load() & new_data_mask) != 0; }

  // Reader side: the newest value if one was written since the last read
  // that returned one, else null. The pointer stays valid and unchanged until
  // the next non-null Read().
  T* Read() {
    if (!HasNewData()) return nullptr;
    read_index = static_cast<uint8_t>(shared_index.exchange(read_index) & static_cast<uint8_t>(~new_data_mask));
    return &buffers[read_index];
  }

 private:
  T buffers[3];
  uint8_t new_data_mask = 0x80;
  uint8_t read_index = 0;   // the reader's slot
  uint8_t write_index = 1;  // the writer's slot
  std::atomic<uint8_t> shared_index{2};  // slot in transit | new-data bit
};

}  // namespace base
}  // namespace korvel
