// The transparent WAN link on its own, in one process over loopback TCP:
// refused settings, topic names, pair addressing, and destruction while
// samples flow (run it in the sanitizer build).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tests/robot/robot_test_util.h"
#include "vyt_client/data_stream_over_wan.h"

using korvel::vyt_client::DataStreamOverWAN;
using korvel_test::Thrown;
using korvel_test::WaitFor;
using namespace std::chrono_literals;

namespace {

korvel::vyt::NetworkCfg Cfg(bool server, uint32_t port) {
  korvel::vyt::NetworkCfg c;
  c.is_tcp_server = server;
  c.public_ipv4_address = "127.0.0.1";
  c.listening_port = port;
  c.lan_interface_whitelist = {"127.0.0.1"};
  c.wan_interface_whitelist = {"127.0.0.1"};
  return c;
}

teleop_msgs::msg::CartTeleopData Sample(int64_t stamp) {
  teleop_msgs::msg::CartTeleopData d;
  d.effort_wrench()[0] = static_cast<float>(stamp % 100);
  d.milliseconds_since_epoch(stamp);
  return d;
}

// Writes a new sample into `link` every 1 ms until stopped.
class Sender {
 public:
  explicit Sender(DataStreamOverWAN& link) : link_(link), thread_([this] { Run(); }) {}
  ~Sender() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    int64_t n = 0;
    while (!stop_.load()) {
      link_.WriteDataToTripleBufAndPub(Sample(++n));
      std::this_thread::sleep_for(1ms);
    }
  }
  DataStreamOverWAN& link_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

TEST(WanLink, RefusedSettingsCreateNoParticipant) {
  korvel::vyt::NetworkCfg cfg = Cfg(true, 17510);
  cfg.public_ipv4_address.clear();
  EXPECT_EQ(Thrown([&] { DataStreamOverWAN link(0, cfg); }),
            "invalid_argument: [korvel::vyt::NetworkConfig] Invalid public IPv4 address.");
  // Pair 1 would need port 65536.
  cfg = Cfg(false, 65535);
  EXPECT_EQ(Thrown([&] { DataStreamOverWAN link(1, cfg); }),
            "invalid_argument: [korvel::vyt::NetworkConfig] Invalid listening_port.");
  EXPECT_EQ(korvel_test::ChildProcessCount("korvel_wan_link"), 0u);
  EXPECT_EQ(korvel::vyt_client::PairPort(Cfg(true, 5000), 1), 5001u);
  EXPECT_EQ(korvel::vyt_client::PairPort(Cfg(true, 65535), 0), 65535u);
}

// Pair index 1: the server listens on port + 1 in DDS domain 1, and a client
// of pair 1 reaches it. Each side receives only the other's direction; a
// fresh link has nothing to read, and a read returns each sample once.
TEST(WanLink, PairAddressingTopicsAndDestructionWhileSamplesFlow) {
  const int threads = korvel_test::ThreadCount();
  auto server = std::make_unique<DataStreamOverWAN>(1, Cfg(true, 17520));
  auto client = std::make_unique<DataStreamOverWAN>(1, Cfg(false, 17520));
  EXPECT_EQ(server->publish_topic(), "korvel_vyt/transparent_cart_teleop_wan/server_tx");
  EXPECT_EQ(server->subscribe_topic(), "korvel_vyt/transparent_cart_teleop_wan/client_tx");
  EXPECT_EQ(client->publish_topic(), "korvel_vyt/transparent_cart_teleop_wan/client_tx");
  EXPECT_EQ(client->subscribe_topic(), "korvel_vyt/transparent_cart_teleop_wan/server_tx");
  // Each participant runs in its link's process: none in this one.
  EXPECT_EQ(korvel_test::ChildProcessCount("korvel_wan_link"), 2u);
  EXPECT_EQ(korvel_test::ParticipantCount(1), 0u);
  EXPECT_EQ(korvel_test::ParticipantCount(0), 0u);
  EXPECT_EQ(server->SubDataFromTripleBuf(), nullptr);

  // Nothing written, nothing sent.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server->samples_sent(), 0u);

  Sender to_server(*client);
  Sender to_client(*server);
  // TCP discovery takes seconds here.
  ASSERT_TRUE(WaitFor([&] { return server->SubDataFromTripleBuf() != nullptr; }, 15000ms));
  ASSERT_TRUE(WaitFor([&] { return client->SubDataFromTripleBuf() != nullptr; }, 15000ms));
  // The newest sample wins: stamps never go back.
  int64_t last = 0;
  int backwards = 0;
  for (int i = 0; i < 100; ++i) {
    if (const auto* s = server->SubDataFromTripleBuf()) {
      if (s->milliseconds_since_epoch() < last) ++backwards;
      last = s->milliseconds_since_epoch();
    }
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(backwards, 0);
  EXPECT_GT(last, 0);

  // Destroy the receiving server while the client keeps sending to it: the
  // subscriber goes before the buffers its callback writes.
  to_client.Stop();
  server.reset();
  std::this_thread::sleep_for(50ms);
  to_server.Stop();
  client.reset();
  EXPECT_EQ(korvel_test::ChildProcessCount("korvel_wan_link"), 0u);
  EXPECT_TRUE(WaitFor([&] { return korvel_test::ThreadCount() <= threads; }, 3000ms, 20ms));
}
