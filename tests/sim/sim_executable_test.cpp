// The korvel_sim_robot executable: command line, ready line, line commands on
// standard input, and clean exits, with a bare client in this process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sim_test_client.h"

extern char** environ;

namespace {

using sim_test::TestClient;
using sim_test::UniqueSerial;
using std::chrono::milliseconds;

// A child process with pipes on its standard input and output.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(KORVEL_SIM_ROBOT_EXE));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, KORVEL_SIM_ROBOT_EXE, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
  }

  ~Child() {
    if (to_child_ >= 0) close(to_child_);
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (from_child_ >= 0) close(from_child_);
  }

  bool started() const { return pid_ > 0; }

  void Send(const std::string& line) {
    const std::string l = line + "\n";
    ASSERT_EQ(write(to_child_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }

  // The next output line, or "" after `timeout` or at the end of output.
  // Bounds only: under ThreadSanitizer the simulator takes far longer to start.
  std::string ReadLine(milliseconds timeout = milliseconds(60000)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd fd{from_child_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(from_child_, chunk, sizeof(chunk));
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  std::string Command(const std::string& line) {
    Send(line);
    return ReadLine();
  }

  void CloseInput() {
    close(to_child_);
    to_child_ = -1;
  }

  // Exit status, or -1 when the child has not exited within `timeout`.
  int Wait(milliseconds timeout = milliseconds(30000)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    return -1;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  bool exited_ = false;
  std::string buffer_;
};

bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

TEST(SimExecutable, ScriptedFromStandardInput) {
  const std::string a = UniqueSerial();
  const std::string b = UniqueSerial("Orca7");
  std::string b_underscore = b;
  b_underscore[b.find('-')] = '_';
  Child child({"--robot", a, "--robot", b_underscore, "--no-ft", "--version", "v1.7"});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.ReadLine(), "ready " + a + " " + b);

  TestClient client(a);
  ASSERT_TRUE(client.WaitForRobot());
  EXPECT_EQ(child.Command(a + " wait_client 10000"), "ok wait_client");
  ASSERT_TRUE(client.WaitForSample(
      [](const auto& st, const auto& s) {
        return st.system_status().ctrl_mode() == 1 && s.system_status().safety_state() == 72;
      },
      milliseconds(3000)));

  // Commands without a serial go to every robot; queries need one.
  EXPECT_EQ(child.Command("estop press"), "ok estop");
  EXPECT_TRUE(client.WaitForSample([](const auto&, const auto& s) { return s.system_status().safety_inputs()[7]; },
                                   milliseconds(3000)));
  EXPECT_TRUE(StartsWith(child.Command("status"), "error"));
  const std::string status_b = child.Command(b + " status");
  EXPECT_TRUE(StartsWith(status_b, "ok status serial=" + b + " ")) << status_b;
  EXPECT_NE(status_b.find(" estop=1 "), std::string::npos) << status_b;
  EXPECT_EQ(child.Command(a + " estop release"), "ok estop");
  EXPECT_TRUE(client.WaitForSample(
      [](const auto&, const auto& s) { return !s.system_status().safety_inputs()[7]; }, milliseconds(3000)));

  // Per-robot settings from the command line: robot b has no sensor and reports v1.7.
  TestClient client_b(b);
  ASSERT_TRUE(client_b.WaitForRobot());
  auto reply = std::make_unique<zum_msgs::msg::RPCReply>();
  ASSERT_TRUE(client_b.Call(3, *reply));
  EXPECT_EQ(reply->string_container().at(0), "v1.7");
  ASSERT_TRUE(client_b.Call(6, *reply));
  EXPECT_EQ(reply->int_container().at(3), 0);
  ASSERT_TRUE(client.Call(3, *reply));
  EXPECT_EQ(reply->string_container().at(0), "v1.8");
  EXPECT_EQ(child.Command(a + " requests 3"), "ok requests count=1 ids=3");

  // Reply faults and raw states through the script.
  EXPECT_EQ(child.Command(a + " reply fail 1 3"), "ok reply");
  ASSERT_TRUE(client.Call(3, *reply));
  EXPECT_FALSE(reply->success());
  EXPECT_EQ(child.Command(a + " safety_state 40"), "ok safety_state");
  EXPECT_TRUE(client.WaitForSample([](const auto&, const auto& s) { return s.system_status().safety_state() == 40; },
                                   milliseconds(3000)));

  // Link loss through the script.
  EXPECT_EQ(child.Command(a + " link lost"), "ok link");
  std::this_thread::sleep_for(milliseconds(100));
  const uint64_t n = client.states_count();
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(client.states_count(), n);
  EXPECT_EQ(child.Command(a + " link up"), "ok link");
  EXPECT_TRUE(korvel_test::WaitFor([&] { return client.states_count() > n; }, milliseconds(3000)));

  // Errors are answered, not fatal.
  EXPECT_TRUE(StartsWith(child.Command("no_such_command"), "error"));
  EXPECT_TRUE(StartsWith(child.Command(a + " wrench 1 2"), "error"));
  EXPECT_TRUE(StartsWith(child.Command(a + " recovery on 99"), "error"));
  child.Send("# a comment gets no reply");
  child.Send("");
  EXPECT_EQ(child.Command("quit"), "ok quit");
  EXPECT_EQ(child.Wait(), 0);
}

TEST(SimExecutable, EndOfInputAndSignalsExitCleanly) {
  {
    Child child({"--robot", UniqueSerial()});
    ASSERT_TRUE(child.started());
    EXPECT_TRUE(StartsWith(child.ReadLine(), "ready "));
    child.CloseInput();
    EXPECT_EQ(child.Wait(), 0);
  }
  {
    Child child({"--robot", UniqueSerial()});
    ASSERT_TRUE(child.started());
    EXPECT_TRUE(StartsWith(child.ReadLine(), "ready "));
    kill(child.pid(), SIGTERM);
    EXPECT_EQ(child.Wait(), 0);
  }
}

TEST(SimExecutable, BadArgumentsFail) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"--robot"}, {"--dof-m", "7"}, {"--robot", UniqueSerial(), "--bogus"},
           {"--robot", UniqueSerial(), "--q-max", "1,x"}}) {
    Child child(args);
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.Wait(), 2);
  }
  // A robot that cannot start (serial without a separator): status 1.
  Child child({"--robot", "NoSeparator"});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.Wait(), 1);
}

}  // namespace
