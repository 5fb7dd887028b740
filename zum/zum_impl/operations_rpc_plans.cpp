// Plans, primitives and global variables over the operations pair.
#include <spdlog/spdlog.h>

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

bool OperationsRPC::TextFits(const std::string& text, std::size_t max_size) {
  return text.size() <= max_size && text.find('\0') == std::string::npos;
}

QelSt OperationsRPC::CallWithText(uint16_t procedure_id, const std::string& text,
                                  const std::vector<int32_t>& ints) {
  if (!TextFits(text, kMaxLongStringSize)) {
    // A cut text could name another plan or carry another command.
    spdlog::debug("Text argument does not fit the request: {} characters, limit {}", text.size(),
                  kMaxLongStringSize);
    return StatusFault();
  }
  return GeneralCall(procedure_id, text, ints, {}, {}, "");
}

QelSt OperationsRPC::ExecutePrimitive(const std::string& command) {
  return CallWithText(kProcPrimitive, command, {});
}

QelSt OperationsRPC::ExecutePlan(const std::string& plan_name, bool exec_flag) {
  return CallWithText(kProcPlan, plan_name, {exec_flag ? 1 : 0});
}

QelSt OperationsRPC::RequestPlanList(std::vector<std::string>& names) {
  return RequestStringList(kProcPlanList, names);
}

QelSt OperationsRPC::RequestGlobalVariables(std::vector<std::string>& lines) {
  return RequestStringList(kProcGlobalVariables, lines);
}

QelSt OperationsRPC::SetGlobalVariables(const std::string& assignments) {
  return CallWithText(kProcSetGlobalVariables, assignments, {});
}

}  // namespace zum_impl
}  // namespace korvel
