// korvel_bench_vyt_wan_link: one-way delay of the transparent WAN link
// through the TCP relay at 0 ms injected delay, next to a bare Fast DDS TCP
// pair on the same kind of participant, in the same run.
//
// This process is the TCP server side of both: the link (DataStreamOverWAN,
// pair 0) and a bare reader of the same message (best effort, keep last 1) on
// its own RealtimeTcpNode; each through its own relay (sim/tcp_relay.h, no
// delay). A second process (this program with --sender) is the client side:
// every 1 ms it writes one sample through the link (its triple buffer; the
// link's publishing thread sends it within 1 ms) and one through a bare
// writer (asynchronous, as the link's), alternating the order, each stamped
// with CLOCK_MONOTONIC (shared by the processes of the machine). The
// receiver stamps the arrival: the bare reader in its callback, the link by
// a thread that polls the link's incoming triple buffer. TCP_NODELAY is on
// in both participants.
//
//   korvel_bench_vyt_wan_link [--count N] [--help]
//
// Prints p50/p90/p99 of write-to-arrival for both paths and their ratio. The
// link's figure includes the hand-over to its 1 ms publishing thread (0 to
// 1 ms, 0.5 ms on average), which the bare path does not have; the ratio is
// also given with that half period taken off. Root, private namespace:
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

#include "bench/vyt_client/bench_support.h"
#include "middleware2/fastdds_publisher.h"
#include "middleware2/fastdds_subscriber.h"
#include "middleware2/participant_nodes.h"
#include "sim/tcp_relay.h"
#include "vyt_client/data_stream_over_wan.h"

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

int Sender() {
  auto link = std::make_shared<DataStreamOverWAN>(0, Cfg(false));
  korvel::middleware2::RealtimeTcpNode node("bare", false, "127.0.0.2", kBarePort, kBareDomain, {"127.0.0.1"});
  auto pub = std::make_shared<korvel::middleware2::FastDDSPublisher<MsgType>>(node.participant, kBareTopic);
  pub->InitializeRealtimeSocketProfile(false);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    Msg m;
    auto next = std::chrono::steady_clock::now();
    for (uint64_t i = 0; !stop.load(); ++i) {
      next += 1ms;
      std::this_thread::sleep_until(next);
      if (i % 2 == 0) {
        m.milliseconds_since_epoch(MonoNs());
        link->WriteDataToTripleBufAndPub(m);
        m.milliseconds_since_epoch(MonoNs());
        pub->writer->write(&m);
      } else {
        m.milliseconds_since_epoch(MonoNs());
        pub->writer->write(&m);
        m.milliseconds_since_epoch(MonoNs());
        link->WriteDataToTripleBufAndPub(m);
      }
    }
  });
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line) && line != "quit") {
  }
  stop.store(true);
  sender.join();
  return 0;
}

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
};

double Q(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t count = 5000;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      std::printf(
          "korvel_bench_vyt_wan_link [--count N]\n"
          "  One-way delay of the transparent WAN link through the TCP relay (no injected delay)\n"
          "  next to a bare Fast DDS TCP writer and reader, in the same run; two processes.\n");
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
    korvel_bench::Child sender({"/proc/self/exe", "--sender"});
    if (!sender.WaitFor("ready", 30)) throw std::runtime_error("the sender did not start");
    const auto end = std::chrono::steady_clock::now() + 30s;
    while ((!link_seen.load() || !sub->WaitForMatch(0.0)) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(1s);
    recording.store(true);
    const auto stop_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(count * 3 + 5000);
    while ((link_series.size() < count || bare_series.size() < count) && std::chrono::steady_clock::now() < stop_at) {
      std::this_thread::sleep_for(50ms);
    }
    recording.store(false);
    stop.store(true);
    poller.join();
    sender.Write("quit");

    const std::vector<double> l = link_series.us, b = bare_series.us;
    std::printf("one-way delay through the relay (0 ms injected), write to arrival, us\n");
    std::printf("  transparent WAN link  n %5zu  p50 %8.1f  p90 %8.1f  p99 %8.1f\n", l.size(), Q(l, 0.5), Q(l, 0.9),
                Q(l, 0.99));
    std::printf("  bare Fast DDS TCP     n %5zu  p50 %8.1f  p90 %8.1f  p99 %8.1f\n", b.size(), Q(b, 0.5), Q(b, 0.9),
                Q(b, 0.99));
    if (!l.empty() && !b.empty()) {
      std::printf("  ratio link / bare: p50 %.2f  p90 %.2f\n", Q(l, 0.5) / Q(b, 0.5), Q(l, 0.9) / Q(b, 0.9));
      std::printf("  ratio with the 500 us average hand-over to the 1 ms publishing thread taken off: p50 %.2f\n",
                  (Q(l, 0.5) - 500.0) / Q(b, 0.5));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
