// korvel::zum::Robot: Tools, devices, files, work coordinates and reachability.
#include "zum/robot.h"

namespace korvel {
namespace zum {

}  // namespace zum
}  // namespace korvel
