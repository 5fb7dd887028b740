// The simulated robot's rule for late real-time commands.
//
// In the real-time modes (RT_JOINT_TORQUE, RT_JOINT_IMPEDANCE,
// RT_JOINT_POSITION, RT_CARTESIAN_MOTION_FORCE) the robot expects one new
// motion command per 1 ms slot. Counting starts with the first command
// accepted after a mode switch. Over a sliding window of the last 2000 slots
// (2 s), the slots missed are the slots counted minus the commands that
// arrived in them (a late command that arrives in a later slot of the window
// still makes up for its own slot). When at least 20 slots (1 % of the
// window) are missed, the next state sample carries `timeliness_failed`; then
// the window starts afresh, and no further flag is raised until 2000 more
// slots have passed (at most one flag per window).
//
// Slots that the simulator itself lost (its loop woke 3 ms or more behind
// its deadline, as a paused virtual machine does) are not counted: the robot
// cannot tell whether those commands were late.
//
// A test hook forces N flagged samples, one every `spacing` slots, whatever
// the mode.
#pragma once

#include <array>
#include <cstdint>

namespace korvel {
namespace sim {

class TimelinessMonitor {
 public:
  static constexpr int kWindowSlots = 2000;
  static constexpr int kMissLimit = 20;

  // Slots missed in a window before the flag; 0: the robot never flags late
  // commands (tests and demos that are not about this rule, on a host too
  // busy to keep it).
  void SetMissLimit(int limit) { miss_limit_ = limit < 0 ? 0 : limit; }
  int miss_limit() const { return miss_limit_; }

  // Forget everything counted (mode switch): counting restarts with the next
  // command.
  void Reset() {
    ring_.fill(0);
    head_ = 0;
    filled_ = 0;
    commands_in_window_ = 0;
    started_ = false;
    quiet_slots_ = kWindowSlots;
  }

  // One counted slot in a real-time mode; `new_commands` is the number of
  // commands accepted since the previous slot. Returns true when this slot
  // raises the flag.
  bool Slot(uint32_t new_commands) {
    if (!started_) {
      if (new_commands == 0) return false;
      started_ = true;
    }
    const uint16_t credit = new_commands > 1000 ? 1000 : static_cast<uint16_t>(new_commands);
    if (filled_ == kWindowSlots) {
      commands_in_window_ -= ring_[head_];
    } else {
      ++filled_;
    }
    ring_[head_] = credit;
    commands_in_window_ += credit;
    head_ = (head_ + 1) % kWindowSlots;
    if (quiet_slots_ < kWindowSlots) ++quiet_slots_;

    const int64_t missed = static_cast<int64_t>(filled_) - commands_in_window_;
    if (miss_limit_ > 0 && missed >= miss_limit_ && quiet_slots_ >= kWindowSlots) {
      ring_.fill(0);
      head_ = 0;
      filled_ = 0;
      commands_in_window_ = 0;
      quiet_slots_ = 0;
      return true;
    }
    return false;
  }

  // Test hook: the next `count` slots spaced `spacing` apart raise the flag
  // (the first at the next slot).
  void Force(int count, int spacing) {
    forced_left_ = count > 0 ? count : 0;
    forced_spacing_ = spacing > 0 ? spacing : 1;
    forced_countdown_ = 0;
  }

  // Advances the forced sequence by one slot (every slot, any mode); true
  // when this slot carries a forced flag.
  bool ForcedSlot() {
    if (forced_left_ <= 0) return false;
    if (forced_countdown_ > 0) {
      --forced_countdown_;
      return false;
    }
    --forced_left_;
    forced_countdown_ = forced_spacing_ - 1;
    return true;
  }

  int missed_in_window() const { return static_cast<int>(filled_ - commands_in_window_); }
  bool started() const { return started_; }

 private:
  std::array<uint16_t, kWindowSlots> ring_{};
  int head_ = 0;
  int filled_ = 0;
  int64_t commands_in_window_ = 0;
  bool started_ = false;
  int quiet_slots_ = kWindowSlots;
  int forced_left_ = 0;
  int forced_spacing_ = 1;
  int forced_countdown_ = 0;
  int miss_limit_ = kMissLimit;
};

}  // namespace sim
}  // namespace korvel
