// The two QoS profiles, shared by the writer and the reader side. Each sets
// the fields below on a DataWriterQos or DataReaderQos taken from the
// library's defaults and leaves every other field as it was.
//   default profile    reliable, volatile, keep last `depth` (< 1 uses 1)
//   real-time profile  best effort, volatile, keep last 1, blocks at most 50 us
// Both preallocate their history and switch data sharing off. The writer
// side also chooses its publish mode (FastDDSPublisher).
#pragma once

#include <fastdds/dds/core/policy/QosPolicies.hpp>
#include <fastdds/rtps/resources/ResourceManagement.h>

namespace korvel {
namespace middleware2 {
namespace detail {

template <typename Qos>
void ApplyHistory(Qos& qos, int depth) {
  using namespace eprosima::fastdds::dds;
  qos.history().kind = KEEP_LAST_HISTORY_QOS;
  qos.history().depth = depth;
  qos.durability().kind = VOLATILE_DURABILITY_QOS;
  qos.resource_limits().max_samples = 10 * depth;
  qos.resource_limits().max_samples_per_instance = depth;
  qos.resource_limits().allocated_samples = depth;
  qos.resource_limits().extra_samples = 1;
  qos.endpoint().history_memory_policy = eprosima::fastrtps::rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
  qos.data_sharing().off();
}

template <typename Qos>
void ApplyDefaultProfile(Qos& qos, int depth) {
  ApplyHistory(qos, depth > 0 ? depth : 1);
  qos.reliability().kind = eprosima::fastdds::dds::RELIABLE_RELIABILITY_QOS;
}

template <typename Qos>
void ApplyRealtimeProfile(Qos& qos) {
  ApplyHistory(qos, 1);
  qos.reliability().kind = eprosima::fastdds::dds::BEST_EFFORT_RELIABILITY_QOS;
  qos.reliability().max_blocking_time = eprosima::fastrtps::Duration_t(0, 50000);
}

}  // namespace detail
}  // namespace middleware2
}  // namespace korvel
