// Trigger-to-wake latency of a scheduler task.
#pragma once

#include <string>

#include "runtime/base/time_statistics.h"

namespace korvel {
namespace scheduler {

// The sample it records is latency = wakeTime - triggerTime (seconds).
class SchedTaskLatency : public korvel::base::QelTimeStatistics {
 public:
  explicit SchedTaskLatency(const std::string& name) : QelTimeStatistics(name) {}
  ~SchedTaskLatency() override {}

  double triggerTime;  // when the scheduler triggered the task (steady clock, s)
  double wakeTime;     // when the task's thread woke for that trigger
  double latency;      // wakeTime - triggerTime
};

}  // namespace scheduler
}  // namespace korvel
