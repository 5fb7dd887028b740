// Helpers of the joint WAN tests: a child process driven by line commands
// (korvel_joint_wan_side, korvel_sim_robot), reply parsing, ports.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace jwan_test {

// A child process with pipes on its standard input and output. Every line
// it prints is kept (library log lines included); Command sends one line
// and returns the first reply line ("ok..." or "error...") after it.
class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { Stop(std::chrono::seconds(15)); }

  bool Start(const std::vector<std::string>& argv) {
    ::signal(SIGPIPE, SIG_IGN);
    int in_pipe[2];
    int out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return false;
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return false;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::dup2(in_pipe[0], STDIN_FILENO);
      ::dup2(out_pipe[1], STDOUT_FILENO);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    in_fd_ = in_pipe[1];
    out_fd_ = out_pipe[0];
    return true;
  }

  // Reads lines until one starts with `prefix`; returns it ("" on time-out
  // or end of output).
  std::string WaitForPrefix(const std::string& prefix, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::string got;
    while (NextLine(end, got)) {
      if (got.compare(0, prefix.size(), prefix) == 0 && !(prefix.empty() && got.empty())) return got;
    }
    return "";
  }

  // Sends `line`, returns the reply ("ok ..." or "error ..."; "" on time-out).
  std::string Command(const std::string& line,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const std::string s = line + "\n";
    if (in_fd_ < 0 || ::write(in_fd_, s.data(), s.size()) != static_cast<ssize_t>(s.size())) return "";
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::string got;
    while (NextLine(end, got)) {
      if (got.rfind("ok", 0) == 0 || got.rfind("error", 0) == 0) return got;
    }
    return "";
  }

  // Lines printed so far that contain `text`.
  int CountLines(const std::string& text) {
    Drain();
    int n = 0;
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) ++n;
    }
    return n;
  }

  // Reads whatever output is already there.
  void Drain() {
    while (true) {
      pollfd p{out_fd_, POLLIN, 0};
      if (out_fd_ < 0 || ::poll(&p, 1, 0) <= 0) break;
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

  // Closes the input (the child's signal to quit), waits, kills if needed.
  int Stop(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return exit_code_;
    if (in_fd_ >= 0) {
      ::close(in_fd_);
      in_fd_ = -1;
    }
    const auto end = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    pid_t r = 0;
    while ((r = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end) {
      Drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (r == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      exit_code_ = -1;
    } else {
      exit_code_ = (r == pid_ && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    }
    pid_ = -1;
    Drain();
    if (out_fd_ >= 0) {
      ::close(out_fd_);
      out_fd_ = -1;
    }
    return exit_code_;
  }

  const std::vector<std::string>& lines() const { return lines_; }
  pid_t pid() const { return pid_; }
  // Sends `sig` to the child (SIGKILL, SIGSTOP, SIGCONT); false when gone.
  bool Signal(int sig) { return pid_ > 0 && ::kill(pid_, sig) == 0; }

 private:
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
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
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

// "ok a=1 b=x" -> {a: "1", b: "x"}.
inline std::map<std::string, std::string> Fields(const std::string& reply) {
  std::map<std::string, std::string> out;
  std::istringstream in(reply);
  std::string w;
  while (in >> w) {
    const auto eq = w.find('=');
    if (eq != std::string::npos) out[w.substr(0, eq)] = w.substr(eq + 1);
  }
  return out;
}

inline std::vector<double> List(const std::string& text) {
  std::vector<double> out;
  std::string t = text;
  for (char& c : t) {
    if (c == ',') c = ' ';
  }
  std::istringstream in(t);
  double v;
  while (in >> v) out.push_back(v);
  return out;
}

// Polls `pred` every `step` until it holds or `timeout` passes.
template <class Pred>
bool Eventually(Pred&& pred, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace jwan_test
