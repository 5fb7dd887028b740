#include "msgs/zum_msgs/msg/ToolParams.h"

namespace zum_msgs {
namespace msg {

KORVEL_MESSAGE_DEFINE(ToolParams)

}  // namespace msg
}  // namespace zum_msgs
