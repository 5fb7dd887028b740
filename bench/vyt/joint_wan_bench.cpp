// korvel_bench_joint_wan: the joint WAN link's one-way delay beside a bare
// Fast DDS TCP pair, the age of the peer's message when a step reads it,
// and the cost of one control step.
//
//   korvel_bench_joint_wan [--count N] [--cycles N] [--help]
//
// 1. Link delay, two processes on loopback (this program, started again
//    with --peer, is the receiving side). Every 1 ms this process stamps a
//    message (CLOCK_MONOTONIC in the position fields) and sends it twice,
//    half a period apart and in alternating order: through the link
//    (JointWanLink: FillOutgoing, then one pass of the publishing thread)
//    and through a bare Fast DDS TCP pair written directly on the Fast DDS
//    API with the same QoS (best effort, keep last 1, asynchronous writer,
//    TCP no-delay). The receiver stamps each arrival in its callback.
//    --count messages each (default 5000): one-way p50/p90 of both and the
//    ratio link/bare (goal <= 1.1).
// 2. Age at the step: the same with the link's own 1 ms publishing thread
//    (the step fills, the thread sends), the receiver reading the newest
//    message every 1 ms as a step does: p50/p90 of its age, beside the bare
//    pair's newest message sampled the same way.
// 3. Step cost: one JointTeleopWAN against a simulated robot in another
//    process (korvel_sim_robot), its step run on this thread every 1 ms
//    for --cycles cycles (default 3000) with inertia shaping on every
//    joint, holding (no peer message), then coupled (a peer message next to
//    the robot handed to the link before each step, so that every cycle
//    follows it and runs every check): run time p50/p90 and heap
//    allocations per cycle (goal 0).
// 4. Reaction: the same controller on its 1 ms loop; the simulator stops
//    all traffic (--runs times, default 20); the age of the robot's last
//    sample when the step halts: p50 and max.
//
// Run as root inside a private network namespace:
//   unshare -n sh -c 'ip link set lo up && SKIP_DEFAULT_XML_FILE=1 ./korvel_bench_joint_wan'
// The VM's host pauses it for tens of ms at times: medians mean something,
// the tails describe the host.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/rtps/transport/TCPv4TransportDescriptor.h>
#include <fastrtps/utils/IPLocator.h>

#include "middleware2/qos_profiles.h"
#include "bench/common/bench_options.h"
#include "bench/common/stats.h"
#include "harness/sim_process.h"
#include "bench/common/sim_ready.h"
#include "vyt/detail/controller_frame.h"
#include "vyt/detail/test_seam.h"
#include "vyt/joint_wan_link.h"

// --- allocations of the stepping thread --------------------------------------
// The stepping thread arms itself (t_armed) for its steps; see the header.
#include "harness/alloc_counter.h"

