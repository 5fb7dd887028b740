// The read-only queries of the controllers, written once over their robots,
// and the "try every one, then throw the first failure" of their teardowns
// (part of the frame, vyt_client/controller_frame.h; internal header).
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "zum/robot.h"

namespace korvel {
namespace vyt_client {
namespace frame {

using RobotPair = std::pair<std::shared_ptr<korvel::zum::Robot>, std::shared_ptr<korvel::zum::Robot>>;
using DigitalInputs = decltype(std::declval<const korvel::zum::Robot&>().digital_inputs());

// True for a robot without fault; else whether ClearFault cleared it within
// `timeout_sec`.
bool ClearedOrNoFault(korvel::zum::Robot& robot, uint32_t timeout_sec);

// The read-only queries of a controller of robot pairs, written once over
// its pairs (which it owns; the queries only read them). A pair index is
// checked with "[korvel::vyt::<cls>::<op>] Input parameter [idx] is outside
// the valid range", <op> the query's name.
class PairQueries {
 public:
  PairQueries(const char* cls, const std::vector<RobotPair>& pairs) : cls_(cls), pairs_(pairs) {}

  const RobotPair& At(const char* op, uint32_t idx) const;
  std::pair<korvel::zum::RobotStates, korvel::zum::RobotStates> robot_states(uint32_t idx) const;
  std::pair<bool, bool> fault(uint32_t idx) const;
  bool any_fault() const;
  std::pair<DigitalInputs, DigitalInputs> digital_inputs(uint32_t idx) const;
  RobotPair instances(uint32_t idx) const;
  // Per pair, both robots: ClearedOrNoFault.
  std::vector<std::pair<bool, bool>> ClearFault(uint32_t timeout_sec) const;

 private:
  const char* cls_;
  const std::vector<RobotPair>& pairs_;
};

// Runs f(i) for every i below `count`, each tried even after an earlier one
// failed; returns the first failure (none: null) and, in `failures`, how
// many failed.
template <class F>
std::exception_ptr TryEach(std::size_t count, F&& f, std::size_t* failures = nullptr) {
  std::exception_ptr first;
  std::size_t failed = 0;
  for (std::size_t i = 0; i < count; ++i) {
    try {
      f(i);
    } catch (...) {
      ++failed;
      if (!first) first = std::current_exception();
    }
  }
  if (failures) *failures = failed;
  return first;
}

// TryEach, then the first failure thrown unchanged.
template <class F>
void TryEachThenThrowFirst(std::size_t count, F&& f) {
  if (const std::exception_ptr first = TryEach(count, std::forward<F>(f))) std::rethrow_exception(first);
}

}  // namespace frame
}  // namespace vyt_client
}  // namespace korvel
