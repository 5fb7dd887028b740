// The simulated controller's control modes (the ctrl_mode of every state
// sample and the argument of a mode switch), for its own source files: the
// values of qel::ExtCtrlMode, which the robot client names.
#pragma once

#include <cstdint>

#include "zum/robot_types.h"

namespace korvel {
namespace sim {
namespace modes {

// The wire value (uint16 ctrl_mode) of a control mode.
constexpr uint16_t Wire(qel::ExtCtrlMode m) { return static_cast<uint16_t>(m); }

constexpr uint16_t kIdle = Wire(qel::ExtCtrlMode::IDLE);
constexpr uint16_t kRtTorque = Wire(qel::ExtCtrlMode::RT_JOINT_TORQUE);
constexpr uint16_t kRtImpedance = Wire(qel::ExtCtrlMode::RT_JOINT_IMPEDANCE);
constexpr uint16_t kNrtImpedance = Wire(qel::ExtCtrlMode::NRT_JOINT_IMPEDANCE);
constexpr uint16_t kRtPosition = Wire(qel::ExtCtrlMode::RT_JOINT_POSITION);
constexpr uint16_t kNrtPosition = Wire(qel::ExtCtrlMode::NRT_JOINT_POSITION);
constexpr uint16_t kPlan = Wire(qel::ExtCtrlMode::NRT_PLAN_EXECUTION);
constexpr uint16_t kPrimitive = Wire(qel::ExtCtrlMode::NRT_PRIMITIVE_EXECUTION);
constexpr uint16_t kRtCartesian = Wire(qel::ExtCtrlMode::RT_CARTESIAN_MOTION_FORCE);
constexpr uint16_t kNrtCartesian = Wire(qel::ExtCtrlMode::NRT_CARTESIAN_MOTION_FORCE);
constexpr uint16_t kSuperPrimitive = Wire(qel::ExtCtrlMode::NRT_SUPER_PRIMITIVE);
constexpr uint16_t kAutoRecovery = Wire(qel::ExtCtrlMode::AUTO_RECOVERY);

// The modes that expect one motion command per 1 ms slot.
inline bool IsRtMode(uint16_t m) {
  return m == kRtTorque || m == kRtImpedance || m == kRtPosition || m == kRtCartesian;
}
inline bool IsJointImpedanceMode(uint16_t m) { return m == kRtImpedance || m == kNrtImpedance; }
inline bool IsCartesianMode(uint16_t m) { return m == kRtCartesian || m == kNrtCartesian || m == kSuperPrimitive; }

}  // namespace modes
}  // namespace sim
}  // namespace korvel
