/*
 * Spawns the link program and trades messages with it through one memory block both processes map.
 * Write fills the single outgoing slot and rings one eventfd; entries of the incoming ring are
 * announced on the other, and the receive thread drains them into on_event_. A seqpacket socket
 * carries the start report, later warnings and the request to quit, and its closing shows that the
 * process is gone. The constructor waits for "ok" before it starts the receive thread, and the
 * destructor joins that thread before Discard unmaps the memory and closes the descriptors the
 * thread uses.
 */
#include "vyt_client/wan_link_process.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <thread>

#include "middleware2/dds_log_policy.h"
#include "middleware2/realtime_thread.h"
#include "vyt_client/interrupt.h"

extern char** environ;

namespace korvel {
namespace vyt_client {

namespace {

using wan_link::Shared;

const char kProgramName[] = "korvel_wan_link";
// Where the link process's program lies relative to the folder of the
// libraries (build tree: build/middleware2 -> build/libexec/korvelvyt;
// installed: <prefix>/lib -> <prefix>/libexec/korvelvyt).
const char kProgramFromLibDir[] = "/../libexec/korvelvyt/";
// How often the waits look again.
constexpr int kPollMs = 5;

std::string Errno(int e) { return std::strerror(e); }

// Leaves -1 behind, so closing again does nothing and Discard can run over a half-built object.
void CloseFd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A copy of `fd` numbered above the link process's fixed ones, so that no
// dup2 of the spawn overwrites a source it still needs.
int HighCopy(int fd) {
  // Takes the lowest free number from 64 up. The copy is close-on-exec and vanishes in the new
  // program, while the dup2 made from it in the spawn clears that flag on the fixed number.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 64);
  if (copy < 0) throw std::runtime_error("fcntl(F_DUPFD_CLOEXEC): " + Errno(errno));
  return copy;
}

// Everything the constructor made, undone when it throws.
struct SpawnFds {
  // The destructor also runs after a successful spawn, at the end of the try block, and must:
  // while this process still held the child's end of the socket, here or in high[0], recv on
  // control_fd_ would never report that the link process had closed it.
  int child_control = -1;
  int high[4] = {-1, -1, -1, -1};
  ~SpawnFds() {
    CloseFd(child_control);
    for (int& fd : high) CloseFd(fd);
  }
};

}  // namespace

std::string WanLinkProcess::ProgramPath() {
  Dl_info info{};
  // Asks the loader which file holds this function, so the path follows wherever that file was
  // loaded from.
  if (::dladdr(reinterpret_cast<void*>(&korvel::middleware2::InstallDdsLogPolicy), &info) == 0 ||
      info.dli_fname == nullptr) {
    return std::string("/usr/local/libexec/korvelvyt/") + kProgramName;
  }
  std::string dir(info.dli_fname);
  const auto slash = dir.rfind('/');
  dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
  // For a library /opt/k/lib/libx.so, dir is /opt/k/lib and the path becomes
  // /opt/k/lib/../libexec/korvelvyt/korvel_wan_link, which realpath shortens to
  // /opt/k/libexec/korvelvyt/korvel_wan_link. When the file does not exist, realpath fails and the
  // long form stays for the constructor's error text.
  std::string path = dir + kProgramFromLibDir + kProgramName;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) path = resolved;
  return path;
}

WanLinkProcess::WanLinkProcess(const WanLinkSettings& s, EventFn on_event)
    : tag_(s.tag), on_event_(std::move(on_event)) {
  const std::string program = ProgramPath();
  if (::access(program.c_str(), X_OK) != 0) {
    throw std::runtime_error(tag_ + " The WAN link's program " + program + " cannot be run (" + Errno(errno) +
                             "): reinstall korvelvyt");
  }
  try {
    memory_fd_ = ::memfd_create("korvel_wan_link", MFD_CLOEXEC);
    if (memory_fd_ < 0) throw std::runtime_error("memfd_create: " + Errno(errno));
    shared_size_ = sizeof(Shared);
    // A new memfd is empty, and touching a mapped page beyond its end raises SIGBUS, so the size
    // is set before Shared is constructed in it.
    if (::ftruncate(memory_fd_, static_cast<off_t>(shared_size_)) != 0) {
      throw std::runtime_error("ftruncate: " + Errno(errno));
    }
    void* mem = ::mmap(nullptr, shared_size_, PROT_READ | PROT_WRITE, MAP_SHARED, memory_fd_, 0);
    if (mem == MAP_FAILED) throw std::runtime_error("mmap: " + Errno(errno));
    // Constructed and filled in before the spawn, so the link process finds the header and both
    // bounds in place.
    shared_ = new (mem) Shared();
    shared_->magic = wan_link::kMagic;
    shared_->size = static_cast<uint32_t>(shared_size_);
    shared_->silence_bound_ns.store(kPeerReplaceSilenceNs);
    shared_->unmatched_remake_ns.store(kUnmatchedRemakeNs);

    // Nonblocking, so ringing never stalls the writer. An eventfd adds up its writes: several
    // rings before a read make one wake-up, so the reader must look for all that is new.
    tx_event_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    rx_event_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (tx_event_fd_ < 0 || rx_event_fd_ < 0) throw std::runtime_error("eventfd: " + Errno(errno));
    int pair[2];
    // SEQPACKET keeps message boundaries: one recv returns one whole report, with no framing
    // needed.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
      throw std::runtime_error("socketpair: " + Errno(errno));
    }
    control_fd_ = pair[0];
    SpawnFds fds;
    fds.child_control = pair[1];
    fds.high[0] = HighCopy(fds.child_control);
    fds.high[1] = HighCopy(memory_fd_);
    fds.high[2] = HighCopy(tx_event_fd_);
    fds.high[3] = HighCopy(rx_event_fd_);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds.high[0], wan_link::kControlFd);
    posix_spawn_file_actions_adddup2(&actions, fds.high[1], wan_link::kMemoryFd);
    posix_spawn_file_actions_adddup2(&actions, fds.high[2], wan_link::kTxEventFd);
    posix_spawn_file_actions_adddup2(&actions, fds.high[3], wan_link::kRxEventFd);
    // Its output goes where the owner's does; it reads nothing.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // A process group of its own: a Ctrl-C at the terminal is the owner's
    // to handle (it ends the link), not the link process's. Every signal at
    // its default, none blocked, whatever the owner set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Each attribute set below takes effect only through its flag here. Process group 0 means a
    // new group numbered by the child's own pid.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);

