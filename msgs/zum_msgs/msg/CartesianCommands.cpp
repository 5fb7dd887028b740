/*
 * Generates CDR coding and DDS type support for the Cartesian command part.
 */
#include "msgs/zum_msgs/msg/CartesianCommands.h"
#include "msgs/zum_msgs/msg/CartesianCommandsPubSubTypes.h"

namespace zum_msgs {
namespace msg {

// 29 floats, so always 116 body bytes.
KORVEL_MESSAGE_DEFINE(CartesianCommands)

KORVEL_PUBSUBTYPE_DEFINE(CartesianCommands, "zum_msgs::msg::dds_::CartesianCommands_")

}  // namespace msg
}  // namespace zum_msgs
