// A child process with pipes on its standard input and output, for the tests
// and benchmarks that drive a second program (the simulated robot, a peer
// side, a bare reader) through line commands. Every line the child prints is
// kept (lines()); ParseKeyValues and Numbers read reply lines. The
// destructor never leaves the child behind: it closes its input (the
// children's signal to quit), waits a bounded time, then kills it.
//
// The tests' and benchmarks' shared support lives in this folder:
// child_process.h, sim_process.h (the simulated robot's process),
// alloc_counter.h (heap allocations counted per thread) and lockstep.h (the
// transparent law stepped with the simulated arms, in simulated time).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace korvel_test {

// "key=value" pairs of a reply line such as "ok status mode=1 safety=12".
inline std::map<std::string, std::string> ParseKeyValues(const std::string& line) {
  std::map<std::string, std::string> out;
  std::istringstream in(line);
  std::string w;
  while (in >> w) {
    const auto eq = w.find('=');
    if (eq != std::string::npos) out[w.substr(0, eq)] = w.substr(eq + 1);
  }
  return out;
}

// The numbers of a comma-separated list ("0.1,0.2,0.3"); empty items skipped.
inline std::vector<double> Numbers(const std::string& csv) {
  std::vector<double> v;
  std::stringstream ss(csv);
  std::string item;
  while (std::getline(ss, item, ',')) {
    if (!item.empty()) v.push_back(std::stod(item));
  }
  return v;
}


class ChildProcess {
 public:
  using Ms = std::chrono::milliseconds;

  ChildProcess() = default;
  // Starts the program; throws std::runtime_error when it cannot start.
  explicit ChildProcess(const std::vector<std::string>& argv) {
    if (!Start(argv)) throw std::runtime_error("cannot start " + (argv.empty() ? std::string("?") : argv[0]));
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    Stop(std::chrono::seconds(15));
    if (out_fd_ >= 0) ::close(out_fd_);
  }

