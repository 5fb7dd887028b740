/*
 * Relays TCP connections between a loopback listening address and a loopback target, adding delay,
 * jitter, stalls and cuts on the way. One I/O thread runs Impl::Loop and owns the sockets and
 * queues: it reads bytes from one side, stamps each chunk with a due time and writes it to the
 * other side once that time has come. The public setters change settings under the mutex and wake
 * the thread through an eventfd. Cut() and Restore() touch sockets, so they are handed to the
 * thread as calls and waited for. ExecuteRelayCommand() turns text lines into these calls and
 * their outcome into a reply line.
 */
#include "sim/tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <list>
#include <random>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "sim/parse_number.h"

namespace korvel {
namespace sim {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kMaxConnections = 256;
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
constexpr int64_t kMaxPollNs = 200 * 1000 * 1000;  // re-check at least this often

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

sockaddr_in LoopbackAddress(const std::string& text, uint16_t port, const char* what) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, text.c_str(), &a.sin_addr) != 1) {
    throw std::invalid_argument(std::string("TCP relay: the ") + what + " address [" + text +
                                "] is not a dotted IPv4 address");
  }
  if ((ntohl(a.sin_addr.s_addr) >> 24) != 127) {
    throw std::invalid_argument(std::string("TCP relay: the ") + what + " address [" + text +
                                "] is not a loopback address (127.0.0.0/8)");
  }
  return a;
}


// Turns Nagle's algorithm off, so that a small chunk leaves when it is due instead of waiting for
// earlier bytes to be acknowledged.
void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// Closes with a reset: the peer sees ECONNRESET, queued bytes are dropped.
void CloseReset(int& fd) {
  if (fd < 0) return;
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  close(fd);
  fd = -1;
}

void CloseQuietly(int& fd) {
  if (fd < 0) return;
  close(fd);
  fd = -1;
}

// The negated isfinite test also rejects NaN. The one-hour limit keeps the later conversion to
// nanoseconds far inside int64_t: 3.6e6 ms is 3.6e12 ns.
double CheckedMs(double ms, const char* what) {
  if (!std::isfinite(ms) || ms < 0.0 || ms > 3.6e6) {
    throw std::invalid_argument(std::string("TCP relay: the ") + what + " must be 0 to 3600000 ms");
  }
  return ms;
}

}  // namespace

struct TcpRelay::Impl {
  struct Chunk {
    int64_t due_ns = 0;
    bool eof = false;  // a half-close, passed on after the bytes before it
    std::vector<char> data;
    // Bytes of `data` already sent; a partial send leaves the chunk at the front of the queue with
    // this moved on.
    size_t offset = 0;
  };

  // One direction of one connection.
  struct Flow {
    std::deque<Chunk> queue;
    // Unsent bytes in `queue`, kept at or below options.max_queued_bytes by ReadInto(). The same
    // bytes are also counted in the relay-wide queued_bytes, so both must change together.
    size_t queued = 0;
    // Due time of the newest chunk; later chunks are never due before it, which keeps the byte
    // order under jitter.
    int64_t last_due = 0;
    bool read_done = false;   // the source has half-closed
    bool write_done = false;  // the half-close has been passed on
    bool blocked = false;     // the destination's buffer is full
  };

  // One accepted client and its socket to the target. A closed descriptor is set to -1 and the
  // entry marked `dead`; Loop() removes dead entries only at its next pass, because the current
  // pass may still hold pointers to them.
  struct Connection {
    int client = -1;  // accepted
    int server = -1;  // to the target
    bool connecting = true;
    Flow forward, backward;  // client -> server, server -> client
    bool dead = false;
  };

  Options options;
  sockaddr_in listen_addr{};
  sockaddr_in target_addr{};
  int listener = -1;
  int wake = -1;
  std::thread thread;

  // Guards the settings, flags and call queue below, which other threads share with the I/O
  // thread. In the two-element arrays, index 0 is client to server and index 1 is server to
  // client.
  mutable std::mutex mutex;
  std::condition_variable done_cv;
  double delay_ms[2] = {0.0, 0.0};
  double jitter_ms[2] = {0.0, 0.0};
  int64_t stall_until = 0;  // CLOCK_MONOTONIC ns; kNever: until Resume()
  bool cut = false;
  bool stop = false;
  std::deque<std::function<void()>> calls;
  uint64_t calls_done = 0, calls_queued = 0;

