// Subscriber of a robot's full state stream (AllBasicStreamData): keeps the
// newest sample and converts it into the public RobotStates snapshot.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "middleware2/participant_nodes.h"
#include "middleware2/fastdds_subscriber.h"
#include "msgs/korvel_hyb_msgs/msg/AllBasicStreamData.h"
#include "msgs/korvel_hyb_msgs/msg/AllBasicStreamDataPubSubTypes.h"
#include "zum/robot.h"
#include "zum/zum_impl/realtime_states_sub.h"
#include "zum/zum_impl/status.h"

namespace korvel {
namespace zum_impl {

class HYBDataStream {
 public:
  HYBDataStream() = default;
  virtual ~HYBDataStream();

  HYBDataStream(const HYBDataStream&) = delete;
  HYBDataStream& operator=(const HYBDataStream&) = delete;

  // Subscribes to kTopicBasicStreamData + suffix with the real-time profile;
  // the notes of the state record name the robot by `serial_number` as the
  // caller gave it (not its topic form).
  QelSt Init(const korvel::middleware2::RealtimeUdpNode& node, const std::string& suffix,
             const std::string& serial_number);

  // Receive callback (DDS receive thread).
  void SubCallback();

  uint16_t GetSystemState() const;
  int32_t SafetyBoardState() const;
  std::array<bool, 8> SafetyInputs() const;
  std::array<bool, 18> GetDigitalInput() const;
  std::vector<float> GetMultiContactForces() const;
  std::vector<float> GetMultiContactPos() const;

  // The newest sample as a RobotStates snapshot, world-frame wrenches
  // included; converted and copied out under one lock.
  korvel::zum::RobotStates GetRobotStates();

  // Fills the two world-frame wrenches of `states` from its TCP-frame
  // wrenches rotated by the orientation of its tcp_pose.
  static void SetExtWrenchInWorld(korvel::zum::RobotStates& states);

  // The real-time record of the newest sample (no lock, no allocation).
  void ReadRealtime(RtRobotStates& out) const noexcept { rt_slots.Read(out); }

 private:
  korvel_hyb_msgs::msg::AllBasicStreamData received;
  korvel_hyb_msgs::msg::AllBasicStreamData latest;
  std::shared_ptr<
      korvel::middleware2::FastDDSSubscriber<korvel_hyb_msgs::msg::AllBasicStreamDataPubSubType>>
      subscriber;
  mutable std::mutex mutex;
  korvel::zum::RobotStates states;
  RealtimeStateSlots rt_slots;
};

}  // namespace zum_impl
}  // namespace korvel
