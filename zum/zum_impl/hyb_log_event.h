// Subscriber of a robot's event log: keeps every event received and writes
// each one of a known level to the console log.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "middleware2/participant_nodes.h"
#include "middleware2/fastdds_subscriber.h"
#include "msgs/korvel_hyb_msgs/msg/EventLog.h"
#include "msgs/korvel_hyb_msgs/msg/EventLogPubSubTypes.h"
#include "zum/robot.h"
#include "zum/zum_impl/status.h"

namespace korvel {
namespace zum_impl {

class HYBLogEvent {
 public:
  HYBLogEvent() = default;
  virtual ~HYBLogEvent();

  HYBLogEvent(const HYBLogEvent&) = delete;
  HYBLogEvent& operator=(const HYBLogEvent&) = delete;

  // Subscribes to kTopicRobotLog + suffix, reliable, depth 10.
  QelSt Init(const korvel::middleware2::DefaultNode& node, const std::string& suffix);

  // Receive callback (DDS receive thread).
  void SubCallback();

  // Copy of every event received, oldest first.
  std::vector<korvel::zum::RobotEvent> Events() const;

 private:
  korvel_hyb_msgs::msg::EventLog received;
  std::shared_ptr<korvel::middleware2::FastDDSSubscriber<korvel_hyb_msgs::msg::EventLogPubSubType>>
      subscriber;
  std::vector<korvel::zum::RobotEvent> events;
  mutable std::mutex mutex;
};

}  // namespace zum_impl
}  // namespace korvel