  // I/O thread only.
  std::list<Connection> connections;
  std::mt19937_64 rng;

  // Atomic because the I/O thread updates them while stats() reads them from other threads without
  // the mutex.
  std::atomic<uint64_t> accepted{0}, active{0}, failed_connects{0}, resets{0};
  std::atomic<uint64_t> forward_bytes{0}, backward_bytes{0}, queued_bytes{0};

  // Makes the eventfd readable, which ends the ppoll in Loop(). Several wakes before the next read
  // add up in its counter and are cleared by that one read.
  void Wake() const {
    const uint64_t one = 1;
    ssize_t r = write(wake, &one, sizeof(one));
    (void)r;
  }

  // Runs `fn` on the I/O thread and waits for it; rethrows what it threw.
  void Call(const std::function<void()>& fn) {
    std::exception_ptr error;
    std::unique_lock<std::mutex> lock(mutex);
    const uint64_t ticket = ++calls_queued;
    // The references to `fn` and `error` stay valid because the caller's stack frame waits below
    // until this call has run. Calling from the I/O thread itself would wait for ever, since that
    // thread is the one that runs the queue.
    calls.push_back([&fn, &error] {
      try {
        fn();
      } catch (...) {
        error = std::current_exception();
      }
    });
    Wake();
    // Calls run in queue order, so a count is enough to recognise one's own: ticket 3 is finished
    // once calls_done reaches 3.
    done_cv.wait(lock, [&] { return calls_done >= ticket || stop; });
    if (error) std::rethrow_exception(error);
  }

