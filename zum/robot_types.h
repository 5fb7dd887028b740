// Vocabulary shared by every part of the robot client: operating modes as the
// client names them and as the robot reports them, the robot's system and
// safety-board states, the derived operational status, the force-control
// frame selector, the protocol version and the table of robot models.
//
// Everything here is constant data with internal linkage: each translation
// unit that includes this header holds its own copy, built during static
// initialisation and never written afterwards, so it may be read from any
// thread (real-time task threads included) without a lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

// The control modes that the client and the robot name alike, in value
// order: X(name, number) for each. Mode and qel::ExtCtrlMode, and the name
// tables ModeStr and ExtCtrlModeStr, are built from this one list.
#define KORVEL_ZUM_CTRL_MODES(X)    \
  X(UNKNOWN, 0)                     \
  X(IDLE, 1)                        \
  X(RT_JOINT_TORQUE, 2)             \
  X(RT_JOINT_IMPEDANCE, 3)          \
  X(NRT_JOINT_IMPEDANCE, 4)         \
  X(RT_JOINT_POSITION, 5)           \
  X(NRT_JOINT_POSITION, 6)          \
  X(NRT_PLAN_EXECUTION, 7)          \
  X(NRT_PRIMITIVE_EXECUTION, 8)     \
  X(RT_CARTESIAN_MOTION_FORCE, 9)   \
  X(NRT_CARTESIAN_MOTION_FORCE, 10) \
  X(NRT_SUPER_PRIMITIVE, 11)
#define KORVEL_ZUM_CTRL_MODE_ENUMERATOR(name, number) name = number,
#define KORVEL_ZUM_CTRL_MODE_NAME(name, number) #name,

namespace qel {

// Control mode on the robot's side, carried by the mode-switch request and
// reported in the `ctrl_mode` field of every real-time state sample: the
// shared modes, then AUTO_RECOVERY.
enum class ExtCtrlMode : int32_t {
  KORVEL_ZUM_CTRL_MODES(KORVEL_ZUM_CTRL_MODE_ENUMERATOR)
  AUTO_RECOVERY = 12,
};

// The robot's system state (uint16 `system_state` of the data stream).
// Within the WORKING and REWIND groups the EXTERNAL_AUTO member has the
// lowest value; in STOPPED, FAULT and RECOVERY it has the highest.
enum class SystemState : int32_t {
  UNKNOWN = 0,
  INIT = 1,
  STOPPED_MANUAL = 2,
  STOPPED_AUTO = 3,
  STOPPED_EXTERNAL_AUTO = 4,
  WORKING_EXTERNAL_AUTO = 5,
  WORKING_MANUAL_EXECUTE = 6,
  WORKING_AUTO_EXECUTE = 7,
  REWIND_EXTERNAL_AUTO = 8,
  REWIND_MANUAL = 9,
  REWIND_AUTO = 10,
  FREEDRIVE_MANUAL = 11,
  FREEDRIVE_AUTO = 12,
  FAULT_MANUAL = 13,
  FAULT_AUTO = 14,
  FAULT_EXTERNAL_AUTO = 15,
  RECOVERY_MANUAL = 16,
  RECOVERY_AUTO = 17,
  RECOVERY_EXTERNAL_AUTO = 18,
};

// State of the robot's safety board (int16 `safety_state` of the data stream).
enum class SafetyBoardState : int32_t {
  UNKNOWN = -1,
  STARTUP = 0,
  SYNC = 8,
  RECOVERY = 9,
  REDUCED = 10,
  NORMAL = 12,
  TRANSITION = 14,
  RELEASE_BRAKE = 24,
  CAT_0_STOP = 40,
  CAT_1_STOP = 72,
  CAT_2_STOP = 136,
};

}  // namespace qel

