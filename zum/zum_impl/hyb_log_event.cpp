/*
 * Turns each log message of the robot into a RobotEvent, appends it to a list and echoes it
 * through spdlog. SubCallback writes the list on the receive thread and Events copies it for other
 * threads, with the mutex guarding the list between them.
 */
#include "zum/zum_impl/hyb_log_event.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <thread>

#include "zum/wire/protocol.h"
#include "zum/zum_impl/topic_names.h"

namespace korvel {
namespace zum_impl {

HYBLogEvent::~HYBLogEvent() {
  // The mutex and the event list are declared after the subscriber and would be destroyed before
  // it; the reset ends the subscription while both still exist.
  subscriber.reset();
  std::lock_guard<std::mutex> lock(mutex);
}

QelSt HYBLogEvent::Init(const korvel::middleware2::DefaultNode& node, const std::string& suffix) {
  const std::string topic = kTopicRobotLog + suffix;
  spdlog::debug("[korvel::zum::Robot] Creating subscriber on topic: {}", topic);
  auto sub = std::make_shared<
      korvel::middleware2::FastDDSSubscriber<korvel_hyb_msgs::msg::EventLogPubSubType>>(
      node.participant, topic, [this]() { SubCallback(); }, &received, 1);
  sub->InitializeDefaultProfile(10);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  subscriber = std::move(sub);
  return StatusOk();
}

void HYBLogEvent::SubCallback() {
  korvel::zum::RobotEvent e;
  e.level = static_cast<int32_t>(received.level());
  e.id = received.id();
  e.description = received.description();
  e.consequences = received.consequences();
  e.probable_causes = received.probable_causes();
  e.recommended_actions = received.recommended_actions();
  // The time of receipt on this computer's clock, not a time taken from the message.
  e.timestamp = std::chrono::system_clock::now();
  {
    // The lock covers the append alone, so a caller of Events does not wait for the console output
    // below.
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(e);
  }
  using zum_wire::EventLevel;
  switch (e.level) {
    case zum_wire::Code(EventLevel::Info):
      spdlog::info("[Event Log] [{}] {}", e.id, e.description);
      break;
    case zum_wire::Code(EventLevel::Warning):
      spdlog::warn("[Event Log] [{}] {}", e.id, e.description);
      break;
    case zum_wire::Code(EventLevel::Error):
      spdlog::error("[Event Log] [{}] {}", e.id, e.description);
      break;
    case zum_wire::Code(EventLevel::Critical):
      spdlog::critical("[Event Log] [{}] {}", e.id, e.description);
      break;
    // An event of any other level has already been stored above; it just gets no console line.
    default:
      break;
  }
}

std::vector<korvel::zum::RobotEvent> HYBLogEvent::Events() const {
  std::lock_guard<std::mutex> lock(mutex);
  return events;
}

}  // namespace zum_impl
}  // namespace korvel