  void OpenListener() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("TCP relay: socket: ") + std::strerror(errno));
    int one = 1;
    // Lets Restore() bind the same port again while old connections on it still linger in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd, reinterpret_cast<const sockaddr*>(&listen_addr), sizeof(listen_addr)) != 0 ||
        listen(fd, 64) != 0) {
      // Saved first, because close() and inet_ntop() may overwrite errno before the message is
      // built.
      const int e = errno;
      close(fd);
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &listen_addr.sin_addr, text, sizeof(text));
      throw std::runtime_error(std::string("TCP relay: cannot listen on ") + text + ":" +
                               std::to_string(ntohs(listen_addr.sin_port)) + ": " + std::strerror(e));
    }
    sockaddr_in bound{};
    // With a requested port of 0 the kernel picks one; getsockname() tells which.
    socklen_t len = sizeof(bound);
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    listen_addr.sin_port = bound.sin_port;  // keep the port for Restore()
    listener = fd;
  }

  void Reset(Connection& c) {
    if (c.dead) return;
    CloseReset(c.client);
    CloseReset(c.server);
    Drop(c);
    c.dead = true;
    ++resets;
  }

  // Discards both queues and takes their unsent bytes off the relay-wide total, which would
  // otherwise stay too high after a connection ends.
  void Drop(Connection& c) {
    for (Flow* f : {&c.forward, &c.backward}) {
      queued_bytes -= f->queued;
      f->queue.clear();
      f->queued = 0;
    }
  }

  // Ends a connection without forcing a reset and without counting it in `resets`. Used once both
  // half-closes have been passed on, and at shutdown.
  void CloseDone(Connection& c) {
    if (c.dead) return;
    CloseQuietly(c.client);
    CloseQuietly(c.server);
    Drop(c);
    c.dead = true;
  }

  void AcceptAll() {
    while (listener >= 0) {
      int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;  // EAGAIN or a transient error
      ++accepted;
      // Connections beyond the limit are accepted and then reset at once, so they count in both
      // `accepted` and `resets`.
      if (connections.size() >= kMaxConnections) {
        CloseReset(fd);
        ++resets;
        continue;
      }
      SetNoDelay(fd);
      int server = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (server < 0) {
        CloseReset(fd);
        ++failed_connects;
        continue;
      }
      SetNoDelay(server);
      Connection c;
      c.client = fd;
      c.server = server;
      const int r = connect(server, reinterpret_cast<const sockaddr*>(&target_addr), sizeof(target_addr));
      // A non-blocking connect normally reports EINPROGRESS; Loop() then learns the outcome when
      // the socket becomes writable. Any other error is final, and the client, already accepted,
      // is reset.
      if (r != 0 && errno != EINPROGRESS) {
        CloseReset(c.client);
        CloseQuietly(c.server);
        ++failed_connects;
        continue;
      }
      c.connecting = r != 0;
      connections.push_back(std::move(c));
    }
  }

  // Reads what `from` has into `flow` (up to the memory bound). Returns
  // false on a reset or error. Each chunk is stamped when it is read, not
  // when the poll woke: bytes that arrive while this thread was held up
  // after the poll would otherwise leave early by that much.
  bool ReadInto(int from, Flow& flow, double delay, double jitter) {
    while (!flow.read_done && flow.queued < options.max_queued_bytes) {
      Chunk chunk;
      // The read is capped at the room left, so `queued` cannot pass the bound: with 10 KiB left,
      // at most 10 KiB is read and the rest stays in the kernel's buffer.
      chunk.data.resize(std::min(kReadChunk, options.max_queued_bytes - flow.queued));
      const ssize_t n = recv(from, chunk.data.data(), chunk.data.size(), 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        if (errno == EINTR) continue;
        return false;
      }
      double extra = delay;
      if (jitter > 0.0) extra += std::uniform_real_distribution<double>(0.0, jitter)(rng);
      // Never earlier than the chunk before. With a 10 ms delay and 5 ms jitter, a chunk read at 0
      // ms that draws 4 is due at 14 ms; one read at 1 ms that draws 0 would be due at 11 ms and
      // is held to 14 ms.
      chunk.due_ns = std::max(NowNs() + static_cast<int64_t>(extra * 1e6), flow.last_due);
      flow.last_due = chunk.due_ns;
      // The source's half-close is queued like data, so it gets the same delay and cannot overtake
      // the bytes read before it.
      if (n == 0) {
        chunk.eof = true;
        chunk.data.clear();
        flow.read_done = true;
      } else {
        chunk.data.resize(static_cast<size_t>(n));
        flow.queued += static_cast<size_t>(n);
        queued_bytes += static_cast<uint64_t>(n);
      }
      // The buffer was sized for a full read; giving back the excess keeps many tiny chunks from
      // holding up to 64 KiB each.
      chunk.data.shrink_to_fit();
      flow.queue.push_back(std::move(chunk));
    }
    return true;
  }

  // Writes the due chunks of `flow` to `to`. Returns false on a reset or
  // error.
  bool Flush(int to, Flow& flow, std::atomic<uint64_t>& counter, int64_t now, bool stalled) {
    flow.blocked = false;
    while (!flow.queue.empty() && !stalled && flow.queue.front().due_ns <= now) {
      Chunk& c = flow.queue.front();
      if (c.eof) {
        // Only the sending side is closed, so the opposite direction can go on until its own end
        // arrives.
        shutdown(to, SHUT_WR);
        flow.write_done = true;
        flow.queue.pop_front();
        continue;
      }
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
      // could end the process.
      const ssize_t n = send(to, c.data.data() + c.offset, c.data.size() - c.offset, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          // Makes Loop() wait for POLLOUT. The unsent rest stays queued with its offset.
          flow.blocked = true;
          return true;
        }
        if (errno == EINTR) continue;
        return false;
      }
      c.offset += static_cast<size_t>(n);
      counter += static_cast<uint64_t>(n);
      flow.queued -= static_cast<size_t>(n);
      queued_bytes -= static_cast<uint64_t>(n);
      if (c.offset == c.data.size()) flow.queue.pop_front();
    }
    return true;
  }

  // Each pass runs queued calls, copies the settings, writes what is due, waits for the next event
  // or due time, then reads. Writing happens only at the top, so a POLLOUT event needs no handling
  // of its own: waking up is enough.
  void Loop() {
    std::vector<pollfd> fds;
    // The pointers hold for the whole pass: AcceptAll() appending to a std::list moves no element,
    // and entries are erased only before these vectors are rebuilt.
    std::vector<Connection*> owners;  // per pollfd: the connection (null: wake, listener)
    for (;;) {
      double delay[2], jitter[2];
      int64_t stall;
      {
        std::unique_lock<std::mutex> lock(mutex);
        while (!calls.empty()) {
          std::function<void()> fn = std::move(calls.front());
          calls.pop_front();
          // The mutex is released while the call runs, because the calls from Cut() and Restore()
          // lock it themselves.
          lock.unlock();
          fn();
          lock.lock();
          ++calls_done;
          done_cv.notify_all();
        }
        if (stop) break;
        std::copy(delay_ms, delay_ms + 2, delay);
        std::copy(jitter_ms, jitter_ms + 2, jitter);
        stall = stall_until;
      }
      int64_t now = NowNs();
      const bool stalled = now < stall;

      // Write what is due, then decide what to wait for.
      for (Connection& c : connections) {
        // While the target is still connecting, client bytes may already be read; they wait in the
        // forward queue.
        if (c.dead || c.connecting) continue;
        if (!Flush(c.server, c.forward, forward_bytes, now, stalled) ||
            !Flush(c.client, c.backward, backward_bytes, now, stalled)) {
          Reset(c);
          continue;
        }
        if (c.forward.write_done && c.backward.write_done) CloseDone(c);
      }
      connections.remove_if([](const Connection& c) { return c.dead; });
      active = connections.size();

      // The wait ends at the earliest of 200 ms, the end of a stall and the first due chunk. At
      // 1000 ms with a chunk due at 1012 ms and no stall, it lasts at most 12 ms.
      int64_t next = now + kMaxPollNs;
      if (stalled) next = std::min(next, stall);
      fds.clear();
      owners.clear();
      fds.push_back({wake, POLLIN, 0});
      owners.push_back(nullptr);
      if (listener >= 0) {
        fds.push_back({listener, POLLIN, 0});
        owners.push_back(nullptr);
      }
      for (Connection& c : connections) {
        short client_events = 0, server_events = 0;
        if (c.connecting) {
          server_events |= POLLOUT;
        } else {
          // A full queue stops the reading, so the kernel's buffers fill and TCP itself slows the
          // sender down.
          if (!c.backward.read_done && c.backward.queued < options.max_queued_bytes) server_events |= POLLIN;
          if (c.forward.blocked) server_events |= POLLOUT;
          if (c.backward.blocked) client_events |= POLLOUT;
          for (const Flow* f : {&c.forward, &c.backward}) {
            // Blocked or stalled flows are left out: their front chunk may be overdue, which would
            // make the wait zero and spin the loop.
            if (!f->blocked && !f->queue.empty() && !stalled) next = std::min(next, f->queue.front().due_ns);
          }
        }
        if (!c.forward.read_done && c.forward.queued < options.max_queued_bytes) client_events |= POLLIN;
        // A socket with nothing to wait for is left out: a hung-up peer
        // would otherwise wake the loop for ever (POLLHUP cannot be masked).
        // Its errors show on the next write.
        fds.push_back({client_events != 0 ? c.client : -1, client_events, 0});
        owners.push_back(&c);
        // ppoll ignores a negative descriptor and reports no events for it.
        fds.push_back({server_events != 0 ? c.server : -1, server_events, 0});
        owners.push_back(&c);
      }
      const int64_t wait = std::max<int64_t>(0, next - now);
      timespec timeout{static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
      const int r = ppoll(fds.data(), fds.size(), &timeout, nullptr);
      if (r < 0 && errno != EINTR) break;
      if (r <= 0) continue;

      // Chunks read now take the delays in force now (a change may have
      // woken this very poll).
      {
        std::lock_guard<std::mutex> lock(mutex);
        std::copy(delay_ms, delay_ms + 2, delay);
        std::copy(jitter_ms, jitter_ms + 2, jitter);
      }
      for (size_t i = 0; i < fds.size(); ++i) {
        const pollfd& p = fds[i];
        if (p.revents == 0) continue;
        if (owners[i] == nullptr) {
          if (p.fd == wake) {
            uint64_t v;
            ssize_t n = read(wake, &v, sizeof(v));
            (void)n;
          } else if (p.fd == listener) {
            AcceptAll();
          }
          continue;
        }
        Connection& c = *owners[i];
        // The client's entry comes before the server's, so a reset there may have ended the
        // connection earlier in this same pass.
        if (c.dead) continue;
        const bool is_client = p.fd == c.client;
        if (!is_client && p.fd != c.server) continue;
        if (!is_client && c.connecting) {
          int err = 0;
          socklen_t len = sizeof(err);
          // Writability only says that the connect has finished; SO_ERROR tells whether it
          // succeeded.
          getsockopt(c.server, SOL_SOCKET, SO_ERROR, &err, &len);
          if (err != 0) {
            ++failed_connects;
            CloseReset(c.client);
            CloseQuietly(c.server);
            Drop(c);
            c.dead = true;
            continue;
          }
          c.connecting = false;
          continue;
        }
        // Hang-ups and errors go through the read path too, where recv() tells an orderly end from
        // a reset.
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
          const bool ok = is_client ? ReadInto(c.client, c.forward, delay[0], jitter[0])
                                    : ReadInto(c.server, c.backward, delay[1], jitter[1]);
          if (!ok) Reset(c);
        }
      }
    }
  }
};

