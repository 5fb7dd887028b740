// The robot link's vocabulary, named once for both of its ends: the robot
// client (zum/zum_impl, zum/*.cpp) and the simulated robot controller (sim/).
//
//   Procedure            ids of the operations pair (kTopicRPC)
//   DataRequest          ids of the data pair (kTopicNonStreamRPC)
//   topic prefixes       kTopic*, TopicSuffix, kRobotDomainId
//   EventLevel           levels of the event log
//   robot models         model indices and their nominal stiffness
//   impedance settings   the damping ratios a robot takes
//   state codes          the groups of qel::SystemState, the wire codes of
//                        the states, the safety inputs and digital ports
//   operational status   DeriveOperationalStatus, IsOperational
//
// The enumerations qel::SystemState, qel::SafetyBoardState, qel::ExtCtrlMode
// and korvel::zum::OperationalStatus themselves are part of the client's
// public interface (zum/robot_types.h); this header adds what only the two
// ends of the link need. Header-only, constant data with internal linkage.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zum/robot_types.h"

namespace korvel {
namespace zum_wire {

// --- remote procedures ------------------------------------------------------

// Procedures of the operations pair, named after the client operation that
// sends them.
enum class Procedure : uint16_t {
  Enable = 1,
  ClearFault = 2,
  RequestServerVersion = 3,
  RequestUrdf = 5,  // the robot description, split over the reply's strings
  RequestRobotInfo = 6,
  SwitchCtrlMode = 7,
  SetDigitalOutputs = 8,
  Brake = 9,
  RequestReachability = 10,
  GlobalVariables = 11,
  SetGlobalVariables = 12,
  LockExternalAxes = 13,
  SyncWithPositioner = 14,
  SetVelocityScale = 20,
  ExecutePrimitive = 21,
  ExecutePlan = 22,
  PlanList = 23,
  PausePlan = 24,
  ResumePlan = 25,
  StopPlan = 26,
  SetBreakpointMode = 27,
  StepBreakpoint = 28,
  RequestToolParams = 34,       // the mounted tool
  RequestNamedToolParams = 35,  // a tool by name
  RequestToolPayloadCaliResult = 37,
  RequestDeviceList = 40,
  RequestDeviceParamNames = 43,
  RequestDeviceParam = 44,
  RequestWorkCoordPose = 53,
  SetCartesianImpedance = 70,
  SetJointImpedance = 71,
  SetMaxContactWrench = 72,
  SetNullSpacePosture = 73,
  SetNullSpaceObjectives = 74,
  SetJointInertiaScale = 75,
  SetMaxContactTorque = 76,
  SetForceControlAxis = 80,
  SetForceControlFrame = 81,
  SetPassiveForceControl = 82,
  // The client takes the id of these two from its caller; these are the ids
  // the simulated robot serves them under.
  UpdateTool = 36,
  RequestFile = 50,
};

// Requests of the data pair.
enum class DataRequest : uint16_t {
  RequestPtStates = 2,
  RequestPlanInfo = 3,
  RequestManipulability = 8,
};

// The id as it travels (uint16 in the request, echoed in the reply).
constexpr uint16_t Id(Procedure p) { return static_cast<uint16_t>(p); }
constexpr uint16_t Id(DataRequest r) { return static_cast<uint16_t>(r); }

// --- topics -----------------------------------------------------------------

// Topic-name prefixes of a robot's DDS endpoints. Each endpoint appends the
// robot's serial number with every "-" turned into "_" (TopicSuffix); the
// middleware puts "rt/" in front of the whole name. A request/reply pair
// built on a prefix uses prefix + suffix + "_request" and "_reply".
static const std::string kTopicRtStates = "korvel_zum/rt_states/";
static const std::string kTopicHeartbeat = "korvel_zum/heartbeat/";
static const std::string kTopicRPC = "korvel_zum/RPC/";
static const std::string kTopicMotionCommands = "korvel_zum/motion_commands/";
static const std::string kTopicRobotLog = "korvel_hyb/robot_log/";
static const std::string kTopicBasicStreamData = "korvel_hyb/basic_stream_data/";
static const std::string kTopicNonStreamRPC = "korvel_hyb/non_stream_rpc/";

// DDS domain of every robot link.
constexpr int kRobotDomainId = 10;

// The topic suffix of a (normalised) serial number: every "-" becomes "_".
inline std::string TopicSuffix(const std::string& serial_number) {
  std::string s = serial_number;
  for (auto& c : s) {
    if (c == '-') c = '_';
  }
  return s;
}

// --- event log --------------------------------------------------------------

// Level of an event-log entry (uint16 on the wire).
enum class EventLevel : uint16_t {
  Info = 1,
  Warning = 2,
  Error = 3,
  Critical = 4,
};

constexpr uint16_t Code(EventLevel l) { return static_cast<uint16_t>(l); }

// --- robot models -----------------------------------------------------------

// Indices into kModelNames (zum/robot_types.h), the model of a serial number.
constexpr int32_t kModelIndexLyra7 = 1;
constexpr int32_t kModelIndexLyra7S = 2;
constexpr int32_t kModelIndexLyra7P = 3;
constexpr int32_t kModelIndexLyra7X = 4;
constexpr int32_t kModelIndexLyra7Med = korvel::zum::kModelIndexMedical;
constexpr int32_t kModelIndexOrca7 = 6;
constexpr int32_t kModelIndexOrca7X = 7;
constexpr int32_t kModelIndexTern3 = korvel::zum::kModelIndexNoJointModes;
constexpr int32_t kModelIndexLyra7R = 9;

// --- impedance settings -----------------------------------------------------

// The damping ratios a robot takes for its joint and Cartesian impedance,
// bounds included: the client refuses any other before it sends the
// setting, the robot (the simulated one here) when the setting arrives.
constexpr double kMinDampingRatio = 0.3;
constexpr double kMaxDampingRatio = 0.8;

// --- inputs and outputs -----------------------------------------------------

constexpr std::size_t kSafetyInputCount = 8;
constexpr int kSafetyInputEnablingButton = 5;
constexpr int kSafetyInputEstop = 7;  // true while the emergency stop is pressed
constexpr std::size_t kDigitalPortCount = 18;  // inputs and outputs alike

// --- state codes ------------------------------------------------------------

// The system-state groups the status derivation distinguishes (the robot
// reports uint16; any value outside the table belongs to no group).
constexpr bool IsManualState(qel::SystemState s) {
  return s == qel::SystemState::STOPPED_MANUAL || s == qel::SystemState::WORKING_MANUAL_EXECUTE ||
         s == qel::SystemState::REWIND_MANUAL || s == qel::SystemState::FREEDRIVE_MANUAL;
}
constexpr bool IsAutoState(qel::SystemState s) {
  return s == qel::SystemState::STOPPED_AUTO || s == qel::SystemState::WORKING_AUTO_EXECUTE ||
         s == qel::SystemState::REWIND_AUTO || s == qel::SystemState::FREEDRIVE_AUTO;
}
// Remote control: the states in which the robot takes external commands.
constexpr bool IsExternalAutoState(qel::SystemState s) {
  return s == qel::SystemState::STOPPED_EXTERNAL_AUTO || s == qel::SystemState::WORKING_EXTERNAL_AUTO;
}
constexpr bool IsFaultState(qel::SystemState s) {
  return s == qel::SystemState::FAULT_MANUAL || s == qel::SystemState::FAULT_AUTO ||
         s == qel::SystemState::FAULT_EXTERNAL_AUTO;
}

// The wire values (system_state is uint16, safety_state int16 on the wire).
constexpr uint16_t Code(qel::SystemState s) { return static_cast<uint16_t>(s); }
constexpr int16_t Code(qel::SafetyBoardState s) { return static_cast<int16_t>(s); }
constexpr qel::SystemState SystemStateOf(int code) { return static_cast<qel::SystemState>(code); }
constexpr qel::SafetyBoardState SafetyStateOf(int code) { return static_cast<qel::SafetyBoardState>(code); }

// --- nominal stiffness of a model -------------------------------------------

// Models that share their nominal stiffness. The Lyra7R has the Lyra arms'
// Cartesian stiffness and a joint set of its own (kJointStiffNomD).
enum class StiffnessGroup { kNone, kLyra7, kLyra7R, kOrca7, kTern3 };

// The stiffness group of a model index (kModelNames); kNone for an index
// without nominal stiffness (0, the unknown model, and 10, the unsupported one).
constexpr StiffnessGroup StiffnessGroupOf(int32_t model_index) {
  switch (model_index) {
    case kModelIndexLyra7:
    case kModelIndexLyra7S:
    case kModelIndexLyra7P:
    case kModelIndexLyra7X:
    case kModelIndexLyra7Med:
      return StiffnessGroup::kLyra7;
    case kModelIndexLyra7R:
      return StiffnessGroup::kLyra7R;
    case kModelIndexOrca7:
    case kModelIndexOrca7X:
      return StiffnessGroup::kOrca7;
    case kModelIndexTern3:
      return StiffnessGroup::kTern3;
    default:
      return StiffnessGroup::kNone;
  }
}

// Nominal stiffness of a model index (kModelNames): the Cartesian one (three
// linear N/m, three angular Nm/rad) and the joint set of the arm joints.
// False / null for an index without them (StiffnessGroupOf gives kNone).
inline bool NominalCartesianStiffness(int32_t model_index, std::array<double, 6>& out) {
  switch (StiffnessGroupOf(model_index)) {
    case StiffnessGroup::kLyra7:
    case StiffnessGroup::kLyra7R:
      out = {{10000, 10000, 10000, 1500, 1500, 1500}};
      return true;
    case StiffnessGroup::kOrca7:
      out = {{20000, 20000, 20000, 3000, 3000, 3000}};
      return true;
    case StiffnessGroup::kTern3:
      out = {{15000, 15000, 15000, 0, 0, 0}};
      return true;
    case StiffnessGroup::kNone:
      break;
  }
  return false;
}
inline const std::vector<double>* NominalJointStiffnessSet(int32_t model_index) {
  switch (StiffnessGroupOf(model_index)) {
    case StiffnessGroup::kLyra7:
      return &korvel::zum::kJointStiffNomA;
    case StiffnessGroup::kLyra7R:
      return &korvel::zum::kJointStiffNomD;
    case StiffnessGroup::kOrca7:
      return &korvel::zum::kJointStiffNomB;
    case StiffnessGroup::kTern3:
      return &korvel::zum::kJointStiffNomC;
    case StiffnessGroup::kNone:
      break;
  }
  return nullptr;
}

// --- operational status -----------------------------------------------------

// Operational status from the robot's system state, safety-board state and
// e-stop safety input: the safety board decides unless it is NORMAL or
// CAT_2_STOP, and then the system state's group does.
constexpr korvel::zum::OperationalStatus DeriveOperationalStatus(qel::SystemState system,
                                                                 qel::SafetyBoardState safety,
                                                                 bool estop_input) {
  using korvel::zum::OperationalStatus;
  using qel::SafetyBoardState;
  switch (safety) {
    case SafetyBoardState::STARTUP:
      return OperationalStatus::STARTUP;
    case SafetyBoardState::RECOVERY:
      return OperationalStatus::RECOVERY;
    case SafetyBoardState::REDUCED:
      return OperationalStatus::REDUCED;
    case SafetyBoardState::RELEASE_BRAKE:
      return OperationalStatus::RELEASING_BRAKE;
    case SafetyBoardState::CAT_0_STOP:
      return OperationalStatus::CAT_0_STOPPED;
    case SafetyBoardState::CAT_1_STOP:
      return estop_input ? OperationalStatus::ESTOP_NOT_RELEASED : OperationalStatus::NOT_ENABLED;
    case SafetyBoardState::NORMAL:
    case SafetyBoardState::CAT_2_STOP:
      if (IsManualState(system)) return OperationalStatus::MANUAL_MODE;
      if (IsAutoState(system)) return OperationalStatus::AUTO_MODE;
      if (IsExternalAutoState(system)) return OperationalStatus::READY;
      if (IsFaultState(system)) return OperationalStatus::FAULT;
      return OperationalStatus::UNKNOWN;
    default:
      return OperationalStatus::UNKNOWN;
  }
}

// A robot is operational when its status is READY or REDUCED.
constexpr bool IsOperational(korvel::zum::OperationalStatus s) {
  return s == korvel::zum::OperationalStatus::READY || s == korvel::zum::OperationalStatus::REDUCED;
}

}  // namespace zum_wire
}  // namespace korvel
