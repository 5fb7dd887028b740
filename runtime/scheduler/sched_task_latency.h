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

  // Zero until the first trigger has been served.
  double triggerTime = 0.0;  // when the scheduler triggered the task (steady clock, s)
  double wakeTime = 0.0;     // when the task's thread woke for that trigger
  double latency = 0.0;      // wakeTime - triggerTime
};

}  // namespace scheduler
}  // namespace korvel
