#include "zum/zum_impl/motion_commands_pub.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <thread>

#include "zum/zum_impl/topic_names.h"

namespace korvel {
namespace zum_impl {

QelSt MotionCommandsPub::Init(const korvel::middleware2::RealtimeUdpNode& node,
                              const std::string& suffix) {
  const std::string topic = kTopicMotionCommands + suffix;
  spdlog::debug("[korvel::zum::Robot] Creating publisher on topic: {}", topic);
  auto pub = std::make_shared<
      korvel::middleware2::FastDDSPublisher<zum_msgs::msg::MotionCommandsPubSubType>>(
      node.participant, topic);
  pub->InitializeRealtimeSocketProfile(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  publisher = std::move(pub);
  return StatusOk();
}

QelSt MotionCommandsPub::Publish() {
  if (!publisher || !publisher->writer->write(&message_)) {
    spdlog::error("[korvel::zum::Robot] Failed to publish motion commands message");
    return StatusFault();
  }
  return StatusOk();
}

void MotionCommandsPub::Clear() {
  // The content of a default-constructed message, but the joint sequences
  // keep their storage: the first command after a mode switch, on a 1 ms
  // path, then does not allocate.
  message_.sequence_num(0);
  auto& j = message_.joint_commands();
  j.torque().clear();
  j.position().clear();
  j.velocity().clear();
  j.acceleration().clear();
  j.max_vel().clear();
  j.max_acc().clear();
  j.disable_gravity_comp(false);
  j.disable_soft_limit(false);
  message_.cartesian_commands(zum_msgs::msg::CartesianCommands());
}

void MotionCommandsPub::SetJointCommands(const zum_msgs::msg::JointCommands& commands,
                                         uint64_t sequence_num) {
  message_.sequence_num(sequence_num);
  message_.joint_commands(commands);
}

void MotionCommandsPub::SetCartesianCommands(const zum_msgs::msg::CartesianCommands& commands,
                                             uint64_t sequence_num) {
  message_.sequence_num(sequence_num);
  message_.cartesian_commands(commands);
}

}  // namespace zum_impl
}  // namespace korvel