namespace {

namespace dds = eprosima::fastdds::dds;
using korvel::vyt::NetworkCfg;
using korvel::vyt::detail::JointWanLink;
using Message = teleop_msgs::msg::JointTeleopData;

constexpr unsigned kPortLink = 17780;
constexpr unsigned kPortBare = 17781;
constexpr uint64_t kMask48 = (uint64_t{1} << 48) - 1;

int64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

void SleepUntil(int64_t t_ns) {
  timespec t{static_cast<time_t>(t_ns / 1000000000LL), static_cast<long>(t_ns % 1000000000LL)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
  }
}

// The stamp (48 bits of ns) in three 16-bit pieces, exact in floats; the
// phase tag in the fourth position.
void Stamp(double* q, int64_t t_ns, int phase) {
  const uint64_t v = static_cast<uint64_t>(t_ns) & kMask48;
  q[0] = static_cast<double>(v & 0xFFFF);
  q[1] = static_cast<double>((v >> 16) & 0xFFFF);
  q[2] = static_cast<double>((v >> 32) & 0xFFFF);
  q[3] = phase;
  for (int j = 4; j < 7; ++j) q[j] = 0.0;
}

// Age in us of a stamp read back from a message.
double AgeUs(const Message& m, int64_t now_ns) {
  const uint64_t v = static_cast<uint64_t>(m.positions()[0]) | (static_cast<uint64_t>(m.positions()[1]) << 16) |
                     (static_cast<uint64_t>(m.positions()[2]) << 32);
  const uint64_t now = static_cast<uint64_t>(now_ns) & kMask48;
  return static_cast<double>((now - v) & kMask48) / 1000.0;
}

using korvel_bench::Percentile;

NetworkCfg LinkCfg(bool server) {
  NetworkCfg cfg;
  cfg.is_tcp_server = server;
  cfg.public_ipv4_address = "127.0.0.1";
  cfg.listening_port = kPortLink;
  cfg.lan_interface_whitelist = {"127.0.0.1"};
  cfg.wan_interface_whitelist = {"127.0.0.1"};
  return cfg;
}

// --- the bare Fast DDS TCP pair ----------------------------------------------

class BareEnd : public dds::DataReaderListener {
 public:
  explicit BareEnd(bool server) : type_(new teleop_msgs::msg::JointTeleopDataPubSubType()) {
    dds::DomainParticipantQos qos;
    qos.name("bare_tcp");
    qos.transport().use_builtin_transports = false;
    auto tcp = std::make_shared<eprosima::fastdds::rtps::TCPv4TransportDescriptor>();
    tcp->enable_tcp_nodelay = true;
    tcp->interfaceWhiteList.push_back("127.0.0.1");
    if (server) {
      tcp->set_WAN_address("127.0.0.1");
      tcp->add_listener_port(kPortBare);
    } else {
      eprosima::fastrtps::rtps::Locator_t peer;
      peer.kind = LOCATOR_KIND_TCPv4;
      eprosima::fastrtps::rtps::IPLocator::setIPv4(peer, "127.0.0.1");
      eprosima::fastrtps::rtps::IPLocator::setPhysicalPort(peer, kPortBare);
      qos.wire_protocol().builtin.initialPeersList.push_back(peer);
    }
    qos.transport().user_transports.push_back(tcp);
    participant_ = dds::DomainParticipantFactory::get_instance()->create_participant(1, qos);
    if (!participant_) throw std::runtime_error("bare participant");
    type_.register_type(participant_);
    topic_ = participant_->create_topic("bare_joint_wan", type_.get_type_name(), dds::TOPIC_QOS_DEFAULT);
    if (server) {
      publisher_ = participant_->create_publisher(dds::PUBLISHER_QOS_DEFAULT);
      dds::DataWriterQos wq = publisher_->get_default_datawriter_qos();
      korvel::middleware2::detail::ApplyRealtimeProfile(wq);
      wq.publish_mode().kind = dds::ASYNCHRONOUS_PUBLISH_MODE;
      writer_ = publisher_->create_datawriter(topic_, wq);
    } else {
      subscriber_ = participant_->create_subscriber(dds::SUBSCRIBER_QOS_DEFAULT);
      dds::DataReaderQos rq = subscriber_->get_default_datareader_qos();
      korvel::middleware2::detail::ApplyRealtimeProfile(rq);
      reader_ = subscriber_->create_datareader(topic_, rq, this);
    }
  }
  ~BareEnd() override {
    if (reader_) subscriber_->delete_datareader(reader_);
    if (writer_) publisher_->delete_datawriter(writer_);
    if (subscriber_) participant_->delete_subscriber(subscriber_);
    if (publisher_) participant_->delete_publisher(publisher_);
    if (topic_) participant_->delete_topic(topic_);
    dds::DomainParticipantFactory::get_instance()->delete_participant(participant_);
  }
  bool Write(Message& m) { return writer_->write(&m); }
  void on_data_available(dds::DataReader* reader) override {
    dds::SampleInfo info;
    if (reader->take_next_sample(&buffer_, &info) != eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK ||
        !info.valid_data) {
      return;
    }
    if (on_sample) on_sample(buffer_);
  }
  std::function<void(const Message&)> on_sample;

