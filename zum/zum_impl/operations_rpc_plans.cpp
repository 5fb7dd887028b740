// Plans, primitives and global variables over the operations pair.
#include "zum/zum_impl/operations_rpc.h"

#include "zum/wire/protocol.h"

namespace korvel {
namespace zum_impl {

using zum_wire::Id;
using zum_wire::Procedure;

// Only the command text is filled in; the lists and the last text stay empty.
QelSt OperationsRPC::ExecutePrimitive(const std::string& command) {
  return GeneralCall(Id(Procedure::ExecutePrimitive), command, {}, {}, {}, "");
}

// The flag travels as a one-element integer list, so true sends {1} and false sends {0}.
QelSt OperationsRPC::ExecutePlan(const std::string& plan_name, bool exec_flag) {
  return GeneralCall(Id(Procedure::ExecutePlan), plan_name, {exec_flag ? 1 : 0}, {}, {}, "");
}

QelSt OperationsRPC::RequestPlanList(std::vector<std::string>& names) {
  return RequestStringList(Id(Procedure::PlanList), names);
}

// Takes the same path as RequestPlanList; only the procedure id differs.
QelSt OperationsRPC::RequestGlobalVariables(std::vector<std::string>& lines) {
  return RequestStringList(Id(Procedure::GlobalVariables), lines);
}

// The assignments go out as one text, neither parsed nor checked here.
QelSt OperationsRPC::SetGlobalVariables(const std::string& assignments) {
  return GeneralCall(Id(Procedure::SetGlobalVariables), assignments, {}, {}, {}, "");
}

}  // namespace zum_impl
}  // namespace korvel
