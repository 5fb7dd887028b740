#include "msgs/builtin_interfaces/msg/Time.h"

namespace builtin_interfaces {
namespace msg {

KORVEL_MESSAGE_DEFINE(Time)

}  // namespace msg
}  // namespace builtin_interfaces