    std::vector<std::string> args = {program,
                                     "--name", s.participant_name,
                                     s.is_server ? "--server" : "--client",
                                     "--ip", s.ip,
                                     "--port", std::to_string(s.port),
                                     "--domain", std::to_string(s.domain),
                                     "--tx", s.tx_topic,
                                     "--rx", s.rx_topic,
                                     "--kind", s.kind == wan_link::MessageKind::kJoint ? "joint" : "cartesian"};
    for (const auto& address : s.whitelist) {
      args.push_back("--whitelist");
      args.push_back(address);
    }
    std::vector<char*> argv;
    // These pointers lead into the strings of args, so args must be complete before this loop and
    // stay unchanged until posix_spawn returns.
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns its error number instead of setting errno.
    if (rc != 0) throw std::runtime_error("posix_spawn " + program + ": " + Errno(rc));
    pid_ = pid;
  } catch (const std::runtime_error& e) {
    // The destructor does not run for a constructor that throws, so the cleanup is done here. pid_
    // is assigned last in the try block, so no process exists yet and a bound of 0 costs no wait.
    Discard(0);
    throw std::runtime_error(tag_ + " The WAN link's process could not be started: " + e.what());
  }

  // Its report: "ok", or "err <why>". A Ctrl-C meanwhile ends the process.
  std::string failure;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartBoundMs);
  for (;;) {
    try {
      ThrowIfInterrupted();
    } catch (...) {
      Discard(kEndBoundMs);
      throw;
    }
    pollfd p{control_fd_, POLLIN, 0};
    // The short wait lets an interrupt be noticed within about 20 ms; the deadline is looked at
    // after each wait that brought no report.
    const int r = ::poll(&p, 1, 20);
    if (r > 0) {
      char buf[1024];
      const ssize_t n = ::recv(control_fd_, buf, sizeof(buf) - 1, 0);
      if (n <= 0) {
        failure = "The WAN link's process ended while it started";
        break;
      }
      buf[n] = '\0';
      if (std::strncmp(buf, "ok", 2) == 0) break;
      failure = std::strncmp(buf, "err ", 4) == 0 ? std::string(buf + 4) : std::string(buf);
      break;
    }
    if (r < 0 && errno != EINTR) {
      failure = "poll: " + Errno(errno);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      failure = "The WAN link's process did not report within " + std::to_string(kStartBoundMs / 1000) + " s";
      break;
    }
  }
  if (!failure.empty()) {
    Discard(kEndBoundMs);
    throw std::runtime_error(tag_ + " " + failure);
  }
  // Started last, so no failure path above has a running thread to join.
  receiver_ = std::thread([this] { ReceiveLoop(); });
}

