// Helpers shared by the transparent clients: re-tagging of exception texts,
// a scope that restores the process-wide log level on every path, and the
// per-robot reader that turns a robot's state sample and kinematics into the
// law's input records without allocating once running.
#pragma once

#include <spdlog/spdlog.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "vyt_client/transparent_law.h"
#include "zum/model.h"
#include "zum/robot.h"
#include "zum/realtime.h"

namespace korvel {
namespace vyt_client {

// The text after the first "]" of `text`, or the whole text without one.
std::string AfterTag(const std::string& text);

// Runs `f`; an std::invalid_argument, std::logic_error or std::runtime_error
// leaving it is thrown again as the same type, its text `tag` followed by the
// caught text after its first "]". Other exceptions pass unchanged.
template <class F>
void Retagged(const std::string& tag, F&& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(tag + AfterTag(e.what()));
  } catch (const std::logic_error& e) {
    throw std::logic_error(tag + AfterTag(e.what()));
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(tag + AfterTag(e.what()));
  }
}

// Runs `f`; an std::invalid_argument, std::logic_error or std::runtime_error
// leaving it is thrown again as the same type with " [<sn>]" after its
// text, naming the robot it concerns. Other exceptions pass unchanged.
template <class F>
void NamingRobot(const std::string& sn, F&& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(std::string(e.what()) + " [" + sn + "]");
  } catch (const std::logic_error& e) {
    throw std::logic_error(std::string(e.what()) + " [" + sn + "]");
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string(e.what()) + " [" + sn + "]");
  }
}

// Waits for the robot's sensor zeroing ("ZeroFTSensor" sent) to end: reads
// the primitive state "terminated" (absent: 0) every 200 ms until it is not
// 0. The wait is interruptible (vyt_client/interrupt.h) and ends with
// std::runtime_error `tag` + " Robot [<sn>] reported a fault while waiting
// for its force/torque sensor to be zeroed" when the robot faults (likewise
// for a pressed e-stop, or the robot leaving primitive execution) instead of
// waiting for ever.
void WaitForSensorZeroing(korvel::zum::Robot& robot, const std::string& sn, const std::string& tag);

// Sets the process-wide log level for the scope of an operation. Commit()
// sets the level the operation leaves on success; without it (an exception)
// the destructor puts back the level found at construction, so that an
// earlier failure can never silence the loop's warnings.
class LogLevelScope {
 public:
  explicit LogLevelScope(spdlog::level::level_enum level) : saved_(spdlog::get_level()) {
    spdlog::set_level(level);
  }
  ~LogLevelScope() {
    if (!committed_) spdlog::set_level(saved_);
  }
  LogLevelScope(const LogLevelScope&) = delete;
  LogLevelScope& operator=(const LogLevelScope&) = delete;

  void Set(spdlog::level::level_enum level) { spdlog::set_level(level); }
  void Commit(spdlog::level::level_enum level) {
    spdlog::set_level(level);
    committed_ = true;
  }
  void CommitSaved() { Commit(saved_); }
  spdlog::level::level_enum saved() const { return saved_; }

 private:
  spdlog::level::level_enum saved_;
  bool committed_ = false;
};

// Refuses a robot the law cannot drive: an arm of other than seven joints,
// more external axes than the law holds, or limit vectors that do not match
// its DoF. std::logic_error `tag` + " " + model + " ... is not supported.".
void CheckArmShape(const korvel::zum::RobotInfo& info, const std::string& tag);

RobotLimits LimitsOf(const korvel::zum::RobotInfo& info);

// Reads one robot for the law. Bind() preallocates; Read() (the robot
// client's real-time record: no lock, no allocation) and Kinematics() then
// run without allocation.
class RobotReader {
 public:
  void Bind(korvel::zum::Robot* robot, korvel::zum::Model* model, const RobotLimits& limits);

  // The newest state sample. std::runtime_error when it is shorter than the
  // robot's DoF.
  void Read(RobotSample& out);
  // Status and control mode in the record the last Read() took (what the
  // robot's operational() and mode() report, without their locks).
  bool operational() const { return states_.operational; }
  // Samples of the robot's state stream recorded so far and the arrival
  // time (CLOCK_MONOTONIC ns) of the newest, in the record the last Read()
  // took: what the stale-sample watch reads.
  uint64_t samples() const { return states_.samples; }
  int64_t arrival_ns() const { return states_.arrival_ns; }
  korvel::zum::Mode mode() const { return states_.mode; }
  // World poses of the seven arm links at the joint positions `q` (DoF
  // values).
  void Kinematics(const JointArray& q, LinkFrames& out);

 private:
  korvel::zum::Robot* robot_ = nullptr;
  korvel::zum::Model* model_ = nullptr;
  std::size_t dof_ = 0;
  std::size_t dof_e_ = 0;
  korvel::zum::RtRobotStates states_;
  std::vector<double> q_;
  std::vector<double> zeros_;
};

// Room for every joint in the vectors of a states copy, so that refreshing
// it never allocates.
void ReserveStates(korvel::zum::RobotStates& s);

// What the law reads of a sample (joints, TCP and flange poses, TCP velocity,
// the three wrenches), into a robot's states copy; allocation-free after
// ReserveStates.
void CopyToStates(const RobotSample& in, korvel::zum::RobotStates& out);

// The arm's reach: shoulder-to-wrist distance with the second arm joint at
// -1.57 rad and every other joint at 0.
double ArmReach(RobotReader& reader, const RobotLimits& limits);

}  // namespace vyt_client
}  // namespace korvel
