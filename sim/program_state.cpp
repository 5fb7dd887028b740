// The simulated robot's plans, primitives and global variables
// (program_state.h).
#include "sim/program_state.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <sstream>

#include "sim/ctrl_modes.h"
#include "zum/wire/protocol.h"

namespace korvel {
namespace sim {

using namespace modes;
using zum_wire::Id;
using zum_wire::Procedure;

namespace {

// Moves reach at most this share of the joints' top speed (at 100 %
// velocity scale) and take at least kMinMoveSec.
constexpr double kMoveSpeedShare = 0.5;
// The floor also keeps the duration that Step() divides by above zero, so a move whose goal equals
// its start still runs and ends, after 0.2 s.
constexpr double kMinMoveSec = 0.2;
// Peak of the normalised speed of the quintic blend 10u^3 - 15u^4 + 6u^5.
constexpr double kQuinticPeak = 1.875;

// Strips blanks and tabs at both ends; line breaks and blanks inside the text stay.
std::string Trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t");
  // A text of blanks alone has nothing to keep, and substr() would throw for a start of npos.
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

bool IsName(const std::string& s) {
  // The cast matters: std::isalpha is undefined for a negative char, which a byte above 127 can
  // be.
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// Whether `text` from `pos` on starts with "<name> =" (blanks allowed).
bool StartsAssignment(const std::string& text, std::size_t pos) {
  // Looks at the next "=" however far away it is. In "home = 1, 2, b = 3" the text after the first
  // ", " is "2, b = 3"; "2, b" is no name, so home keeps "1, 2" and the list splits before b.
  const std::size_t eq = text.find('=', pos);
  return eq != std::string::npos && IsName(Trim(text.substr(pos, eq - pos)));
}

// "a = 1, b = 2.5" -> {a: "1", b: "2.5"}. A ", " splits only where an
// assignment follows, so values may hold ", ". False for a malformed list.
bool SplitAssignments(const std::string& text, ProgramState::Assignments& out) {
  out.clear();
  // An empty list is well formed, so "Name()" parses with no parameters; SetGlobals() rejects the
  // empty list itself.
  if (Trim(text).empty()) return true;
  std::size_t begin = 0;
  while (true) {
    std::size_t cut = text.find(", ", begin);
    while (cut != std::string::npos && !StartsAssignment(text, cut + 2)) cut = text.find(", ", cut + 2);
    const std::string item = text.substr(begin, cut == std::string::npos ? std::string::npos : cut - begin);
    // The first "=" divides name from value, so a later one stays in the value: "a = b=c" gives a
    // the text "b=c". Repeated names are kept in their order.
    const std::size_t eq = item.find('=');
    if (eq == std::string::npos) return false;
    const std::string name = Trim(item.substr(0, eq));
    if (!IsName(name)) return false;
    out.emplace_back(name, Trim(item.substr(eq + 1)));
    if (cut == std::string::npos) return true;
    begin = cut + 2;
  }
}

// Default stream formatting, six significant digits: 12.3456789 becomes "12.3457".
std::string NumberText(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

}  // namespace

// Takes the first "(" and demands ")" as the last character that is not blank, so parentheses
// inside a value survive. In "MoveJ(a = 1) " they stand at 5 and 11, and the 5 characters from 6
// on, "a = 1", are the list. On a false return `name` and `params` may already have been written.
bool ProgramState::ParseCall(const std::string& text, std::string& name, Assignments& params, std::string& why) {
  const std::size_t open = text.find('(');
  const std::size_t close = text.find_last_not_of(" \t");
  if (open == std::string::npos || close == std::string::npos || text[close] != ')' || close < open) {
    why = "expects \"Name(parameter = value, ...)\"";
    return false;
  }
  name = Trim(text.substr(0, open));
  if (!SplitAssignments(text.substr(open + 1, close - open - 1), params)) {
    why = "malformed parameter list";
    return false;
  }
  return true;
}

// --- requests -------------------------------------------------------------------

bool ProgramState::Serves(uint16_t id) {
  // These cases must stay the same as those of Apply(): an id listed here without a case there is
  // refused as an unknown procedure.
  switch (static_cast<Procedure>(id)) {
    case Procedure::GlobalVariables:
    case Procedure::SetGlobalVariables:
    case Procedure::ExecutePlan:
    case Procedure::PlanList:
    case Procedure::PausePlan:
    case Procedure::ResumePlan:
    case Procedure::StopPlan:
    case Procedure::SetBreakpointMode:
    case Procedure::StepBreakpoint:
    case Procedure::SetVelocityScale:
      return true;
    default:
      return false;
  }
}

// Each case makes its checks before it writes, so a refused request leaves plans, globals and
// scale as they were. `reply.success` is left to the caller.
bool ProgramState::Apply(const RecordedRequest& request, uint16_t ctrl_mode, Reply& reply, std::string& why) {
  const bool in_plan_mode = ctrl_mode == kPlan;
  auto need_plan_mode = [&]() {
    if (in_plan_mode) return true;
    why = "only in NRT_PLAN_EXECUTION";
    return false;
  };
  auto one_flag = [&](bool& out) {
    if (request.ints.size() != 1 || (request.ints[0] != 0 && request.ints[0] != 1)) {
      why = "expects one flag (1 or 0)";
      return false;
    }
    out = request.ints[0] == 1;
    return true;
  };
  const bool plan_loaded = PlanLoaded();

  switch (static_cast<Procedure>(request.id)) {
    case Procedure::GlobalVariables:
      reply.strings = GlobalVariableLines();
      return true;
    case Procedure::SetGlobalVariables:
      return SetGlobals(request.long_string, why);
    case Procedure::ExecutePlan: {  // by name
      // The flag is stored for PlanInfoTexts(); Step() does not read it.
      bool exec_flag = false;
      if (!need_plan_mode() || !one_flag(exec_flag)) return false;
      if (std::find(plans_.begin(), plans_.end(), request.long_string) == plans_.end()) {
        why = "unknown plan " + request.long_string;
        return false;
      }
      // A plan that is still loaded is simply replaced: node and both timers start again from
      // zero, without a pass through EndPlan().
      plan_name_ = request.long_string;
      plan_exec_flag_ = exec_flag;
      plan_phase_ = PlanPhase::kRunning;
      plan_node_ = 0;
      plan_node_elapsed_ = 0.0;
      plan_elapsed_ = 0.0;
      running_ = true;
      return true;
    }
    case Procedure::PlanList:
      reply.strings = plans_;
      return true;
    case Procedure::PausePlan:
    case Procedure::ResumePlan:
      if (!need_plan_mode()) return false;
      if (!plan_loaded) {
        why = "no plan is running";
        return false;
      }
      // Pausing a plan that is paused or at a breakpoint succeeds without effect, and so does
      // resuming one that is not paused. A breakpoint is left through StepBreakpoint or by
      // switching the breakpoint mode off.
      if (request.id == Id(Procedure::PausePlan) && plan_phase_ == PlanPhase::kRunning) {
        plan_phase_ = PlanPhase::kPaused;
      }
      if (request.id == Id(Procedure::ResumePlan) && plan_phase_ == PlanPhase::kPaused) {
        plan_phase_ = PlanPhase::kRunning;
      }
      return true;
    case Procedure::StopPlan:
      if (!need_plan_mode()) return false;
      // Stopping without a loaded plan succeeds and keeps the phase, so a finished plan still
      // reports FINISHED.
      if (plan_loaded) EndPlan(PlanPhase::kStopped);
      return true;
    case Procedure::SetBreakpointMode: {
      bool on = false;
      if (!need_plan_mode() || !one_flag(on)) return false;
      breakpoint_mode_ = on;
      // Releases a waiting plan, which would otherwise be stuck: StepBreakpoint is refused while
      // the mode is off.
      if (!on && plan_phase_ == PlanPhase::kBreakpoint) plan_phase_ = PlanPhase::kRunning;
      return true;
    }
    case Procedure::StepBreakpoint:  // step past the breakpoint
      if (!need_plan_mode()) return false;
      if (!breakpoint_mode_) {
        why = "breakpoint mode is off";
        return false;
      }
      if (plan_phase_ == PlanPhase::kBreakpoint) plan_phase_ = PlanPhase::kRunning;
      return true;
    case Procedure::SetVelocityScale:
      if (request.ints.size() != 1 || request.ints[0] < 0 || request.ints[0] > 100) {
        why = "expects one scale from 0 to 100";
        return false;
      }
      if (ctrl_mode != kPlan && ctrl_mode != kPrimitive) {
        why = "only in NRT_PLAN_EXECUTION or NRT_PRIMITIVE_EXECUTION";
        return false;
      }
      // Read by StartMove(), so a move already under way keeps the duration it was given.
      velocity_scale_ = request.ints[0];
      return true;
    default:
      why = "unknown procedure";
      return false;
  }
}

bool ProgramState::SetGlobals(const std::string& assignments, std::string& why) {
  Assignments items;
  if (!SplitAssignments(assignments, items) || items.empty()) {
    why = "expects \"name = value\" assignments separated by \", \"";
    return false;
  }
  // All names are checked before the second loop writes, so one unknown name keeps the whole list
  // from being applied.
  for (const auto& item : items) {
    const bool known =
        std::any_of(globals_.begin(), globals_.end(), [&](const auto& g) { return g.first == item.first; });
    if (!known) {
      why = "unknown global variable " + item.first;
      return false;
    }
  }
  for (const auto& item : items) {
    // Values are stored as text, unchecked. For a name given twice the last value stays: "speed =
    // 1, speed = 2" leaves "2".
    for (auto& g : globals_) {
      if (g.first == item.first) g.second = item.second;
    }
  }
  return true;
}

// --- primitives -------------------------------------------------------------------

void ProgramState::Started(const std::string& name) {
  // Common reset for both kinds of primitive; the callers set kind and moving flag themselves. The
  // elapsed time must restart at zero, as Step() derives the progress from it.
  prim_name_ = name;
  prim_active_ = true;
  prim_reached_ = 0;
  prim_terminated_ = 0;
  prim_elapsed_ = 0.0;
}

void ProgramState::StartZeroFt() {
  prim_kind_ = PrimitiveKind::kZeroFt;
  prim_moving_ = false;
  Started("ZeroFTSensor");
}

// The move is a quintic blend whose slowest joint peaks at kMoveSpeedShare of
// its top speed times the velocity scale.
void ProgramState::StartMove(const std::string& name, bool reachable, const std::vector<double>& start,
                             const std::vector<double>& goal, const std::vector<double>& dq_max) {
  prim_kind_ = name == "MoveJ" ? PrimitiveKind::kMoveJ : PrimitiveKind::kMovePtp;
  // Start and goal are indexed together, so a goal of another length counts as unreachable.
  // `dq_max` needs at least as many values as `start`.
  prim_moving_ = reachable && goal.size() == start.size();
  if (prim_moving_) {
    // A scale of 0 moves at 1 %. With a true zero each speed would be 0, the loop would skip each
    // joint and the move would take the short minimum time instead of a long one.
    const double scale = std::max(1, velocity_scale_) / 100.0;
    double duration = kMinMoveSec;
    for (std::size_t i = 0; i < start.size(); ++i) {
      const double speed = kMoveSpeedShare * dq_max[i] * scale;
      // The slowest joint sets the time for all. At 100 %, 1 rad with a top speed of 2 rad/s gives
      // a speed of 0.5 * 2 = 1 and so 1.875 * 1 / 1 = 1.875 s.
      if (speed > 0.0) duration = std::max(duration, kQuinticPeak * std::fabs(goal[i] - start[i]) / speed);
    }
    prim_start_q_ = start;
    prim_goal_q_ = goal;
    prim_duration_ = duration;
  }
  Started(name);
}

// --- data requests ------------------------------------------------------------------

std::vector<std::string> ProgramState::PrimitiveStatesReply() {
  std::vector<std::string> lines;
  // The override replaces the lines of the real primitive, but a pending corruption below still
  // applies to it.
  if (prim_states_override_) {
    lines = prim_states_lines_;
  } else if (prim_kind_ == PrimitiveKind::kZeroFt) {
    lines = {"terminated = " + std::to_string(prim_terminated_)};
  } else if (prim_kind_ != PrimitiveKind::kNone) {
    lines = {"reachedTarget = " + std::to_string(prim_reached_), "terminated = " + std::to_string(prim_terminated_)};
  }
  // One corruption is an empty extra line, used up by the reply that carries it; this countdown is
  // why the method is not const.
  if (corrupt_states_ > 0) {
    --corrupt_states_;
    lines.emplace_back();
  }
  return lines;
}

// Plan name, node, node path, phase, breakpoint mode, run flag, seconds
// since the start, and whether it waits at a breakpoint.
std::vector<std::string> ProgramState::PlanInfoTexts() const {
  // The texts are indexed by the value of PlanPhase and must keep its order.
  if (plan_info_override_) return plan_info_texts_;
  static const char* const kPhase[] = {"IDLE", "RUNNING", "PAUSED", "BREAKPOINT", "FINISHED", "STOPPED"};
  const bool has_plan = !plan_name_.empty();
  // Nodes count from 0 inside and from 1 in the text: "Home" at node 0 reports "Node1" and
  // "Home/Node1". The name outlives the plan, so a finished one still shows its last node.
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

void ProgramState::Fill(ProgramSnapshot& s) const {
  s.plan = plan_name_;
  // True for a paused plan and one at a breakpoint too; the flags below tell them apart.
  s.plan_running = PlanLoaded();
  s.plan_paused = plan_phase_ == PlanPhase::kPaused;
  s.breakpoint_mode = breakpoint_mode_;
  s.at_breakpoint = plan_phase_ == PlanPhase::kBreakpoint;
  s.plan_node = plan_node_;
  s.primitive = prim_name_;
  s.primitive_active = prim_active_;
  s.reached_target = prim_reached_;
  s.terminated = prim_terminated_;
}

// --- the 1 ms step --------------------------------------------------------------------

bool ProgramState::PlanLoaded() const {
  return plan_phase_ == PlanPhase::kRunning || plan_phase_ == PlanPhase::kPaused ||
         plan_phase_ == PlanPhase::kBreakpoint;
}

// Name, node and times stay for later reports. The running flag is cleared even if SetRunning()
// had set it.
void ProgramState::EndPlan(PlanPhase phase) {
  plan_phase_ = phase;
  running_ = false;
}

bool ProgramState::Step(uint16_t ctrl_mode, bool can_move, double dt, std::vector<double>& q,
                        std::vector<double>& dq) {
  // Mode changes are handled before the timers, so a plan or primitive gets no further time in a
  // mode it does not belong to.
  if (PlanLoaded() && ctrl_mode != kPlan) EndPlan(PlanPhase::kStopped);
  if (prim_active_ && ctrl_mode != kPrimitive) {
    prim_active_ = false;  // aborted: its states stay as they were
    prim_moving_ = false;
  }

  // Plan time stands still while the plan is paused, waits at a breakpoint or the arm cannot move.
  if (plan_phase_ == PlanPhase::kRunning && can_move) {
    plan_elapsed_ += dt;
    // A negative node duration holds the plan in its node while the total time goes on.
    if (plan_node_sec_ >= 0.0) {
      plan_node_elapsed_ += dt;
      if (plan_node_elapsed_ >= plan_node_sec_) {
        // The excess is dropped, not carried over, so a slot completes at most one node, even at a
        // duration of 0.
        plan_node_elapsed_ = 0.0;
        // With 5 nodes, node 4 ends the plan (4 + 1 >= 5). A breakpoint is thus possible after
        // nodes 0 to 3 and not after the last.
        if (plan_node_ + 1 >= kPlanNodes) {
          EndPlan(PlanPhase::kFinished);
        } else {
          ++plan_node_;
          if (breakpoint_mode_) plan_phase_ = PlanPhase::kBreakpoint;
        }
      }
    }
  }

  if (!prim_active_) return false;
  if (prim_kind_ == PrimitiveKind::kZeroFt) {
    // Runs whether or not the arm can move, and returns false because it leaves the joints alone.
    prim_elapsed_ += dt;
    if (prim_elapsed_ >= zero_ft_delay_) {
      prim_terminated_ = 1;
      prim_active_ = false;
    }
    return false;
  }
  if (!prim_moving_ || !can_move) return false;  // an unreachable target: the arm holds

  prim_elapsed_ += dt;
  // The clamp makes the last slot land on the goal whatever the slot length, since the blend is 10
  // - 15 + 6 = 1 at u = 1.
  const double u = std::min(1.0, prim_elapsed_ / prim_duration_);
  // Halfway, at u = 0.5, s is 0.125 * (10 - 7.5 + 1.5) = 0.5 and ds is 1.875 / duration, the peak
  // that StartMove() planned with.
  const double s = u * u * u * (10.0 - 15.0 * u + 6.0 * u * u);
  const double ds = 30.0 * u * u * (1.0 - u) * (1.0 - u) / prim_duration_;
  // Start and goal must cover each joint of `q`, and `dq` must be as long as `q`.
  for (std::size_t i = 0; i < q.size(); ++i) {
    const double span = prim_goal_q_[i] - prim_start_q_[i];
    q[i] = prim_start_q_[i] + span * s;
    dq[i] = u < 1.0 ? span * ds : 0.0;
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

void ProgramState::OverridePlanInfo(bool use, const std::vector<std::string>& texts) {
  plan_info_override_ = use;
  plan_info_texts_ = texts;
}

void ProgramState::CorruptPrimitiveStates(int count) { corrupt_states_ = std::max(0, count); }

void ProgramState::OverridePrimitiveStates(bool use, const std::vector<std::string>& lines) {
  prim_states_override_ = use;
  prim_states_lines_ = lines;
}

// Unlike SetGlobals(), this adds a variable that does not exist yet, at the end of the list.
void ProgramState::SetGlobalVariable(const std::string& name, const std::string& value_text) {
  for (auto& g : globals_) {
    if (g.first == name) {
      g.second = value_text;
      return;
    }
  }
  globals_.emplace_back(name, value_text);
}

std::vector<std::string> ProgramState::GlobalVariableLines() const {
  std::vector<std::string> out;
  for (const auto& g : globals_) out.push_back(g.first + " = " + g.second);
  return out;
}

}  // namespace sim
}  // namespace korvel
