// The simulated robot's tools requests.
#include "sim/robot_core.h"

namespace korvel {
namespace sim {

bool RobotCore::HandleToolRequestLocked(const RecordedRequest& request, Reply& reply) {
  return false;
}

}  // namespace sim
}  // namespace korvel
