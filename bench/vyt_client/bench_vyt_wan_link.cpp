// korvel_bench_vyt_wan_link: one-way delay of the transparent WAN link
// through the TCP relay at 0 ms injected delay, next to a bare Fast DDS TCP
// pair on the same kind of participant with the same QoS, in the same run.
//
// This process is the TCP server side of both: the link (DataStreamOverWAN,
// pair 0) and a bare reader of the same message (real-time profile: best
// effort, keep last 1) on its own RealtimeTcpNode; each through its own relay
// (sim/tcp_relay.h, no delay). A second process (this program with --sender)
// is the client side: a link and a bare writer (real-time profile,
// asynchronous, as the link's writer). TCP_NODELAY is on in both
// participants. Every 1 ms the sender writes one sample on each path,
// alternating the order, each stamped with CLOCK_MONOTONIC (shared by the
// processes of the machine). The receiver stamps the arrival: the bare
// reader in its callback, the link by a thread that polls the link's
// incoming triple buffer. Two phases, one after the other:
//
//   DDS hop     the sender hands the sample straight to the link's process
//               (which writes it on the link's data writer), bypassing the
//               link's publishing thread; reference: the bare writer, in
//               the sender's own process. The difference is what running
//               the link's participant in a process of its own costs.
//   whole link  the sender leaves the sample in the link's outgoing triple
//               buffer, as a client's step does, and the link's 1 ms
//               publishing thread sends it; reference: the bare writer fed
//               the same way, through a triple buffer and a thread that
//               sleeps 1 ms after each pass.
//
//   korvel_bench_vyt_wan_link [--count N] [--help]
//
// Prints p50/p90/p99 of write-to-arrival per path and phase, and the ratio
// of each link figure to its reference. Root, private namespace:
//   unshare -n sh -c 'ip link set lo up && SKIP_DEFAULT_XML_FILE=1 ./korvel_bench_vyt_wan_link'
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/stats.h"
#include "bench/vyt_client/bench_support.h"
#include "harness/child_process.h"
#include "middleware2/fastdds_publisher.h"
#include "middleware2/fastdds_subscriber.h"
#include "middleware2/participant_nodes.h"
#include "sim/tcp_relay.h"
#include "vyt_client/data_stream_over_wan.h"
#include "runtime/base/triple_buffer.h"

using korvel::vyt_client::DataStreamOverWAN;
using Msg = teleop_msgs::msg::CartTeleopData;
using MsgType = teleop_msgs::msg::CartTeleopDataPubSubType;
using namespace std::chrono_literals;

