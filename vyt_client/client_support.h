// Helpers shared by the transparent clients (their frame, re-tagging, log
// level and bring-up, is vyt_client/controller_frame.h): the arm checks and
// the per-robot reader that turns a robot's state sample and kinematics into the
// law's input records without allocating once running.
#pragma once

#include <spdlog/spdlog.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "vyt_client/controller_frame.h"
#include "vyt_client/sample_check.h"
#include "vyt_client/transparent_law.h"
#include "zum/model.h"
#include "zum/robot.h"
#include "zum/realtime.h"

namespace korvel {
namespace vyt_client {

// Gravity in the clients' arm models (world frame).
const Eigen::Vector3d kModelGravity(0.0, 0.0, -9.81);
constexpr std::array<double, 6> kZeros6{};
// The guard, repulsion and jump warnings come at most once per this many
// cycles.
constexpr uint64_t kWarnEvery = 1000;

// Damping ratios of the Cartesian impedance that the clients set: 0.3 on
// every axis.
std::array<double, 6> DefaultDampingRatios();

// A stiffness scale, the share of the robot's nominal Cartesian stiffness
// that a client sets, must lie in (0, 1] (NaN does not): otherwise
// std::invalid_argument `op_tag` + " Input scale outside the valid range
// (0,1].".
void CheckStiffnessScale(double scale, const std::string& op_tag);

// The bring-up's timing: the fault-clearing limit (30 s) and the poll of the
// operational wait (1 s; shorter in tests).
frame::FrameTiming PollTiming(double operational_poll_sec);

// Refuses a robot the law cannot drive: an arm of other than seven joints,
// more external axes than the law holds, or limit vectors that do not match
// its DoF. std::logic_error `tag` + " " + model + " ... is not supported.".
void CheckArmShape(const korvel::zum::RobotInfo& info, const std::string& tag);

RobotLimits LimitsOf(const korvel::zum::RobotInfo& info);

// What the transparent law reads of its robot's sample: joint positions and
// velocities (DoF values), the TCP and flange poses, the TCP velocity and
// the filtered external wrench, all finite; the poses' orientations must be
// rotations (the clients' checks ask for that as well).
// (The raw wrenches are not needed whole: one that is not finite counts as
// zero, see RefreshFromSample.)
constexpr uint32_t kTransparentSampleFields =
    FieldBit(SampleField::kLinkPosition) | FieldBit(SampleField::kLinkVelocity) |
    FieldBit(SampleField::kTcpPose) | FieldBit(SampleField::kFlangePose) | FieldBit(SampleField::kTcpVelocity) |
    FieldBit(SampleField::kExtWrenchInWorld);

// What a client's step needs of a robot of `dof` joints: the mode
// RT_CARTESIAN_MOTION_FORCE and kTransparentSampleFields, the TCP and flange
// orientations rotations.
constexpr SampleNeeds TransparentSampleNeeds(std::size_t dof) noexcept {
  return {korvel::zum::Mode::RT_CARTESIAN_MOTION_FORCE, dof, kTransparentSampleFields,
          FieldBit(SampleField::kTcpPose) | FieldBit(SampleField::kFlangePose)};
}

// Reads one robot for the law. Bind() preallocates; Read() (the robot
// client's real-time record: no lock, no allocation) and Kinematics() then
// run without allocation.
class RobotReader {
 public:
  void Bind(korvel::zum::Robot* robot, korvel::zum::Model* model, const RobotLimits& limits);

  // The newest state sample. std::runtime_error when it is shorter than the
  // robot's DoF. Read() is ReadRecord() then Fill().
  void Read(RobotSample& out);
  // The robot client's record only (what the stale watch and the sample
  // check read), and the law's sample from the record last read.
  void ReadRecord() noexcept;
  void Fill(RobotSample& out);
  // The record last read, as the steps' sample check takes it: the mode
  // RT_CARTESIAN_MOTION_FORCE and the fields the law reads
  // (kTransparentSampleFields).
  RobotUnderCheck ForCheck() const noexcept { return {ViewOf(states_), TransparentSampleNeeds(dof_)}; }
  // Status and control mode in the record the last Read() took (what the
  // robot's operational() and mode() report, without their locks).
  bool operational() const { return states_.operational; }
  // Samples of the robot's state stream recorded so far and the arrival
  // time (CLOCK_MONOTONIC ns) of the newest, in the record the last Read()
  // took: what the stale-sample watch reads.
  uint64_t samples() const { return states_.samples; }
  int64_t arrival_ns() const { return states_.arrival_ns; }
  korvel::zum::Mode mode() const { return states_.mode; }
  // The whole record the last Read() took (a halt's cause line reads it).
  const korvel::zum::RtRobotStates& record() const { return states_; }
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
