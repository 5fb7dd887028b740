// One robot, one driver: a process-wide register of the robots that
// controllers and transparent clients drive. Two drivers streaming to one
// robot would fight over its mode and its commands; the second is refused
// before it connects.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace korvel {
namespace vyt_client {

class RobotClaim {
 public:
  RobotClaim() = default;
  // Claims `serial_number` (compared as the robot client normalises it: no
  // blanks, "_" as "-"). std::logic_error "<tag> Robot [<serial>] is already
  // driven by another controller in this process" when it is claimed.
  RobotClaim(const std::string& serial_number, const std::string& tag);
  ~RobotClaim();  // releases the claim

  RobotClaim(RobotClaim&& other) noexcept;
  RobotClaim& operator=(RobotClaim&& other) noexcept;
  RobotClaim(const RobotClaim&) = delete;
  RobotClaim& operator=(const RobotClaim&) = delete;

  const std::string& serial_number() const { return serial_; }

 private:
  void Release() noexcept;
  std::string serial_;  // empty: nothing claimed
};

// Refuses a robot that one controller names twice (a pair with the same
// robot on both sides, or one robot in two pairs), compared as RobotClaim
// compares serial numbers, before any of them is claimed or connected:
// std::logic_error "<tag> Robot [<serial>] is named twice in this
// controller". An empty serial number is left to the robot client.
void RefuseRepeatedRobots(const std::vector<std::string>& serial_numbers, const std::string& tag);
void RefuseRepeatedRobots(const std::vector<std::pair<std::string, std::string>>& pairs,
                          const std::string& tag);

}  // namespace vyt_client
}  // namespace korvel
