#include "msgs/korvel_hyb_msgs/msg/SystemStatus.h"

namespace korvel_hyb_msgs {
namespace msg {

KORVEL_MESSAGE_DEFINE(SystemStatus)

}  // namespace msg
}  // namespace korvel_hyb_msgs
