// Round-trip benchmark of the middleware between two processes on loopback.
//
// At a 1 kHz pace this process writes a 7-joint zum_msgs MotionCommands
// (warm-up samples, then measured samples) and a second process (this same
// program, started with --peer) echoes every sample back from its receive
// callback. Three ways, in one run:
//   udp   raw UDP datagrams of the same size as the serialized sample
//         (the machine's floor);
//   bare  the same exchange written directly on the Fast DDS API with the
//         real-time profile's QoS (the library's floor);
//   ours  FastDDSPublisher / FastDDSSubscriber with the real-time profile.
// bare and ours run side by side in the same 1 ms periods (half a period
// apart, their order swapped every period), so that both see the same load.
// Then the request/reply round trip of FastDDSRpcClient against a
// FastDDSRpcServer in the other process, for both of the robot's pairs.
//
// Prints p50, p90, p99 and max of the round trip in microseconds, the
// ratios ours/bare and bare/udp, and the samples lost (never echoed within
// 1 s after the last write). Every participant is limited to 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>

#include "bench/common/bench_options.h"
#include "bench/common/stats.h"
#include "middleware2/middleware2.h"
#include "msgs/korvel_hyb_msgs/msg/RPCReplyPubSubTypes.h"
#include "msgs/korvel_hyb_msgs/msg/RPCRequestPubSubTypes.h"
#include "msgs/zum_msgs/msg/MotionCommandsPubSubTypes.h"
#include "msgs/zum_msgs/msg/RPCReplyPubSubTypes.h"
#include "msgs/zum_msgs/msg/RPCRequestPubSubTypes.h"

namespace mw = korvel::middleware2;
namespace fdds = eprosima::fastdds::dds;
using Motion = zum_msgs::msg::MotionCommands;
using MotionType = zum_msgs::msg::MotionCommandsPubSubType;

namespace {

// One list serves the bare transport, the real-time node and the request/reply nodes, in this
// process and in the peer, so a change here moves them together. The raw UDP sockets name the
// loopback address themselves.
const std::vector<std::string> kWhitelist{"127.0.0.1"};
// RunDds splits this into two steps of 500000 ns, so keep it even.
constexpr int64_t kPeriodNs = 1000000;  // 1 kHz

// Both stamps of a round trip are taken by the pinging process on this clock, so the two processes
// need not agree on a time.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The four lengths decide the serialized size, and PayloadSize measures a message built here, so
// changing them resizes the UDP datagrams as well. The sequence number is left to the sender.
Motion SevenJointCommand() {
  Motion m;
  auto& j = m.joint_commands();
  j.torque().assign(7, 0.0f);
  j.position().assign(7, 0.1f);
  j.velocity().assign(7, 0.01f);
  j.acceleration().assign(7, 0.001f);
  return m;
}

// The 4 added bytes are the CDR encapsulation header, which goes ahead of the serialized fields
// and is not part of getCdrSerializedSize.
uint32_t PayloadSize() { return static_cast<uint32_t>(Motion::getCdrSerializedSize(SevenJointCommand(), 0)) + 4; }

// ---------------------------------------------------------------------------
// Second process.

class Child {
 public:
  // Also covers a run that ends in an exception: the peer is told to end and is reaped while the
  // stack unwinds.
  ~Child() { Stop(); }

