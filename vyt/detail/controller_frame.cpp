/*
 * Writes the controllers' fixed log lines through spdlog's default logger and keeps no state.
 */
#include "vyt/detail/controller_frame.h"

#include <spdlog/spdlog.h>

#include "vyt/constants.h"
#include "vyt/detail/lan_loop.h"

namespace korvel {
namespace vyt {
namespace detail {

void LogBanner() {
  std::string rule;
  for (int i = 0; i < 50; ++i) rule += "\u2014";
  const std::string dashes = "\u2014\u2014\u2014";
  spdlog::info("{}", rule);
  // The dashes become part of the format string itself, so they must contain no braces.
  spdlog::info(dashes + "             Korvel VYT {}              " + dashes, kKitVersion);
  spdlog::info("{}", rule);
}

void LogExitLine() { spdlog::info(">>>>> Korvel VYT exited <<<<<"); }

// Only logs; the caller has to carry out the stop itself, after this call.
void LogStopBeforeReinit(const std::string& tag) {
  spdlog::warn("{} Teleoperation is running: stopping it and its robots before re-initialising; Start is needed again",
               tag);
}

}  // namespace detail
}  // namespace vyt
}  // namespace korvel
