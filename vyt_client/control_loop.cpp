#include "vyt_client/control_loop.h"

namespace korvel {
namespace vyt_client {
namespace frame {

std::string StaleHaltText(const std::string& tag, const std::string& sn, int64_t age_ns, const std::string& halted) {
  return tag + " Robot [" + sn + "] sent no state for " + std::to_string(age_ns / 1000000) + " ms, teleoperation " +
         (halted.empty() ? std::string() : "of " + halted + " ") + "halted; please reinitialize and start again.";
}

void ThrowStaleHalt(const std::string& tag, const std::string& sn, const SampleAgeWatch& watch,
                    const korvel::zum::RtRobotStates& rt, const std::string& halted) {
  throw StaleHalt(StaleHaltText(tag, sn, watch.age_ns(), halted), StaleCauseText(tag, sn, watch, rt));
}

void LogStaleHalt(const StaleHalt& halt) {
  spdlog::error("{}", halt.what());
  spdlog::warn("{}", halt.cause());
}


}  // namespace frame
}  // namespace vyt_client
}  // namespace korvel
