// Subscriber of a robot's real-time status stream (RealtimeStates): keeps
// the newest sample, counts samples for the connection monitor and latches
// the robot's late-command reports for the timeliness monitor.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "middleware2/participant_nodes.h"
#include "middleware2/fastdds_subscriber.h"
#include "msgs/zum_msgs/msg/RealtimeStates.h"
#include "msgs/zum_msgs/msg/RealtimeStatesPubSubTypes.h"
#include "zum/zum_impl/status.h"

namespace korvel {
namespace zum_impl {

struct GripperStateValues {
  double width = 0.0;
  double force = 0.0;
  bool is_moving = false;
};

class RealtimeStatesSub {
 public:
  RealtimeStatesSub() = default;
  virtual ~RealtimeStatesSub();

  RealtimeStatesSub(const RealtimeStatesSub&) = delete;
  RealtimeStatesSub& operator=(const RealtimeStatesSub&) = delete;

  // Subscribes to kTopicRtStates + suffix with the real-time profile.
  QelSt Init(const korvel::middleware2::RealtimeUdpNode& node, const std::string& suffix);

  // Receive callback (DDS receive thread).
  void SubCallback();

  // Reports and clears the late-command flag.
  bool TimelinessFailed() const;

  uint16_t CurrExtCtrlMode() const;
  bool ProgramRunning() const;
  GripperStateValues GripperStates() const;

  uint64_t MessageCount() const { return message_count.load(); }

 private:
  zum_msgs::msg::RealtimeStates received;
  zum_msgs::msg::RealtimeStates latest;
  std::shared_ptr<korvel::middleware2::FastDDSSubscriber<zum_msgs::msg::RealtimeStatesPubSubType>>
      subscriber;
  mutable std::mutex mutex;
  std::atomic<uint64_t> message_count{0};
  mutable std::atomic<bool> timeliness_flag{false};
};

}  // namespace zum_impl
}  // namespace korvel
