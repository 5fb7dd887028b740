// korvel::zum::Robot: Data requests, plans, primitives and global variables.
#include "zum/robot.h"

namespace korvel {
namespace zum {

}  // namespace zum
}  // namespace korvel
