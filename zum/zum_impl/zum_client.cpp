/*
 * Brings up a robot link in a fixed order, then watches it from two threads until destruction. The
 * constructor creates the participants, Init creates the endpoints on them and, unless lite is
 * set, starts both monitors and blocks until the connection monitor sets connected. That monitor
 * writes heartbeats and judges the link by whether the state message count moves; the other counts
 * lateness reports and raises a flag with its figures. Results reach other threads through
 * atomics, while timeliness_mutex guards the running count, which ResetTimeliness clears from the
 * caller's thread.
 */
#include "zum/zum_impl/zum_client.h"

#include <spdlog/spdlog.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>

#include "runtime/base/interrupt.h"
#include "zum/robot.h"
#include "zum/zum_impl/connect_wait.h"
#include "zum/zum_impl/topic_names.h"

namespace korvel {
namespace zum_impl {

// Has external linkage, unlike the constants below. Init reads it once, so a change applies to the
// next Init and not to a wait already running.
std::atomic<int> g_connect_wait_rounds{kConnectWaitRounds};

namespace {

// The construction's waits look for an interrupt at least this often.
constexpr auto kInterruptSlice = std::chrono::milliseconds(20);
// Serves both as the monitor's sleep and as the amount added to quiet_ms per silent round, so the
// two stay in step.
constexpr int kHeartbeatPeriodMs = 50;
constexpr auto kHeartbeatPeriod = std::chrono::milliseconds(kHeartbeatPeriodMs);
constexpr int kLinkQuietLimitMs = 1000;
constexpr auto kTimelinessPollPeriod = std::chrono::milliseconds(1);
// Compared with a strict greater-than, so the 10000th report-free poll in a row clears the count:
// about ten seconds at 1 ms per poll, longer when sleeps overrun.
constexpr uint32_t kTimelinessQuietPolls = 9999;

}  // namespace

ZUMClient::ZUMClient(const std::vector<std::string>& interface_whitelist, bool verbose_flag)
    : default_node("korvel_zum_default_node", 0, kRobotDomainId, interface_whitelist),
      rt_udp_node("korvel_zum_rt_udp_node", kRobotDomainId, interface_whitelist),
      verbose(verbose_flag),
      whitelist(interface_whitelist) {}

std::vector<std::string> AddressesNotOnThisHost(const std::vector<std::string>& whitelist) {
  std::vector<std::string> missing;
  ifaddrs* list = nullptr;
  // The empty test comes first, so no list is allocated on that path. An unreadable interface list
  // gives the same empty result as a whitelist with nothing missing.
  if (whitelist.empty() || getifaddrs(&list) != 0) return missing;
  for (const auto& address : whitelist) {
    in_addr wanted{};
    // Entries that are not dotted IPv4 text are skipped, not reported as missing, because only
    // IPv4 addresses are compared here.
    if (inet_pton(AF_INET, address.c_str(), &wanted) != 1) continue;
    bool found = false;
    for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
      // getifaddrs can return an interface without an address, so the null test must precede the
      // family test.
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
      found = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == wanted.s_addr;
    }
    if (!found) missing.push_back(address);
  }
  freeifaddrs(list);
  return missing;
}

// Both threads use members of this object, so they must be joined before any member is destroyed;
// a std::thread still joinable at its own destruction would also terminate the process. After a
// lite or early-failed Init the threads were never started, which the joinable tests cover.
ZUMClient::~ZUMClient() {
  stop_monitors.store(true);
  if (connection_monitor.joinable()) {
    connection_monitor.join();
    spdlog::debug("Connection monitor thread exited");
  }
  if (timeliness_monitor.joinable()) {
    timeliness_monitor.join();
    spdlog::debug("Timeliness monitor thread exited");
  }
  if (verbose) spdlog::info(">>>>> Korvel ZUM exited <<<<<");
  // Members go in reverse order: the heartbeat writer and every endpoint
  // before the two participants.
}

void ZUMClient::Init(const std::string& serial_number, bool lite) {
  // The participants took their time: an interrupt that came meanwhile ends
  // the construction before anything else is set up.
  korvel::base::ThrowIfInterrupted();
  if (InitMiddleware(serial_number, lite).code != kStatusOk) {
    throw std::runtime_error("[korvel::zum::Robot] Failed to start communication services");
  }
  // A lite client has no heartbeat_pub, which MonitorConnection dereferences unchecked, so it must
  // leave before the monitors start. It also returns without waiting for the robot, and connected
  // stays false.
  if (lite) return;

  // std::thread copies its arguments, so cref is needed to make the monitor watch this member
  // itself.
  connection_monitor = std::thread(&ZUMClient::MonitorConnection, this, std::cref(states_sub));
  timeliness_monitor = std::thread(&ZUMClient::MonitorTimeliness, this, std::cref(states_sub));

  if (verbose) spdlog::info("[korvel::zum::Robot] Searching for [{}] ...", serial_number);

  // Up to `rounds` steps of kConnectWaitStep, each slept in slices that
  // look for an interrupt.
  const int rounds = g_connect_wait_rounds.load();
  const auto deadline = std::chrono::steady_clock::now() + rounds * kConnectWaitStep;
  korvel::base::ThrowIfInterrupted();
  while (!connected.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // The explicit duration type lets min compare the clock's own unit with milliseconds. Taking
    // the smaller value keeps the last sleep from running past the deadline.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, kInterruptSlice));
    korvel::base::ThrowIfInterrupted();
  }
  // Checked again because the link may have come up during the last sleep, after which the loop
  // can leave through the deadline.
  if (connected.load()) return;
  std::string text =
      "[korvel::zum::Robot] Failed to connect to [" + serial_number +
      "]. Please check that: a) Remote mode (Ethernet) is enabled on the target robot; b) "
      "Ethernet connection with the target robot is established; c) The specified serial "
      "number of the target robot is correct; d) No firewall is active or this ZUM program is "
      "whitelisted; e) ZUM version is compatible with the target robot's software version";
  // A whitelisted address that this host does not have leaves DDS without
  // an interface towards the robot: the likeliest cause, so it is named.
  const auto missing = AddressesNotOnThisHost(whitelist);
  for (std::size_t k = 0; k < missing.size(); ++k) {
    text += (k == 0 ? ". The network interface whitelist names " : ", ") + ("[" + missing[k] + "]");
  }
  if (!missing.empty()) {
    text += ", which no interface of this host holds: name this host's address towards the robot, or none";
  }
  throw std::runtime_error(text);
}

// Both waits draw on one budget: with 2.0 seconds, if operations_rpc matches after 1.5, data_rpc
// has 0.5 left. A zero or negative timeout returns false without asking either.
bool ZUMClient::WaitForRemoteProcedures(double timeout_sec) const {
  // Waited in slices of kInterruptSlice, so that an interrupt ends it.
  const auto start = std::chrono::steady_clock::now();
  const double slice = std::chrono::duration<double>(kInterruptSlice).count();
  auto used = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  for (;;) {
    korvel::base::ThrowIfInterrupted();
    const double left = timeout_sec - used();
    if (left <= 0.0) return false;
    if (operations_rpc.WaitForServer(std::min(left, slice))) break;
  }
  for (;;) {
    korvel::base::ThrowIfInterrupted();
    const double left = timeout_sec - used();
    if (left <= 0.0) return false;
    if (data_rpc.WaitForServer(std::min(left, slice))) return true;
  }
}

QelSt ZUMClient::InitMiddleware(const std::string& serial_number, bool lite) {
  const std::string suffix = TopicSuffix(serial_number);
  spdlog::debug("[korvel::zum::Robot] Middleware topic suffix: [{}]", suffix);
  spdlog::debug("[korvel::zum::Robot] Starting communication services ...");

  // Each endpoint takes a while on a busy host: an interrupt is looked for
  // before each.
  auto failed = [](const QelSt& st) {
    // Runs even when the endpoint succeeded, so an interrupt leaves by exception and takes
    // precedence over a failure status.
    korvel::base::ThrowIfInterrupted();
    return st.code > 299999;
  };

  // A lite client gets just states_sub, operations_rpc and data_rpc; the heartbeat, command, data
  // stream and log endpoints are skipped.
  if (!lite) {
    const std::string topic = kTopicHeartbeat + suffix;
    spdlog::debug("[korvel::zum::Robot] Creating publisher on topic: {}", topic);
    // On the default participant: the heartbeat is written by an ordinary
    // thread, and a writer of the real-time participant can hold that
    // participant's send lock, which the 1 ms command writes wait for.
    auto pub = std::make_shared<
        korvel::middleware2::FastDDSPublisher<std_msgs::msg::BoolPubSubType>>(
        default_node.participant, topic);
    pub->InitializeRealtimeSocketProfile(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    heartbeat_pub = std::move(pub);

    QelSt st = commands_pub.Init(rt_udp_node, suffix);
    if (failed(st)) return st;
  }
  {
    QelSt st = states_sub.Init(rt_udp_node, suffix);
    if (failed(st)) return st;
    st = operations_rpc.Init(default_node, suffix);
    if (failed(st)) return st;
  }
  if (!lite) {
    QelSt st = data_stream.Init(rt_udp_node, suffix, serial_number);
    if (failed(st)) return st;
    st = log_event.Init(default_node, suffix);
    if (failed(st)) return st;
  }
  {
    QelSt st = data_rpc.Init(default_node, suffix);
    if (failed(st)) return st;
  }
  spdlog::debug("[korvel::zum::Robot] Communication services started");
  return StatusOk();
}

void ZUMClient::MonitorConnection(const RealtimeStatesSub& states) {
  std_msgs::msg::Bool heartbeat;  // data false, never changed
  uint64_t last_count = 0;
  // Starts at the limit so that the link begins as down: a first round without samples makes it
  // 1050, above 1000.
  int quiet_ms = kLinkQuietLimitMs;
  bool reported_up = false;

  while (!stop_monitors.load()) {
    std::this_thread::sleep_for(kHeartbeatPeriod);

    // The write stands left of the && so that heartbeats go out whether or not verbose is set.
    if (!heartbeat_pub->writer->write(&heartbeat) && verbose) {
      spdlog::warn("[korvel::zum::Robot] Missed 1 heartbeat signal transmission");
    }

    bool up;
    const uint64_t count = states.MessageCount();
    if (count != last_count) {
      last_count = count;
      quiet_ms = 0;
      up = true;
    } else {
      // Stops growing once past the limit, so a long outage cannot overflow it. After the last
      // sample, twenty silent rounds reach 1000 and still count as up; the twenty-first gives 1050
      // and reports the link down.
      if (quiet_ms <= kLinkQuietLimitMs) quiet_ms += kHeartbeatPeriodMs;
      up = quiet_ms <= kLinkQuietLimitMs;
    }

    if (up && !reported_up) {
      reported_up = true;
      if (verbose) spdlog::info("[korvel::zum::Robot] Connected to the robot");
    } else if (!up && reported_up) {
      reported_up = false;
      if (verbose) {
        spdlog::warn("[korvel::zum::Robot] Disconnected from the robot, waiting for reconnection ...");
      }
    }
    connected.store(up);
  }
}

void ZUMClient::MonitorTimeliness(const RealtimeStatesSub& states) {
  while (!stop_monitors.load()) {
    std::this_thread::sleep_for(kTimelinessPollPeriod);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::lock_guard<std::mutex> lock(timeliness_mutex);
    PollTimeliness(states, static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  }
}

void ZUMClient::PollTimeliness(const RealtimeStatesSub& states, int64_t now_ns) {
  uint32_t& failures = timeliness_failures;
  uint32_t& quiet_polls = timeliness_quiet_polls;
  // Loaded once per poll, so the logged limit, the comparison and the published figure agree even
  // if another thread changes it meanwhile.
  const uint32_t limit = timeliness_failure_limit.load(std::memory_order_relaxed);
  if (states.TimelinessFailed()) {
    if (failures == 0) timeliness_first_ns = now_ns;
    ++failures;
    // Each report restarts the quiet run, so spaced reports still add up: with limit 3, reports
    // separated by 4000 quiet polls raise the flag on the third.
    quiet_polls = 0;
    if (verbose) {
      spdlog::warn(
          "[korvel::zum::Robot] Timeliness failure: real-time command messages that failed to "
          "arrive the server in time have reached 1% within 2 seconds. Failure counter: {}/{}",
          failures, limit);
    }
  } else {
    ++quiet_polls;
    if (quiet_polls > kTimelinessQuietPolls && failures != 0) {
      failures = 0;
      if (verbose) spdlog::info("[korvel::zum::Robot] Timeliness failure counter has been reset");
    }
  }
  // Reaching the limit or passing it raises the flag, so a limit lowered
  // below the current count takes effect at once.
  if (failures >= limit) {
    raised_reports.store(failures, std::memory_order_relaxed);
    raised_limit.store(limit, std::memory_order_relaxed);
    // With a limit of 0 this branch runs on every poll, even with no report counted; the
    // first-report time is then given as 0 instead of a stale one.
    raised_first_ns.store(failures != 0 ? timeliness_first_ns : 0, std::memory_order_relaxed);
    raised_last_ns.store(now_ns, std::memory_order_relaxed);
    timeliness_limit_reached.store(true);  // publishes the figures above
    failures = 0;
  }
}

void ZUMClient::ResetTimeliness() {
  std::lock_guard<std::mutex> lock(timeliness_mutex);
  // Called for its side effect, with the result discarded.
  states_sub.TimelinessFailed();  // a report not counted yet
  timeliness_failures = 0;
  timeliness_quiet_polls = 0;
  timeliness_first_ns = 0;
  timeliness_limit_reached.store(false);
  timeliness_epoch.fetch_add(1);
}

}  // namespace zum_impl
}  // namespace korvel