namespace korvel {
namespace zum {

// Operating mode that a caller asks for with SwitchMode and reads with mode():
// the shared modes of KORVEL_ZUM_CTRL_MODES (UNKNOWN = 0 to
// NRT_SUPER_PRIMITIVE = 11). Converts to qel::ExtCtrlMode by value.
enum class Mode : int32_t {
  KORVEL_ZUM_CTRL_MODES(KORVEL_ZUM_CTRL_MODE_ENUMERATOR)
};

// Names of the Mode values, indexed by value.
static const std::array<std::string, 12> ModeStr = {
    KORVEL_ZUM_CTRL_MODES(KORVEL_ZUM_CTRL_MODE_NAME)};

// Names of the qel::ExtCtrlMode values, indexed by value.
static const std::array<std::string, 13> ExtCtrlModeStr = {
    KORVEL_ZUM_CTRL_MODES(KORVEL_ZUM_CTRL_MODE_NAME) "AUTO_RECOVERY"};

// Names of the qel::SystemState values (listed per group: MANUAL, AUTO,
// EXTERNAL_AUTO).
static const std::unordered_map<qel::SystemState, std::string> SystemStateStr = {
    {qel::SystemState::UNKNOWN, "UNKNOWN"},
    {qel::SystemState::INIT, "INIT"},
    {qel::SystemState::STOPPED_MANUAL, "STOPPED_MANUAL"},
    {qel::SystemState::STOPPED_AUTO, "STOPPED_AUTO"},
    {qel::SystemState::STOPPED_EXTERNAL_AUTO, "STOPPED_EXTERNAL_AUTO"},
    {qel::SystemState::WORKING_MANUAL_EXECUTE, "WORKING_MANUAL_EXECUTE"},
    {qel::SystemState::WORKING_AUTO_EXECUTE, "WORKING_AUTO_EXECUTE"},
    {qel::SystemState::WORKING_EXTERNAL_AUTO, "WORKING_EXTERNAL_AUTO"},
    {qel::SystemState::REWIND_MANUAL, "REWIND_MANUAL"},
    {qel::SystemState::REWIND_AUTO, "REWIND_AUTO"},
    {qel::SystemState::REWIND_EXTERNAL_AUTO, "REWIND_EXTERNAL_AUTO"},
    {qel::SystemState::FREEDRIVE_MANUAL, "FREEDRIVE_MANUAL"},
    {qel::SystemState::FREEDRIVE_AUTO, "FREEDRIVE_AUTO"},
    {qel::SystemState::FAULT_MANUAL, "FAULT_MANUAL"},
    {qel::SystemState::FAULT_AUTO, "FAULT_AUTO"},
    {qel::SystemState::FAULT_EXTERNAL_AUTO, "FAULT_EXTERNAL_AUTO"},
    {qel::SystemState::RECOVERY_MANUAL, "RECOVERY_MANUAL"},
    {qel::SystemState::RECOVERY_AUTO, "RECOVERY_AUTO"},
    {qel::SystemState::RECOVERY_EXTERNAL_AUTO, "RECOVERY_EXTERNAL_AUTO"},
};

// Names of the qel::SafetyBoardState values, ordered by value.
static const std::map<qel::SafetyBoardState, std::string> SafetyBoardStateStr = {
    {qel::SafetyBoardState::UNKNOWN, "UNKNOWN"},
    {qel::SafetyBoardState::STARTUP, "STARTUP"},
    {qel::SafetyBoardState::SYNC, "SYNC"},
    {qel::SafetyBoardState::RECOVERY, "RECOVERY"},
    {qel::SafetyBoardState::REDUCED, "REDUCED"},
    {qel::SafetyBoardState::NORMAL, "NORMAL"},
    {qel::SafetyBoardState::TRANSITION, "TRANSITION"},
    {qel::SafetyBoardState::RELEASE_BRAKE, "RELEASE_BRAKE"},
    {qel::SafetyBoardState::CAT_0_STOP, "CAT_0_STOP"},
    {qel::SafetyBoardState::CAT_1_STOP, "CAT_1_STOP"},
    {qel::SafetyBoardState::CAT_2_STOP, "CAT_2_STOP"},
};

// Status derived from the system and safety-board states by
// Robot::operational_status(). READY and REDUCED count as operational.
enum class OperationalStatus : int {
  UNKNOWN = 0,
  READY = 1,
  STARTUP = 2,
  ESTOP_NOT_RELEASED = 3,
  NOT_ENABLED = 4,
  RELEASING_BRAKE = 5,
  FAULT = 6,
  CAT_0_STOPPED = 7,
  REDUCED = 8,
  RECOVERY = 9,
  MANUAL_MODE = 10,
  AUTO_MODE = 11,
};

// Reference frame of force control.
enum class CoordType : int32_t {
  WORLD = 0,
  TCP = 1,
};

// Version of the robot-client protocol; a robot must report exactly this.
static const std::string ZumVersion = "v1.8";

// Number of entries of the robot-model table (index 0 is the unknown model).
constexpr std::size_t kModelNamesSize = 11;

// The robot-model table. A robot's serial number starts with its model name
// followed by one separator ("-" or "_"), e.g. "Lyra7-A0012". The index of a
// name is the model index:
//   1 to 4, 9  seven-joint arms (standard stiffness set)
//   5          seven-joint medical arm (the only model with brake control)
//   6, 7       seven-joint heavy arms (high stiffness set)
//   8          three-axis device: no joint modes, no kinematic model
//   10         a model that is recognised but not supported by this client
// Model names never contain "-", "_" or blanks.
static const std::array<std::string, kModelNamesSize> kModelNames = {
    "Unknown",   // 0
    "Lyra7",     // 1
    "Lyra7S",    // 2
    "Lyra7P",    // 3
    "Lyra7X",    // 4
    "Lyra7Med",  // 5
    "Orca7",     // 6
    "Orca7X",    // 7
    "Tern3",     // 8
    "Lyra7R",    // 9
    "Proto0",    // 10
};

// Model indices with a special meaning to the client.
constexpr int32_t kModelIndexMedical = 5;    // Brake is available
constexpr int32_t kModelIndexNoJointModes = 8;  // modes 2 to 6 refused, no model
constexpr int32_t kModelIndexUnsupported = 10;  // refused after connecting

// Nominal joint stiffness per model group (arm joints only; the connection
// sequence puts one +infinity in front for every external axis).
static const std::vector<double> kJointStiffNomA = {6000, 6000, 4200, 4200, 1500, 1500, 1500};  // models 1-5
static const std::vector<double> kJointStiffNomB = {12000, 12000, 10000, 10000,
                                                    5000,  5000,  5000};                       // models 6, 7
static const std::vector<double> kJointStiffNomC = {6000, 6000, 6000};                         // model 8
static const std::vector<double> kJointStiffNomD = kJointStiffNomA;                            // model 9

}  // namespace zum
}  // namespace korvel

// --- plans, primitives and global variables ---
// Primitive parameters, primitive states and global variables travel as
// std::map<std::string, DataValue>.
#include "zum/data_value.h"

namespace korvel {
namespace zum {

// Status of the running plan as the robot reports it (data request 3).
struct PlanInfo {
  std::string text_1;
  std::string text_2;
  std::string text_3;
  std::string text_4;
  std::string text_5;
  std::string text_6;
  double number = 0.0;
  bool flag = false;
};

}  // namespace zum
}  // namespace korvel

// --- tools, devices, files, work coordinates and reachability ---
#include <variant>

#include "zum/tool_params.h"

namespace korvel {
namespace zum {

// Value of one device parameter as the robot reports it (one int, one or
// several reals, one or several texts).
using DeviceParamValue =
    std::variant<int, double, std::string, std::vector<double>, std::vector<std::string>>;

}  // namespace zum
}  // namespace korvel
