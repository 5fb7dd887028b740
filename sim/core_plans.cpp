// The simulated robot's program procedures and data requests: the plan and
// global-variable procedures go to ProgramState (program_state.h); the
// primitives need the arm, so their targets are read here (MoveJ in degrees,
// MovePTP through the inverse kinematics), as is the manipulability.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <sstream>
#include <utility>

#include <Eigen/Geometry>
#include <Eigen/SVD>

#include "sim/ctrl_modes.h"
#include "sim/robot_core.h"
#include "zum/wire/protocol.h"

namespace korvel {
namespace sim {

using namespace modes;
using zum_wire::DataRequest;
using zum_wire::EventLevel;
using zum_wire::Id;
using zum_wire::Procedure;

namespace {

constexpr double kDegToRad = M_PI / 180.0;
// Event id of the simulated controller: a MovePTP target it cannot reach.
constexpr int32_t kEventTargetUnreachable = 2101;
// Inverse kinematics of MovePTP: accepted error (m + rad) and effort.
constexpr double kIkTolerance = 1e-5;
// Together at most 600 steps per target; the error is looked at between rounds so that an easy
// target ends early.
constexpr int kIkRounds = 60;
constexpr int kIkStepsPerRound = 10;

// Splits on any run of white space, so repeated or leading blanks give no empty tokens.
std::vector<std::string> Tokens(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// The whole token must be a number: "12.5" passes, "12.5deg" and "" do not. The fail test comes
// before peek(), because peeking at a stream already at its end sets the fail bit itself.
bool ReadNumber(const std::string& s, double& v) {
  std::istringstream in(s);
  in >> v;
  return !in.fail() && in.peek() == std::char_traits<char>::eof() && std::isfinite(v);
}

}  // namespace

// --- requests -------------------------------------------------------------------

bool RobotCore::HandlePlanRequestLocked(const RecordedRequest& request, Reply& reply) {
  // Primitives are taken out before ProgramState is asked, since they need the joints and the
  // kinematics held here. The result tells the caller whether the id belongs to this group: a
  // refused request still returns true, and only a foreign id returns false.
  if (request.id == Id(Procedure::ExecutePrimitive)) {
    HandlePrimitiveLocked(request, reply);
    return true;
  }
  if (!ProgramState::Serves(request.id)) return false;
  std::string why;
  if (programs_.Apply(request, ctrl_mode_, reply, why)) {
    reply.success = true;
  } else {
    RefuseLocked(request, why);
  }
  return true;
}

// Every refusal returns before anything is started, and success is set only at the very end, so a
// refused primitive leaves the running program state and the sensor offset as they were.
void RobotCore::HandlePrimitiveLocked(const RecordedRequest& request, Reply& reply) {
  if (ctrl_mode_ != kPrimitive) {
    RefuseLocked(request, "only in NRT_PRIMITIVE_EXECUTION");
    return;
  }
  std::string name, why;
  ProgramState::Assignments params;
  if (!ProgramState::ParseCall(request.long_string, name, params, why)) {
    RefuseLocked(request, why);
    return;
  }
  const std::string* target = nullptr;
  // The loop does not stop at the first match, so when "target" is given twice the last one
  // counts. The pointer refers into params, which must outlive its use below.
  for (const auto& p : params) {
    if (p.first == "target") target = &p.second;
  }

  if (name == "ZeroFTSensor") {
    // The offset is cleared at once, while programs_ keeps track of the primitive's own course. No
    // target is needed, and one that is given is ignored.
    ft_offset_.fill(0.0);
    programs_.StartZeroFt();
  } else if (name == "MoveJ" || name == "MovePTP") {
    if (!target) {
      RefuseLocked(request, name + " needs a target");
      return;
    }
    std::vector<double> goal;
    bool reachable = true;
    if (name == "MoveJ") {
      const std::vector<std::string> tokens = Tokens(*target);
      // The count is that of all joints, external axes included, in the order of joints_.
      if (static_cast<int>(tokens.size()) != dof_) {
        RefuseLocked(request, "MoveJ expects " + std::to_string(dof_) + " joint positions in degrees");
        return;
      }
      goal.resize(tokens.size());
      for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (!ReadNumber(tokens[i], goal[i])) {
          RefuseLocked(request, "MoveJ target is not a list of numbers");
          return;
        }
        // Converted before the limit test because the limits are in radians: "90" becomes about
        // 1.571 and is compared as that. The limits themselves are allowed.
        goal[i] *= kDegToRad;
        if (goal[i] < joints_.q_min()[i] || goal[i] > joints_.q_max()[i]) {
          RefuseLocked(request, "MoveJ target is outside the joint limits");
          return;
        }
      }
    } else {
      if (!kin_) {
        RefuseLocked(request, "this robot has no kinematics");
        return;
      }
      const std::vector<std::string> tokens = Tokens(*target);
      // Six numbers and two frame words make 8; seven reference arm positions make 15; six more
      // make 21. The last six are accepted but not read. SolvePtpLocked indexes the tokens without
      // checking, so it relies on this test.
      if (tokens.size() != 8 && tokens.size() != 15 && tokens.size() != 21) {
        RefuseLocked(request, "MovePTP expects 8, 15 or 21 target elements");
        return;
      }
      reachable = SolvePtpLocked(tokens, goal, why);
      // An empty goal means the target could not be read, which refuses the request. A filled goal
      // with a false result means it was understood but cannot be reached, which is handled below
      // as an accepted request.
      if (!reachable && goal.empty()) {
        RefuseLocked(request, why);
        return;
      }
      // The request still succeeds: a warning is raised and the primitive is started with
      // reachable false, so the client learns of the failure from the event and the primitive's
      // states, not from the reply.
      if (!reachable) {
        RaiseEventLocked(EventLevel::Warning, kEventTargetUnreachable, "MovePTP target not reachable: " + why,
                         "The arm does not move",
                         why, "Choose a target inside the workspace");
      }
    }
    programs_.StartMove(name, reachable, joints_.q(), goal, joints_.dq_max());
  } else {
    RefuseLocked(request, "unknown primitive " + name);
    return;
  }
  reply.success = true;
}

// Joint goal of a MovePTP target "x y z rx ry rz FRAME REF [ref_q_m [ref_q_e]]"
// (angles in degrees, R = Rz Ry Rx). False with `goal` empty for a target
// that cannot be read; false with `goal` set when the inverse kinematics
// finds no solution inside the joint limits.
bool RobotCore::SolvePtpLocked(const std::vector<std::string>& target, std::vector<double>& goal,
                               std::string& why) {
  // Must stay empty until the search has run, because the caller tells an unreadable target from
  // an unreachable one by this alone.
  goal.clear();
  double v[6];
  for (int i = 0; i < 6; ++i) {
    if (!ReadNumber(target[static_cast<std::size_t>(i)], v[i])) {
      why = "MovePTP target position and orientation must be numbers";
      return false;
    }
  }
  if (target[6] != "WORLD") {
    why = "MovePTP targets are given in WORLD";
    return false;
  }
  // Joint vectors hold the external axes first, then the arm. With 2 external axes and 7 arm
  // joints, arm joint 0 is element 2. The search moves the arm joints only, starting from where
  // they are now.
  const auto e = static_cast<std::size_t>(dof_e_);
  const auto m = static_cast<std::size_t>(config_.dof_m);
  std::vector<double> q_arm(joints_.q().begin() + static_cast<long>(e), joints_.q().end());
  if (target.size() >= 15) {
    // Reference joint positions seed the search.
    std::vector<double> ref(7);
    for (std::size_t i = 0; i < 7; ++i) {
      if (!ReadNumber(target[8 + i], ref[i])) {
        why = "MovePTP reference joint positions must be numbers";
        return false;
      }
    }
    // Seven zeros count as no reference and leave the current positions as the seed. A reference
    // is also passed over, though its numbers must still be readable, when the arm does not have 7
    // joints.
    bool any = std::any_of(ref.begin(), ref.end(), [](double x) { return x != 0.0; });
    if (any && m == 7) {
      for (std::size_t i = 0; i < m; ++i) q_arm[i] = ref[i] * kDegToRad;
    }
  }
  const Eigen::Vector3d p(v[0], v[1], v[2]);
  // The rightmost factor acts first: the turn about X, then Y, then Z, all about the fixed world
  // axes. With rx = 90 and rz = 90, the tool's Z axis goes to -Y and from there to +X.
  const Eigen::Matrix3d r = (Eigen::AngleAxisd(v[5] * kDegToRad, Eigen::Vector3d::UnitZ()) *
                             Eigen::AngleAxisd(v[4] * kDegToRad, Eigen::Vector3d::UnitY()) *
                             Eigen::AngleAxisd(v[3] * kDegToRad, Eigen::Vector3d::UnitX()))
                                .toRotationMatrix();
  const Eigen::Quaterniond quat(r);
  const std::vector<double> max_step(m, kIkMaxStep);
  // Starts far above the tolerance so that at least one round runs. Each round continues from the
  // q_arm left by the one before.
  double err = 1e9;
  for (int round = 0; round < kIkRounds && err > kIkTolerance; ++round) {
    err = kin_->IkSteps(q_arm.data(), p, quat, kIkStepsPerRound, max_step.data());
  }
  UpdateKinematicsLocked();  // the search moved the model away from the arm
  // Starting from the current joints makes the external axes keep their positions. This comes
  // before the failure returns below, so that each of them leaves the goal filled.
  goal = joints_.q();
  for (std::size_t i = 0; i < m; ++i) goal[e + i] = q_arm[i];
  // Tested only after the target was parsed, so that a scripted failure is reported as unreachable
  // while a malformed target is still refused.
  if (programs_.ptp_unreachable()) {
    why = "the target is scripted as unreachable";
    return false;
  }
  // Written as a negation so that a NaN error, which also ends the loop above, counts as no
  // solution.
  if (!(err <= kIkTolerance)) {
    why = "no inverse-kinematics solution";
    return false;
  }
  // The search result is not assumed to respect the limits. The check covers the external axes
  // too, at their current positions.
  for (std::size_t i = 0; i < goal.size(); ++i) {
    if (goal[i] < joints_.q_min()[i] || goal[i] > joints_.q_max()[i]) {
      why = "the solution is outside the joint limits";
      return false;
    }
  }
  return true;
}

// Takes the mutex itself, which the methods ending in Locked expect to be held already. The reply
// is cleared first, so nothing from an earlier use of the object remains.
void RobotCore::HandleDataRequest(uint16_t request_id, Reply& reply) {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  reply = Reply();
  reply.id = request_id;
  reply.success = false;
  // Data requests arrive as a bare id, but RefuseLocked wants a recorded request, so a minimal one
  // is built for it.
  RecordedRequest r;
  r.hyb = true;
  r.id = request_id;
  switch (static_cast<DataRequest>(request_id)) {
    case DataRequest::RequestPtStates:
      reply.strings = programs_.PrimitiveStatesReply();
      reply.success = true;
      return;
    case DataRequest::RequestPlanInfo:
      reply.strings = programs_.PlanInfoTexts();
      reply.success = true;
      return;
    case DataRequest::RequestManipulability:
      if (!ManipulabilityLocked(reply.floats)) {
        RefuseLocked(r, "this robot has no kinematics");
        return;
      }
      reply.success = true;
      return;
    default:
      RefuseLocked(r, "unknown data request");
      return;
  }
}

// Values 0 and 1: the arm's manipulability measure and its smallest
// singular value; 2 to 4: singular values of the translational Jacobian, 5
// to 7: of the rotational one (largest first).
bool RobotCore::ManipulabilityLocked(std::vector<float>& out) {
  // The override comes before the kinematics test, so a robot without kinematics can report values
  // as well. They are passed on as given, whatever their count.
  if (manip_override_) {
    out = manip_values_;
    return true;
  }
  if (!kin_) return false;
  const auto m = static_cast<Eigen::Index>(config_.dof_m);
  Eigen::MatrixXd jac(6, m);
  Eigen::VectorXd column;
  for (int k = 0; k < 6; ++k) {
    // Joint torques are the transposed Jacobian times the wrench, so a unit wrench along axis k
    // yields row k. Only the first m entries are used.
    std::array<double, 6> unit{};
    unit[static_cast<std::size_t>(k)] = 1.0;
    kin_->WrenchToTorques(unit, column);  // row k of J
    jac.row(k) = column.head(m).transpose();
  }
  const Eigen::VectorXd s_all = Eigen::JacobiSVD<Eigen::MatrixXd>(jac).singularValues();
  const Eigen::VectorXd s_lin = Eigen::JacobiSVD<Eigen::MatrixXd>(jac.topRows(3)).singularValues();
  const Eigen::VectorXd s_rot = Eigen::JacobiSVD<Eigen::MatrixXd>(jac.bottomRows(3)).singularValues();
  out.assign(8, 0.0f);
  // The product of the singular values equals the square root of det(J Jᵀ) when the arm has at
  // least 6 joints. It drops to zero in a singular pose, as does the smallest value in element 1.
  // Eigen sorts them in decreasing order, so the smallest is last.
  out[0] = static_cast<float>(s_all.prod());
  out[1] = static_cast<float>(s_all.size() ? s_all(s_all.size() - 1) : 0.0);
  // An arm with fewer than 3 joints has fewer singular values; the missing elements keep the zeros
  // from assign.
  for (Eigen::Index i = 0; i < 3 && i < s_lin.size(); ++i) out[static_cast<std::size_t>(2 + i)] = static_cast<float>(s_lin(i));
  for (Eigen::Index i = 0; i < 3 && i < s_rot.size(); ++i) out[static_cast<std::size_t>(5 + i)] = static_cast<float>(s_rot(i));
  return true;
}

// --- hooks -------------------------------------------------------------------------

void RobotCore::SetPlans(const std::vector<std::string>& names) {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  programs_.SetPlans(names);
}

void RobotCore::SetPlanNodeDuration(double seconds) {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  programs_.SetPlanNodeDuration(seconds);
}

void RobotCore::OverridePlanInfo(bool use, const std::vector<std::string>& texts) {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  programs_.OverridePlanInfo(use, texts);
}

void RobotCore::SetZeroFtDelay(double seconds) {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  programs_.SetZeroFtDelay(seconds);
}

void RobotCore::SetPtpUnreachable(bool on) {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  programs_.SetPtpUnreachable(on);
}

void RobotCore::CorruptPrimitiveStates(int count) {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  programs_.CorruptPrimitiveStates(count);
}

void RobotCore::OverridePrimitiveStates(bool use, const std::vector<std::string>& lines) {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  programs_.OverridePrimitiveStates(use, lines);
}

void RobotCore::SetGlobalVariable(const std::string& name, const std::string& value_text) {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  programs_.SetGlobalVariable(name, value_text);
}

std::vector<std::string> RobotCore::GlobalVariableLines() const {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  return programs_.GlobalVariableLines();
}

// The values are stored even when use is false, but then they have no effect.
void RobotCore::OverrideManipulability(bool use, const std::vector<float>& values) {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  manip_override_ = use;
  manip_values_ = values;
}

// Returns a copy taken under one lock, so its parts belong to the same moment. The sensor offset
// is added here because it is kept outside programs_.
ProgramSnapshot RobotCore::Programs() const {
  std::lock_guard<korvel::base::PiMutex> lock(mutex_);
  ProgramSnapshot s;
  programs_.Fill(s);
  s.ft_offset = ft_offset_;
  return s;
}

}  // namespace sim
}  // namespace korvel
