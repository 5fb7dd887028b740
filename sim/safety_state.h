// The simulated robot's safety board, system state and discrete I/O: the
// state machine the robot client derives its status from (see the table at
// the top of robot_core.h), its enable and clear-fault timers, and the
// safety inputs, digital ports and brake. Plain data; RobotCore's mutex
// guards it, and RobotCore raises the events and stops the arm that its
// transitions call for.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "zum/robot_types.h"
#include "zum/wire/protocol.h"

namespace korvel {
namespace sim {

class SafetySystemState {
 public:
  using SafetyInputs = std::array<bool, zum_wire::kSafetyInputCount>;
  using DigitalInputs = std::array<bool, zum_wire::kDigitalPortCount>;
  using DigitalOutputs = std::array<int32_t, zum_wire::kDigitalPortCount>;

  // The wire codes as published.
  int16_t safety_state() const { return safety_state_; }
  uint16_t system_state() const { return system_state_; }
  const SafetyInputs& safety_inputs() const { return safety_inputs_; }
  const DigitalInputs& digital_inputs() const { return digital_inputs_; }
  const DigitalOutputs& digital_outputs() const { return digital_outputs_; }
  bool brake_engaged() const { return brake_engaged_; }

  // What the robot client derives from the published codes.
  zum::OperationalStatus operational_status() const;
  bool operational() const { return zum_wire::IsOperational(operational_status()); }
  bool fault() const { return zum_wire::IsFaultState(zum_wire::SystemStateOf(system_state_)); }
  bool estop_pressed() const { return safety_inputs_[zum_wire::kSafetyInputEstop]; }
  bool in_recovery() const { return safety_state_ == Code(qel::SafetyBoardState::RECOVERY); }
  // The arm has power: safety NORMAL, CAT_2_STOP, REDUCED or RECOVERY.
  bool powered() const;

  // Enable: why the robot refuses it (null when it takes it); taken, a
  // stopped board releases its brakes and turns NORMAL `release_sec` later.
  const char* EnableRefusal() const;
  void Enable(double now, double release_sec);
  // Clear fault: a clearable fault goes `clear_fault_delay` after `now`
  // (never with a negative delay, nor twice at once).
  void ClearFault(double now);
  void SetClearFaultDelay(double seconds) { clear_fault_delay_ = seconds; }

  // Advances the timers to `now`; says which transitions happened.
  struct TimerEvents {
    bool enabled = false;
    bool fault_cleared = false;
  };
  TimerEvents StepTimers(double now);

  void PressEstop();
  // Returns whether the emergency stop was pressed.
  bool ReleaseEstop();
  // A fault in the current group (manual, auto, external); a robot already
  // in a fault keeps it. A sticky fault cannot be cleared.
  void RaiseFault(bool sticky);
  // on: STOPPED_MANUAL. off: a manual state goes back to remote control.
  void SetManual(bool on);
  void SetReduced(bool on);
  void EnterRecovery() { safety_state_ = Code(qel::SafetyBoardState::RECOVERY); }
  void LeaveRecovery();

  // Raw codes (tests); a raw safety state cancels a pending enable.
  void SetSafetyState(int16_t state);
  void SetSystemState(uint16_t state) { system_state_ = state; }
  // Inputs other than the emergency stop (which goes through PressEstop
  // and ReleaseEstop); the index is checked by the caller.
  void SetSafetyInput(std::size_t index, bool value) { safety_inputs_[index] = value; }
  void SetDigitalInput(std::size_t index, bool value) { digital_inputs_[index] = value; }
  // One value per port: 1 or 0 sets it, -1 leaves it.
  void SetDigitalOutputs(const std::vector<int32_t>& ports);
  void SetBrake(bool engaged) { brake_engaged_ = engaged; }

 private:
  static constexpr int16_t Code(qel::SafetyBoardState s) { return zum_wire::Code(s); }

  // Power-on: safety CAT_1_STOP, system STOPPED_EXTERNAL_AUTO.
  int16_t safety_state_ = Code(qel::SafetyBoardState::CAT_1_STOP);
  uint16_t system_state_ = zum_wire::Code(qel::SystemState::STOPPED_EXTERNAL_AUTO);
  SafetyInputs safety_inputs_{};
  DigitalInputs digital_inputs_{};
  DigitalOutputs digital_outputs_{};
  bool brake_engaged_ = false;

  // Timers, in simulated seconds (< 0: not running).
  double enable_done_at_ = -1.0;
  double clear_fault_at_ = -1.0;
  double clear_fault_delay_ = 0.5;
  bool fault_sticky_ = false;
};

}  // namespace sim
}  // namespace korvel
