// Plans, primitives and global variables over the operations pair.
#include "zum/zum_impl/operations_rpc.h"

namespace korvel {
namespace zum_impl {

namespace {
constexpr uint16_t kProcGlobalVariables = 11;
constexpr uint16_t kProcSetGlobalVariables = 12;
constexpr uint16_t kProcPrimitive = 21;
constexpr uint16_t kProcPlan = 22;
constexpr uint16_t kProcPlanList = 23;
}  // namespace

QelSt OperationsRPC::ExecutePrimitive(const std::string& command) {
  return GeneralCall(kProcPrimitive, command, {}, {}, {}, "");
}

QelSt OperationsRPC::ExecutePlan(const std::string& plan_name, bool exec_flag) {
  return GeneralCall(kProcPlan, plan_name, {exec_flag ? 1 : 0}, {}, {}, "");
}

QelSt OperationsRPC::RequestPlanList(std::vector<std::string>& names) {
  return RequestStringList(kProcPlanList, names);
}

QelSt OperationsRPC::RequestGlobalVariables(std::vector<std::string>& lines) {
  return RequestStringList(kProcGlobalVariables, lines);
}

QelSt OperationsRPC::SetGlobalVariables(const std::string& assignments) {
  return GeneralCall(kProcSetGlobalVariables, assignments, {}, {}, {}, "");
}

}  // namespace zum_impl
}  // namespace korvel