 private:
  dds::TypeSupport type_;
  dds::DomainParticipant* participant_ = nullptr;
  dds::Topic* topic_ = nullptr;
  dds::Publisher* publisher_ = nullptr;
  dds::Subscriber* subscriber_ = nullptr;
  dds::DataWriter* writer_ = nullptr;
  dds::DataReader* reader_ = nullptr;
  Message buffer_;
};

// --- receiving side (child process) -------------------------------------------

struct Series {
  std::mutex m;
  std::vector<double> one_way[3];  // by phase tag
  Message newest;
  bool have = false;
  void Add(const Message& msg) {
    const int64_t now = NowNs();
    std::lock_guard<std::mutex> lock(m);
    const int phase = static_cast<int>(msg.positions()[3]);
    if (phase >= 0 && phase < 3) one_way[phase].push_back(AgeUs(msg, now));
    newest = msg;
    have = true;
  }
};

void PrintSeries(const char* name, const std::vector<double>& v) {
  std::printf("%s %.1f %.1f %zu\n", name, Percentile(v, 50), Percentile(v, 90), v.size());
}

int RunPeer() {
  Series link_series, bare_series;
  JointWanLink link("BENCH-PEER", LinkCfg(false), [&](const Message& m) { link_series.Add(m); });
  BareEnd bare(false);
  bare.on_sample = [&](const Message& m) { bare_series.Add(m); };
  std::printf("ready\n");
  std::fflush(stdout);

  // Ages sampled every 1 ms, as a step reads the newest message.
  std::vector<double> age_link, age_bare;
  age_link.reserve(100000);
  age_bare.reserve(100000);
  std::atomic<bool> stop{false};
  std::thread sampler([&] {
    int64_t next = NowNs();
    while (!stop.load()) {
      next += 1000000;
      SleepUntil(next);
      const int64_t now = NowNs();
      const Message l = link.PeerSnapshot();
      if (static_cast<int>(l.positions()[3]) == 2) age_link.push_back(AgeUs(l, now));
      std::lock_guard<std::mutex> lock(bare_series.m);
      if (bare_series.have && static_cast<int>(bare_series.newest.positions()[3]) == 2) {
        age_bare.push_back(AgeUs(bare_series.newest, now));
      }
    }
  });
  bool said_matched = false;
  std::string line;
  while (true) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      if (!std::getline(std::cin, line) || line == "report") break;
    }
    if (!said_matched) {
      std::lock_guard<std::mutex> a(link_series.m);
      std::lock_guard<std::mutex> b(bare_series.m);
      if (link_series.have && bare_series.have) {
        std::printf("matched\n");
        std::fflush(stdout);
        said_matched = true;
      }
    }
  }
  stop.store(true);
  sampler.join();
  {
    std::lock_guard<std::mutex> a(link_series.m);
    std::lock_guard<std::mutex> b(bare_series.m);
    PrintSeries("link1", link_series.one_way[1]);
    PrintSeries("bare1", bare_series.one_way[1]);
    PrintSeries("link2", link_series.one_way[2]);
    PrintSeries("bare2", bare_series.one_way[2]);
  }
  PrintSeries("agelink", age_link);
  PrintSeries("agebare", age_bare);
  std::printf("end\n");
  std::fflush(stdout);
  return 0;
}

// --- sending side ---------------------------------------------------------------

struct Result {
  double p50 = 0, p90 = 0;
  size_t n = 0;
};

