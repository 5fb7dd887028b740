// korvel_wan_link: a WAN link's DDS participant on TCP, its writer and its
// reader, in a process of their own (vyt_client/wan_link_process.h says why).
// Started by WanLinkProcess only:
//
//   korvel_wan_link --name N --server|--client --ip A --port P --domain D
//                   --tx TOPIC --rx TOPIC --kind joint|cartesian
//                   [--whitelist ADDRESS ...]
//
// with the shared memory, the two eventfds and the control socket on the
// file descriptors of vyt_client/wan_link_shared.h. It reports "ok" once the
// endpoints exist (a server: once the transport listens on its port), or
// "err <why>" and ends. It ends when the control socket says "q" or closes
// (the owner is gone): endpoints first, then the participant, within
// kTeardownBound whatever the transport is doing.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fastdds/dds/log/Log.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "middleware2/dds_log_policy.h"
#include "middleware2/fastdds_publisher.h"
#include "middleware2/fastdds_subscriber.h"
#include "middleware2/participant_nodes.h"
#include "middleware2/realtime_thread.h"
#include "msgs/teleop_msgs/msg/CartTeleopDataPubSubTypes.h"
#include "msgs/teleop_msgs/msg/JointTeleopDataPubSubTypes.h"
#include "vyt_client/peer_gate.h"
#include "vyt_client/wan_link_shared.h"

namespace {

namespace wl = korvel::vyt_client::wan_link;
using korvel::vyt_client::PeerGate;
using korvel::vyt_client::PeerVerdict;

// How long the end may take before the process goes without waiting for
// the DDS library.
constexpr auto kTeardownBound = std::chrono::milliseconds(2000);

struct Args {
  std::string name;
  bool server = false;
  std::string ip;
  unsigned port = 0;
  unsigned domain = 0;
  std::string tx;
  std::string rx;
  std::string kind;
  std::vector<std::string> whitelist;
};

Args Parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument("missing value after " + k);
      return argv[++i];
    };
    if (k == "--name") a.name = next();
    else if (k == "--server") a.server = true;
    else if (k == "--client") a.server = false;
    else if (k == "--ip") a.ip = next();
    else if (k == "--port") a.port = static_cast<unsigned>(std::stoul(next()));
    else if (k == "--domain") a.domain = static_cast<unsigned>(std::stoul(next()));
    else if (k == "--tx") a.tx = next();
    else if (k == "--rx") a.rx = next();
    else if (k == "--kind") a.kind = next();
    else if (k == "--whitelist") a.whitelist.push_back(next());
    else throw std::invalid_argument("unknown argument " + k);
  }
  if (a.port < 1 || a.port > 65535) throw std::invalid_argument("bad --port");
  return a;
}

void Report(const std::string& text) { (void)::send(wl::kControlFd, text.data(), text.size(), MSG_NOSIGNAL); }

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Descriptors inherited from the owner beyond the link's own are closed
// first: a listening socket of the owner's must not stay open here.
void CloseInherited() {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, wl::kFirstFreeFd, ~0U, 0) == 0) return;
#endif
  std::vector<int> fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      const int fd = std::atoi(e->d_name);
      if (fd >= wl::kFirstFreeFd && fd != ::dirfd(d)) fds.push_back(fd);
    }
    ::closedir(d);
  }
  for (int fd : fds) ::close(fd);
}

// --- Is the port really listened on? -------------------------------------
//
// The DDS library's TCP transport binds its listening port while the
// participant is created and, when the bind fails (the port is another
// process's), only prints an error line: the participant is created all the
// same and never hears from its peer. So a server looks, once its
// participant exists, for a listening socket of its own on the port: in the
// system's table of TCP sockets (/proc/net/tcp, this network namespace), one
// in LISTEN state at a whitelisted address (any address when the whitelist
// is empty) whose inode is one of this process's descriptors. Nothing else
// in this process listens, so the check looks at the transport's own socket
// after its own bind: no window is left between the check and the bind. A
// port that another process takes only after this check is no longer the
// link's concern: the link listens already.

