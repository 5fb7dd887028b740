// The simulated robot's settings requests.
#include "sim/robot_core.h"

namespace korvel {
namespace sim {

bool RobotCore::HandleSettingsRequestLocked(const RecordedRequest& request, Reply& reply) {
  return false;
}

}  // namespace sim
}  // namespace korvel