TcpRelay::TcpRelay(const Options& options) : impl_(new Impl) {
  Impl& m = *impl_;
  m.options = options;
  if (m.options.max_queued_bytes == 0) throw std::invalid_argument("TCP relay: max_queued_bytes must be positive");
  if (options.target_port == 0) throw std::invalid_argument("TCP relay: the target port must not be 0");
  m.listen_addr = LoopbackAddress(options.listen_address, options.listen_port, "listening");
  m.target_addr = LoopbackAddress(options.target_address, options.target_port, "target");
  // The jitter sequence is drawn from this seed. It is set before the thread starts, since the
  // generator is used there without a lock.
  m.rng.seed(options.jitter_seed);
  m.OpenListener();
  port_ = ntohs(m.listen_addr.sin_port);
  m.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // The destructor does not run when a constructor throws, so the listener is closed here by hand.
  if (m.wake < 0) {
    CloseQuietly(m.listener);
    throw std::runtime_error(std::string("TCP relay: eventfd: ") + std::strerror(errno));
  }
  // Started last: Loop() uses the listener, the eventfd and the addresses without locking.
  m.thread = std::thread([&m] { m.Loop(); });
}

// Once the thread is joined nothing else touches the sockets, so they can be closed from here.
// Bytes still queued are discarded.
TcpRelay::~TcpRelay() {
  Impl& m = *impl_;
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    m.stop = true;
  }
  m.Wake();
  if (m.thread.joinable()) m.thread.join();
  for (Impl::Connection& c : m.connections) m.CloseDone(c);
  m.connections.clear();
  CloseQuietly(m.listener);
  CloseQuietly(m.wake);
}

