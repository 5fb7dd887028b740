/*
 * Keeps two wire codes, one for the safety board and one for the system state, and moves them on
 * commands and on simulated time. Enable and ClearFault only set a deadline, and StepTimers
 * completes the transition once its `now` reaches it, so all three need the same clock. A negative
 * deadline means no timer runs. Queries such as powered and EnableRefusal are worked out from the
 * current codes and inputs on each call.
 */
#include "sim/safety_state.h"

namespace korvel {
namespace sim {

namespace {

using SysState = qel::SystemState;
using Board = qel::SafetyBoardState;

// The stopped state that a cleared fault leaves, in the fault's own group.
uint16_t ClearedFaultState(uint16_t fault) {
  switch (zum_wire::SystemStateOf(fault)) {
    case SysState::FAULT_MANUAL: return zum_wire::Code(SysState::STOPPED_MANUAL);
    case SysState::FAULT_AUTO: return zum_wire::Code(SysState::STOPPED_AUTO);
    // Also takes any code that is neither manual nor auto; StepTimers calls this only while
    // fault() holds.
    default: return zum_wire::Code(SysState::STOPPED_EXTERNAL_AUTO);
  }
}

}  // namespace

zum::OperationalStatus SafetySystemState::operational_status() const {
  return zum_wire::DeriveOperationalStatus(zum_wire::SystemStateOf(system_state_),
                                           zum_wire::SafetyStateOf(safety_state_), estop_pressed());
}

bool SafetySystemState::powered() const {
  return safety_state_ == Code(Board::NORMAL) || safety_state_ == Code(Board::CAT_2_STOP) ||
         safety_state_ == Code(Board::REDUCED) || safety_state_ == Code(Board::RECOVERY);
}

const char* SafetySystemState::EnableRefusal() const {
  // The order decides which reason is given: with the emergency stop pressed during a fault, the
  // caller hears about the stop.
  if (estop_pressed()) return "the emergency stop is pressed";
  if (fault()) return "the robot is in a fault state";
  if (in_recovery()) return "the robot is in recovery";
  return nullptr;
}

void SafetySystemState::Enable(double now, double release_sec) {
  // Any other state ignores the call, so a repeat during the release does not extend it: enabled
  // at 10 with 2 s, the deadline stays 12 even if called again at 11.
  if (safety_state_ == Code(Board::CAT_1_STOP) || safety_state_ == Code(Board::STARTUP) ||
      safety_state_ == Code(Board::CAT_0_STOP)) {
    safety_state_ = Code(Board::RELEASE_BRAKE);
    enable_done_at_ = now + release_sec;
  }
}

void SafetySystemState::ClearFault(double now) {
  if (fault() && !fault_sticky_ && clear_fault_delay_ >= 0.0 && clear_fault_at_ < 0.0) {
    clear_fault_at_ = now + clear_fault_delay_;
  }
}

SafetySystemState::TimerEvents SafetySystemState::StepTimers(double now) {
  TimerEvents events;
  if (enable_done_at_ >= 0.0 && now >= enable_done_at_) {
    enable_done_at_ = -1.0;
    // SetReduced and EnterRecovery leave the timer running, so an expiry in another state is
    // dropped without an event.
    if (safety_state_ == Code(Board::RELEASE_BRAKE)) {
      safety_state_ = Code(Board::NORMAL);
      events.enabled = true;
    }
  }
  if (clear_fault_at_ >= 0.0 && now >= clear_fault_at_) {
    clear_fault_at_ = -1.0;
    // SetManual or SetSystemState may have replaced the fault while the timer ran.
    if (fault() && !fault_sticky_) {
      system_state_ = ClearedFaultState(system_state_);
      events.fault_cleared = true;
    }
  }
  return events;
}

void SafetySystemState::PressEstop() {
  safety_inputs_[zum_wire::kSafetyInputEstop] = true;
  safety_state_ = Code(Board::CAT_1_STOP);
  enable_done_at_ = -1.0;
}

bool SafetySystemState::ReleaseEstop() {
  if (!estop_pressed()) return false;
  // The board code stays as it is; a stopped board still needs Enable.
  safety_inputs_[zum_wire::kSafetyInputEstop] = false;
  return true;
}

void SafetySystemState::RaiseFault(bool sticky) {
  const SysState now = zum_wire::SystemStateOf(system_state_);
  uint16_t code = zum_wire::Code(SysState::FAULT_EXTERNAL_AUTO);
  if (zum_wire::IsManualState(now)) code = zum_wire::Code(SysState::FAULT_MANUAL);
  if (zum_wire::IsAutoState(now)) code = zum_wire::Code(SysState::FAULT_AUTO);
  // Comes last so that an existing fault overrides the group chosen above; the sticky flag still
  // takes the new value and a pending clear is dropped.
  if (fault()) code = system_state_;
  system_state_ = code;
  fault_sticky_ = sticky;
  clear_fault_at_ = -1.0;
}

void SafetySystemState::SetManual(bool on) {
  if (on) {
    system_state_ = zum_wire::Code(SysState::STOPPED_MANUAL);
  } else if (zum_wire::IsManualState(zum_wire::SystemStateOf(system_state_))) {
    system_state_ = zum_wire::Code(SysState::STOPPED_EXTERNAL_AUTO);
  }
}

void SafetySystemState::SetReduced(bool on) {
  if (on) {
    safety_state_ = Code(Board::REDUCED);
  } else if (safety_state_ == Code(Board::REDUCED)) {
    safety_state_ = Code(Board::NORMAL);
  }
}

void SafetySystemState::LeaveRecovery() {
  if (in_recovery()) safety_state_ = Code(Board::NORMAL);
}

void SafetySystemState::SetSafetyState(int16_t state) {
  safety_state_ = state;
  enable_done_at_ = -1.0;
}

void SafetySystemState::SetDigitalOutputs(const std::vector<int32_t>& ports) {
  // A short list leaves the remaining ports alone and surplus entries are ignored: {1, -1, 0} sets
  // port 0, keeps port 1 and zeroes port 2.
  for (std::size_t i = 0; i < digital_outputs_.size() && i < ports.size(); ++i) {
    if (ports[i] >= 0) digital_outputs_[i] = ports[i];
  }
}

}  // namespace sim
}  // namespace korvel
