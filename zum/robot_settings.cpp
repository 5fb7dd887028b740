// korvel::zum::Robot: Impedance and force-control settings.
#include "zum/robot.h"

namespace korvel {
namespace zum {

}  // namespace zum
}  // namespace korvel