// Applies to chunks read from now on; those already queued keep their due times, and later ones
// stay behind them. After a change from 100 ms to 0, a chunk read at 10 ms still waits for one
// that was read at 0 ms and is due at 100 ms.
void TcpRelay::SetDelay(Direction direction, double ms) {
  CheckedMs(ms, "delay");
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (direction & kForward) impl_->delay_ms[0] = ms;
  if (direction & kBackward) impl_->delay_ms[1] = ms;
  impl_->Wake();
}

void TcpRelay::SetJitter(Direction direction, double ms) {
  CheckedMs(ms, "jitter");
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (direction & kForward) impl_->jitter_ms[0] = ms;
  if (direction & kBackward) impl_->jitter_ms[1] = ms;
  impl_->Wake();
}

// A negative value stalls until Resume(); a new stall replaces the current one, even a longer one.
// Reading goes on during a stall until the queues are full, and due times keep running, so overdue
// chunks leave together when it ends.
void TcpRelay::Stall(double seconds) {
  if (std::isnan(seconds) || seconds > 3600.0) throw std::invalid_argument("TCP relay: a stall lasts at most 3600 s");
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->stall_until = seconds < 0.0 ? kNever : NowNs() + static_cast<int64_t>(seconds * 1e9);
  impl_->Wake();
}

void TcpRelay::Resume() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Zero lies before any current clock value, so the test `now < stall` fails from the next pass
  // on.
  impl_->stall_until = 0;
  impl_->Wake();
}

// Resets every connection and closes the listener, so new connections are refused until Restore().
// It runs on the I/O thread, which uses both without a lock, and returns only once that is done.
void TcpRelay::Cut() {
  Impl& m = *impl_;
  m.Call([&m] {
    for (Impl::Connection& c : m.connections) m.Reset(c);
    m.connections.clear();
    // Set here so that stats() is right as soon as Cut() returns, without waiting for the next
    // pass.
    m.active = 0;
    CloseQuietly(m.listener);
    std::lock_guard<std::mutex> lock(m.mutex);
    m.cut = true;
  });
}

