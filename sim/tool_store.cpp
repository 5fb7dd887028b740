/*
 * Holds the simulated robot's tools, devices, named work coordinates and files in memory. Init
 * fills them once from the configuration. After that, storing under a known name overwrites that
 * entry in place and a new name is appended, so names stay unique and entries keep their order of
 * first insertion. Lookups scan by exact name and return a pointer to the stored entry itself, or
 * null when there is none.
 */
#include "sim/tool_store.h"

#include <algorithm>

namespace korvel {
namespace sim {

namespace {

std::vector<DeviceConfig> DefaultDevices(bool has_ft_sensor) {
  std::vector<DeviceConfig> d;
  DeviceConfig gripper;
  gripper.name = "Gripper-G2";
  gripper.on = true;
  gripper.params = {
      {"fingers", {2}, {}, {}, true},
      {"max_width", {}, {0.085f}, {}, true},
      {"finger_offsets", {}, {0.01f, 0.02f, 0.03f}, {}, true},
      {"firmware", {}, {}, {"2.4.1"}, true},
      {"grasp_modes", {}, {}, {"pinch", "wrap"}, true},
      {"calibration_table", {}, {}, {}, false},
  };
  d.push_back(gripper);
  if (has_ft_sensor) {
    DeviceConfig ft;
    ft.name = "FT-Sensor";
    ft.on = true;
    ft.params = {{"rate_hz", {1000}, {}, {}, true}};
    d.push_back(ft);
  }
  DeviceConfig lamp;
  lamp.name = "Status-Lamp";
  lamp.on = false;
  d.push_back(lamp);
  return d;
}

}  // namespace

void ToolStore::Init(const RobotConfig& config, const std::string& serial, const std::string& model_name) {
  // A repeated call changes nothing, so tools, coordinates and files set since the first one
  // survive.
  if (ready_) return;
  ready_ = true;
  mounted_ = config.tool;
  // The bare flange can be mounted but is not listed as a tool, here or in Mount.
  if (mounted_.name != kBareFlange) tools_.push_back(mounted_);
  devices_ = DefaultDevices(config.has_ft_sensor);
  // Each pose is a position followed by a quaternion with w first, as the identity 1, 0, 0, 0
  // shows; Table is therefore turned 90 degrees about z (cos 45° = sin 45° = 0.7071).
  work_coords_ = {{"WORLD_ORIGIN", {{0, 0, 0, 1, 0, 0, 0}}},
                  {"Table", {{0.55, -0.1, 0.05, 0.7071067811865476, 0, 0, 0.7071067811865476}}}};
  files_ = {{"readme.txt", "Simulated robot " + serial + "\nmodel " + model_name + "\n"},
            {"robot.urdf", config.urdf},
            {"empty.txt", ""}};
}

// Mounting also overwrites the stored tool of that name. The reverse does not hold: Store leaves
// the mounted copy as it was.
void ToolStore::Mount(const ToolConfig& tool) {
  mounted_ = tool;
  if (tool.name != kBareFlange) Store(tool);
}

void ToolStore::Store(const ToolConfig& tool) {
  for (ToolConfig& t : tools_) {
    if (t.name == tool.name) {
      t = tool;
      return;
    }
  }
  tools_.push_back(tool);
}

const ToolConfig* ToolStore::Find(const std::string& name) const {
  auto it = std::find_if(tools_.begin(), tools_.end(), [&](const ToolConfig& t) { return t.name == name; });
  return it == tools_.end() ? nullptr : &*it;
}

void ToolStore::SetWorkCoord(const std::string& name, const std::array<double, 7>& pose) {
  for (auto& w : work_coords_) {
    if (w.first == name) {
      w.second = pose;
      return;
    }
  }
  work_coords_.emplace_back(name, pose);
}

const std::array<double, 7>* ToolStore::WorkCoord(const std::string& name) const {
  auto it = std::find_if(work_coords_.begin(), work_coords_.end(), [&](const auto& w) { return w.first == name; });
  return it == work_coords_.end() ? nullptr : &it->second;
}

void ToolStore::SetFile(const std::string& name, const std::string& content) {
  for (auto& f : files_) {
    if (f.first == name) {
      f.second = content;
      return;
    }
  }
  files_.emplace_back(name, content);
}

const std::string* ToolStore::File(const std::string& name) const {
  auto it = std::find_if(files_.begin(), files_.end(), [&](const auto& f) { return f.first == name; });
  return it == files_.end() ? nullptr : &it->second;
}

}  // namespace sim
}  // namespace korvel
