// The simulated controller's control modes (the ctrl_mode of every state
// sample and the argument of a mode switch), for its own source files.
#pragma once

#include <cstdint>

namespace korvel {
namespace sim {
namespace modes {

constexpr uint16_t kIdle = 1;
constexpr uint16_t kRtTorque = 2;
constexpr uint16_t kRtImpedance = 3;
constexpr uint16_t kNrtImpedance = 4;
constexpr uint16_t kRtPosition = 5;
constexpr uint16_t kNrtPosition = 6;
constexpr uint16_t kPlan = 7;
constexpr uint16_t kPrimitive = 8;
constexpr uint16_t kRtCartesian = 9;
constexpr uint16_t kNrtCartesian = 10;
constexpr uint16_t kSuperPrimitive = 11;
constexpr uint16_t kAutoRecovery = 12;

// The modes that expect one motion command per 1 ms slot.
inline bool IsRtMode(uint16_t m) {
  return m == kRtTorque || m == kRtImpedance || m == kRtPosition || m == kRtCartesian;
}
inline bool IsJointImpedanceMode(uint16_t m) { return m == kRtImpedance || m == kNrtImpedance; }
inline bool IsCartesianMode(uint16_t m) { return m == kRtCartesian || m == kNrtCartesian || m == kSuperPrimitive; }

}  // namespace modes
}  // namespace sim
}  // namespace korvel
