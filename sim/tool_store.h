// The simulated robot's tables of tools, devices, work coordinates and text
// files: what the tool, device, file and work-coordinate procedures read and
// write. Plain data with lookups; RobotCore's mutex guards it.
//
// The tables take their defaults (from the robot's configuration) on the
// first use, through Init(); until then mounted() is the configured tool.
#pragma once

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "sim/sim_types.h"

namespace korvel {
namespace sim {

class ToolStore {
 public:
  // The name of the bare flange: no tool record, always known, never stored.
  static constexpr const char* kBareFlange = "Flange";
  static constexpr std::size_t kMaxFileBytes = 1000000;

  // Fills the defaults unless done before: the configured tool mounted and
  // known, the default devices, two work coordinates and three files.
  void Init(const RobotConfig& config, const std::string& serial, const std::string& model_name);
  bool ready() const { return ready_; }

  // Tools.
  const ToolConfig& mounted() const { return mounted_; }
  // Mounts `tool`; a named tool is also stored under its name.
  void Mount(const ToolConfig& tool);
  // Adds or replaces the record of `tool.name`.
  void Store(const ToolConfig& tool);
  // A stored tool by name; null for none (the bare flange is never stored).
  const ToolConfig* Find(const std::string& name) const;

  // Devices (names may repeat; the first of a name answers).
  void SetDevices(const std::vector<DeviceConfig>& devices) { devices_ = devices; }
  const std::vector<DeviceConfig>& devices() const { return devices_; }

  // Work coordinates: adds or replaces; null for an unknown name.
  void SetWorkCoord(const std::string& name, const std::array<double, 7>& pose);
  const std::array<double, 7>* WorkCoord(const std::string& name) const;

  // Text files: adds or replaces; null for an unknown name.
  void SetFile(const std::string& name, const std::string& content);
  const std::string* File(const std::string& name) const;

 private:
  bool ready_ = false;  // the tables hold their defaults
  ToolConfig mounted_;
  std::vector<ToolConfig> tools_;  // known tools other than the bare flange
  std::vector<DeviceConfig> devices_;
  std::vector<std::pair<std::string, std::array<double, 7>>> work_coords_;
  std::vector<std::pair<std::string, std::string>> files_;
};

}  // namespace sim
}  // namespace korvel
