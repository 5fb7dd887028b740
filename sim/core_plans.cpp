// The simulated robot's plans, primitives and global variables (procedures
// GlobalVariables to StepBreakpoint) and its data requests (primitive
// states, plan information, manipulability).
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
// Moves reach at most this share of the joints' top speed (at 100 %
// velocity scale) and take at least kMinMoveSec.
constexpr double kMoveSpeedShare = 0.5;
constexpr double kMinMoveSec = 0.2;
// Peak of the normalised speed of the quintic blend 10u^3 - 15u^4 + 6u^5.
constexpr double kQuinticPeak = 1.875;
// Inverse kinematics of MovePTP: accepted error (m + rad) and effort.
constexpr double kIkTolerance = 1e-5;
constexpr int kIkRounds = 60;
constexpr int kIkStepsPerRound = 10;
constexpr double kIkMaxStep = 0.1;  // rad per step

std::string Trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

bool IsName(const std::string& s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// Whether `text` from `pos` on starts with "<name> =" (blanks allowed).
bool StartsAssignment(const std::string& text, std::size_t pos) {
  const std::size_t eq = text.find('=', pos);
  return eq != std::string::npos && IsName(Trim(text.substr(pos, eq - pos)));
}

// "a = 1, b = 2.5" -> {a: "1", b: "2.5"}. A ", " splits only where an
// assignment follows, so values may hold ", ". False for a malformed list.
bool SplitAssignments(const std::string& text, std::vector<std::pair<std::string, std::string>>& out) {
  out.clear();
  if (Trim(text).empty()) return true;
  std::size_t begin = 0;
  while (true) {
    std::size_t cut = text.find(", ", begin);
    while (cut != std::string::npos && !StartsAssignment(text, cut + 2)) cut = text.find(", ", cut + 2);
    const std::string item = text.substr(begin, cut == std::string::npos ? std::string::npos : cut - begin);
    const std::size_t eq = item.find('=');
    if (eq == std::string::npos) return false;
    const std::string name = Trim(item.substr(0, eq));
    if (!IsName(name)) return false;
    out.emplace_back(name, Trim(item.substr(eq + 1)));
    if (cut == std::string::npos) return true;
    begin = cut + 2;
  }
}

std::vector<std::string> Tokens(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

bool ReadNumber(const std::string& s, double& v) {
  std::istringstream in(s);
  in >> v;
  return !in.fail() && in.peek() == std::char_traits<char>::eof() && std::isfinite(v);
}

std::string NumberText(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

}  // namespace

// --- requests -------------------------------------------------------------------

bool RobotCore::HandlePlanRequestLocked(const RecordedRequest& request, Reply& reply, bool& mode_switched) {
  mode_switched = false;
  const bool in_plan_mode = ctrl_mode_ == kPlan;
  auto need_plan_mode = [&]() {
    if (in_plan_mode) return true;
    RefuseLocked(request, "only in NRT_PLAN_EXECUTION");
    return false;
  };
  auto one_flag = [&](bool& out) {
    if (request.ints.size() != 1 || (request.ints[0] != 0 && request.ints[0] != 1)) {
      RefuseLocked(request, "expects one flag (1 or 0)");
      return false;
    }
    out = request.ints[0] == 1;
    return true;
  };
  const bool plan_loaded = PlanLoadedLocked();

  switch (static_cast<Procedure>(request.id)) {
    case Procedure::GlobalVariables:
      for (const auto& g : globals_) reply.strings.push_back(g.first + " = " + g.second);
      reply.success = true;
      return true;
    case Procedure::SetGlobalVariables: {  // every name must exist, else nothing changes
      std::vector<std::pair<std::string, std::string>> items;
      if (!SplitAssignments(request.long_string, items) || items.empty()) {
        RefuseLocked(request, "expects \"name = value\" assignments separated by \", \"");
        return true;
      }
      for (const auto& item : items) {
        const bool known = std::any_of(globals_.begin(), globals_.end(),
                                       [&](const auto& g) { return g.first == item.first; });
        if (!known) {
          RefuseLocked(request, "unknown global variable " + item.first);
          return true;
        }
      }
      for (const auto& item : items) {
        for (auto& g : globals_) {
          if (g.first == item.first) g.second = item.second;
        }
      }
      reply.success = true;
      return true;
    }
    case Procedure::ExecutePrimitive:
      HandlePrimitiveLocked(request, reply);
      return true;
    case Procedure::ExecutePlan: {  // by name
      bool exec_flag = false;
      if (!need_plan_mode() || !one_flag(exec_flag)) return true;
      if (std::find(plans_.begin(), plans_.end(), request.long_string) == plans_.end()) {
        RefuseLocked(request, "unknown plan " + request.long_string);
        return true;
      }
      plan_name_ = request.long_string;
      plan_exec_flag_ = exec_flag;
      plan_phase_ = PlanPhase::kRunning;
      plan_node_ = 0;
      plan_node_elapsed_ = 0.0;
      plan_elapsed_ = 0.0;
      program_running_ = true;
      reply.success = true;
      return true;
    }
    case Procedure::PlanList:
      reply.strings = plans_;
      reply.success = true;
      return true;
    case Procedure::PausePlan:
    case Procedure::ResumePlan:
      if (!need_plan_mode()) return true;
      if (!plan_loaded) {
        RefuseLocked(request, "no plan is running");
        return true;
      }
      if (request.id == Id(Procedure::PausePlan) && plan_phase_ == PlanPhase::kRunning) {
        plan_phase_ = PlanPhase::kPaused;
      }
      if (request.id == Id(Procedure::ResumePlan) && plan_phase_ == PlanPhase::kPaused) {
        plan_phase_ = PlanPhase::kRunning;
      }
      reply.success = true;
      return true;
    case Procedure::StopPlan:
      if (!need_plan_mode()) return true;
      if (plan_loaded) EndPlanLocked(PlanPhase::kStopped);
      reply.success = true;
      return true;
    case Procedure::SetBreakpointMode: {
      bool on = false;
      if (!need_plan_mode() || !one_flag(on)) return true;
      breakpoint_mode_ = on;
      if (!on && plan_phase_ == PlanPhase::kBreakpoint) plan_phase_ = PlanPhase::kRunning;
      reply.success = true;
      return true;
    }
    case Procedure::StepBreakpoint:  // step past the breakpoint
      if (!need_plan_mode()) return true;
      if (!breakpoint_mode_) {
        RefuseLocked(request, "breakpoint mode is off");
        return true;
      }
      if (plan_phase_ == PlanPhase::kBreakpoint) plan_phase_ = PlanPhase::kRunning;
      reply.success = true;
      return true;
    default:
      return false;
  }
}

void RobotCore::HandlePrimitiveLocked(const RecordedRequest& request, Reply& reply) {
  if (ctrl_mode_ != kPrimitive) {
    RefuseLocked(request, "only in NRT_PRIMITIVE_EXECUTION");
    return;
  }
  const std::string& text = request.long_string;
  const std::size_t open = text.find('(');
  const std::size_t close = text.find_last_not_of(" \t");
  if (open == std::string::npos || close == std::string::npos || text[close] != ')' || close < open) {
    RefuseLocked(request, "expects \"Name(parameter = value, ...)\"");
    return;
  }
  const std::string name = Trim(text.substr(0, open));
  std::vector<std::pair<std::string, std::string>> params;
  if (!SplitAssignments(text.substr(open + 1, close - open - 1), params)) {
    RefuseLocked(request, "malformed parameter list");
    return;
  }
  const std::string* target = nullptr;
  for (const auto& p : params) {
    if (p.first == "target") target = &p.second;
  }

  if (name == "ZeroFTSensor") {
    prim_kind_ = PrimitiveKind::kZeroFt;
    ft_offset_.fill(0.0);
    prim_moving_ = false;
  } else if (name == "MoveJ" || name == "MovePTP") {
    if (!target) {
      RefuseLocked(request, name + " needs a target");
      return;
    }
    std::vector<double> goal;
    std::string why;
    bool reachable = true;
    if (name == "MoveJ") {
      const std::vector<std::string> tokens = Tokens(*target);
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
        goal[i] *= kDegToRad;
        if (goal[i] < q_min_[i] || goal[i] > q_max_[i]) {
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
      if (tokens.size() != 8 && tokens.size() != 15 && tokens.size() != 21) {
        RefuseLocked(request, "MovePTP expects 8, 15 or 21 target elements");
        return;
      }
      reachable = SolvePtpLocked(tokens, goal, why);
      if (!reachable && goal.empty()) {
        RefuseLocked(request, why);
        return;
      }
      if (!reachable) {
        RaiseEventLocked(EventLevel::Warning, kEventTargetUnreachable, "MovePTP target not reachable: " + why,
                         "The arm does not move",
                         why, "Choose a target inside the workspace");
      }
    }
    prim_kind_ = name == "MoveJ" ? PrimitiveKind::kMoveJ : PrimitiveKind::kMovePtp;
    prim_moving_ = reachable && StartMoveLocked(goal, why);
  } else {
    RefuseLocked(request, "unknown primitive " + name);
    return;
  }
  prim_name_ = name;
  prim_active_ = true;
  prim_reached_ = 0;
  prim_terminated_ = 0;
  prim_elapsed_ = 0.0;
  reply.success = true;
}

// Plans the move to `goal` (dof_ values, within the limits): a quintic blend
// whose slowest joint peaks at kMoveSpeedShare of its top speed times the
// velocity scale.
bool RobotCore::StartMoveLocked(const std::vector<double>& goal, std::string& why) {
  if (goal.size() != q_.size()) {
    why = "wrong target size";
    return false;
  }
  const double scale = std::max(1, velocity_scale_) / 100.0;
  double duration = kMinMoveSec;
  for (std::size_t i = 0; i < q_.size(); ++i) {
    const double speed = kMoveSpeedShare * dq_max_[i] * scale;
    if (speed > 0.0) duration = std::max(duration, kQuinticPeak * std::fabs(goal[i] - q_[i]) / speed);
  }
  prim_start_q_ = q_;
  prim_goal_q_ = goal;
  prim_duration_ = duration;
  return true;
}

// Joint goal of a MovePTP target "x y z rx ry rz FRAME REF [ref_q_m [ref_q_e]]"
// (angles in degrees, R = Rz Ry Rx). False with `goal` empty for a target
// that cannot be read; false with `goal` set when the inverse kinematics
// finds no solution inside the joint limits.
bool RobotCore::SolvePtpLocked(const std::vector<std::string>& target, std::vector<double>& goal,
                               std::string& why) {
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
  const auto e = static_cast<std::size_t>(dof_e_);
  const auto m = static_cast<std::size_t>(config_.dof_m);
  std::vector<double> q_arm(q_.begin() + static_cast<long>(e), q_.end());
  if (target.size() >= 15) {
    // Reference joint positions seed the search.
    std::vector<double> ref(7);
    for (std::size_t i = 0; i < 7; ++i) {
      if (!ReadNumber(target[8 + i], ref[i])) {
        why = "MovePTP reference joint positions must be numbers";
        return false;
      }
    }
    bool any = std::any_of(ref.begin(), ref.end(), [](double x) { return x != 0.0; });
    if (any && m == 7) {
      for (std::size_t i = 0; i < m; ++i) q_arm[i] = ref[i] * kDegToRad;
    }
  }
  const Eigen::Vector3d p(v[0], v[1], v[2]);
  const Eigen::Matrix3d r = (Eigen::AngleAxisd(v[5] * kDegToRad, Eigen::Vector3d::UnitZ()) *
                             Eigen::AngleAxisd(v[4] * kDegToRad, Eigen::Vector3d::UnitY()) *
                             Eigen::AngleAxisd(v[3] * kDegToRad, Eigen::Vector3d::UnitX()))
                                .toRotationMatrix();
  const Eigen::Quaterniond quat(r);
  const std::vector<double> max_step(m, kIkMaxStep);
  double err = 1e9;
  for (int round = 0; round < kIkRounds && err > kIkTolerance; ++round) {
    err = kin_->IkSteps(q_arm.data(), p, quat, kIkStepsPerRound, max_step.data());
  }
  UpdateKinematicsLocked();  // the search moved the model away from the arm
  goal = q_;
  for (std::size_t i = 0; i < m; ++i) goal[e + i] = q_arm[i];
  if (ptp_unreachable_) {
    why = "the target is scripted as unreachable";
    return false;
  }
  if (!(err <= kIkTolerance)) {
    why = "no inverse-kinematics solution";
    return false;
  }
  for (std::size_t i = 0; i < goal.size(); ++i) {
    if (goal[i] < q_min_[i] || goal[i] > q_max_[i]) {
      why = "the solution is outside the joint limits";
      return false;
    }
  }
  return true;
}

void RobotCore::HandleDataRequest(uint16_t request_id, Reply& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  reply = Reply();
  reply.id = request_id;
  reply.success = false;
  RecordedRequest r;
  r.hyb = true;
  r.id = request_id;
  switch (static_cast<DataRequest>(request_id)) {
    case DataRequest::RequestPtStates:
      reply.strings = PrimitiveStateLinesLocked();
      if (corrupt_states_ > 0) {
        --corrupt_states_;
        reply.strings.emplace_back();
      }
      reply.success = true;
      return;
    case DataRequest::RequestPlanInfo:
      reply.strings = PlanInfoTextsLocked();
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

std::vector<std::string> RobotCore::PrimitiveStateLinesLocked() const {
  if (prim_states_override_) return prim_states_lines_;
  switch (prim_kind_) {
    case PrimitiveKind::kNone:
      return {};
    case PrimitiveKind::kZeroFt:
      return {"terminated = " + std::to_string(prim_terminated_)};
    default:
      return {"reachedTarget = " + std::to_string(prim_reached_),
              "terminated = " + std::to_string(prim_terminated_)};
  }
}

// Plan name, node, node path, phase, breakpoint mode, run flag, seconds
// since the start, and whether it waits at a breakpoint.
std::vector<std::string> RobotCore::PlanInfoTextsLocked() const {
  if (plan_info_override_) return plan_info_texts_;
  static const char* const kPhase[] = {"IDLE", "RUNNING", "PAUSED", "BREAKPOINT", "FINISHED", "STOPPED"};
  const bool has_plan = !plan_name_.empty();
  const std::string node = has_plan ? "Node" + std::to_string(plan_node_ + 1) : "";
  return {plan_name_,
          node,
          has_plan ? plan_name_ + "/" + node : "",
          kPhase[static_cast<int>(plan_phase_)],
          breakpoint_mode_ ? "ON" : "OFF",
          plan_exec_flag_ ? "1" : "0",
          NumberText(plan_elapsed_),
          plan_phase_ == PlanPhase::kBreakpoint ? "1" : "0"};
}

// Values 0 and 1: the arm's manipulability measure and its smallest
// singular value; 2 to 4: singular values of the translational Jacobian, 5
// to 7: of the rotational one (largest first).
bool RobotCore::ManipulabilityLocked(std::vector<float>& out) {
  if (manip_override_) {
    out = manip_values_;
    return true;
  }
  if (!kin_) return false;
  const auto m = static_cast<Eigen::Index>(config_.dof_m);
  Eigen::MatrixXd jac(6, m);
  Eigen::VectorXd column;
  for (int k = 0; k < 6; ++k) {
    std::array<double, 6> unit{};
    unit[static_cast<std::size_t>(k)] = 1.0;
    kin_->WrenchToTorques(unit, column);  // row k of J
    jac.row(k) = column.head(m).transpose();
  }
  const Eigen::VectorXd s_all = Eigen::JacobiSVD<Eigen::MatrixXd>(jac).singularValues();
  const Eigen::VectorXd s_lin = Eigen::JacobiSVD<Eigen::MatrixXd>(jac.topRows(3)).singularValues();
  const Eigen::VectorXd s_rot = Eigen::JacobiSVD<Eigen::MatrixXd>(jac.bottomRows(3)).singularValues();
  out.assign(8, 0.0f);
  out[0] = static_cast<float>(s_all.prod());
  out[1] = static_cast<float>(s_all.size() ? s_all(s_all.size() - 1) : 0.0);
  for (Eigen::Index i = 0; i < 3 && i < s_lin.size(); ++i) out[static_cast<std::size_t>(2 + i)] = static_cast<float>(s_lin(i));
  for (Eigen::Index i = 0; i < 3 && i < s_rot.size(); ++i) out[static_cast<std::size_t>(5 + i)] = static_cast<float>(s_rot(i));
  return true;
}

// --- the 1 ms step --------------------------------------------------------------------

bool RobotCore::PlanLoadedLocked() const {
  return plan_phase_ == PlanPhase::kRunning || plan_phase_ == PlanPhase::kPaused ||
         plan_phase_ == PlanPhase::kBreakpoint;
}

void RobotCore::EndPlanLocked(PlanPhase phase) {
  plan_phase_ = phase;
  program_running_ = false;
}

bool RobotCore::StepProgramLocked(bool can_move) {
  if (PlanLoadedLocked() && ctrl_mode_ != kPlan) EndPlanLocked(PlanPhase::kStopped);
  if (prim_active_ && ctrl_mode_ != kPrimitive) {
    prim_active_ = false;  // aborted: its states stay as they were
    prim_moving_ = false;
  }

  if (plan_phase_ == PlanPhase::kRunning && can_move) {
    plan_elapsed_ += kTickSec;
    if (plan_node_sec_ >= 0.0) {
      plan_node_elapsed_ += kTickSec;
      if (plan_node_elapsed_ >= plan_node_sec_) {
        plan_node_elapsed_ = 0.0;
        if (plan_node_ + 1 >= kPlanNodes) {
          EndPlanLocked(PlanPhase::kFinished);
        } else {
          ++plan_node_;
          if (breakpoint_mode_) plan_phase_ = PlanPhase::kBreakpoint;
        }
      }
    }
  }

  if (!prim_active_) return false;
  if (prim_kind_ == PrimitiveKind::kZeroFt) {
    prim_elapsed_ += kTickSec;
    if (prim_elapsed_ >= zero_ft_delay_) {
      prim_terminated_ = 1;
      prim_active_ = false;
    }
    return false;
  }
  if (!prim_moving_ || !can_move) return false;  // an unreachable target: the arm holds

  prim_elapsed_ += kTickSec;
  const double u = std::min(1.0, prim_elapsed_ / prim_duration_);
  const double s = u * u * u * (10.0 - 15.0 * u + 6.0 * u * u);
  const double ds = 30.0 * u * u * (1.0 - u) * (1.0 - u) / prim_duration_;
  for (std::size_t i = 0; i < q_.size(); ++i) {
    const double span = prim_goal_q_[i] - prim_start_q_[i];
    q_[i] = prim_start_q_[i] + span * s;
    dq_[i] = u < 1.0 ? span * ds : 0.0;
  }
  if (u >= 1.0) {
    prim_reached_ = 1;
    prim_terminated_ = 1;
    prim_active_ = false;
    prim_moving_ = false;
  }
  return true;
}

// --- hooks -------------------------------------------------------------------------

void RobotCore::SetPlans(const std::vector<std::string>& names) {
  std::lock_guard<std::mutex> lock(mutex_);
  plans_ = names;
}

void RobotCore::SetPlanNodeDuration(double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  plan_node_sec_ = seconds;
}

void RobotCore::OverridePlanInfo(bool use, const std::vector<std::string>& texts) {
  std::lock_guard<std::mutex> lock(mutex_);
  plan_info_override_ = use;
  plan_info_texts_ = texts;
}

void RobotCore::SetZeroFtDelay(double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  zero_ft_delay_ = seconds;
}

void RobotCore::SetPtpUnreachable(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  ptp_unreachable_ = on;
}

void RobotCore::CorruptPrimitiveStates(int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  corrupt_states_ = std::max(0, count);
}

void RobotCore::OverridePrimitiveStates(bool use, const std::vector<std::string>& lines) {
  std::lock_guard<std::mutex> lock(mutex_);
  prim_states_override_ = use;
  prim_states_lines_ = lines;
}

void RobotCore::SetGlobalVariable(const std::string& name, const std::string& value_text) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& g : globals_) {
    if (g.first == name) {
      g.second = value_text;
      return;
    }
  }
  globals_.emplace_back(name, value_text);
}

std::vector<std::string> RobotCore::GlobalVariableLines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& g : globals_) out.push_back(g.first + " = " + g.second);
  return out;
}

void RobotCore::OverrideManipulability(bool use, const std::vector<float>& values) {
  std::lock_guard<std::mutex> lock(mutex_);
  manip_override_ = use;
  manip_values_ = values;
}

ProgramSnapshot RobotCore::Programs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  ProgramSnapshot s;
  s.plan = plan_name_;
  s.plan_running = PlanLoadedLocked();
  s.plan_paused = plan_phase_ == PlanPhase::kPaused;
  s.breakpoint_mode = breakpoint_mode_;
  s.at_breakpoint = plan_phase_ == PlanPhase::kBreakpoint;
  s.plan_node = plan_node_;
  s.primitive = prim_name_;
  s.primitive_active = prim_active_;
  s.reached_target = prim_reached_;
  s.terminated = prim_terminated_;
  s.ft_offset = ft_offset_;
  return s;
}

}  // namespace sim
}  // namespace korvel
