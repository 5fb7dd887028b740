// Checks of the caller's network settings, run before any robot client or
// DDS participant is created, and the constant tables of the supported robot
// models and of the arm's URDF link names.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "vyt_client/value_types.h"

namespace korvel {
namespace vyt_client {

// A dotted-quad IPv4 address, matched against the whole string: four numbers
// 0 to 255 without leading zeros, nothing else.
static const std::string kIPv4Pattern =
    "(25[0-5]|2[0-4][0-9]|1[0-9]{1,2}|[1-9][0-9]?|0)(\\.(25[0-5]|2[0-4][0-9]|1[0-9]{1,2}|[1-9][0-9]?|0)){3}";

// Robot models that the transparent clients support; index 0 is none.
static const std::array<std::string, 8> kRobotModelNames = {
    "Unknown", "Lyra7", "Lyra7S", "Lyra7P", "Lyra7X", "Lyra7Med", "Orca7", "Orca7X"};

// URDF bodies moved by arm joints 0 to 6.
static const std::array<std::string, 7> kLinkNames = {"link1", "link2", "link3", "link4",
                                                      "link5", "link6", "link7"};

// Checks a whole WAN setting: WAN whitelist, LAN whitelist, public address,
// port, in that order. The first invalid item logs one error line and throws
// std::invalid_argument tagged "[korvel::vyt::NetworkConfig]".
void validateNetworkConfig(const korvel::vyt::NetworkCfg& cfg);

// Checks every entry of an interface whitelist; an empty list passes.
void validateNetworkConfig(const std::vector<std::string>& network_interface_whitelist);

// Index of `model_name` in kRobotModelNames (exact match), 0 for none.
int getRobotModel(const std::string& model_name);

}  // namespace vyt_client
}  // namespace korvel