std::set<unsigned long> OwnSocketInodes() {
  std::set<unsigned long> inodes;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      char target[64];
      const std::string path = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t n = ::readlink(path.c_str(), target, sizeof(target) - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      unsigned long inode = 0;
      if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
    }
    ::closedir(d);
  }
  return inodes;
}

bool OwnListener(const std::string& address, unsigned port, const std::set<unsigned long>& own) {
  in_addr want{};
  if (::inet_pton(AF_INET, address.c_str(), &want) != 1) return false;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    unsigned addr = 0, lport = 0, state = 0;
    unsigned long inode = 0;
    std::istringstream in(line);
    std::string slot, local, remote, st, queues, timer, retr, uid, timeout;
    in >> slot >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (!in) continue;
    if (std::sscanf(local.c_str(), "%x:%x", &addr, &lport) != 2) continue;
    state = static_cast<unsigned>(std::stoul(st, nullptr, 16));
    if (state != 0x0A || lport != port || addr != want.s_addr) continue;
    if (own.count(inode) != 0) return true;
  }
  return false;
}

// Why `address`:`port` cannot be listened on: a bind as the transport makes
// it (address reuse on) on a socket of its own, closed at once.
std::string WhyNotListening(const std::string& address, unsigned port) {
  const std::string where = address + ":" + std::to_string(port);
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return "Cannot listen on " + where + ": " + std::strerror(errno);
  const int on = 1;
  (void)::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  (void)::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  const int rc = ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  const int err = rc == 0 ? 0 : errno;
  ::close(s);
  if (err == EADDRINUSE) return "Cannot listen on " + where + ": another process holds this port";
  if (err == EADDRNOTAVAIL) {
    return "Cannot listen on " + where + ": " + address + " is not an address of this host";
  }
  if (err != 0) return "Cannot listen on " + where + ": " + std::strerror(err);
  return "Cannot listen on " + where + ": the DDS library did not open it (see its error line above)";
}

void CheckListening(const Args& a) {
  const std::vector<std::string> addresses = a.whitelist.empty() ? std::vector<std::string>{"0.0.0.0"} : a.whitelist;
  const auto own = OwnSocketInodes();
  for (const auto& address : addresses) {
    if (OwnListener(address, a.port, own)) return;
  }
  // The DDS library keeps one listening socket per port: the last address
  // it could bind. None: say why for the first that fails.
  throw std::runtime_error(WhyNotListening(addresses.back(), a.port));
}

// --- A message the transport cannot read ---------------------------------
//
// The library reports, at error level, a message whose announced length
// exceeds its buffer; the thread that read it is then lost to the loop the
// owner's header describes, and deleting the participant would wait for it
// for ever. Seen once, the process ends without deleting its participant.
class MalformedWatch : public eprosima::fastdds::dds::LogConsumer {
 public:
  explicit MalformedWatch(wl::Shared* shared) : shared_(shared) {}
  void Consume(const eprosima::fastdds::dds::Log::Entry& entry) override {
    if (entry.message.find("bigger than buffer capacity") != std::string::npos ||
        entry.message.find("Bad RTCP body size") != std::string::npos) {
      shared_->malformed.store(1);
    }
  }

 private:
  wl::Shared* shared_;
};

