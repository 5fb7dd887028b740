// The simulated robot's plans, primitives and global variables: the state
// behind procedures GlobalVariables to StepBreakpoint, SetVelocityScale and
// the primitive-state and plan-information data requests.
//
// Plans run in NRT_PLAN_EXECUTION as kPlanNodes nodes of a settable duration
// each; primitives ("ZeroFTSensor", "MoveJ", "MovePTP") run in
// NRT_PRIMITIVE_EXECUTION, a move as a quintic blend from the arm's position
// to its goal. Leaving the mode ends either. Plain data; RobotCore's mutex
// guards it, RobotCore reads a primitive's target (its joints, limits and
// kinematics) and raises the event of a refusal.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/sim_types.h"

namespace korvel {
namespace sim {

class ProgramState {
 public:
  static constexpr int kPlanNodes = 5;
  using Assignments = std::vector<std::pair<std::string, std::string>>;

  // "Name(a = 1, b = 2.5)" -> "Name", {a: "1", b: "2.5"}; false, with the
  // reason in `why`, for a text of another form.
  static bool ParseCall(const std::string& text, std::string& name, Assignments& params, std::string& why);

  // Whether `id` is one of the procedures Apply() serves: the global
  // variables, the plan procedures and SetVelocityScale (not
  // ExecutePrimitive, which needs the arm).
  static bool Serves(uint16_t id);
  // Serves one of them in control mode `ctrl_mode` (texts it reports go to
  // `reply.strings`); false, with the refusal's reason in `why`, when the
  // robot refuses it.
  bool Apply(const RecordedRequest& request, uint16_t ctrl_mode, Reply& reply, std::string& why);

  // Primitives. ZeroFTSensor terminates after the zero-FT delay.
  void StartZeroFt();
  // "MoveJ" or "MovePTP" from `start` to `goal` (joint positions), its
  // slowest joint peaking at half its top speed (`dq_max`) times the
  // velocity scale; `reachable` false: the arm holds and the primitive never
  // reaches its target.
  void StartMove(const std::string& name, bool reachable, const std::vector<double>& start,
                 const std::vector<double>& goal, const std::vector<double>& dq_max);

  // Every slot of `dt` seconds: ends a plan or primitive whose mode was left,
  // advances plan and primitive timers, and moves the arm (`q`, `dq`) along a
  // running move when it `can_move`. Returns whether it moved the arm.
  // Allocates nothing.
  bool Step(uint16_t ctrl_mode, bool can_move, double dt, std::vector<double>& q, std::vector<double>& dq);

  // The program-running flag of the published state (a plan runs, or the
  // test hook says so).
  bool running() const { return running_; }
  void SetRunning(bool on) { running_ = on; }

  // Data requests: the primitive-state lines (consumes one corruption, see
  // CorruptPrimitiveStates) and the plan-information texts.
  std::vector<std::string> PrimitiveStatesReply();
  std::vector<std::string> PlanInfoTexts() const;
  void Fill(ProgramSnapshot& s) const;

  // Hooks (see RobotCore).
  void SetPlans(const std::vector<std::string>& names) { plans_ = names; }
  void SetPlanNodeDuration(double seconds) { plan_node_sec_ = seconds; }
  void OverridePlanInfo(bool use, const std::vector<std::string>& texts);
  void SetZeroFtDelay(double seconds) { zero_ft_delay_ = seconds; }
  void SetPtpUnreachable(bool on) { ptp_unreachable_ = on; }
  bool ptp_unreachable() const { return ptp_unreachable_; }
  void CorruptPrimitiveStates(int count);
  void OverridePrimitiveStates(bool use, const std::vector<std::string>& lines);
  void SetGlobalVariable(const std::string& name, const std::string& value_text);
  std::vector<std::string> GlobalVariableLines() const;

 private:
  enum class PlanPhase { kIdle, kRunning, kPaused, kBreakpoint, kFinished, kStopped };
  enum class PrimitiveKind { kNone, kZeroFt, kMoveJ, kMovePtp };

  // A plan is started and has neither finished nor been stopped.
  bool PlanLoaded() const;
  void EndPlan(PlanPhase phase);
  // Every name must exist, else nothing changes.
  bool SetGlobals(const std::string& assignments, std::string& why);
  void Started(const std::string& name);

  bool running_ = false;

  std::vector<std::string> plans_{"Home", "Inspection", "Wiping"};
  std::string plan_name_;
  PlanPhase plan_phase_ = PlanPhase::kIdle;
  bool plan_exec_flag_ = false;
  bool breakpoint_mode_ = false;
  int plan_node_ = 0;
  double plan_node_elapsed_ = 0.0;
  double plan_elapsed_ = 0.0;
  double plan_node_sec_ = 0.4;
  bool plan_info_override_ = false;
  std::vector<std::string> plan_info_texts_;
  int velocity_scale_ = 100;  // % of the moves' speed

  PrimitiveKind prim_kind_ = PrimitiveKind::kNone;
  std::string prim_name_;
  bool prim_active_ = false;
  bool prim_moving_ = false;  // a move that will reach its goal
  int prim_reached_ = 0;
  int prim_terminated_ = 0;
  double prim_elapsed_ = 0.0;
  double prim_duration_ = 0.0;
  std::vector<double> prim_start_q_, prim_goal_q_;
  bool ptp_unreachable_ = false;
  double zero_ft_delay_ = 0.2;
  int corrupt_states_ = 0;
  bool prim_states_override_ = false;
  std::vector<std::string> prim_states_lines_;

  Assignments globals_{{"counter", "0"}, {"speed", "0.5"}, {"home", "0 20 0 75 0 50 0"}, {"station", "A"}};
};

}  // namespace sim
}  // namespace korvel
