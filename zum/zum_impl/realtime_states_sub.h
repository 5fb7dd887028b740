// Subscriber of a robot's real-time status stream (RealtimeStates): keeps
// the newest control mode, counts samples for the connection monitor and
// latches the robot's late-command reports for the timeliness monitor.
//
// Also home of the robot's real-time state record (RealtimeStateSlots): the
// part of the newest samples that a 1 ms control step reads (RtRobotStates,
// zum/realtime.h), kept in a sequence-locked box (korvel::base::SeqlockBox),
// so that a step fills a caller-provided record without allocating and is
// never held up by the lower-priority DDS receive thread that writes it. A
// sample whose TCP or flange pose is no valid pose (not finite, or an
// orientation that is no rotation) is not recorded: for every step it is a
// missing sample.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "middleware2/participant_nodes.h"
#include "middleware2/fastdds_subscriber.h"
#include "msgs/korvel_hyb_msgs/msg/AllBasicStreamData.h"
#include "msgs/zum_msgs/msg/RealtimeStates.h"
#include "msgs/zum_msgs/msg/RealtimeStatesPubSubTypes.h"
#include "runtime/base/seqlock_box.h"
#include "zum/realtime.h"
#include "zum/robot_types.h"
#include "zum/zum_impl/status.h"

namespace korvel {
namespace zum_impl {

struct GripperStateValues {
  double width = 0.0;
  double force = 0.0;
  bool is_moving = false;
};

// The real-time record and its read are public (zum/realtime.h); the
// client's own code keeps their names in this namespace.
using korvel::zum::kRtMaxJoints;
using korvel::zum::RtRobotStates;

// Rotates a wrench given in the TCP frame (force, then moment) into the world
// frame by the orientation of `tcp_pose` (x, y, z, qw, qx, qy, qz), normalised
// first; a zero quaternion leaves the rotation matrix's entries as computed.
// The one conversion behind every world-frame wrench of a robot's states.
void WrenchTcpToWorld(const std::array<double, 7>& tcp_pose, const std::array<double, 6>& in_tcp,
                      std::array<double, 6>& in_world) noexcept;

// Operational status from the robot's system state, safety-board state and
// e-stop safety input (the one derivation shared by every reader).
korvel::zum::OperationalStatus DeriveOperationalStatus(int system_state, int safety_state,
                                                       bool estop_input);

// The record written by one thread (the state-stream receive thread) and
// read by any number of threads, in a sequence-locked box: a reader retries
// only when the writer completed a whole sample during the reader's copy; it
// never waits for a writer that was preempted in the middle of a sample, and
// never gets a torn sample nor an older one after a newer one.
class RealtimeStateSlots {
 public:
  RealtimeStateSlots() = default;
  // Writer: records the newest state-stream sample (mode is not set here).
  // A sample whose TCP or flange pose is no valid pose (SamplePosesValid) is
  // not recorded: only the record's refused_samples goes up. Returns whether
  // the sample was recorded. Neither allocates nor locks, except for the
  // rare notes below.
  bool Publish(const korvel_hyb_msgs::msg::AllBasicStreamData& sample);
  // Reader: copies the newest record into `out` (mode left unchanged).
  void Read(RtRobotStates& out) const noexcept;

  // The robot's name in the notes below (set before the first sample).
  void SetName(const std::string& name) { name_ = name; }

  // A sample that arrives kGapNoteNs or more after the one before it is
  // noted once, at info level, with where the gap was spent: "[korvel::zum::
  // Robot] State samples of [<name>] stopped for <a> ms: the robot stamped
  // the next one <s> ms after the previous (<d> ms more between its stamp
  // and this process)". The robot's clock is read as this host's
  // CLOCK_REALTIME (see StaleCauseText in vyt_client/fault_guards.h).
  static constexpr int64_t kGapNoteNs = 40'000'000;

  // Samples that are not recorded are noted at warning level, the first at
  // once and then at most once per kRefusedNoteEveryNs, with the number
  // refused since the previous note: "[korvel::zum::Robot] State samples of
  // [<name>] not followed: their TCP or flange pose is not finite or its
  // orientation is no rotation (<n> since the previous such line; the last:
  // TCP orientation norm <t>, flange orientation norm <f>)". A robot that
  // sends only such samples goes stale, and the halt's cause line says why;
  // a participant that writes such samples beside a healthy robot is told
  // of here. A gap note that spans refused samples ends with "; <n> samples
  // between them were not followed".
  static constexpr int64_t kRefusedNoteEveryNs = 10'000'000'000;

 private:
  korvel::base::SeqlockBox<RtRobotStates> box_;
  uint64_t count_ = 0;          // writer only
  RtRobotStates scratch_;       // writer only
  std::string name_;
  // Writer only: refused samples not noted yet, and when the last note was
  // written (CLOCK_MONOTONIC ns; 0: none yet).
  uint64_t refused_unnoted_ = 0;
  int64_t refused_noted_ns_ = 0;
};

// Whether a state-stream sample's TCP and flange poses are valid poses: every
// value finite and each orientation a rotation (korvel::zum::IsUnitQuaternion).
// What a robot step may follow.
bool SamplePosesValid(const korvel_hyb_msgs::msg::AllBasicStreamData& sample) noexcept;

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

  // Lock-free: plain atomics, safe on a real-time thread.
  uint16_t CurrExtCtrlMode() const { return ctrl_mode.load(std::memory_order_acquire); }
  bool ProgramRunning() const { return program_running.load(std::memory_order_acquire); }
  GripperStateValues GripperStates() const;

  uint64_t MessageCount() const { return message_count.load(); }

 private:
  zum_msgs::msg::RealtimeStates received;
  std::shared_ptr<korvel::middleware2::FastDDSSubscriber<zum_msgs::msg::RealtimeStatesPubSubType>>
      subscriber;
  std::atomic<uint16_t> ctrl_mode{0};
  std::atomic<bool> program_running{false};
  mutable std::mutex gripper_mutex;  // guards gripper only (never read on a 1 ms path)
  GripperStateValues gripper;
  std::atomic<uint64_t> message_count{0};
  mutable std::atomic<bool> timeliness_flag{false};
};

}  // namespace zum_impl
}  // namespace korvel
