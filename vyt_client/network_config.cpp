/*
 * Rejects bad network settings with one logged line and a std::invalid_argument at the first bad
 * item, so later items go unexamined. Each validateNetworkConfig overload compiles kIPv4Pattern
 * once per call and shares it among its entries through CheckList and IsIPv4. getRobotModel is a
 * separate lookup that neither logs nor throws.
 */
#include "vyt_client/network_config.h"

#include <spdlog/spdlog.h>

#include <regex>
#include <stdexcept>

namespace korvel {
namespace vyt_client {

namespace {

bool IsIPv4(const std::regex& pattern, const std::string& s) {
  // regex_match must consume the whole string, so an address followed by a blank or a port fails;
  // regex_search would let it through.
  return std::regex_match(s, pattern);
}

void CheckList(const std::regex& pattern, const std::vector<std::string>& list,
               const char* list_name) {
  for (const auto& entry : list) {
    if (!IsIPv4(pattern, entry)) {
      spdlog::error("Invalid IPv4 address:[{}]", entry);
      throw std::invalid_argument(std::string("[korvel::vyt::NetworkConfig] Invalid IPv4 address in ") +
                                  list_name + ".");
    }
  }
}

}  // namespace

void validateNetworkConfig(const korvel::vyt::NetworkCfg& cfg) {
  const std::regex pattern(kIPv4Pattern, std::regex::ECMAScript);
  CheckList(pattern, cfg.wan_interface_whitelist, "wan_interface_whitelist");
  CheckList(pattern, cfg.lan_interface_whitelist, "lan_interface_whitelist");
  // Unlike the whitelists, which may be empty, the public address is required: an empty string
  // does not match.
  if (!IsIPv4(pattern, cfg.public_ipv4_address)) {
    spdlog::error("Invalid IPv4 address:[{}]", cfg.public_ipv4_address);
    throw std::invalid_argument("[korvel::vyt::NetworkConfig] Invalid public IPv4 address.");
  }
  if (cfg.listening_port < 1 || cfg.listening_port > 65535) {
    spdlog::error("Invalid listening_port:[{}], expected port range: [1,65535]", cfg.listening_port);
    throw std::invalid_argument("[korvel::vyt::NetworkConfig] Invalid listening_port.");
  }
}

void validateNetworkConfig(const std::vector<std::string>& network_interface_whitelist) {
  const std::regex pattern(kIPv4Pattern, std::regex::ECMAScript);
  CheckList(pattern, network_interface_whitelist, "network_interface_whitelist");
}

int getRobotModel(const std::string& model_name) {
  // Starts behind "Unknown", which therefore gives 0 like any unlisted name; "Lyra7S" gives 2.
  for (std::size_t i = 1; i < kRobotModelNames.size(); ++i) {
    if (kRobotModelNames[i] == model_name) return static_cast<int>(i);
  }
  return 0;
}

}  // namespace vyt_client
}  // namespace korvel
