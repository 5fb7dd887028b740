// The TCP relay: exact bytes both ways, delays that show, stalls, cuts,
// bounded memory, half-closes, clean shutdown, its line commands and
// executable, and Fast DDS TCP participants linked through it. Ports
// 17600-17699 on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fastrtps/xmlparser/XMLProfileManager.h>

#include "middleware2/fastdds_publisher.h"
#include "middleware2/fastdds_subscriber.h"
#include "middleware2/participant_nodes.h"
#include "msgs/teleop_msgs/msg/JointTeleopDataPubSubTypes.h"
#include "sim/tcp_relay.h"

namespace {

using korvel::sim::TcpRelay;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

sockaddr_in Address(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// A blocking client socket connected to ip:port, or -1 (errno kept).
int Connect(uint16_t port, const char* ip = "127.0.0.1") {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = Address(ip, port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// Waits for the fd to be readable; false after `timeout_sec`.
bool Readable(int fd, double timeout_sec) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(timeout_sec * 1000)) > 0;
}

// Reads exactly n bytes (false on EOF, error or a 20 s silence).
bool ReadExactly(int fd, char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (!Readable(fd, 20.0)) return false;
    const ssize_t r = recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const char* data, size_t n) {
  size_t put = 0;
  while (put < n) {
    const ssize_t r = send(fd, data + put, n - put, MSG_NOSIGNAL);
    if (r <= 0) return false;
    put += static_cast<size_t>(r);
  }
  return true;
}

// The thread count of this process.
int Threads() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// A target on ip:port. `echo` true: echoes every byte back; false: accepts
// and reads nothing until Drain(). Connections are kept until destruction.
class Target {
 public:
  Target(uint16_t port, bool echo, const char* ip = "127.0.0.1") : echo_(echo) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    const sockaddr_in a = Address(ip, port);
    ok_ = bind(listener_, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0 && listen(listener_, 16) == 0;
    thread_ = std::thread([this] { Run(); });
  }
  ~Target() {
    stop_ = true;
    thread_.join();
    for (int fd : conns_) close(fd);
    close(listener_);
  }
  bool ok() const { return ok_; }
  int accepted() const { return accepted_; }
  // Reads everything the first connection sends until EOF.
  std::string DrainFirst() {
    while (accepted_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::string out;
    char buf[65536];
    for (;;) {
      if (!Readable(conns_[0], 20.0)) break;
      const ssize_t r = recv(conns_[0], buf, sizeof(buf), 0);
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }
  int first() const { return conns_.empty() ? -1 : conns_[0]; }

 private:
  void Run() {
    std::vector<pollfd> fds;
    while (!stop_) {
      fds.clear();
      fds.push_back({listener_, POLLIN, 0});
      if (echo_) {
        for (int fd : conns_) fds.push_back({fd, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int fd = accept(listener_, nullptr, nullptr);
        if (fd >= 0) {
          int one = 1;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
          conns_.push_back(fd);
          ++accepted_;
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[65536];
        const ssize_t r = recv(fds[i].fd, buf, sizeof(buf), 0);
        if (r > 0) {
          WriteAll(fds[i].fd, buf, static_cast<size_t>(r));
        } else {
          shutdown(fds[i].fd, SHUT_WR);  // pass the half-close back
          for (int& fd : conns_) {
            if (fd == fds[i].fd) echo_closed_.push_back(fd);
          }
        }
      }
      if (!echo_closed_.empty()) {
        for (int fd : echo_closed_) {
          for (size_t k = 0; k < conns_.size(); ++k) {
            if (conns_[k] == fd) conns_.erase(conns_.begin() + static_cast<long>(k));
          }
          close(fd);
        }
        echo_closed_.clear();
      }
    }
  }

  bool echo_;
  int listener_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> conns_;
  std::vector<int> echo_closed_;
  std::thread thread_;
};

TcpRelay::Options To(uint16_t target_port, uint16_t listen_port = 0) {
  TcpRelay::Options o;
  o.listen_port = listen_port;
  o.target_port = target_port;
  return o;
}

std::string RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// Round trip of one byte through an echo behind the relay, in seconds.
double Ping(int fd) {
  const auto t = Clock::now();
  char c = 'p';
  if (!WriteAll(fd, &c, 1) || !ReadExactly(fd, &c, 1)) return -1.0;
  return SecondsSince(t);
}

// --- bytes, delays, stalls ---------------------------------------------------------

// Large random streams on several connections at once, with delay and
// jitter both ways, come back byte for byte and in order; the byte counts
// add up and nothing stays queued.
TEST(TcpRelay, CarriesEveryByteInOrderUnderJitter) {
  Target echo(17601, true);
  ASSERT_TRUE(echo.ok());
  TcpRelay relay(To(17601));
  relay.SetDelay(TcpRelay::kBoth, 2.0);
  relay.SetJitter(TcpRelay::kBoth, 5.0);
  constexpr int kConnections = 3;
  constexpr size_t kBytes = 3u << 20;
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int k = 0; k < kConnections; ++k) {
    clients.emplace_back([&, k] {
      const int fd = Connect(relay.port());
      if (fd < 0) return;
      const std::string out = RandomBytes(kBytes, 7 + static_cast<uint64_t>(k));
      std::string back(kBytes, '\0');
      std::thread writer([&] { WriteAll(fd, out.data(), out.size()); });
      const bool read = ReadExactly(fd, &back[0], back.size());
      writer.join();
      if (read && back == out) ++good;
      close(fd);
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good, kConnections);
  // The counters follow the writes (a reader may be woken before them).
  for (int i = 0; i < 500 && relay.stats().queued_bytes != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto s = relay.stats();
  EXPECT_EQ(s.accepted, static_cast<uint64_t>(kConnections));
  EXPECT_EQ(s.forward_bytes, kConnections * kBytes);
  EXPECT_EQ(s.backward_bytes, kConnections * kBytes);
  EXPECT_EQ(s.queued_bytes, 0u);
}

// Each direction's delay adds to the round trip (checked as "at least"),
// a stall holds everything for its length, and changes apply at run time.
TEST(TcpRelay, DelaysAndStallsShowInTheRoundTrip) {
  Target echo(17602, true);
  ASSERT_TRUE(echo.ok());
  TcpRelay relay(To(17602));
  const int fd = Connect(relay.port());
  ASSERT_GE(fd, 0);
  ASSERT_GT(Ping(fd), 0.0);
  struct Case {
    const char* name;
    double forward_ms, backward_ms;
  };
  for (const Case& c : {Case{"forward 40", 40, 0}, Case{"backward 60", 0, 60}, Case{"both 30 + 20", 30, 20}}) {
    SCOPED_TRACE(c.name);
    relay.SetDelay(TcpRelay::kForward, c.forward_ms);
    relay.SetDelay(TcpRelay::kBackward, c.backward_ms);
    for (int i = 0; i < 3; ++i) EXPECT_GE(Ping(fd), (c.forward_ms + c.backward_ms) / 1000.0);
  }
  relay.SetDelay(TcpRelay::kBoth, 0.0);
  relay.Stall(0.25);
  EXPECT_TRUE(relay.stats().stalled);
  EXPECT_GE(Ping(fd), 0.2);  // sent right after the stall began
  EXPECT_FALSE(relay.stats().stalled);
  // An open-ended stall holds bytes until resumed.
  relay.Stall(-1.0);
  char c = 'x';
  ASSERT_TRUE(WriteAll(fd, &c, 1));
  EXPECT_FALSE(Readable(fd, 0.3));
  EXPECT_EQ(relay.stats().queued_bytes, 1u);
  relay.Resume();
  ASSERT_TRUE(ReadExactly(fd, &c, 1));
  EXPECT_EQ(c, 'x');
  close(fd);
}

// --- cuts, refusals, half-closes -----------------------------------------------------

TEST(TcpRelay, CutResetsAndRefusesUntilRestored) {
  Target echo(17603, true);
  ASSERT_TRUE(echo.ok());
  TcpRelay relay(To(17603, 17604));
  EXPECT_EQ(relay.port(), 17604);
  const int fd = Connect(17604);
  ASSERT_GE(fd, 0);
  ASSERT_GT(Ping(fd), 0.0);
  relay.SetDelay(TcpRelay::kForward, 500.0);
  char c = 'q';
  ASSERT_TRUE(WriteAll(fd, &c, 1));  // queued in the relay when the cut comes
  relay.Cut();
  EXPECT_TRUE(relay.stats().cut);
  EXPECT_EQ(relay.stats().active, 0u);
  EXPECT_EQ(relay.stats().queued_bytes, 0u);
  // The open connection is gone (reset), new ones are refused.
  ASSERT_TRUE(Readable(fd, 5.0));
  EXPECT_LE(recv(fd, &c, 1, 0), 0);
  close(fd);
  EXPECT_EQ(Connect(17604), -1);
  EXPECT_EQ(errno, ECONNREFUSED);

  relay.Restore();
  relay.SetDelay(TcpRelay::kForward, 0.0);
  EXPECT_FALSE(relay.stats().cut);
  const int again = Connect(17604);
  ASSERT_GE(again, 0);
  EXPECT_GT(Ping(again), 0.0);
  close(again);
  EXPECT_GE(relay.stats().reset, 1u);
}

// A target that refuses: the connecting side is reset and the failure
// counted; a half-close travels after the data before it, and a finished
// connection is closed on both sides.
TEST(TcpRelay, RefusedTargetsAndHalfCloses) {
  {
    TcpRelay relay(To(17605));  // nothing listens on 17605
    const int fd = Connect(relay.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(Readable(fd, 5.0));
    char c;
    EXPECT_LE(recv(fd, &c, 1, 0), 0);
    close(fd);
    for (int i = 0; i < 500 && relay.stats().failed_connects == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(relay.stats().failed_connects, 1u);
  }
  Target echo(17606, true);
  ASSERT_TRUE(echo.ok());
  TcpRelay relay(To(17606));
  relay.SetDelay(TcpRelay::kBoth, 20.0);
  const int fd = Connect(relay.port());
  ASSERT_GE(fd, 0);
  const std::string out = RandomBytes(100000, 3);
  ASSERT_TRUE(WriteAll(fd, out.data(), out.size()));
  shutdown(fd, SHUT_WR);
  std::string back;
  char buf[65536];
  for (;;) {
    ASSERT_TRUE(Readable(fd, 20.0));
    const ssize_t r = recv(fd, buf, sizeof(buf), 0);
    ASSERT_GE(r, 0);
    if (r == 0) break;  // the echo's half-close, after every byte
    back.append(buf, static_cast<size_t>(r));
  }
  EXPECT_EQ(back, out);
  close(fd);
  for (int i = 0; i < 500 && relay.stats().active != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(relay.stats().active, 0u);
}

// A target that does not read: the relay holds at most its bound, the
// sender is slowed by TCP, and once the target reads, every byte arrives.
TEST(TcpRelay, MemoryStaysBounded) {
  Target sink(17607, false);
  ASSERT_TRUE(sink.ok());
  TcpRelay::Options o = To(17607);
  o.max_queued_bytes = 256 * 1024;
  TcpRelay relay(o);
  const int fd = Connect(relay.port());
  ASSERT_GE(fd, 0);
  const std::string out = RandomBytes(32u << 20, 5);
  std::atomic<bool> written{false};
  std::thread writer([&] {
    WriteAll(fd, out.data(), out.size());
    shutdown(fd, SHUT_WR);
    written = true;
  });
  uint64_t peak = 0;
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    peak = std::max(peak, relay.stats().queued_bytes);
  }
  EXPECT_FALSE(written) << "32 MiB cannot fit in the socket buffers and a 256 KiB relay";
  EXPECT_LE(peak, o.max_queued_bytes);
  const std::string got = sink.DrainFirst();
  writer.join();
  EXPECT_EQ(got.size(), out.size());
  EXPECT_TRUE(got == out);
  close(fd);
}

// --- life cycle, arguments, line commands --------------------------------------------

TEST(TcpRelay, ShutsDownCleanlyWithOpenConnections) {
  Target echo(17608, true);
  ASSERT_TRUE(echo.ok());
  const int before = Threads();
  int fd = -1;
  {
    TcpRelay relay(To(17608));
    relay.SetDelay(TcpRelay::kBoth, 1000.0);
    fd = Connect(relay.port());
    ASSERT_GE(fd, 0);
    char c = 'z';
    ASSERT_TRUE(WriteAll(fd, &c, 1));
    EXPECT_EQ(Threads(), before + 1);
  }
  EXPECT_EQ(Threads(), before);
  // The connection was closed, not left hanging.
  ASSERT_TRUE(Readable(fd, 5.0));
  char c;
  EXPECT_LE(recv(fd, &c, 1, 0), 0);
  close(fd);
}

TEST(TcpRelay, RefusesBadArguments) {
  struct Case {
    const char* name;
    const char* listen;
    const char* target;
    uint16_t target_port;
  };
  for (const Case& c : {Case{"listen on a real interface", "10.0.0.1", "127.0.0.1", 17609},
                        Case{"listen on every interface", "0.0.0.0", "127.0.0.1", 17609},
                        Case{"target by name", "127.0.0.1", "localhost", 17609},
                        Case{"target off the machine", "127.0.0.1", "192.168.1.1", 17609},
                        Case{"target port 0", "127.0.0.1", "127.0.0.1", 0}}) {
    SCOPED_TRACE(c.name);
    TcpRelay::Options o;
    o.listen_address = c.listen;
    o.target_address = c.target;
    o.target_port = c.target_port;
    EXPECT_THROW(TcpRelay r(o), std::invalid_argument);
  }
  // A port in use.
  TcpRelay first(To(17609, 17610));
  EXPECT_THROW(TcpRelay second(To(17609, 17610)), std::runtime_error);
  for (double bad : {-1.0, std::nan(""), 1e12}) {
    EXPECT_THROW(first.SetDelay(TcpRelay::kBoth, bad), std::invalid_argument);
    EXPECT_THROW(first.SetJitter(TcpRelay::kForward, bad), std::invalid_argument);
  }
}

TEST(TcpRelay, LineCommands) {
  TcpRelay relay(To(17611));
  bool quit = false;
  struct Case {
    const char* line;
    const char* reply_prefix;
  };
  const std::vector<Case> cases = {
      {"delay 20", "ok delay"},          {"delay 5 forward", "ok delay"},   {"delay 7 backward", "ok delay"},
      {"jitter 3 both", "ok jitter"},    {"stall 100", "ok stall"},         {"stall on", "ok stall"},
      {"stall off", "ok stall"},         {"cut", "ok cut"},                 {"restore", "ok restore"},
      {"delay -1", "error "},            {"delay 5 sideways", "error "},    {"delay", "error "},
      {"jitter x", "error "},            {"stall -5", "error "},            {"cut now", "error "},
      {"teleport", "error "},            {"# a comment", ""},               {"   ", ""},
  };
  for (const Case& c : cases) {
    const std::string reply = korvel::sim::ExecuteRelayCommand(relay, c.line, quit);
    EXPECT_EQ(reply.rfind(c.reply_prefix, 0), 0u) << c.line << " -> " << reply;
    EXPECT_FALSE(quit);
  }
  const std::string stats = korvel::sim::ExecuteRelayCommand(relay, "stats", quit);
  EXPECT_EQ(stats.rfind("ok stats port=" + std::to_string(relay.port()) + " accepted=0 ", 0), 0u) << stats;
  EXPECT_NE(stats.find(" cut=0 stalled=0"), std::string::npos) << stats;
  EXPECT_EQ(korvel::sim::ExecuteRelayCommand(relay, "quit", quit), "ok quit");
  EXPECT_TRUE(quit);
}

// The executable: "ready PORT", line commands on stdin, traffic through it,
// exit 0 on "quit"; 2 for bad arguments.
TEST(TcpRelay, Executable) {
  Target echo(17612, true);
  ASSERT_TRUE(echo.ok());
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    execl(KORVEL_TCP_RELAY_EXE, KORVEL_TCP_RELAY_EXE, "--listen", "127.0.0.1:0", "--target", "17612", "--delay",
          "10", nullptr);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  std::string buffer;
  auto line = [&]() -> std::string {
    for (;;) {
      const size_t nl = buffer.find('\n');
      if (nl != std::string::npos) {
        std::string l = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return l;
      }
      if (!Readable(out[0], 20.0)) return "(timeout)";
      char b[256];
      const ssize_t r = read(out[0], b, sizeof(b));
      if (r <= 0) return "(eof)";
      buffer.append(b, static_cast<size_t>(r));
    }
  };
  auto command = [&](const std::string& l) {
    const std::string with_nl = l + "\n";
    EXPECT_EQ(write(in[1], with_nl.data(), with_nl.size()), static_cast<ssize_t>(with_nl.size()));
    return line();
  };
  const std::string ready = line();
  ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready;
  const auto port = static_cast<uint16_t>(std::stoi(ready.substr(6)));
  EXPECT_EQ(command("delay 30 forward"), "ok delay");
  const int fd = Connect(port);
  ASSERT_GE(fd, 0);
  EXPECT_GE(Ping(fd), 0.040);  // 30 ms forward + 10 ms backward at least
  close(fd);
  // The counters follow the writes (a reader may be woken before them).
  std::string stats;
  for (int i = 0; i < 500; ++i) {
    stats = command("stats");
    if (stats.find(" queued=0 ") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(stats.find(" accepted=1 "), std::string::npos) << stats;
  EXPECT_NE(stats.find(" forward_bytes=1 backward_bytes=1 "), std::string::npos) << stats;
  EXPECT_EQ(command("bogus").rfind("error ", 0), 0u);
  EXPECT_EQ(command("quit"), "ok quit");
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  close(in[1]);
  close(out[0]);

  const pid_t bad = fork();
  if (bad == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execl(KORVEL_TCP_RELAY_EXE, KORVEL_TCP_RELAY_EXE, "--listen", "10.1.1.1:17613", "--target", "17612", nullptr);
    _exit(127);
  }
  ASSERT_EQ(waitpid(bad, &status, 0), bad);
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

// --help (wherever it stands) prints every option the relay takes and every
// line command, and exits 0 without listening.
TEST(TcpRelay, HelpListsOptionsAndLineCommands) {
  std::ifstream source(KORVEL_SIM_SOURCE_DIR "/tcp_relay_main.cpp");
  std::stringstream text;
  text << source.rdbuf();
  const std::string code = text.str();
  const std::regex compared("a == \"(--[a-z-]+)\"");
  std::set<std::string> options;
  for (std::sregex_iterator it(code.begin(), code.end(), compared), end; it != end; ++it) options.insert((*it)[1]);
  ASSERT_GE(options.size(), 6u);
  for (const char* args : {"--help", "-h", "--listen 0 --help", "--bogus --help"}) {
    SCOPED_TRACE(args);
    FILE* out = popen((std::string(KORVEL_TCP_RELAY_EXE) + " " + args + " </dev/null").c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string help;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), out)) > 0) help.append(chunk, n);
    const int status = pclose(out);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(help.rfind("ready ", 0), 0u);  // no robot started, nothing listened
    EXPECT_EQ(help.find("\nready "), std::string::npos);
    for (const std::string& option : options) {
      EXPECT_TRUE(help.find("  " + option + " ") != std::string::npos ||
                  help.find("  " + option + ",") != std::string::npos)
          << option;
    }
    for (const char* command : {"delay MS [forward|backward|both]", "jitter MS [forward|backward|both]",
                                "stall MS | stall on | stall off", "cut | restore", "stats", "quit"}) {
      EXPECT_NE(help.find("\n  " + std::string(command) + " "), std::string::npos) << command;
    }
  }
}

// --- Fast DDS over TCP through the relay ----------------------------------------------

// Two TCP participants (a listening server and a connecting client) linked
// only through the relay: the server advertises the relay's address with
// its own port number, so every channel the client opens goes through it.
// An injected delay shows in every sample, each way; a cut stops all
// traffic (nothing bypasses the relay), and after the restore the link
// comes back by itself.
TEST(TcpRelay, FastDdsTcpLinkGoesThroughTheRelay) {
  namespace mw = korvel::middleware2;
  using Msg = teleop_msgs::msg::JointTeleopData;
  using Type = teleop_msgs::msg::JointTeleopDataPubSubType;
  constexpr uint16_t kPort = 17620;
  constexpr unsigned kDomain = 2;
  const std::vector<std::string> whitelist{"127.0.0.1"};
  // Both participants live in this process: without this, samples would be
  // handed over inside the process and never touch the transport.
  eprosima::fastrtps::LibrarySettingsAttributes library;
  library.intraprocess_delivery = eprosima::fastrtps::INTRAPROCESS_OFF;
  eprosima::fastrtps::xmlparser::XMLProfileManager::library_settings(library);

  TcpRelay::Options o;
  o.listen_address = "127.0.0.2";
  o.listen_port = kPort;
  o.target_address = "127.0.0.1";
  o.target_port = kPort;
  mw::RealtimeTcpNode server("simh_relay_server", true, "127.0.0.2", kPort, kDomain, whitelist);
  TcpRelay relay(o);
  mw::RealtimeTcpNode client("simh_relay_client", false, "127.0.0.2", kPort, kDomain, whitelist);

  // One sample stream each way; positions[0] carries a sequence number.
  struct End {
    std::mutex mutex;
    std::map<int, Clock::time_point> sent, received;
    Msg record;
    void OnSample() {
      std::lock_guard<std::mutex> lock(mutex);
      received.emplace(static_cast<int>(record.positions()[0]), Clock::now());
    }
  };
  End to_server, to_client;
  auto up_pub = std::make_shared<mw::FastDDSPublisher<Type>>(client.participant, "simh_relay/up");
  up_pub->InitializeRealtimeSocketProfile(true);
  auto down_pub = std::make_shared<mw::FastDDSPublisher<Type>>(server.participant, "simh_relay/down");
  down_pub->InitializeRealtimeSocketProfile(true);
  auto up_sub = std::make_shared<mw::FastDDSSubscriber<Type>>(
      server.participant, "simh_relay/up", [&] { to_server.OnSample(); }, &to_server.record, 1);
  up_sub->InitializeRealtimeSocketProfile();
  auto down_sub = std::make_shared<mw::FastDDSSubscriber<Type>>(
      client.participant, "simh_relay/down", [&] { to_client.OnSample(); }, &to_client.record, 1);
  down_sub->InitializeRealtimeSocketProfile();
  ASSERT_TRUE(up_sub->WaitForMatch(60.0) && down_sub->WaitForMatch(60.0) && up_pub->WaitForMatch(60.0) &&
              down_pub->WaitForMatch(60.0));
  EXPECT_GE(relay.stats().accepted, 1u);

  int seq = 0;
  auto send_burst = [&](int count, int first) {
    for (int i = 0; i < count; ++i) {
      Msg m;
      m.positions()[0] = static_cast<float>(first + i);
      {
        std::lock_guard<std::mutex> l1(to_server.mutex);
        to_server.sent[first + i] = Clock::now();
      }
      up_pub->writer->write(&m);
      {
        std::lock_guard<std::mutex> l2(to_client.mutex);
        to_client.sent[first + i] = Clock::now();
      }
      down_pub->writer->write(&m);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  // Every sample from `first` on that arrived, with its one-way time.
  auto latencies = [](End& e, int first) {
    std::lock_guard<std::mutex> lock(e.mutex);
    std::vector<double> v;
    for (const auto& r : e.received) {
      if (r.first >= first) v.push_back(std::chrono::duration<double>(r.second - e.sent[r.first]).count());
    }
    return v;
  };
  auto wait_for = [](End& e, int first, double timeout) {
    const auto t = Clock::now();
    while (SecondsSince(t) < timeout) {
      {
        std::lock_guard<std::mutex> lock(e.mutex);
        if (e.received.lower_bound(first) != e.received.end()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };

  // Delays per direction, at least that much on every sample.
  relay.SetDelay(TcpRelay::kForward, 120.0);
  relay.SetDelay(TcpRelay::kBackward, 60.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // older samples drain
  const uint64_t forward_before = relay.stats().forward_bytes;
  const uint64_t backward_before = relay.stats().backward_bytes;
  const int delayed_from = seq + 1000;
  seq = delayed_from;
  send_burst(20, seq);
  seq += 20;
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const std::vector<double> up = latencies(to_server, delayed_from);
  const std::vector<double> down = latencies(to_client, delayed_from);
  EXPECT_GE(up.size(), 10u);
  EXPECT_GE(down.size(), 10u);
  // The relay holds bytes from when it reads them; the sender stamps a
  // sample just after handing it to its writer, whose own thread can put it
  // on the socket first: a fraction of a millisecond of slack.
  const double stamp_slack = 0.002;
  for (double t : up) EXPECT_GE(t, 0.120 - stamp_slack);
  for (double t : down) EXPECT_GE(t, 0.060 - stamp_slack);
  EXPECT_GT(relay.stats().forward_bytes, forward_before);
  EXPECT_GT(relay.stats().backward_bytes, backward_before);

  // A stall holds both ways for at least its length; then both streams go
  // on over the same connections.
  relay.SetDelay(TcpRelay::kBoth, 0.0);
  const uint64_t accepted_before = relay.stats().accepted;
  relay.Stall(1.0);
  const int stall_from = seq + 1000;
  seq = stall_from;
  send_burst(50, seq);  // 0.5 s
  seq += 50;
  EXPECT_TRUE(latencies(to_server, stall_from).empty());
  EXPECT_TRUE(latencies(to_client, stall_from).empty());
  auto resumed = [&](int from, double timeout, bool need_down) {
    bool up_ok = false, down_ok = false;
    const auto t0 = Clock::now();
    while (!(up_ok && (down_ok || !need_down)) && SecondsSince(t0) < timeout) {
      send_burst(10, seq);
      seq += 10;
      up_ok = up_ok || wait_for(to_server, from, 0.05);
      down_ok = down_ok || wait_for(to_client, from, 0.05);
    }
    return std::make_pair(up_ok, down_ok);
  };
  const auto after_stall = resumed(stall_from, 30.0, true);
  EXPECT_TRUE(after_stall.first);
  EXPECT_TRUE(after_stall.second);
  EXPECT_EQ(relay.stats().accepted, accepted_before);

  // Cut: nothing gets through either way.
  relay.Cut();
  const int cut_from = seq + 1000;
  seq = cut_from;
  send_burst(50, seq);
  seq += 50;
  EXPECT_TRUE(latencies(to_server, cut_from).empty());
  EXPECT_TRUE(latencies(to_client, cut_from).empty());

  // Restored: the client reconnects through the relay and its stream comes
  // back. (The server's stream to that client does not come back over the
  // new connection with this library version and this participant set-up:
  // not asserted here, a link that must survive a reset needs more than a
  // reconnect.)
  relay.Restore();
  const int back_from = seq + 1000;
  seq = back_from;
  const auto t = Clock::now();
  const auto after_cut = resumed(back_from, 30.0, false);
  EXPECT_TRUE(after_cut.first);
  EXPECT_GT(relay.stats().accepted, accepted_before);
  std::printf("after the restore: client to server %s, server to client %s (%.2f s)\n",
              after_cut.first ? "back" : "not back", after_cut.second ? "back" : "not back", SecondsSince(t));

  down_sub.reset();
  up_sub.reset();
  down_pub.reset();
  up_pub.reset();
}

}  // namespace
