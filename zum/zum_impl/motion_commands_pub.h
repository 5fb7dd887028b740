// Publisher of a robot's motion commands. It owns the single MotionCommands
// message that every command of the robot is written into; the robot guards
// the message and its sequence number with its command lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "middleware2/participant_nodes.h"
#include "middleware2/fastdds_publisher.h"
#include "msgs/zum_msgs/msg/MotionCommands.h"
#include "msgs/zum_msgs/msg/MotionCommandsPubSubTypes.h"
#include "zum/realtime.h"
#include "zum/zum_impl/status.h"

namespace korvel {
namespace zum_impl {

class MotionCommandsPub {
 public:
  MotionCommandsPub() = default;
  virtual ~MotionCommandsPub() = default;

  MotionCommandsPub(const MotionCommandsPub&) = delete;
  MotionCommandsPub& operator=(const MotionCommandsPub&) = delete;

  // Creates the best-effort, keep-last-1, synchronous writer on
  // kTopicMotionCommands + suffix.
  QelSt Init(const korvel::middleware2::RealtimeUdpNode& node, const std::string& suffix);

  // Writes the message once on the calling thread, and records when the
  // write returned and how long it took.
  QelSt Publish();

  // The write record (any thread, lock-free): when the last write returned
  // (CLOCK_MONOTONIC ns, 0: none yet), how long it took, and the longest of
  // the last kRtWriteHistory writes (ns).
  void WriteTimes(int64_t& last_end_ns, int64_t& last_ns, int64_t& longest_ns) const noexcept;
  // When the last write returned (CLOCK_MONOTONIC ns, 0: none yet).
  int64_t last_write_end_ns() const noexcept { return last_write_end_ns_.load(std::memory_order_relaxed); }

  // Replaces the message by a default-constructed one.
  void Clear();

  void SetJointCommands(const zum_msgs::msg::JointCommands& commands, uint64_t sequence_num);
  void SetCartesianCommands(const zum_msgs::msg::CartesianCommands& commands,
                            uint64_t sequence_num);

  // The message itself, for callers that fill it in place (the streaming
  // calls reuse its storage so that a 1 ms cycle does not allocate).
  zum_msgs::msg::MotionCommands& message() { return message_; }

  // Whether Init has created the writer (a lite robot never does).
  bool initialized() const { return static_cast<bool>(publisher); }

 private:
  std::shared_ptr<korvel::middleware2::FastDDSPublisher<zum_msgs::msg::MotionCommandsPubSubType>>
      publisher;
  zum_msgs::msg::MotionCommands message_;
  std::atomic<int64_t> last_write_end_ns_{0};
  std::atomic<int64_t> last_write_ns_{0};
  std::array<std::atomic<int64_t>, korvel::zum::kRtWriteHistory> write_ns_{};
  std::atomic<uint32_t> write_count_{0};
};

}  // namespace zum_impl
}  // namespace korvel
