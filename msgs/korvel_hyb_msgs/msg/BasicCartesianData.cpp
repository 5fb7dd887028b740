#include "msgs/korvel_hyb_msgs/msg/BasicCartesianData.h"

namespace korvel_hyb_msgs {
namespace msg {

KORVEL_MESSAGE_DEFINE(BasicCartesianData)

}  // namespace msg
}  // namespace korvel_hyb_msgs