// A thread of this process that the DDS library's loop caught spins once
// the connection that caught it closes (its reads return at once). It is
// not the library's to stop, and nothing of the link needs it: it is moved
// to SCHED_IDLE, where it runs only on a CPU that has nothing else to do,
// until the process ends. Known by its CPU time: a thread of an ordinary
// policy that used at least half of the interval between two looks.
class SpinWatch {
 public:
  // Returns how many threads it moved this time.
  int Look() {
    int moved = 0;
    const int64_t now = NowNs();
    std::vector<std::pair<int, int64_t>> seen;
    if (DIR* d = ::opendir("/proc/self/task")) {
      while (dirent* e = ::readdir(d)) {
        const int tid = std::atoi(e->d_name);
        if (tid <= 0) continue;
        const int64_t cpu = CpuNs(tid);
        if (cpu < 0) continue;
        seen.emplace_back(tid, cpu);
        for (const auto& before : last_) {
          if (before.first != tid || last_ns_ == 0) continue;
          const int64_t interval = now - last_ns_;
          if (interval > 0 && 2 * (cpu - before.second) >= interval && Demote(tid)) ++moved;
        }
      }
      ::closedir(d);
    }
    last_ = std::move(seen);
    last_ns_ = now;
    return moved;
  }

 private:
  static int64_t CpuNs(int tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return -1;
    const auto close = line.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(line.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 14) utime = std::stoull(f);
      if (i == 15) stime = std::stoull(f);
    }
    return static_cast<int64_t>((utime + stime) * (1'000'000'000LL / ::sysconf(_SC_CLK_TCK)));
  }
  static bool Demote(int tid) {
    const int policy = ::sched_getscheduler(tid);
    if (policy != SCHED_OTHER && policy != SCHED_BATCH) return false;
    sched_param p{};
    p.sched_priority = 0;
    return ::sched_setscheduler(tid, SCHED_IDLE, &p) == 0;
  }

  std::vector<std::pair<int, int64_t>> last_;
  int64_t last_ns_ = 0;
};

// --- The link ---------------------------------------------------------------

template <class PubSubT>
class Link {
 public:
  using Msg = typename PubSubT::type;

  Link(const Args& a, wl::Shared* shared) : args_(a), shared_(shared) {
    // The log policy (installed once, by the first participant otherwise)
    // replaces every consumer: it comes first.
    korvel::middleware2::InstallDdsLogPolicy();
    eprosima::fastdds::dds::Log::RegisterConsumer(std::make_unique<MalformedWatch>(shared));
    Make();
  }

  // The matched states, for the owner; a connecting link that matched
  // nothing for the owner's bound (WanLinkProcess::kUnmatchedRemakeNs says
  // why) makes its participant again. Throws as Make does.
  void Refresh() {
    const bool writer = publisher_->WaitForMatch(0.0);
    const bool reader = subscriber_->listener.matched.load();
    shared_->writer_matched.store(writer ? 1 : 0);
    shared_->reader_matched.store(reader ? 1 : 0);
    const int64_t now = NowNs();
    if (writer || reader) last_matched_ns_ = now;
    // A server has no connection of its own to remake; a participant caught
    // in a malformed message's loop is never deleted.
    if (args_.server || shared_->malformed.load() != 0) return;
    if (now - std::max(made_ns_, last_matched_ns_) < shared_->unmatched_remake_ns.load()) return;
    Unmake();
    Make();
  }

  // Ends the link within kTeardownBound: the endpoints (the peer sees this
  // side leave), then the participant unless the transport is caught in a
  // malformed message's loop. Never returns.
  [[noreturn]] void End() {
    stop_.store(true);
    std::promise<void> done;
    auto finished = done.get_future();
    // The sending thread may be held in a write to a peer that takes
    // nothing: it is waited for within the same bound.
    std::thread([this, &done] {
      if (sender_.joinable()) sender_.join();
      subscriber_.reset();
      publisher_.reset();
      if (shared_->malformed.load() == 0) node_.reset();
      done.set_value();
    }).detach();
    (void)finished.wait_for(kTeardownBound);
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
  }

