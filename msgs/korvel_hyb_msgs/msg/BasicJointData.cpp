#include "msgs/korvel_hyb_msgs/msg/BasicJointData.h"

namespace korvel_hyb_msgs {
namespace msg {

KORVEL_MESSAGE_DEFINE(BasicJointData)

}  // namespace msg
}  // namespace korvel_hyb_msgs