// Listens again on the port kept in listen_addr. If that fails, the exception reaches the caller
// through Call() and `cut` stays set; without an earlier Cut() the listener is left as it is.
void TcpRelay::Restore() {
  Impl& m = *impl_;
  m.Call([&m] {
    if (m.listener < 0) m.OpenListener();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.cut = false;
  });
}

// Runs one command line and returns its reply, or an empty string for a blank line or one starting
// with '#'. Exceptions from parsing or from the relay become an "error" reply, and only "quit"
// sets `quit`.
std::string ExecuteRelayCommand(TcpRelay& relay, const std::string& line, bool& quit) {
  std::istringstream in(line);
  std::vector<std::string> a;
  std::string w;
  while (in >> w) a.push_back(w);
  if (a.empty() || a[0][0] == '#') return "";
  auto number = [](const std::string& s) { return ParseNumber(s); };
  auto direction = [&](size_t i) {
    // A missing direction means both, so "delay 20" and "delay 20 both" do the same.
    if (a.size() <= i || a[i] == "both") return TcpRelay::kBoth;
    if (a[i] == "forward") return TcpRelay::kForward;
    if (a[i] == "backward") return TcpRelay::kBackward;
    throw std::invalid_argument("direction is forward, backward or both, not " + a[i]);
  };
  try {
    const std::string& cmd = a[0];
    if (cmd == "quit") {
      quit = true;
      return "ok quit";
    }
    if ((cmd == "delay" || cmd == "jitter") && (a.size() == 2 || a.size() == 3)) {
      const double ms = number(a[1]);
      if (cmd == "delay") relay.SetDelay(direction(2), ms);
      else relay.SetJitter(direction(2), ms);
      return "ok " + cmd;
    }
    if (cmd == "stall" && a.size() == 2) {
      if (a[1] == "on") relay.Stall(-1.0);
      else if (a[1] == "off") relay.Resume();
      else {
        const double ms = number(a[1]);
        // Checked here because Stall() takes a negative value as "until resumed". The command
        // counts in milliseconds and Stall() in seconds: "stall 500" becomes 0.5.
        if (ms < 0.0) throw std::invalid_argument("a stall lasts 0 ms or more");
        relay.Stall(ms / 1000.0);
      }
      return "ok stall";
    }
    if ((cmd == "cut" || cmd == "restore") && a.size() == 1) {
      if (cmd == "cut") relay.Cut();
      else relay.Restore();
      return "ok " + cmd;
    }
    if (cmd == "stats" && a.size() == 1) {
      const TcpRelay::Stats s = relay.stats();
      std::ostringstream out;
      out << "ok stats port=" << relay.port() << " accepted=" << s.accepted << " active=" << s.active
          << " failed=" << s.failed_connects << " reset=" << s.reset << " forward_bytes=" << s.forward_bytes
          << " backward_bytes=" << s.backward_bytes << " queued=" << s.queued_bytes << " cut=" << (s.cut ? 1 : 0)
          << " stalled=" << (s.stalled ? 1 : 0);
      return out.str();
    }
    // Known commands with the wrong number of words end up here as well, such as "cut now".
    throw std::invalid_argument("unknown command or wrong arguments: " + line);
  } catch (const std::exception& e) {
    return std::string("error ") + e.what();
  }
}

// The counters are read one after another while the I/O thread may be changing them, so they need
// not all belong to the same instant.
TcpRelay::Stats TcpRelay::stats() const {
  const Impl& m = *impl_;
  Stats s;
  s.accepted = m.accepted;
  s.active = m.active;
  s.failed_connects = m.failed_connects;
  s.reset = m.resets;
  s.forward_bytes = m.forward_bytes;
  s.backward_bytes = m.backward_bytes;
  s.queued_bytes = m.queued_bytes;
  std::lock_guard<std::mutex> lock(m.mutex);
  s.cut = m.cut;
  s.stalled = NowNs() < m.stall_until;
  return s;
}

}  // namespace sim
}  // namespace korvel