 private:
  // The participant, its endpoints and the sending thread.
  void Make() {
    const Args& a = args_;
    node_ = std::make_unique<korvel::middleware2::RealtimeTcpNode>(a.name, a.server, a.ip, a.port, a.domain,
                                                                    a.whitelist);
    shared_->participants_made.fetch_add(1);
    if (a.server) CheckListening(a);
    publisher_ = std::make_unique<korvel::middleware2::FastDDSPublisher<PubSubT>>(node_->participant, a.tx);
    // Synchronous: this process's sending thread is the one that waits on
    // the network (never the owner's step or publishing thread), and a
    // sample goes out without one more hand-over to the library's thread.
    publisher_->InitializeRealtimeSocketProfile(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    subscriber_ = std::make_unique<korvel::middleware2::FastDDSSubscriber<PubSubT>>(
        node_->participant, a.rx, [this] { OnSample(); }, &rx_, 1);
    subscriber_->InitializeRealtimeSocketProfile();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop_.store(false);
    sender_ = std::thread([this] { SendLoop(); });
    made_ns_ = NowNs();
  }

  // Make's parts, ended in reverse order (called when nothing is matched to
  // them).
  void Unmake() {
    stop_.store(true);
    if (sender_.joinable()) sender_.join();
    subscriber_.reset();
    publisher_.reset();
    node_.reset();
  }

  // The DDS receive thread: the rule of the one followed peer, then the
  // message into the ring.
  void OnSample() {
    const auto& listener = subscriber_->listener;
    const int64_t now = NowNs();
    gate_.set_silence_bound_ns(shared_->silence_bound_ns.load(std::memory_order_relaxed));
    const PeerVerdict verdict =
        gate_.Admit(listener.sample_writer(), now,
                    [&listener](const eprosima::fastdds::dds::InstanceHandle_t& w) { return listener.WriterLeft(w); });
    shared_->samples_ignored.store(gate_.ignored(), std::memory_order_relaxed);
    if (verdict == PeerVerdict::kIgnored) return;
    uint8_t bytes[wl::kMaxPayload];
    uint32_t length = 0;
    if (korvel::vyt_client::Followed(verdict)) {
      length = wl::Serialize(rx_, bytes, sizeof(bytes));
      if (length == 0) return;
    }
    const uint64_t n = shared_->rx_written.load(std::memory_order_relaxed);
    wl::RxEntry& e = shared_->rx[n % wl::kRingSize];
    e.seq.store(2 * n + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    e.verdict.store(static_cast<uint32_t>(verdict), std::memory_order_relaxed);
    e.arrival_ns.store(now, std::memory_order_relaxed);
    wl::StoreBytes(e.payload, bytes, length);
    e.seq.store(2 * n + 2, std::memory_order_release);
    shared_->rx_written.store(n + 1, std::memory_order_release);
    const uint64_t one = 1;
    (void)!::write(wl::kRxEventFd, &one, sizeof(one));
  }

  // Sends each new outgoing message of the owner once.
  void SendLoop() {
    korvel::middleware2::RaiseThisThreadOnce(korvel::middleware2::kRealtimeReceivePriority);
    uint64_t sent_seq = 0;
    uint8_t bytes[wl::kMaxPayload];
    while (!stop_.load()) {
      pollfd p{wl::kTxEventFd, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0 && (p.revents & POLLIN)) {
        uint64_t count = 0;
        (void)!::read(wl::kTxEventFd, &count, sizeof(count));
      }
      const wl::TxSlot& t = shared_->tx;
      const uint64_t seq = t.seq.load(std::memory_order_acquire);
      // Odd: the owner is writing (its next wake-up brings it whole).
      if (seq == sent_seq || (seq & 1u) != 0) continue;
      const uint32_t length = wl::LoadBytes(t.payload, bytes);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (t.seq.load(std::memory_order_relaxed) != seq) continue;
      sent_seq = seq;
      if (length == 0 || !wl::Deserialize(bytes, length, tx_)) continue;
      (void)publisher_->writer->write(&tx_);
      shared_->samples_sent.fetch_add(1, std::memory_order_relaxed);
    }
  }

  const Args args_;
  wl::Shared* shared_;
  int64_t made_ns_ = 0;          // when the participant was last made
  int64_t last_matched_ns_ = 0;  // when either endpoint was last seen matched
  Msg rx_;
  Msg tx_;
  PeerGate<eprosima::fastdds::dds::InstanceHandle_t> gate_{korvel::vyt_client::kPeerReplaceSilenceNs};
  std::atomic<bool> stop_{false};
  std::unique_ptr<korvel::middleware2::RealtimeTcpNode> node_;
  std::unique_ptr<korvel::middleware2::FastDDSPublisher<PubSubT>> publisher_;
  std::unique_ptr<korvel::middleware2::FastDDSSubscriber<PubSubT>> subscriber_;
  std::thread sender_;
};

template <class PubSubT>
[[noreturn]] void Run(const Args& a, wl::Shared* shared) {
  std::unique_ptr<Link<PubSubT>> link;
  try {
    link = std::make_unique<Link<PubSubT>>(a, shared);
  } catch (const std::exception& e) {
    Report(std::string("err ") + e.what());
    std::fflush(stdout);
    ::_exit(1);
  }
  Report("ok");
  bool malformed_told = false;
  bool spin_told = false;
  SpinWatch spin_watch;
  int looks = 0;
  for (;;) {
    pollfd p{wl::kControlFd, POLLIN, 0};
    const int r = ::poll(&p, 1, 100);
    try {
      link->Refresh();
    } catch (const std::exception& e) {
      // The participant could not be made again: the link ends, and its
      // owner sees its process end.
      Report(std::string("wThe link's DDS participant could not be made again: ") + e.what());
      break;
    }
    if (shared->malformed.load() != 0) {
      if (!malformed_told) {
        malformed_told = true;
        Report("wA message the DDS library cannot read (a length beyond its buffer) arrived on TCP port " +
               std::to_string(a.port) + "; the link goes on, and its process ends without waiting for the DDS "
               "library when the link closes");
      }
      if (++looks % 5 == 0 && spin_watch.Look() > 0 && !spin_told) {
        spin_told = true;
        Report("wA thread of the link's process is caught in the DDS library's loop since that connection "
               "closed; it runs only when a CPU is otherwise idle, until the link closes");
      }
    }
    if (r > 0) {
      char c = 0;
      const ssize_t n = ::recv(wl::kControlFd, &c, 1, 0);
      if (n <= 0 || c == 'q') break;  // told to end, or the owner is gone
    } else if (r < 0 && errno != EINTR) {
      break;
    }
  }
  link->End();
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // The owner ends this process; an interrupt meant for the owner's
  // process group never reaches this one (a group of its own), and one sent
  // here on purpose changes nothing.
  ::signal(SIGINT, SIG_IGN);
  CloseInherited();
  Args a;
  try {
    a = Parse(argc, argv);
  } catch (const std::exception& e) {
    Report(std::string("err korvel_wan_link: ") + e.what());
    return 2;
  }
  struct stat st{};
  if (::fstat(wl::kMemoryFd, &st) != 0 || static_cast<size_t>(st.st_size) < sizeof(wl::Shared)) {
    Report("err korvel_wan_link: no shared memory on descriptor 4");
    return 2;
  }
  void* mem = ::mmap(nullptr, sizeof(wl::Shared), PROT_READ | PROT_WRITE, MAP_SHARED, wl::kMemoryFd, 0);
  if (mem == MAP_FAILED) {
    Report(std::string("err korvel_wan_link: mmap: ") + std::strerror(errno));
    return 2;
  }
  auto* shared = static_cast<wl::Shared*>(mem);
  if (shared->magic != wl::kMagic || shared->size != sizeof(wl::Shared)) {
    Report("err korvel_wan_link: the shared memory is not a link's (another build of korvelvyt?)");
    return 2;
  }
  if (a.kind == "joint") Run<teleop_msgs::msg::JointTeleopDataPubSubType>(a, shared);
  if (a.kind == "cartesian") Run<teleop_msgs::msg::CartTeleopDataPubSubType>(a, shared);
  Report("err korvel_wan_link: unknown --kind " + a.kind);
  return 2;
}