int LinkDelay(int count) {
  JointWanLink link("BENCH-SEND", LinkCfg(true));
  BareEnd bare(true);
  korvel_test::ChildProcess child;
  std::string line;
  if (!child.Start({"/proc/self/exe", "--peer"}) || child.ReadLine(std::chrono::seconds(30)) != "ready") {
    std::fprintf(stderr, "peer did not start\n");
    return 1;
  }
  double q[7], dq[7] = {0, 0, 0, 0, 0, 0, 0};
  Message bare_msg;
  auto send_link = [&](int phase, bool publish) {
    Stamp(q, NowNs(), phase);
    link.FillOutgoing(q, dq, 7);
    if (publish) link.PublishOnce();
  };
  auto send_bare = [&](int phase) {
    double b[7];
    Stamp(b, NowNs(), phase);
    for (int j = 0; j < 7; ++j) bare_msg.positions()[j] = static_cast<float>(b[j]);
    bare.Write(bare_msg);
  };
  // Warm-up until both paths have delivered (TCP discovery takes seconds).
  int64_t next = NowNs();
  bool matched = false;
  for (int i = 0; i < 30000 && !matched; ++i) {
    next += 1000000;
    SleepUntil(next);
    send_link(0, true);
    send_bare(0);
    matched = child.CountLines("matched") > 0;
  }
  if (!matched) {
    std::fprintf(stderr, "the two processes never matched\n");
    return 1;
  }
  for (int i = 0; i < 500; ++i) {  // settle
    next += 1000000;
    SleepUntil(next);
    send_link(0, true);
    send_bare(0);
  }
  // Phase 1: both written directly, half a period apart, order alternating.
  for (int i = 0; i < count; ++i) {
    next += 1000000;
    SleepUntil(next);
    if (i % 2 == 0) {
      send_link(1, true);
      SleepUntil(next + 500000);
      send_bare(1);
    } else {
      send_bare(1);
      SleepUntil(next + 500000);
      send_link(1, true);
    }
  }
  // Phase 2: the link's own publishing thread sends what the "step" fills.
  link.StartPublishing();
  for (int i = 0; i < count; ++i) {
    next += 1000000;
    SleepUntil(next);
    send_link(2, false);
    SleepUntil(next + 500000);
    send_bare(2);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (!child.SendLine("report")) return 1;
  std::map<std::string, Result> r;
  while (!(line = child.ReadLine(std::chrono::seconds(10))).empty() && line != "end") {
    char name[32];
    Result x;
    if (std::sscanf(line.c_str(), "%31s %lf %lf %zu", name, &x.p50, &x.p90, &x.n) == 4) r[name] = x;
  }
  child.Stop(std::chrono::seconds(30));

  std::printf("1. one-way delay, %d messages each (us):\n", count);
  std::printf("   link (FillOutgoing + one publishing pass)  p50 %7.1f  p90 %7.1f  (%zu received)\n",
              r["link1"].p50, r["link1"].p90, r["link1"].n);
  std::printf("   bare Fast DDS TCP pair                     p50 %7.1f  p90 %7.1f  (%zu received)\n",
              r["bare1"].p50, r["bare1"].p90, r["bare1"].n);
  if (r["bare1"].p50 > 0) {
    std::printf("   ratio link/bare                            p50 %7.2f  p90 %7.2f  (goal <= 1.1)\n",
                r["link1"].p50 / r["bare1"].p50, r["link1"].p90 / r["bare1"].p90);
  }
  std::printf("2. with the 1 ms publishing thread (us):\n");
  std::printf("   one-way from the step's fill          link p50 %7.1f  p90 %7.1f   bare p50 %7.1f  p90 %7.1f\n",
              r["link2"].p50, r["link2"].p90, r["bare2"].p50, r["bare2"].p90);
  std::printf("   age of the newest message at a step   link p50 %7.1f  p90 %7.1f   bare p50 %7.1f  p90 %7.1f\n",
              r["agelink"].p50, r["agelink"].p90, r["agebare"].p50, r["agebare"].p90);
  return 0;
}

// --- step cost, reaction to a lost robot ------------------------------------------

// A simulated robot in a process of its own (late commands never flagged),
// once a robot client has connected to it; null (the reason on standard
// error) when it does not come up.
std::unique_ptr<korvel_test::SimProcess> StartSim(const std::string& sn) {
  try {
    auto sim = std::make_unique<korvel_test::SimProcess>(korvel_test::SimProcess::OneRobotArgs(sn));
    korvel_bench::WaitForRobots({sn}, {"127.0.0.1"});
    return sim;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "simulated robot did not start: %s\n", e.what());
    return nullptr;
  }
}

