// The client behind one robot: its two participants, its seven endpoints,
// its two link monitors and its link flags.
//
// The real-time participant (rt_udp_node) carries only the 1 ms streams:
// the motion command writer, written by the 1 ms step, and the readers of
// the robot's two state streams, whose receive thread runs at SCHED_FIFO
// (middleware2/realtime_thread.h). Every endpoint served by an ordinary
// thread (the heartbeat writer, the event log, the remote procedures) is on
// the default participant, so that no ordinary thread holds a lock of the
// real-time participant that a command write waits for.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "middleware2/fastdds_publisher.h"
#include "middleware2/participant_nodes.h"
#include "msgs/std_msgs/msg/Bool.h"
#include "msgs/std_msgs/msg/BoolPubSubTypes.h"
#include "zum/zum_impl/hyb_data_rpc.h"
#include "zum/zum_impl/hyb_data_stream.h"
#include "zum/zum_impl/hyb_log_event.h"
#include "zum/zum_impl/motion_commands_pub.h"
#include "zum/zum_impl/operations_rpc.h"
#include "zum/zum_impl/realtime_states_sub.h"
#include "zum/zum_impl/status.h"

namespace korvel {
namespace zum_impl {

class ZUMClient {
 public:
  // Creates the two participants (100 ms pause each). Throws
  // std::runtime_error "Failed to create DDS participant".
  ZUMClient(const std::vector<std::string>& interface_whitelist, bool verbose);
  virtual ~ZUMClient();

  ZUMClient(const ZUMClient&) = delete;
  ZUMClient& operator=(const ZUMClient&) = delete;

  // Creates the endpoints, starts the monitors and waits (up to 2 s) for the
  // first state sample. Throws std::runtime_error on failure; the destructor
  // then stops whatever was started.
  void Init(const std::string& serial_number, bool lite);

  QelSt InitMiddleware(const std::string& serial_number, bool lite);

  // Waits at most timeout_sec until both remote-procedure pairs see the
  // robot's ends. The state stream and the procedures live on different
  // participants, so the states can arrive while the procedures are still
  // being discovered; a request written then is lost and its call waits out
  // its budget for nothing. Returns whether both matched.
  bool WaitForRemoteProcedures(double timeout_sec) const;

  void MonitorConnection(const RealtimeStatesSub& states);
  void MonitorTimeliness(const RealtimeStatesSub& states);

  // One poll of the timeliness monitor (every 1 ms), `now_ns` its
  // CLOCK_MONOTONIC time.
  void PollTimeliness(const RealtimeStatesSub& states, int64_t now_ns);
  // A fresh count of late-command reports (caller's thread): the count, a
  // raised timeliness_limit_reached and a report that the monitor has not
  // counted yet are dropped, and timeliness_epoch moves on. Excludes the
  // monitor's poll, so no report counted before it raises the flag after it.
  void ResetTimeliness();

  korvel::middleware2::DefaultNode default_node;
  korvel::middleware2::RealtimeUdpNode rt_udp_node;
  HYBDataRpc data_rpc;
  HYBDataStream data_stream;
  HYBLogEvent log_event;
  RealtimeStatesSub states_sub;
  MotionCommandsPub commands_pub;
  OperationsRPC operations_rpc;
  std::thread connection_monitor;
  std::thread timeliness_monitor;
  std::atomic<bool> connected{false};
  std::atomic<bool> timeliness_limit_reached{false};
  std::atomic<bool> stop_monitors{false};
  std::shared_ptr<korvel::middleware2::FastDDSPublisher<std_msgs::msg::BoolPubSubType>>
      heartbeat_pub;
  bool verbose = false;
  // The caller's whitelist, named in the connection failure when one of its
  // addresses is on no interface of this host.
  std::vector<std::string> whitelist;
  std::atomic<uint32_t> timeliness_failure_limit{3};

  // The timeliness monitor's count, taken by its poll and by
  // ResetTimeliness (never on a 1 ms path).
  std::mutex timeliness_mutex;
  uint32_t timeliness_failures = 0;
  uint32_t timeliness_quiet_polls = 0;
  int64_t timeliness_first_ns = 0;  // when the count's first report was counted
  // The figures of the count that raised timeliness_limit_reached, written
  // before the flag is raised, read by the streaming call that clears it.
  std::atomic<uint32_t> raised_reports{0};
  std::atomic<uint32_t> raised_limit{0};
  std::atomic<int64_t> raised_first_ns{0};
  std::atomic<int64_t> raised_last_ns{0};
  // Moves on with every ResetTimeliness: the streaming calls begin their
  // pace record afresh when they see a new value.
  std::atomic<uint32_t> timeliness_epoch{0};
};

// The addresses of `whitelist` that no interface of this host holds. Empty
// when every one is this host's, or when the interfaces cannot be read.
std::vector<std::string> AddressesNotOnThisHost(const std::vector<std::string>& whitelist);

}  // namespace zum_impl
}  // namespace korvel