namespace {

constexpr uint16_t kLinkPort = 17580;
constexpr uint16_t kBarePort = 17582;
constexpr unsigned kBareDomain = 3;
const char* kBareTopic = "korvel_vyt_bench/bare_tx";

int64_t MonoNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

korvel::vyt::NetworkCfg Cfg(bool server) {
  korvel::vyt::NetworkCfg c;
  c.is_tcp_server = server;
  c.public_ipv4_address = "127.0.0.2";
  c.listening_port = kLinkPort;
  c.lan_interface_whitelist = {"127.0.0.1"};
  c.wan_interface_whitelist = {"127.0.0.1"};
  return c;
}

// The sender's two paths per phase: 0 = DDS hop (straight to the link's process), 1 = whole
// link (through a triple buffer and a 1 ms publishing thread on both paths).
int Sender() {
  auto link = std::make_shared<DataStreamOverWAN>(0, Cfg(false));
  korvel::middleware2::RealtimeTcpNode node("bare", false, "127.0.0.2", kBarePort, kBareDomain, {"127.0.0.1"});
  auto pub = std::make_shared<korvel::middleware2::FastDDSPublisher<MsgType>>(node.participant, kBareTopic);
  pub->InitializeRealtimeSocketProfile(false);
  std::atomic<bool> stop{false};
  std::atomic<int> phase{0};
  // The bare path's publishing thread for the whole-link phase: the same
  // loop as the link's own (send the newest sample if there is one, then
  // sleep 1 ms).
  korvel::base::TripleBuffer<Msg> bare_tx;
  std::thread bare_pub([&] {
    while (!stop.load()) {
      if (bare_tx.HasNewData()) {
        if (Msg* m = bare_tx.Read()) (void)pub->writer->write(m);
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  std::thread sender([&] {
    Msg m;
    auto next = std::chrono::steady_clock::now();
    for (uint64_t i = 0; !stop.load(); ++i) {
      next += 1ms;
      std::this_thread::sleep_until(next);
      const bool whole = phase.load() == 1;
      auto send_link = [&] {
        m.milliseconds_since_epoch(MonoNs());
        if (whole) {
          link->WriteDataToTripleBufAndPub(m);
        } else {
          link->link_process().WriteMessage(m);
        }
      };
      auto send_bare = [&] {
        m.milliseconds_since_epoch(MonoNs());
        if (whole) {
          bare_tx.Write(m);
        } else {
          (void)pub->writer->write(&m);
        }
      };
      if (i % 2 == 0) {
        send_link();
        send_bare();
      } else {
        send_bare();
        send_link();
      }
    }
  });
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line) && line != "quit") {
    if (line == "whole") phase.store(1);
  }
  stop.store(true);
  sender.join();
  bare_pub.join();
  return 0;
}

using korvel_bench::Percentile;

struct Series {
  std::mutex m;
  std::vector<double> us;
  std::size_t limit = 0;
  void Add(double v) {
    std::lock_guard<std::mutex> lock(m);
    if (us.size() < limit) us.push_back(v);
  }
  std::size_t size() {
    std::lock_guard<std::mutex> lock(m);
    return us.size();
  }
  std::vector<double> Take() {
    std::lock_guard<std::mutex> lock(m);
    std::vector<double> out;
    out.swap(us);
    us.reserve(limit);
    return out;
  }
};

void Row(const char* name, const std::vector<double>& v) {
  std::printf("  %-34s n %5zu  p50 %8.1f  p90 %8.1f  p99 %8.1f\n", name, v.size(), Percentile(v, 50),
              Percentile(v, 90), Percentile(v, 99));
}

void Ratio(const char* what, const std::vector<double>& link, const std::vector<double>& ref) {
  if (link.empty() || ref.empty()) {
    std::printf("  %s: no ratio (a path delivered nothing)\n", what);
    return;
  }
  std::printf("  %s: ratio link / reference p50 %.2f  p90 %.2f\n", what, Percentile(link, 50) / Percentile(ref, 50),
              Percentile(link, 90) / Percentile(ref, 90));
}


}  // namespace

int main(int argc, char** argv) {
  std::size_t count = 5000;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      std::printf(
          "korvel_bench_vyt_wan_link [--count N]\n"
          "  One-way delay of the transparent WAN link through the TCP relay (no injected delay)\n"
          "  next to a bare Fast DDS TCP writer and reader, in the same run; two processes.\n"
          "  Two phases of N samples per path (default 5000): the DDS hop (writes handed\n"
          "  straight to the link's process against the bare writer) and the whole path (the link's\n"
          "  triple buffer and 1 ms publishing thread against the bare writer behind the same\n"
          "  kind of thread).\n");
      return 0;
    } else if (!std::strcmp(argv[i], "--sender")) {
      return Sender();
    } else if (!std::strcmp(argv[i], "--count") && i + 1 < argc) {
      count = static_cast<std::size_t>(std::atol(argv[++i]));
    } else {
      std::fprintf(stderr, "unknown argument %s (see --help)\n", argv[i]);
      return 2;
    }
  }
  try {
    korvel::sim::TcpRelay link_relay({"127.0.0.2", kLinkPort, "127.0.0.1", kLinkPort});
    korvel::sim::TcpRelay bare_relay({"127.0.0.2", kBarePort, "127.0.0.1", kBarePort});
    auto link = std::make_shared<DataStreamOverWAN>(0, Cfg(true));
    korvel::middleware2::RealtimeTcpNode node("bare", true, "127.0.0.2", kBarePort, kBareDomain, {"127.0.0.1"});
    Series link_series, bare_series;
    link_series.limit = bare_series.limit = count;
    std::atomic<bool> recording{false};
    Msg bare_msg;
    auto sub = std::make_shared<korvel::middleware2::FastDDSSubscriber<MsgType>>(
        node.participant, kBareTopic,
        [&] {
          const int64_t now = MonoNs();
          if (recording.load()) bare_series.Add(static_cast<double>(now - bare_msg.milliseconds_since_epoch()) / 1000.0);
        },
        &bare_msg, 1);
    sub->InitializeRealtimeSocketProfile();
    std::atomic<bool> stop{false};
    std::atomic<bool> link_seen{false};
    std::thread poller([&] {
      while (!stop.load()) {
        if (const Msg* m = link->SubDataFromTripleBuf()) {
          const int64_t now = MonoNs();
          link_seen.store(true);
          if (recording.load()) link_series.Add(static_cast<double>(now - m->milliseconds_since_epoch()) / 1000.0);
        }
      }
    });
    korvel_test::ChildProcess sender({"/proc/self/exe", "--sender"});
    if (sender.ReadUntil("ready", std::chrono::seconds(30)).empty()) {
      throw std::runtime_error("the sender did not start");
    }
    const auto end = std::chrono::steady_clock::now() + 30s;
    while ((!link_seen.load() || !sub->WaitForMatch(0.0)) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(1s);
    // One phase: records `count` samples of each path (or gives up after
    // 3 ms per sample plus 5 s) and returns them.
    auto measure = [&](std::vector<double>& l, std::vector<double>& b) {
      link_series.Take();
      bare_series.Take();
      recording.store(true);
      const auto stop_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(count * 3 + 5000);
      while ((link_series.size() < count || bare_series.size() < count) && std::chrono::steady_clock::now() < stop_at) {
        std::this_thread::sleep_for(50ms);
      }
      recording.store(false);
      l = link_series.Take();
      b = bare_series.Take();
    };
    std::vector<double> hop_link, hop_bare, whole_link, whole_bare;
    measure(hop_link, hop_bare);
    sender.SendLine("whole");
    std::this_thread::sleep_for(500ms);  // samples of the first phase still in flight
    measure(whole_link, whole_bare);
    stop.store(true);
    poller.join();
    sender.SendLine("quit");

    std::printf("one-way delay through the relay (0 ms injected), write to arrival, us\n");
    std::printf("DDS hop (the sender hands the sample straight to the link's process):\n");
    Row("transparent WAN link's writer", hop_link);
    Row("bare Fast DDS TCP writer", hop_bare);
    Ratio("DDS hop", hop_link, hop_bare);
    std::printf("whole path (triple buffer, then a 1 ms publishing thread):\n");
    Row("transparent WAN link", whole_link);
    Row("bare writer behind the same thread", whole_bare);
    Ratio("whole path", whole_link, whole_bare);
    if (!whole_link.empty() && !hop_link.empty()) {
      std::printf("  hand-over to the link's publishing thread, p50 of whole path - p50 of DDS hop: %.1f us\n",
                  Percentile(whole_link, 50) - Percentile(hop_link, 50));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
