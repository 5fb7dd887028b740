// The simulated robot's motion commands as they arrive: the rule each control
// mode applies to a command (sizes, finite values, positive limits), the
// increasing sequence numbers, the latest accepted command waiting for the
// next slot, and the counts. Plain data; RobotCore's mutex guards it, and
// RobotCore raises the event of an ignored command.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/sim_types.h"

namespace korvel {
namespace sim {

// A motion command as it arrived (the fields of zum MotionCommands).
struct MotionCommand {
  uint64_t sequence_num = 0;
  std::vector<float> torque, position, velocity, acceleration, max_vel, max_acc;
  bool disable_gravity_comp = false;
  bool disable_soft_limit = false;
  std::array<float, 7> pose{};
  std::array<float, 6> wrench{}, cart_velocity{}, cart_acceleration{};
  float max_linear_vel = 0, max_angular_vel = 0, max_linear_acc = 0, max_angular_acc = 0;
};

class CommandInbox {
 public:
  // Whether control mode `mode` of a robot with `dof` joints (and Cartesian
  // control when `cartesian`) takes `cmd`; false with the reason in `why`.
  static bool Check(const MotionCommand& cmd, uint16_t mode, int dof, bool cartesian, std::string& why);

  // Takes `cmd` (checked, with a sequence number above the last one) as the
  // latest command; false with the reason in `why` otherwise. `report` says
  // whether the refusal is worth an event: one per kind of fault (mode, size,
  // value, sequence) per simulated second `now` at most.
  bool Offer(const MotionCommand& cmd, uint16_t mode, int dof, bool cartesian, double now, std::string& why,
             bool& report);

  // A mode switch: sequence numbers start again, no command applies.
  void Reset();
  // Whether a command arrived since the last call (it is then the applied
  // one, latest()).
  bool TakePending();
  // Commands accepted since the last call (for the late-command rule).
  uint32_t TakeSlotCount();

  const MotionCommand& latest() const { return latest_; }
  // A command has been applied in this mode.
  bool have_command() const { return have_command_; }
  uint64_t last_sequence() const { return last_seq_; }
  uint64_t accepted() const { return accepted_; }
  uint64_t rejected() const { return rejected_; }

 private:
  bool Reject(int kind, double now);

  MotionCommand latest_;
  bool pending_ = false;
  bool have_command_ = false;
  uint64_t last_seq_ = 0;
  uint32_t since_slot_ = 0;
  uint64_t accepted_ = 0;
  uint64_t rejected_ = 0;
  std::array<double, 4> last_report_at_{{-10, -10, -10, -10}};
};

}  // namespace sim
}  // namespace korvel
