// korvel::zum::Robot: Data requests, plans, primitives and global variables.
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "zum/robot.h"
#include "zum/wire/protocol.h"
#include "zum/zum_impl/robot_impl.h"

namespace korvel {
namespace zum {

namespace {

// Turns plan, primitive and global-variable calls into requests to the robot and its replies into
// C++ values. Calls tied to one control mode pass the mode check before they send; the list and
// variable queries skip it. Requests go out through the handle's shared Impl, and a result that
// IsOk rejects becomes a std::runtime_error. Some calls build on others: ExecutePlan by index uses
// plan_list and the named overload, and SetGlobalVariables reads global_variables first.
constexpr auto kWaitAfterSend = std::chrono::milliseconds(200);
// Counts requests in total, not repeats after the first: 5 means one request and at most four
// more.
constexpr int kPtStatesAttempts = 5;
using zum_wire::Procedure;

// Demands exactly one mode and throws before the caller has sent its own request. The mode is read
// once and not held, so the result of the request that follows still has to be checked.
void RequireMode(const Robot& robot, Mode required, const char* method) {
  if (robot.mode() != required) {
    throw std::logic_error(Tag(method) + " Robot is not in an applicable control mode");
  }
}

void ThrowIfTooLong(const std::string& text, const char* method, const char* map_name) {
  // The limit is inclusive and counts bytes, so a character that takes several bytes in UTF-8 uses
  // up several of them.
  if (text.size() > kMaxValueTextSize) {
    throw std::length_error(Tag(method) + " Input map [" + map_name +
                            "] is too long to transmit (requires " + std::to_string(text.size()) +
                            "/" + std::to_string(kMaxValueTextSize) + " bytes of bandwidth)");
  }
}

}  // namespace

std::vector<std::string> Robot::plan_list() const {
  std::vector<std::string> names;
  if (!IsOk(impl_->client->operations_rpc.RequestPlanList(names))) {
    throw std::runtime_error(Tag("plan_list") + " No reply from the robot");
  }
  return names;
}

void Robot::ExecutePlan(const std::string& plan_name, bool exec_flag, bool wait_after_send) {
  RequireMode(*this, Mode::NRT_PLAN_EXECUTION, "ExecutePlan");
  if (!IsOk(impl_->client->operations_rpc.ExecutePlan(plan_name, exec_flag))) {
    throw std::runtime_error(Tag("ExecutePlan") + " Failed to deliver the request");
  }
  // Reached only after the request succeeded. It blocks the calling thread for the fixed time and
  // polls nothing.
  if (wait_after_send) std::this_thread::sleep_for(kWaitAfterSend);
}

void Robot::ExecutePlan(unsigned index, bool exec_flag, bool wait_after_send) {
  // The list is fetched anew on each call, so the index refers to the order the robot reports now.
  // The mode is checked only in the named overload below; in another mode a bad index is therefore
  // reported before the wrong mode is.
  const std::vector<std::string> names = plan_list();
  // With three plans, 0 to 2 pass and 3 throws; an empty list refuses every index.
  if (index >= names.size()) {
    throw std::invalid_argument(Tag("ExecutePlan") +
                                " Input parameter [index] is outside the valid range");
  }
  // The request carries the name found, not the index, so a list reordered between the two
  // requests cannot select another plan.
  ExecutePlan(names[index], exec_flag, wait_after_send);
}

void Robot::PausePlan(bool pause) {
  RequireMode(*this, Mode::NRT_PLAN_EXECUTION, "PausePlan");
  // Pausing and resuming are two separate procedures; false resumes rather than doing nothing.
  if (!IsOk(impl_->Call(pause ? Procedure::PausePlan : Procedure::ResumePlan))) {
    throw std::runtime_error(Tag("PausePlan") + (pause ? " Failed to execute pause request"
                                                       : " Failed to execute resume request"));
  }
}

void Robot::StopPlan() {
  RequireMode(*this, Mode::NRT_PLAN_EXECUTION, "StopPlan");
  if (!IsOk(impl_->Call(Procedure::StopPlan))) {
    throw std::runtime_error(Tag("StopPlan") + " Failed to deliver the request");
  }
}

void Robot::SetBreakpointMode(bool enabled) {
  RequireMode(*this, Mode::NRT_PLAN_EXECUTION, "SetBreakpointMode");
  // The flag travels as a single integer, 1 or 0, in the request's integer list.
  if (!IsOk(impl_->Call(Procedure::SetBreakpointMode, {enabled ? 1 : 0}))) {
    throw std::runtime_error(Tag("SetBreakpointMode") + " Failed to deliver the request");
  }
}

void Robot::StepBreakpoint() {
  RequireMode(*this, Mode::NRT_PLAN_EXECUTION, "StepBreakpoint");
  if (!IsOk(impl_->Call(Procedure::StepBreakpoint))) {
    throw std::runtime_error(Tag("StepBreakpoint") + " Failed to deliver the request");
  }
}

PlanInfo Robot::plan_info() const {
  RequireMode(*this, Mode::NRT_PLAN_EXECUTION, "plan_info");
  // Filled in by the request and returned only on success, so a caller never sees a default or
  // half-filled description after a failure.
  PlanInfo info;
  if (!IsOk(impl_->client->data_rpc.RequestPlanInfo(info))) {
    throw std::runtime_error(Tag("plan_info") + " No reply from the robot");
  }
  return info;
}

void Robot::ExecutePrimitive(const std::string& primitive_name,
                             const std::map<std::string, DataValue>& input_params,
                             bool wait_after_send) {
  RequireMode(*this, Mode::NRT_PRIMITIVE_EXECUTION, "ExecutePrimitive");
  // The command is built before the length check because name, parentheses and parameters share
  // one limit. At 10000 bytes, a 5-byte name leaves 9993 for the parameter text: 5 + 1 + 9993 + 1
  // = 10000 still passes.
  const std::string command = primitive_name + "(" + ParamListToString(input_params) + ")";
  ThrowIfTooLong(command, "ExecutePrimitive", "input_params");
  if (!IsOk(impl_->client->operations_rpc.ExecutePrimitive(command))) {
    throw std::runtime_error(Tag("ExecutePrimitive") + " Failed to deliver the request");
  }
  if (wait_after_send) std::this_thread::sleep_for(kWaitAfterSend);
}

std::map<std::string, DataValue> Robot::primitive_states() const {
  // Only the content of a reply leads to another attempt; a failed request throws at once. The
  // lines are declared inside the loop, so nothing from a rejected reply mixes with the next, and
  // attempts follow each other without a pause.
  for (int attempt = 0; attempt < kPtStatesAttempts; ++attempt) {
    std::vector<std::string> lines;
    if (!IsOk(impl_->client->data_rpc.RequestPtStates(lines))) {
      throw std::runtime_error(Tag("primitive_states") + " No reply from the robot");
    }
    // A single empty line discards the whole reply, good lines included. A reply with no lines at
    // all does not count as corrupted and goes on to the parser.
    bool corrupted = false;
    for (const std::string& line : lines) {
      if (line.empty()) corrupted = true;
    }
    if (!corrupted) return ReadNameValueLines(lines);
  }
  throw std::runtime_error(Tag("primitive_states") +
                           " Still received corrupted data after several attempts");
}

std::map<std::string, DataValue> Robot::global_variables() const {
  std::vector<std::string> lines;
  if (!IsOk(impl_->client->operations_rpc.RequestGlobalVariables(lines))) {
    throw std::runtime_error(Tag("global_variables") + " No reply from the robot");
  }
  return ReadNameValueLines(lines);
}

void Robot::SetGlobalVariables(const std::map<std::string, DataValue>& global_vars) {
  // Refused before the robot is contacted, so an empty map costs no request.
  if (global_vars.empty()) {
    throw std::length_error(Tag("SetGlobalVariables") + " Input map [global_vars] is empty");
  }
  // All names are checked before the assignment is sent, so one unknown name leaves every variable
  // as it was. If the robot has a and b, a map with a and c throws for c and a is not changed.
  // Only names are compared, not value types.
  const std::map<std::string, DataValue> current = global_variables();
  for (const auto& entry : global_vars) {
    if (current.count(entry.first) == 0) {
      throw std::invalid_argument(Tag("SetGlobalVariables") + " The specified global variable [" +
                                  entry.first + "] does not exist");
    }
  }
  const std::string assignments = ParamListToString(global_vars);
  // The assignments travel as one text and are not split over several requests, so the limit
  // applies to the map as a whole.
  ThrowIfTooLong(assignments, "SetGlobalVariables", "global_vars");
  if (!IsOk(impl_->client->operations_rpc.SetGlobalVariables(assignments))) {
    throw std::runtime_error(Tag("SetGlobalVariables") + " Failed to deliver the request");
  }
}

}  // namespace zum
}  // namespace korvel