WanLinkProcess::~WanLinkProcess() {
  // Set before the ring, so the woken loop sees it at once instead of after its poll timeout.
  stop_.store(true);
  const uint64_t one = 1;
  (void)!::write(rx_event_fd_, &one, sizeof(one));
  if (receiver_.joinable()) receiver_.join();
  Discard(kEndBoundMs);
}

void WanLinkProcess::Discard(int bound_ms) noexcept {
  EndProcess(bound_ms);
  if (shared_ != nullptr) ::munmap(shared_, shared_size_);
  shared_ = nullptr;
  CloseFd(memory_fd_);
  CloseFd(control_fd_);
  CloseFd(tx_event_fd_);
  CloseFd(rx_event_fd_);
}

void WanLinkProcess::EndProcess(int bound_ms) noexcept {
  // Also a guard for the calls below: waitpid with -1 would reap any child, and kill with -1 would
  // signal every process this one may signal.
  if (pid_ <= 0) return;
  // MSG_NOSIGNAL keeps a link process that is already gone from raising SIGPIPE here; MSG_DONTWAIT
  // keeps a full socket from blocking the end.
  if (control_fd_ >= 0) (void)::send(control_fd_, "q", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  bool reaped = false;
  // Counts nominal sleeps, not clock time: a bound of 3000 gives 601 checks with 600 sleeps of 5
  // ms between them, so the real wait is a little longer. A bound of 0 checks once.
  for (int waited = 0;; waited += kPollMs) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {  // ended (or reaped by a SIGCHLD set to be ignored)
      reaped = true;
      break;
    }
    if (waited >= bound_ms) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
  if (!reaped) {
    if (bound_ms > 0) {
      spdlog::warn("{} The WAN link's process did not end within {} ms; it is killed", tag_, bound_ms);
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  ended_.store(true);
}

// The slot holds one message, so a Write before the link process has taken the last one replaces
// it. An empty or oversized message is dropped silently.
void WanLinkProcess::Write(const uint8_t* bytes, uint32_t length) noexcept {
  if (length == 0 || length > wan_link::kMaxPayload) return;
  wan_link::TxSlot& t = shared_->tx;
  // The number is odd while the bytes change and even when they are whole: from 4 it goes to 5,
  // then 6. A reader that sees an odd number, or different ones before and after its copy, has a
  // torn message. A relaxed load is enough because one thread alone writes here.
  const uint64_t seq = t.seq.load(std::memory_order_relaxed);
  t.seq.store(seq + 1, std::memory_order_relaxed);
  // Keeps the odd number ahead of the new bytes; otherwise a reader could meet changed bytes under
  // the old even number.
  std::atomic_thread_fence(std::memory_order_release);
  wan_link::StoreBytes(t.payload, bytes, length);
  t.seq.store(seq + 2, std::memory_order_release);
  // Rung after the final number is stored, so whoever it wakes finds the message complete.
  const uint64_t one = 1;
  (void)!::write(tx_event_fd_, &one, sizeof(one));
}

void WanLinkProcess::SetPeerSilenceBound(int64_t ns) noexcept { shared_->silence_bound_ns.store(ns); }
void WanLinkProcess::SetUnmatchedRemakeBoundForTest(int64_t ns) noexcept { shared_->unmatched_remake_ns.store(ns); }
// This and the getters below read separate atomics in the shared block, so values fetched one
// after another need not belong to the same moment.
uint32_t WanLinkProcess::participants_made() const noexcept { return shared_->participants_made.load(); }
uint64_t WanLinkProcess::samples_ignored() const noexcept { return shared_->samples_ignored.load(); }
uint64_t WanLinkProcess::samples_sent() const noexcept { return shared_->samples_sent.load(); }
bool WanLinkProcess::writer_matched() const noexcept { return shared_->writer_matched.load() != 0; }
bool WanLinkProcess::reader_matched() const noexcept { return shared_->reader_matched.load() != 0; }

void WanLinkProcess::ReceiveLoop() {
  // The peer's messages reach the 1 ms step through this thread, as they
  // did through the DDS library's receive thread.
  korvel::middleware2::RaiseThisThreadOnce(korvel::middleware2::kRealtimeReceivePriority);
  bool process_gone = false;
  while (!stop_.load()) {
    // poll skips a negative descriptor. Without that, the closed socket would be ready on every
    // pass and the loop would spin.
    pollfd p[2] = {{rx_event_fd_, POLLIN, 0}, {process_gone ? -1 : control_fd_, POLLIN, 0}};
    const int r = ::poll(p, 2, 200);
    if (stop_.load()) break;
    if (r <= 0) continue;
    if (p[0].revents & POLLIN) {
      // The read resets the eventfd to 0 and comes before Drain, so an entry announced during
      // Drain wakes the loop again.
      uint64_t count = 0;
      (void)!::read(rx_event_fd_, &count, sizeof(count));
      Drain();
    }
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[1024];
      const ssize_t n = ::recv(control_fd_, buf, sizeof(buf) - 1, MSG_DONTWAIT);
      if (n > 0) {
        buf[n] = '\0';
        // The first letter is the kind of message: "w" marks a warning whose text follows
        // directly. Other kinds are ignored.
        if (buf[0] == 'w') spdlog::warn("{} {}", tag_, buf + 1);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // The link process ended on its own: what it received is taken, then
        // nothing more comes (the step sees a silent peer).
        process_gone = true;
        Drain();
        spdlog::error("{} The WAN link's process ended unexpectedly: nothing more is received from or sent to "
                      "the peer",
                      tag_);
      }
    }
  }
}

void WanLinkProcess::Drain() {
  // Entries are copied here first, so on_event_ never sees bytes that change under it. The pointer
  // it gets is good only during the call.
  uint8_t bytes[wan_link::kMaxPayload];
  uint64_t written = shared_->rx_written.load(std::memory_order_acquire);
  while (rx_next_ < written) {
    // Entries the link process overwrote while this thread was held up are
    // gone: go on with the oldest one left.
    if (written - rx_next_ > wan_link::kRingSize) rx_next_ = written - wan_link::kRingSize;
    const wan_link::RxEntry& e = shared_->rx[rx_next_ % wan_link::kRingSize];
    // The number names the entry as well as its completeness: entry 5 is whole at 12, while entry
    // 13, in the same slot of an 8-entry ring, is whole at 28. A later lap therefore cannot pass
    // for this one.
    const uint64_t whole = 2 * rx_next_ + 2;
    // Advanced before the checks, so an entry that is skipped is not tried again for ever.
    ++rx_next_;
    if (e.seq.load(std::memory_order_acquire) != whole) continue;  // already overwritten
    const uint32_t verdict = e.verdict.load(std::memory_order_relaxed);
    const int64_t arrival = e.arrival_ns.load(std::memory_order_relaxed);
    const uint32_t length = wan_link::LoadBytes(e.payload, bytes);
    // Keeps the copy's loads ahead of the second look at the number; without it that check could
    // pass on bytes already being replaced.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (e.seq.load(std::memory_order_relaxed) != whole) continue;  // overwritten while copied
    on_event_(static_cast<PeerVerdict>(verdict), arrival, bytes, length);
    // Read again so that entries which arrived during the callback are taken in this same call.
    written = shared_->rx_written.load(std::memory_order_acquire);
  }
}

}  // namespace vyt_client
}  // namespace korvel