  void Start(const std::vector<std::string>& argv) {
    ::signal(SIGPIPE, SIG_IGN);
    int in_pipe[2];
    int out_pipe[2];
    // Close-on-exec matters because RunDds starts two peers: the second would otherwise inherit
    // the write end of the first one's input, and closing it in Stop would not give the first an
    // end of input. dup2 clears the flag on the copies the child keeps.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // The pointers refer into the caller's argv and are gathered before the fork, so the child has
    // nothing to allocate. execv does no PATH lookup, so argv[0] must be a path, and the list must
    // end with a null pointer.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    // Only the child comes here. If execv fails it leaves through _exit, which does not flush the
    // stdio buffers copied from the parent, so output still pending there is not printed twice.
    if (pid_ == 0) {
      ::dup2(in_pipe[0], STDIN_FILENO);
      ::dup2(out_pipe[1], STDOUT_FILENO);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    // With the child's ends closed in this process, a peer that dies makes read return 0, and
    // ReadLine gives up at once instead of waiting out its limit.
    in_fd_ = in_pipe[1];
    out_fd_ = out_pipe[0];
  }

  // The first line the child prints, or "" after 30 s.
  std::string ReadLine() {
    std::string line;
    const int64_t end = NowNs() + 30'000'000'000LL;
    // Waiting in slices of 100 ms lets the loop check its deadline even when the child prints
    // nothing.
    while (NowNs() < end) {
      pollfd p{out_fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      // Reading one byte at a time leaves whatever follows the newline in the pipe for a later
      // call.
      char c;
      if (::read(out_fd_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    // End of input and a read error land here too, and a partial line is dropped. Callers compare
    // with the expected READY text, so each of these counts as a failed start.
    return "";
  }

  // Closing the child's input is the request to end, because the peers sit in WaitForStdinClose. A
  // second call returns at once, since pid_ is reset below; the destructor relies on that after an
  // explicit Stop.
  void Stop() {
    if (pid_ <= 0) return;
    ::close(in_fd_);
    int status = 0;
    // The child gets 10 s to end by itself, checked every 10 ms; after that it is killed and still
    // waited for, so no zombie stays behind.
    const int64_t end = NowNs() + 10'000'000'000LL;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (NowNs() > end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(out_fd_);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
};

// Lines are read and thrown away; only end of input returns. That also happens when the parent
// dies, because the kernel then closes its end of the pipe, so a peer does not outlive its
// benchmark.
void WaitForStdinClose() {
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}

// ---------------------------------------------------------------------------
// Bare Fast DDS: the real-time node's participant and the real-time
// profile's writer and reader QoS, written out on the library's API.

fdds::DomainParticipant* BareParticipant(unsigned domain) {
  fdds::DomainParticipantQos qos;
  qos.name("bench_bare");
  auto& d = qos.wire_protocol().builtin.discovery_config;
  // Each end both writes and reads, so both pairs of endpoint discovery are switched on: one
  // announces local writers and learns of remote readers, the other does the reverse.
  d.discoveryProtocol = eprosima::fastrtps::rtps::DiscoveryProtocol_t::SIMPLE;
  d.use_SIMPLE_EndpointDiscoveryProtocol = true;
  d.m_simpleEDP.use_PublicationWriterANDSubscriptionReader = true;
  d.m_simpleEDP.use_PublicationReaderANDSubscriptionWriter = true;
  // Participant announcements can be missed while the other process is still starting; a long
  // opening series gives it more chances to hear one soon.
  d.initial_announcements.count = 100;
  // The builtin set includes shared memory, which two processes on one host would use. Without
  // this line the exchange could bypass UDP and no longer compare with the raw datagrams.
  qos.transport().use_builtin_transports = false;
  auto udp = std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>();
  // When the socket buffer is full the datagram is dropped instead of holding up the writing
  // thread, so congestion shows as lost samples rather than as a stalled send grid.
  udp->non_blocking_send = true;
  udp->interfaceWhiteList = kWhitelist;
  qos.transport().user_transports.push_back(udp);
  auto* p = fdds::DomainParticipantFactory::get_instance()->create_participant(domain, qos);
  if (p == nullptr) throw std::runtime_error("bare participant");
  return p;
}

// The same QoS as the real-time profile of our endpoints, set on the bare API.
fdds::DataWriterQos BareWriterQos(fdds::Publisher* publisher) {
  fdds::DataWriterQos qos = publisher->get_default_datawriter_qos();
  korvel::middleware2::detail::ApplyRealtimeProfile(qos);
  // Set after the profile so that this value is the one that stands. A synchronous write sends on
  // the calling thread, without a hand-over to the library's asynchronous sender.
  qos.publish_mode().kind = fdds::SYNCHRONOUS_PUBLISH_MODE;
  return qos;
}

fdds::DataReaderQos BareReaderQos(fdds::Subscriber* subscriber) {
  fdds::DataReaderQos qos = subscriber->get_default_datareader_qos();
  korvel::middleware2::detail::ApplyRealtimeProfile(qos);
  return qos;
}

// One participant with a writer on `out` and a reader on `in`; `on_sample`
// runs on the receive thread with the sample taken.
class BareEnd : public fdds::DataReaderListener {
 public:
  // The topic names are seen from this end: the peer builds its own end with the two exchanged, so
  // what one side writes the other reads.
  BareEnd(unsigned domain, const std::string& out, const std::string& in, std::function<void(Motion&)> on_sample)
      : on_sample_(std::move(on_sample)), type_(new MotionType()) {
    participant_ = BareParticipant(domain);
    type_.register_type(participant_);
    publisher_ = participant_->create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
    out_topic_ = participant_->create_topic("rt/" + out, type_.get_type_name(), fdds::TOPIC_QOS_DEFAULT);
    writer_ = publisher_->create_datawriter(out_topic_, BareWriterQos(publisher_));
    subscriber_ = participant_->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
    in_topic_ = participant_->create_topic("rt/" + in, type_.get_type_name(), fdds::TOPIC_QOS_DEFAULT);
    // The listener is attached at creation, so a callback may run before the constructor returns.
    // What it touches, the handler, the sample and the match flag, is already constructed by then.
    reader_ = subscriber_->create_datareader(in_topic_, BareReaderQos(subscriber_), this);
    if (writer_ == nullptr || reader_ == nullptr) throw std::runtime_error("bare endpoints");
  }

  // The reader goes first, because its callback may write through writer_ when this end is an
  // echo. Endpoints then go before their publisher, subscriber and topics, and those before the
  // participant, since Fast DDS refuses to delete an entity that still contains others.
  ~BareEnd() override {
    subscriber_->delete_datareader(reader_);
    publisher_->delete_datawriter(writer_);
    participant_->delete_subscriber(subscriber_);
    participant_->delete_publisher(publisher_);
    participant_->delete_topic(in_topic_);
    participant_->delete_topic(out_topic_);
    fdds::DomainParticipantFactory::get_instance()->delete_participant(participant_);
  }

  // Takes at most one sample per notification. Entries without valid data, such as the notice that
  // a writer has gone, are not handed on. The same sample_ is reused, so a handler must not keep
  // the reference after it returns.
  void on_data_available(fdds::DataReader* reader) override {
    if (reader->take_next_sample(&sample_, &info_) == eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK &&
        info_.valid_data) {
      on_sample_(sample_);
    }
  }
  // Runs on a library thread while WaitForMatch reads the flag on the main one, hence the atomic.
  // It uses the current count, so the flag falls back to false when the last writer leaves.
  void on_subscription_matched(fdds::DataReader*, const fdds::SubscriptionMatchedStatus& s) override {
    reader_matched_.store(s.current_count > 0);
  }

  bool Write(Motion& m) { return writer_->write(&m); }

  // Needs both directions: our writer must see a reader, and our reader must see a writer. With
  // only the first, pings would go out while their echoes had no matched way back.
  bool WaitForMatch(double timeout_sec) {
    const int64_t end = NowNs() + static_cast<int64_t>(timeout_sec * 1e9);
    while (NowNs() < end) {
      fdds::PublicationMatchedStatus st;
      writer_->get_publication_matched_status(st);
      if (st.current_count > 0 && reader_matched_.load()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

 private:
  std::function<void(Motion&)> on_sample_;
  fdds::TypeSupport type_;
  fdds::DomainParticipant* participant_ = nullptr;
  fdds::Publisher* publisher_ = nullptr;
  fdds::Subscriber* subscriber_ = nullptr;
  fdds::Topic* out_topic_ = nullptr;
  fdds::Topic* in_topic_ = nullptr;
  fdds::DataWriter* writer_ = nullptr;
  fdds::DataReader* reader_ = nullptr;
  Motion sample_;
  fdds::SampleInfo info_;
  std::atomic<bool> reader_matched_{false};
};

// ---------------------------------------------------------------------------
// Our middleware: real-time node, real-time profile on both sides (the
// writer synchronous, as the motion-command publisher).

class OurEnd {
 public:
  OurEnd(unsigned domain, const std::string& out, const std::string& in, std::function<void(Motion&)> on_sample)
      : on_sample_(std::move(on_sample)), node_("bench_ours", domain, kWhitelist) {
    // The publisher exists before the subscriber can deliver anything, because an echoing handler
    // writes through it. The destructor releases them the other way round for the same reason.
    pub_ = std::make_shared<mw::FastDDSPublisher<MotionType>>(node_.participant, out);
    pub_->InitializeRealtimeSocketProfile(true);
    // The callback gets no argument: it passes on record_, whose address is handed over as the
    // subscriber's record. record_ must therefore outlive sub_.
    sub_ = std::make_shared<mw::FastDDSSubscriber<MotionType>>(
        node_.participant, in, [this] { on_sample_(record_); }, &record_, 1);
    sub_->InitializeRealtimeSocketProfile();
  }
  ~OurEnd() {
    sub_.reset();
    pub_.reset();
  }
  // Calls the library writer directly, as BareEnd::Write does, so the write call itself is the
  // same on both sides of the comparison.
  bool Write(Motion& m) { return pub_->writer->write(&m); }
  bool WaitForMatch(double timeout_sec) { return pub_->WaitForMatch(timeout_sec) && sub_->WaitForMatch(timeout_sec); }

 private:
  std::function<void(Motion&)> on_sample_;
  // Declared before pub_ and sub_, which are built on its participant, so it is created before
  // them and destroyed after them.
  mw::RealtimeUdpNode node_;
  Motion record_;
  std::shared_ptr<mw::FastDDSPublisher<MotionType>> pub_;
  std::shared_ptr<mw::FastDDSSubscriber<MotionType>> sub_;
};

// ---------------------------------------------------------------------------
// Statistics.

using Stats = korvel_bench::Summary;  // microseconds
using korvel_bench::Summarize;

// The percentiles cover only the answered samples, so rtt.count plus lost equals measured. The
// request/reply runs put their failed calls in lost.
struct Result {
  std::string name;
  Stats rtt;
  size_t lost = 0;
  size_t measured = 0;
};

// The column widths repeat those of the two header lines printed in main, so change them together.
// A way with no answered sample prints nan.
void PrintRow(const Result& r) {
  std::printf("  %-28s %9.1f %9.1f %9.1f %10.1f   %6zu of %zu\n", r.name.c_str(), r.rtt.p50, r.rtt.p90, r.rtt.p99,
              r.rtt.max, r.lost, r.measured);
}

// ---------------------------------------------------------------------------
// The ping side: 1 kHz on absolute deadlines; receive times are stamped by
// sequence number on the receive thread.

struct Options {
  // The help texts in main quote these defaults, so they have to change with them.
  size_t warmup = 1000;
  size_t samples = 10000;
  size_t rpc_calls = 1000;
  unsigned domain = 11;
};

// Sleeps until `next` has advanced by `ns` (absolute deadlines on the
// monotonic clock, so a late wake-up does not shift the grid).
void SleepUntilNext(timespec& next, int64_t ns) {
  // Carries nanoseconds into seconds, as the kernel rejects a tv_nsec of a full second or more:
  // 999600000 + 500000 gives 1000100000, which becomes 100000 in the next second.
  next.tv_nsec += ns;
  while (next.tv_nsec >= 1000000000L) {
    next.tv_nsec -= 1000000000L;
    ++next.tv_sec;
  }
  // This call returns the error number instead of setting errno. Retrying after a signal does not
  // lengthen the sleep because the deadline is absolute, and a deadline already past returns at
  // once, so a delayed loop catches up.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
  }
}

// Round trips of the measured samples (those after the warm-up); a sample
// never echoed counts as lost.
Result Collect(const std::string& name, const Options& o, const std::vector<int64_t>& sent,
               const std::vector<std::atomic<int64_t>>& received) {
  Result r;
  r.name = name;
  r.measured = o.samples;
  std::vector<double> rtt;
  rtt.reserve(o.samples);
  // Skips the warm-up by index: with the defaults it reads entries 1000 to 10999. Both vectors
  // must hold at least warmup + samples entries.
  for (size_t i = o.warmup; i < o.warmup + o.samples; ++i) {
    const int64_t t = received[i].load(std::memory_order_acquire);
    // Zero marks a sample that did not come back, so the vector must be zeroed before any traffic
    // starts.
    if (t == 0) {
      ++r.lost;
    } else {
      // Nanoseconds to microseconds: a difference of 85000 becomes 85.0.
      rtt.push_back(static_cast<double>(t - sent[i]) / 1000.0);
    }
  }
  r.rtt = Summarize(std::move(rtt));
  return r;
}

template <typename WriteFn>
Result PingPong(const std::string& name, const Options& o, std::vector<std::atomic<int64_t>>& received,
                WriteFn&& write_seq) {
  const size_t total = o.warmup + o.samples;
  std::vector<int64_t> sent(total, 0);
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (size_t i = 0; i < total; ++i) {
    SleepUntilNext(next, kPeriodNs);
    // Stamped just before the write, so the cost of sending is part of the round trip, and a late
    // wake-up is not.
    sent[i] = NowNs();
    write_seq(static_cast<uint64_t>(i));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // let stragglers in
  return Collect(name, o, sent, received);
}

// Runs on the receive thread. Sequence numbers beyond the vector are ignored, which keeps a stray
// datagram from writing out of bounds.
void Stamp(std::vector<std::atomic<int64_t>>& received, uint64_t seq) {
  if (seq < received.size()) {
    int64_t expected = 0;
    // Stores only over the initial zero, so the first arrival counts and a duplicate leaves it
    // unchanged. The release side pairs with the acquire load in Collect.
    received[seq].compare_exchange_strong(expected, NowNs(), std::memory_order_acq_rel);
  }
}

// Keeps the topics of runs going on at the same time apart, so one run's echoes do not land in
// another's results. Process 4321 at 5000123456 ns gives 4321_123456.
std::string Token() { return std::to_string(::getpid()) + "_" + std::to_string(NowNs() % 1000000); }

// Bare Fast DDS and our layer, measured in the same 1 ms periods: one
// exchange at the period's start, the other half a period later, their order
// swapped every period. Both thus meet the same machine load (other
// processes, the host pausing the VM), and neither gains from running first
// or last, which on a shared machine outweighs the difference sought.
std::pair<Result, Result> RunDds(const std::string& self, const Options& o) {
  const std::string token = Token();
  const std::string bare_ping = "korvel_bench/bare_ping_" + token;
  const std::string bare_pong = "korvel_bench/bare_pong_" + token;
  const std::string our_ping = "korvel_bench/our_ping_" + token;
  const std::string our_pong = "korvel_bench/our_pong_" + token;
  // Declared ahead of the two ends, so if a later step throws, the ends are torn down first and
  // the peers are stopped after them.
  Child bare_peer;
  Child our_peer;
  bare_peer.Start({self, "--peer", "bare", std::to_string(o.domain), bare_ping, bare_pong});
  our_peer.Start({self, "--peer", "ours", std::to_string(o.domain), our_ping, our_pong});
  // A peer prints READY only once its end is built and its handler can echo.
  if (bare_peer.ReadLine() != "READY" || our_peer.ReadLine() != "READY") {
    throw std::runtime_error("peer did not start");
  }
  const size_t total = o.warmup + o.samples;
  // Sized once, because the receive threads index these while the main thread runs. They live
  // outside the block below, so they outlast the listeners that write to them.
  std::vector<std::atomic<int64_t>> bare_rx(total);
  std::vector<std::atomic<int64_t>> our_rx(total);
  for (auto& r : bare_rx) r.store(0);
  for (auto& r : our_rx) r.store(0);
  std::vector<int64_t> bare_tx(total, 0);
  std::vector<int64_t> our_tx(total, 0);
  Motion bare_m = SevenJointCommand();
  Motion our_m = SevenJointCommand();
  std::pair<Result, Result> results;
  {
    BareEnd bare(o.domain, bare_ping, bare_pong, [&bare_rx](Motion& m) { Stamp(bare_rx, m.sequence_num()); });
    OurEnd ours(o.domain, our_ping, our_pong, [&our_rx](Motion& m) { Stamp(our_rx, m.sequence_num()); });
    if (!bare.WaitForMatch(30.0)) throw std::runtime_error("no match (bare)");
    if (!ours.WaitForMatch(30.0)) throw std::runtime_error("no match (ours)");
    // Stamp, number, write: write_ours does the same steps in the same order, so both measured
    // intervals include the same work. Keep the two alike.
    const auto write_bare = [&](size_t i) {
      bare_tx[i] = NowNs();
      bare_m.sequence_num(i);
      bare.Write(bare_m);
    };
    const auto write_ours = [&](size_t i) {
      our_tx[i] = NowNs();
      our_m.sequence_num(i);
      ours.Write(our_m);
    };
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (size_t i = 0; i < total; ++i) {
      // In ms from the start, bare writes at 0.5, 2.0, 2.5 and 4.0, ours at 1.0, 1.5, 3.0 and 3.5.
      // Each way averages 1 kHz, but its gaps alternate between 1.5 and 0.5 ms.
      SleepUntilNext(next, kPeriodNs / 2);
      if (i % 2 == 0) {
        write_bare(i);
      } else {
        write_ours(i);
      }
      SleepUntilNext(next, kPeriodNs / 2);
      if (i % 2 == 0) {
        write_ours(i);
      } else {
        write_bare(i);
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // let stragglers in
    results = {Collect("bare Fast DDS", o, bare_tx, bare_rx), Collect("korvel middleware2", o, our_tx, our_rx)};
  }
  our_peer.Stop();
  bare_peer.Stop();
  return results;
}

Result RunUdp(const std::string& self, const Options& o) {
  Child peer;
  peer.Start({self, "--peer", "udp"});
  const std::string line = peer.ReadLine();
  // The line carries the port, as in "READY 40000", which substr(6) cuts out. A timeout gives an
  // empty line and fails this test.
  if (line.rfind("READY ", 0) != 0) throw std::runtime_error("udp peer did not start");
  const int port = std::stoi(line.substr(6));
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Connecting a UDP socket fixes the destination for send and makes the kernel pass on only
  // datagrams from the peer's port.
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("udp socket");
  }
  // recv wakes at least every 100 ms, so the receiver can see the stop flag; without the limit it
  // could block after the last echo and join would hang.
  timeval tv{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<std::atomic<int64_t>> received(o.warmup + o.samples);
  for (auto& r : received) r.store(0);
  std::atomic<bool> stop{false};
  const uint32_t size = PayloadSize();
  std::thread receiver([&] {
    std::vector<char> buf(65536);
    while (!stop.load()) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      // A timeout returns -1 and fails this test, as does a datagram too short for a sequence
      // number. The number travels in host byte order, which works because the peer returns the
      // bytes untouched.
      if (n >= 8) {
        uint64_t seq;
        std::memcpy(&seq, buf.data(), 8);
        Stamp(received, seq);
      }
    }
  });
  std::vector<char> payload(size, 0x5a);
  Result r = PingPong("raw UDP", o, received, [&](uint64_t seq) {
    std::memcpy(payload.data(), &seq, 8);
    ::send(fd, payload.data(), payload.size(), 0);
  });
  // PingPong has already waited for late echoes. The thread is joined before the descriptor is
  // closed, so recv does not run on a closed one.
  stop.store(true);
  receiver.join();
  ::close(fd);
  peer.Stop();
  return r;
}

template <typename ReqT, typename RepT, typename SetId>
Result RunRpc(const std::string& self, const Options& o, const std::string& pair, const std::string& label,
              SetId&& set_id) {
  const std::string name = "korvel_bench/rpc_" + Token();
  Child peer;
  peer.Start({self, "--peer", pair, std::to_string(o.domain), name});
  if (peer.ReadLine() != "READY") throw std::runtime_error("rpc peer did not start");
  Result r;
  r.name = label;
  r.measured = o.rpc_calls;
  {
    mw::DefaultNode node("bench_rpc_client", 0, o.domain, kWhitelist);
    auto client = std::make_shared<mw::FastDDSRpcClient<ReqT, RepT>>(node.participant, name);
    if (!client->WaitForMatch(30.0)) throw std::runtime_error("no rpc match");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the server's view of our reply reader
    auto request = std::make_unique<typename ReqT::type>();
    auto reply = std::make_unique<typename RepT::type>();
    std::vector<double> us;
    // A tenth extra serves as warm-up: 1000 calls make 1100 rounds, while fewer than 10 calls get
    // none because the division truncates.
    for (size_t i = 0; i < o.rpc_calls + o.rpc_calls / 10; ++i) {
      // The ids run from 1 to 100 and start over, so consecutive calls differ and 0 is not used.
      set_id(*request, static_cast<uint16_t>(1 + i % 100));
      const int64_t t0 = NowNs();
      const bool ok = client->SendRequestAndGetReply(*request, *reply, 2.0);
      const int64_t t1 = NowNs();
      // Tested after the call, so warm-up calls do the full exchange. They also skip the 1 ms
      // pause below and run back to back.
      if (i < o.rpc_calls / 10) continue;  // warm-up
      if (ok) {
        us.push_back(static_cast<double>(t1 - t0) / 1000.0);
      } else {
        ++r.lost;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    r.rtt = Summarize(std::move(us));
    // The client was built on the node's participant, so it is released before the node goes at
    // the end of the block.
    client.reset();
  }
  peer.Stop();
  return r;
}

// ---------------------------------------------------------------------------
// Peer modes.

int PeerDds(bool ours, unsigned domain, const std::string& ping, const std::string& pong) {
  // Echo from the receive callback.
  if (ours) {
    // Stays null until the end is fully built, since samples can arrive during its construction;
    // those are dropped instead of echoed. Declared before the end, it also outlives the callback
    // that reads it.
    std::atomic<OurEnd*> self{nullptr};
    OurEnd end(domain, pong, ping, [&self](Motion& m) {
      if (OurEnd* e = self.load()) e->Write(m);
    });
    self.store(&end);
    std::cout << "READY" << std::endl;
    WaitForStdinClose();
    // Cleared before the end's destructor starts, so samples arriving from then on are no longer
    // echoed.
    self.store(nullptr);
  } else {
    std::atomic<BareEnd*> self{nullptr};
    BareEnd end(domain, pong, ping, [&self](Motion& m) {
      if (BareEnd* e = self.load()) e->Write(m);
    });
    self.store(&end);
    std::cout << "READY" << std::endl;
    WaitForStdinClose();
    self.store(nullptr);
  }
  return 0;
}

int PeerUdp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one; getsockname reads it back, and the READY line below
  // hands it to the parent.
  addr.sin_port = 0;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  timeval tv{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    std::vector<char> buf(65536);
    while (!stop.load()) {
      sockaddr_in from{};
      // recvfrom overwrites the length, so it is set afresh on each pass. The socket is not
      // connected, and the reply goes to whatever address the datagram came from.
      socklen_t flen = sizeof from;
      const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n > 0) ::sendto(fd, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  });
  // Printed after the bind, so a ping sent at once is queued. endl flushes, which a pipe needs, or
  // the parent would wait in ReadLine.
  std::cout << "READY " << ntohs(addr.sin_port) << std::endl;
  WaitForStdinClose();
  stop.store(true);
  echo.join();
  ::close(fd);
  return 0;
}

template <typename ReqT, typename RepT, typename Answer>
int PeerRpc(unsigned domain, const std::string& name, Answer&& answer) {
  mw::DefaultNode node("bench_rpc_server", 0, domain, kWhitelist);
  auto server = std::make_shared<mw::FastDDSRpcServer<ReqT, RepT>>(node.participant, name, answer);
  std::cout << "READY" << std::endl;
  WaitForStdinClose();
  server.reset();
  return 0;
}

// Expects the mode in argv[2], then the domain and one name for request/reply, or two topics for
// the DDS modes; udp takes nothing more. Missing or unknown arguments return 2 without printing
// READY, which the parent treats as a failed start.
int Peer(int argc, char** argv) {
  const std::string mode = argv[2];
  if (mode == "udp") return PeerUdp();
  if (argc < 5) return 2;
  const unsigned domain = static_cast<unsigned>(std::stoul(argv[3]));
  if (mode == "ours" || mode == "bare") {
    if (argc < 6) return 2;
    return PeerDds(mode == "ours", domain, argv[4], argv[5]);
  }
  if (mode == "rpc-zum") {
    return PeerRpc<zum_msgs::msg::RPCRequestPubSubType, zum_msgs::msg::RPCReplyPubSubType>(
        domain, argv[4], [](const zum_msgs::msg::RPCRequest& q, zum_msgs::msg::RPCReply& p) {
          p.procedure_id(q.procedure_id());
          p.success(true);
          return true;
        });
  }
  if (mode == "rpc-hyb") {
    return PeerRpc<korvel_hyb_msgs::msg::RPCRequestPubSubType, korvel_hyb_msgs::msg::RPCReplyPubSubType>(
        domain, argv[4], [](const korvel_hyb_msgs::msg::RPCRequest& q, korvel_hyb_msgs::msg::RPCReply& p) {
          p.request_id(q.request_id());
          p.success(true);
          // Gives this pair's reply seven values to carry, unlike the other pair's, which sets
          // only an id and a flag.
          p.float_container().assign(7, 0.5f);
          return true;
        });
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Must come before the option parser, which does not know --peer and would end the second
    // process with 2.
    if (argc >= 3 && std::string(argv[1]) == "--peer") return Peer(argc, argv);
    Options o;
    korvel_bench::Options opts(
        "korvel_bench_middleware",
        "Round trip between two processes over loopback at 1 kHz: our publisher/subscriber, bare Fast DDS\n"
        "and raw UDP, then the request/reply round trip. Every participant is limited to 127.0.0.1.");
    opts.Value("--warmup", "N", "warm-up samples per way (default 1000)", &o.warmup)
        .Value("--samples", "N", "measured samples per way (default 10000)", &o.samples)
        .Value("--rpc-calls", "N", "calls per request/reply pair (default 1000)", &o.rpc_calls)
        .Value("--domain", "D", "DDS domain (default 11)", &o.domain);
    if (auto rc = opts.Parse(argc, argv)) return *rc;
    if (o.samples == 0) throw std::invalid_argument("--samples must be positive");
    // The peers are started from this path, since argv[0] may be a bare name that execv cannot
    // find. readlink adds no terminator, so one byte is kept back for it.
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) throw std::runtime_error("cannot find own executable");
    self[n] = '\0';

    std::printf("Round trip between two processes over loopback, 1 kHz, %zu warm-up + %zu samples per way\n",
                o.warmup, o.samples);
    std::printf("sample: zum_msgs MotionCommands, 7 joints, %u bytes serialized; DDS domain %u\n\n", PayloadSize(),
                o.domain);
    // The UDP run has the machine to itself before the other two start, so the bare/UDP ratio
    // compares different moments, unlike ours/bare.
    const Result udp = RunUdp(self, o);
    const auto dds = RunDds(self, o);
    const Result& bare = dds.first;
    const Result& ours = dds.second;
    std::printf("  %-28s %9s %9s %9s %10s   %s\n", "RTT [us]", "p50", "p90", "p99", "max", "lost");
    PrintRow(udp);
    PrintRow(bare);
    PrintRow(ours);
    std::printf("\n  ratio ours / bare Fast DDS:  p50 %.3f  p90 %.3f  p99 %.3f\n", ours.rtt.p50 / bare.rtt.p50,
                ours.rtt.p90 / bare.rtt.p90, ours.rtt.p99 / bare.rtt.p99);
    std::printf("  ratio bare Fast DDS / UDP:   p50 %.3f  p90 %.3f  p99 %.3f\n", bare.rtt.p50 / udp.rtt.p50,
                bare.rtt.p90 / udp.rtt.p90, bare.rtt.p99 / udp.rtt.p99);
    // With bare at 100 us, ours may reach 110 at that percentile. If either way has no samples,
    // its NaN makes the comparison false and the goal is not met. The verdict is only printed; the
    // exit code stays 0.
    const bool goal = ours.rtt.p50 <= 1.10 * bare.rtt.p50 && ours.rtt.p90 <= 1.10 * bare.rtt.p90 && ours.lost == 0;
    std::printf("  goal (ours <= 1.10 x bare at p50 and p90, nothing lost): %s\n\n", goal ? "met" : "NOT met");

    // --rpc-calls 0 leaves out both request/reply runs and their table.
    if (o.rpc_calls > 0) {
      const Result zum = RunRpc<zum_msgs::msg::RPCRequestPubSubType, zum_msgs::msg::RPCReplyPubSubType>(
          self, o, "rpc-zum", "request/reply, zum pair",
          [](zum_msgs::msg::RPCRequest& q, uint16_t id) { q.procedure_id(id); });
      const Result hyb =
          RunRpc<korvel_hyb_msgs::msg::RPCRequestPubSubType, korvel_hyb_msgs::msg::RPCReplyPubSubType>(
              self, o, "rpc-hyb", "request/reply, hyb pair",
              [](korvel_hyb_msgs::msg::RPCRequest& q, uint16_t id) { q.request_id(id); });
      std::printf("  %-28s %9s %9s %9s %10s   %s\n", "call RTT [us]", "p50", "p90", "p99", "max", "failed");
      PrintRow(zum);
      PrintRow(hyb);
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvel_bench_middleware: %s\n", e.what());
    return 1;
  }
}