korvel::vyt::detail::FrameTiming FastFrameTimings(bool manual_steps) {
  korvel::vyt::detail::FrameTiming t;
  t.fault_clear_timeout_sec = 3;
  t.operator_poll_sec = 0.05;
  t.machine_poll_sec = 0.02;
  t.loop = manual_steps ? korvel::vyt::detail::LoopTiming::kManualSteps : korvel::vyt::detail::LoopTiming::kPlainThreads;
  return t;
}

// Steps `cycles` times, 1 ms apart, on this thread; `before` runs before
// each step, outside the timed part.
void TimeSteps(korvel::vyt::JointTeleopWAN& wan, int cycles, const std::function<void()>& before,
               std::vector<double>& run_us, long& allocs) {
  using WanSeam = korvel::vyt::detail::TestSeam<korvel::vyt::JointTeleopWAN>;
  int64_t next = NowNs();
  for (int i = 0; i < 200; ++i) {  // warm-up
    next += 1000000;
    SleepUntil(next);
    if (before) before();
    WanSeam::Step(wan);
  }
  run_us.clear();
  run_us.reserve(static_cast<size_t>(cycles));
  g_thread_allocations.store(0);
  for (int i = 0; i < cycles; ++i) {
    next += 1000000;
    SleepUntil(next);
    if (before) before();
    const int64_t a = NowNs();
    t_armed = true;
    WanSeam::Step(wan);
    t_armed = false;
    run_us.push_back(static_cast<double>(NowNs() - a) / 1000.0);
  }
  allocs = g_thread_allocations.load();
}

int StepCost(int cycles) {
  using WanSeam = korvel::vyt::detail::TestSeam<korvel::vyt::JointTeleopWAN>;
  const auto timing = FastFrameTimings(true);  // the step runs on this thread only
  const std::string sn = "Lyra7-JWANBENCH" + std::to_string(getpid());
  std::unique_ptr<korvel_test::SimProcess> sim = StartSim(sn);
  if (!sim) return 1;
  std::vector<double> hold_us, coupled_us;
  long hold_allocs = 0, coupled_allocs = 0;
  uint64_t failures = 0;
  bool coupled_ok = false;
  {
    spdlog::set_level(spdlog::level::err);
    NetworkCfg cfg = LinkCfg(true);
    cfg.listening_port = 17782;
    korvel::vyt::JointTeleopWAN wan(sn, cfg);
    WanSeam::Configure(wan, timing);
    wan.Init();
    wan.SyncPose(false, {});
    wan.SetInertiaShaping(std::vector<std::pair<bool, double>>(7, {true, 5.0}));
    wan.Start();
    auto& link = WanSeam::Link(wan);
    link.ForceConnected();
    // A host that holds the simulator back must not halt the measurement.
    WanSeam::Configure(wan, {WanSeam::Settings(wan).timing, 10'000'000'000, 10'000'000'000});

    // Holding (no peer message, uncoupled), as measured before the fault
    // checks existed.
    TimeSteps(wan, cycles, nullptr, hold_us, hold_allocs);

    // Coupled: a peer message next to the robot before every step, so that
    // every cycle follows it and runs every check.
    Message peer;
    const std::vector<double> q = wan.robot_states().link_position;
    for (size_t j = 0; j < 7 && j < q.size(); ++j) {
      peer.positions()[j] = static_cast<float>(q[j]);
      peer.velocities()[j] = 0.0f;
    }
    peer.activated(true);
    peer.pending_activation_sync(false);
    wan.Activate(true);
    TimeSteps(wan, cycles, [&] { link.DeliverForTest(peer); }, coupled_us, coupled_allocs);
    coupled_ok = link.activated();
    failures = WanSeam::StepFailures(wan);
    wan.Stop();
  }
  sim.reset();
  if (failures != 0) std::fprintf(stderr, "the step failed\n");
  std::printf("3. step (robot read, link fill, law, checks, command), %d cycles each:\n", cycles);
  std::printf("   holding            run time p50 %.1f us  p90 %.1f us; allocations per cycle %.3f (goal 0)\n",
              Percentile(hold_us, 50), Percentile(hold_us, 90), static_cast<double>(hold_allocs) / cycles);
  std::printf("   coupled%s  run time p50 %.1f us  p90 %.1f us; allocations per cycle %.3f (goal 0)\n",
              coupled_ok ? "           " : " (LOST!)   ", Percentile(coupled_us, 50), Percentile(coupled_us, 90),
              static_cast<double>(coupled_allocs) / cycles);
  return 0;
}

