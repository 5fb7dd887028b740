// The check of a robot's own sample that every 1 ms step makes after it has
// read its robots and before it computes anything from them or sends
// anything on: the robot in the mode its loop set and operational, and each
// field the step reads whole (DoF values) and sound (finite; a pose's
// orientation a rotation). Shared by the teleoperation controllers and the
// transparent clients. The check itself is a plain function over small
// records: no allocation, no lock, no log; what it finds is a fixed-size
// record, which only a step that halts turns into the halt's text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "zum/realtime.h"

namespace korvel {
namespace vyt_client {

// The fields of a robot's sample a step may read, by the names the robot's
// states give them.
enum class SampleField : uint8_t {
  kLinkPosition,      // joints, rad
  kLinkVelocity,      // joints, rad/s
  kTorqueExt,         // joints, external torques, Nm
  kTcpPose,           // x, y, z, qw, qx, qy, qz
  kFlangePose,        // x, y, z, qw, qx, qy, qz
  kTcpVelocity,       // linear, angular
  kExtWrenchInWorld,  // force, moment
};
constexpr std::size_t kSampleFieldCount = 7;

// The field's name as the robot's states give it ("link_position", ...).
const char* SampleFieldName(SampleField f) noexcept;

constexpr uint32_t FieldBit(SampleField f) noexcept { return 1u << static_cast<unsigned>(f); }

// What a joint step reads: positions, velocities and external torques.
constexpr uint32_t kJointSampleFields = FieldBit(SampleField::kLinkPosition) |
                                        FieldBit(SampleField::kLinkVelocity) |
                                        FieldBit(SampleField::kTorqueExt);

// What one step needs of one robot: the mode its loop set, the robot's DoF
// (the length of every joint field), the fields it reads (FieldBit), and
// the poses among them whose orientation must be a rotation
// (IsUnitQuaternion: within kQuaternionNormTolerance of a unit quaternion;
// a step whose law takes a scaled orientation as the rotation it stands
// for leaves it out).
struct SampleNeeds {
  korvel::zum::Mode mode = korvel::zum::Mode::UNKNOWN;
  std::size_t dof = 0;
  uint32_t fields = 0;
  uint32_t rotations = 0;
};

// One robot's sample as the check reads it: status, and each field's values
// and their count (joint fields: the values the robot sent; poses and
// Cartesian vectors: their fixed size; null: the record holds no such
// field, which a step that needs it counts as empty).
struct SampleView {
  struct Values {
    const double* data = nullptr;
    std::size_t n = 0;
  };
  korvel::zum::Mode mode = korvel::zum::Mode::UNKNOWN;
  bool operational = false;
  std::array<Values, kSampleFieldCount> fields{};
};

// The view of the robot client's real-time record (every field).
SampleView ViewOf(const korvel::zum::RtRobotStates& r) noexcept;

enum class SampleFaultKind : uint8_t {
  kOk,
  kModeMismatch,    // not in the mode its loop set
  kNotOperational,  // not operational
  kShortSample,     // a joint field does not hold DoF values
  kNotFinite,       // a value is NaN or infinite
  kNoRotation,      // a pose's orientation is no rotation (IsUnitQuaternion)
};

// The first fault of a check, or kind kOk. Plain data.
struct SampleFault {
  SampleFaultKind kind = SampleFaultKind::kOk;
  int robot = -1;                       // which of the robots checked (0: first)
  SampleField field = SampleField::kLinkPosition;
  int index = -1;                       // the value's index (kNotFinite)
  std::size_t count = 0;                // values the field holds (kShortSample)
  std::size_t expected = 0;             // the robot's DoF (kShortSample)
  double value = 0.0;                   // the value (kNotFinite), the quaternion's norm (kNoRotation)
  korvel::zum::Mode mode = korvel::zum::Mode::UNKNOWN;  // as the robot reports it
  korvel::zum::Mode wanted = korvel::zum::Mode::UNKNOWN;
  bool operational = false;
  explicit operator bool() const noexcept { return kind != SampleFaultKind::kOk; }
};

// In which order the robots' status is checked: every robot's mode, then
// every robot's operational flag (the joint and Cartesian steps), or the
// other way round (the transparent clients).
enum class StatusOrder : uint8_t { kModeFirst, kOperationalFirst };

struct RobotUnderCheck {
  SampleView sample;
  SampleNeeds needs;
};

// The check of `count` robots (in their order): the status of all of them
// (see StatusOrder), then the lengths of each robot's joint fields, then
// each robot's values (fields in the order of SampleField; a pose's values
// before its orientation). A value beyond a field's DoF values is not read.
// The first fault found, or kind kOk.
SampleFault CheckRobotSamples(const RobotUnderCheck* robots, std::size_t count,
                              StatusOrder order = StatusOrder::kModeFirst) noexcept;

inline SampleFault CheckRobotSample(const SampleView& sample, const SampleNeeds& needs,
                                    StatusOrder order = StatusOrder::kModeFirst) noexcept {
  const RobotUnderCheck one{sample, needs};
  return CheckRobotSamples(&one, 1, order);
}

// A controller's own texts for a halt, each after its tag: for a robot not
// in its mode, for one not operational, and for a sample that cannot be
// followed.
struct SampleHaltTexts {
  const char* mode_mismatch;
  const char* not_operational;
  const char* unsound;
};

// The teleoperation controllers' (korvel::vyt::JointTeleopLAN, ...).
extern const SampleHaltTexts kStepHaltTexts;
// TransparentCartesianTeleopLAN's and TransparentCartesianTeleopWAN's.
extern const SampleHaltTexts kTransparentLanHaltTexts;
extern const SampleHaltTexts kTransparentWanHaltTexts;

// The text of the halt for fault `f` of robot `sn` (built only at a halt):
// `tag`, the controller's own text for the fault's kind, then the robot and
// what it reports:
//   mode:  ModeMismatchCause (fault_guards.h)
//   operational: " Robot [<sn>] is not operational"
//   short: " Robot [<sn>] reports <k> values of [<field>] instead of its DoF [<n>]"
//   value: " Robot [<sn>] reports [<field>] value [<i>] <v>, which is not finite"
//   pose:  " Robot [<sn>] reports a [<field>] orientation that is no rotation
//          (quaternion norm <x>)"
std::string SampleHaltText(const std::string& tag, const SampleHaltTexts& texts, const SampleFault& f,
                           const std::string& sn);

}  // namespace vyt_client
}  // namespace korvel