  // Starts `argv[0]` with the given arguments; false when it could not start.
  bool Start(const std::vector<std::string>& argv) {
    if (argv.empty() || pid_ > 0) return false;
    // A child that dies must not kill its parent through a write to its input.
    ::signal(SIGPIPE, SIG_IGN);
    int in_pipe[2];
    int out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return false;
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
      ::close(in_pipe[0]);
      ::close(in_pipe[1]);
      return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(in_pipe[1]);
      ::close(out_pipe[0]);
      return false;
    }
    in_fd_ = in_pipe[1];
    out_fd_ = out_pipe[0];
    return true;
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Sends one line to the child's standard input; false when it is closed.
  bool SendLine(const std::string& line) {
    if (in_fd_ < 0) return false;
    const std::string s = line + "\n";
    size_t done = 0;
    while (done < s.size()) {
      const ssize_t n = ::write(in_fd_, s.data() + done, s.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // As SendLine; throws std::runtime_error when the line cannot be written.
  void WriteLine(const std::string& line) {
    if (!SendLine(line)) throw std::runtime_error("write to child failed");
  }

  // The next line of output, or "" after `timeout` or at end of output.
  std::string ReadLine(Ms timeout) {
    std::string got;
    return NextLine(std::chrono::steady_clock::now() + timeout, got) ? got : std::string();
  }

  // Reads lines until one starts with `prefix` (an empty prefix: until a
  // line that is not empty); returns it ("" on time-out or end of output).
  std::string ReadUntil(const std::string& prefix, Ms timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::string got;
    while (NextLine(end, got)) {
      if (got.compare(0, prefix.size(), prefix) == 0 && !(prefix.empty() && got.empty())) return got;
    }
    return "";
  }

  // Reads lines until one equals `line`; false on time-out or end of output.
  bool WaitForLine(const std::string& line, Ms timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::string got;
    while (NextLine(end, got)) {
      if (got == line) return true;
    }
    return false;
  }

  // Sends `line` and returns the child's reply to it: the first line after
  // it that starts with "ok" or "error" ("" on time-out or end of output).
  std::string Command(const std::string& line, Ms timeout = std::chrono::seconds(60)) {
    if (!SendLine(line)) return "";
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::string got;
    while (NextLine(end, got)) {
      if (got.rfind("ok", 0) == 0 || got.rfind("error", 0) == 0) return got;
    }
    return "";
  }

  // Everything the child writes until it closes its output ("" after
  // `timeout`).
  std::string ReadAll(Ms timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (out_fd_ >= 0) {
      const auto left = std::chrono::duration_cast<Ms>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{out_fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
    std::string all;
    all.swap(buffer_);
    return all;
  }

  // Reads whatever output is already there into lines().
  void Drain() {
    while (out_fd_ >= 0) {
      pollfd p{out_fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      char chunk[4096];
      const ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
    size_t nl;
    while ((nl = buffer_.find('\n')) != std::string::npos) {
      lines_.push_back(buffer_.substr(0, nl));
      buffer_.erase(0, nl + 1);
    }
  }

  // Lines printed so far that contain `text`.
  int CountLines(const std::string& text) {
    Drain();
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  // Sends `sig` to the child (SIGKILL, SIGSTOP, SIGCONT); false when gone.
  bool Signal(int sig) { return pid_ > 0 && ::kill(pid_, sig) == 0; }

  // Closes the child's input (it quits at end of input).
  void CloseInput() {
    if (in_fd_ >= 0) {
      ::close(in_fd_);
      in_fd_ = -1;
    }
  }

  // Waits up to `timeout` for the child to exit, input left open. Its exit
  // code (128 + the signal when a signal ended it), or -1 when it has not
  // exited by then.
  int Wait(Ms timeout) {
    if (pid_ <= 0) return exit_code_;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= end) return -1;
      std::this_thread::sleep_for(Ms(10));
    }
  }

  // Closes the input, waits up to `timeout` for the child to exit, then
  // kills it. Its exit code, or -1 when it had to be killed or did not exit
  // normally.
  int Stop(Ms timeout) {
    if (pid_ <= 0) return exit_code_;
    CloseInput();
    const auto end = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    pid_t r = 0;
    while ((r = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end) {
      Drain();
      std::this_thread::sleep_for(Ms(10));
    }
    if (r == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      Reaped(-1);
    } else {
      Reaped(r == pid_ ? status : -1);
    }
    return exit_code_;
  }

  const std::vector<std::string>& lines() const { return lines_; }

 private:
  void Reaped(int status) {
    exit_code_ = (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    Drain();
  }

  // Next whole output line (kept in lines_); false on time-out or end of output.
  bool NextLine(std::chrono::steady_clock::time_point end, std::string& got) {
    while (true) {
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        got = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        lines_.push_back(got);
        return true;
      }
      const auto left = std::chrono::duration_cast<Ms>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_fd_ < 0) return false;
      pollfd p{out_fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int exit_code_ = -1;
  std::string buffer_;
  std::vector<std::string> lines_;
};

// A child that prints a ready line once it is up, answers each command line
// with one reply line and ends on "quit": waited for at construction (throws
// std::runtime_error when it does not get ready), asked to quit when it goes.
class LineProcess : public ChildProcess {
 public:
  // The waits are hang guards only: a sanitizer build on a busy host takes
  // tens of seconds to start a process with DDS participants.
  explicit LineProcess(const std::vector<std::string>& argv, const std::string& ready = "ready",
                       Ms ready_timeout = std::chrono::seconds(90))
      : ChildProcess(argv) {
    if (ReadUntil(ready, ready_timeout).empty()) throw std::runtime_error(argv[0] + " did not start");
  }
  ~LineProcess() {
    if (started()) SendLine("quit");
    Stop(std::chrono::seconds(30));
  }

  // Sends `line`; its reply ("" after a generous hang guard).
  std::string Cmd(const std::string& line) { return Command(line, std::chrono::seconds(60)); }
};

}  // namespace korvel_test
