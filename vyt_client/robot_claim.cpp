/*
 * Keeps one process-wide set of normalised serial numbers behind one mutex. A RobotClaim owns its
 * entry until Release, and a move hands the entry over without touching the set.
 * RefuseRepeatedRobots works on a local set, so it takes no lock and leaves no claim behind.
 */
#include "vyt_client/robot_claim.h"

#include <cctype>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

namespace korvel {
namespace vyt_client {

namespace {

std::mutex& ClaimMutex() {
  static std::mutex m;
  return m;
}

std::set<std::string>& Claimed() {
  static std::set<std::string> s;
  return s;
}

std::string Normalised(const std::string& sn) {
  std::string out;
  for (char c : sn) {
    // The cast is needed because std::isspace is undefined for negative char values. "A 1_2" comes
    // out as "A1-2".
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    out.push_back(c == '_' ? '-' : c);
  }
  return out;
}

}  // namespace

RobotClaim::RobotClaim(const std::string& serial_number, const std::string& tag) {
  std::string sn = Normalised(serial_number);
  if (sn.empty()) return;  // the robot client refuses it with its own text
  std::lock_guard<std::mutex> lock(ClaimMutex());
  if (!Claimed().insert(sn).second) {
    throw std::logic_error(tag + " Robot [" + sn +
                           "] is already driven by another controller in this process");
  }
  // Set only once the insert has succeeded. A refused claim throws from the constructor, so no
  // destructor runs and the first holder's entry stays.
  serial_ = std::move(sn);
}

RobotClaim::~RobotClaim() { Release(); }

RobotClaim::RobotClaim(RobotClaim&& other) noexcept : serial_(std::move(other.serial_)) {
  // A moved-from string has an unspecified value; left non-empty, it would let the other object's
  // destructor erase the entry this one now owns.
  other.serial_.clear();
}

RobotClaim& RobotClaim::operator=(RobotClaim&& other) noexcept {
  if (this != &other) {
    // The entry held so far must go first, or nothing would remember to erase it.
    Release();
    serial_ = std::move(other.serial_);
    other.serial_.clear();
  }
  return *this;
}

void RefuseRepeatedRobots(const std::vector<std::string>& serial_numbers, const std::string& tag) {
  std::set<std::string> named;
  for (const auto& serial : serial_numbers) {
    std::string sn = Normalised(serial);
    if (sn.empty()) continue;
    if (!named.insert(sn).second) {
      throw std::logic_error(tag + " Robot [" + sn + "] is named twice in this controller");
    }
  }
}

void RefuseRepeatedRobots(const std::vector<std::pair<std::string, std::string>>& pairs,
                          const std::string& tag) {
  std::vector<std::string> serial_numbers;
  for (const auto& p : pairs) {
    serial_numbers.push_back(p.first);
    serial_numbers.push_back(p.second);
  }
  RefuseRepeatedRobots(serial_numbers, tag);
}

void RobotClaim::Release() noexcept {
  if (serial_.empty()) return;
  std::lock_guard<std::mutex> lock(ClaimMutex());
  Claimed().erase(serial_);
  serial_.clear();
}

}  // namespace vyt_client
}  // namespace korvel
