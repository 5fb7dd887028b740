#include "zum/zum_impl/realtime_states_sub.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <thread>

#include "zum/zum_impl/topic_names.h"

namespace korvel {
namespace zum_impl {

RealtimeStatesSub::~RealtimeStatesSub() {
  // The reader goes first, so that no receive callback can run into members
  // that are already gone.
  subscriber.reset();
}

QelSt RealtimeStatesSub::Init(const korvel::middleware2::RealtimeUdpNode& node,
                              const std::string& suffix) {
  const std::string topic = kTopicRtStates + suffix;
  spdlog::debug("[korvel::zum::Robot] Creating subscriber on topic: {}", topic);
  auto sub = std::make_shared<
      korvel::middleware2::FastDDSSubscriber<zum_msgs::msg::RealtimeStatesPubSubType>>(
      node.participant, topic, [this]() { SubCallback(); }, &received, 1);
  sub->InitializeRealtimeSocketProfile();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  subscriber = std::move(sub);
  return StatusOk();
}

void RealtimeStatesSub::SubCallback() {
  bool late = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    latest = received;
    late = latest.system_status().timeliness_failed();
  }
  if (late) timeliness_flag.store(true);
  message_count.fetch_add(1);
}

bool RealtimeStatesSub::TimelinessFailed() const {
  // One atomic exchange: a report that lands between a test and a clear
  // cannot be lost.
  return timeliness_flag.exchange(false);
}

uint16_t RealtimeStatesSub::CurrExtCtrlMode() const {
  std::lock_guard<std::mutex> lock(mutex);
  return latest.system_status().ctrl_mode();
}

bool RealtimeStatesSub::ProgramRunning() const {
  std::lock_guard<std::mutex> lock(mutex);
  return latest.system_status().program_running();
}

GripperStateValues RealtimeStatesSub::GripperStates() const {
  std::lock_guard<std::mutex> lock(mutex);
  GripperStateValues g;
  g.width = latest.gripper_states().width();
  g.force = latest.gripper_states().force();
  g.is_moving = latest.gripper_states().is_moving();
  return g;
}

}  // namespace zum_impl
}  // namespace korvel