// From a robot's last state sample to the halted step: the robot's link is
// cut (the simulator stops all traffic) while the 1 ms loop runs; the age
// of the last sample when the step halts is the reaction time.
int Reaction(int runs) {
  using WanSeam = korvel::vyt::detail::TestSeam<korvel::vyt::JointTeleopWAN>;
  const auto timing = FastFrameTimings(false);  // the loop on a plain 1 ms thread
  const std::string sn = "Lyra7-JWANREACT" + std::to_string(getpid());
  std::unique_ptr<korvel_test::SimProcess> sim = StartSim(sn);
  if (!sim) return 1;
  std::vector<double> ms;
  {
    spdlog::set_level(spdlog::level::off);
    NetworkCfg cfg = LinkCfg(true);
    cfg.listening_port = 17783;
    korvel::vyt::JointTeleopWAN wan(sn, cfg);
    WanSeam::Configure(wan, timing);
    WanSeam::Link(wan).ForceConnected();
    WanSeam::Configure(wan, {WanSeam::Settings(wan).timing, WanSeam::Settings(wan).stale_sample_bound_ns, 10'000'000'000});
    for (int r = 0; r < runs; ++r) {
      wan.Init();
      wan.SyncPose(false, {});
      wan.Start();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const uint64_t before = WanSeam::StepFailures(wan);
      if (!sim->Accepted(sn + " link lost")) break;
      const int64_t end = NowNs() + 5'000'000'000;
      while (WanSeam::StepFailures(wan) == before && NowNs() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (WanSeam::StepFailures(wan) != before) {
        ms.push_back(static_cast<double>(WanSeam::RobotSampleAge(wan)) / 1e6);
      }
      if (!sim->Accepted(sn + " link up")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    spdlog::set_level(spdlog::level::err);
  }
  sim.reset();
  double mx = 0;
  for (double v : ms) mx = std::max(mx, v);
  std::printf("4. reaction from the robot's last sample to the halted step, %zu of %d runs: p50 %.1f ms, max %.1f ms"
              " (bound 50 ms of step time)\n",
              ms.size(), runs, Percentile(ms, 50), mx);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The link's other end: this program again, started by LinkDelay.
  if (argc == 2 && std::string(argv[1]) == "--peer") return RunPeer();
  int count = 5000;
  int cycles = 3000;
  int runs = 20;
  korvel_bench::Options opts(
      "korvel_bench_joint_wan",
      "  1. one-way delay of the joint WAN link beside a bare Fast DDS TCP pair\n"
      "     (two processes, --count messages each), ratio link/bare\n"
      "  2. the same through the 1 ms publishing thread, and the age of the\n"
      "     newest message when a 1 ms step reads it\n"
      "  3. step run time and heap allocations per cycle against a simulated\n"
      "     robot (--cycles), holding and coupled\n"
      "  4. reaction time from a robot's last state sample to the halted step\n"
      "     (--runs)\n"
      "Run as root in a private network namespace:\n"
      "  unshare -n sh -c 'ip link set lo up && SKIP_DEFAULT_XML_FILE=1 ./korvel_bench_joint_wan'");
  opts.Value("--count", "N", "messages per path for 1. and 2. (default 5000, at least 100)", &count);
  opts.Value("--cycles", "N", "cycles for 3. (default 3000, at least 100)", &cycles);
  opts.Value("--runs", "N", "robot losses for 4. (default 20, at least 1)", &runs);
  if (auto rc = opts.Parse(argc, argv)) return *rc;
  count = std::max(100, count);
  cycles = std::max(100, cycles);
  runs = std::max(1, runs);
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rc = LinkDelay(count);
  if (rc != 0) return rc;
  const int rc3 = StepCost(cycles);
  if (rc3 != 0) return rc3;
  return Reaction(runs);
}
