/*
 * Generates CDR coding and DDS type support for the flag message.
 */
#include "msgs/std_msgs/msg/Bool.h"
#include "msgs/std_msgs/msg/BoolPubSubTypes.h"

namespace std_msgs {
namespace msg {

// One-byte body, padded to 4.
KORVEL_MESSAGE_DEFINE(Bool)

KORVEL_PUBSUBTYPE_DEFINE(Bool, "std_msgs::msg::dds_::Bool_")

}  // namespace msg
}  // namespace std_msgs
