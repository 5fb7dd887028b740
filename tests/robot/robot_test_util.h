// Helpers of the robot-client tests: leak checks and a simulated robot in a
// child process, scripted through its standard input.
#pragma once

#include <dirent.h>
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

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>

#include "tests/common/korvel_test_util.h"

extern char** environ;

namespace korvel_test {

// What `f` throws when it is expected to throw E: the text, "wrong exception
// type: <text>" for another exception, "no exception" when it returns.
template <class E, class F>
std::string ThrownText(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("wrong exception type: ") + e.what();
  }
  return "no exception";
}

// What `f` throws, as "<type>: <text>" (the most derived of the standard
// types the robot client throws), "none" when it returns.
template <class F>
std::string Thrown(F&& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return std::string("invalid_argument: ") + e.what();
  } catch (const std::length_error& e) {
    return std::string("length_error: ") + e.what();
  } catch (const std::out_of_range& e) {
    return std::string("out_of_range: ") + e.what();
  } catch (const std::logic_error& e) {
    return std::string("logic_error: ") + e.what();
  } catch (const std::runtime_error& e) {
    return std::string("runtime_error: ") + e.what();
  }
  return "none";
}

inline double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

inline const std::vector<std::string>& Loopback() {
  static const std::vector<std::string> wl{"127.0.0.1"};
  return wl;
}

// Number of threads of this process.
inline int ThreadCount() {
  StartSanitizerThreads();
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

// Number of DDS participants of this process on `domain`.
inline size_t ParticipantCount(int domain = 10) {
  return eprosima::fastdds::dds::DomainParticipantFactory::get_instance()
      ->lookup_participants(static_cast<eprosima::fastdds::dds::DomainId_t>(domain))
      .size();
}

// Waits until the thread and participant counts are back to a baseline.
inline bool BackToBaseline(int threads, size_t participants,
                           std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
  return WaitFor([&] { return ThreadCount() <= threads && ParticipantCount() <= participants; },
                 timeout, std::chrono::milliseconds(20));
}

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

// A child process with pipes on its standard input and output.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv) {
    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in_pipe[0]);
    close(out_pipe[1]);
    in_ = in_pipe[1];
    out_ = out_pipe[0];
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("posix_spawn failed: " + std::string(strerror(rc)));
    }
  }

  ~ChildProcess() {
    Stop(std::chrono::milliseconds(5000));
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void WriteLine(const std::string& line) {
    const std::string l = line + "\n";
    size_t done = 0;
    while (done < l.size()) {
      const ssize_t n = write(in_, l.data() + done, l.size() - done);
      if (n <= 0) throw std::runtime_error("write to child failed");
      done += static_cast<size_t>(n);
    }
  }

  // The next line of output, or "" after `timeout` or at end of output.
  std::string ReadLine(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return "";
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  // Reads lines until one starts with `prefix`; returns it ("" on time-out).
  std::string ReadUntil(const std::string& prefix, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      const std::string line = ReadLine(left);
      if (line.compare(0, prefix.size(), prefix) == 0) return line;
    }
    return "";
  }

  // Closes the input (the child quits at end of input), then waits; kills
  // the child after `grace`. Returns the exit status (or -1).
  int Stop(std::chrono::milliseconds grace) {
    if (pid_ < 0) return status_;
    if (in_ >= 0) {
      close(in_);
      in_ = -1;
    }
    const auto end = std::chrono::steady_clock::now() + grace;
    while (true) {
      int st = 0;
      const pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = st;
        break;
      }
      if (std::chrono::steady_clock::now() >= end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        status_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    return status_;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int status_ = -1;
  std::string buffer_;
};

}  // namespace korvel_test
