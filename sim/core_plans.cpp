// The simulated robot's plans requests.
#include "sim/robot_core.h"

namespace korvel {
namespace sim {

bool RobotCore::HandlePlanRequestLocked(const RecordedRequest& request, Reply& reply, bool& mode_switched) {
  return false;
}

}  // namespace sim
}  // namespace korvel
