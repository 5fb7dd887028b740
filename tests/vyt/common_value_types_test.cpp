// Value types, kit constants and the network-settings checks.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include "vyt/constants.h"
#include "vyt/value_types.h"
#include "vyt_client/network_config.h"

namespace kv = korvel::vyt;
namespace kc = korvel::vyt_client;

// The lookup matches the whole name exactly, so "tcp" and "TCP " both miss. A miss and the literal
// "UNKNOWN" give the same UNKNOWN_COORD; a caller cannot tell a misspelled frame from one named
// unknown.
TEST(ValueTypes, CoordTypeNamesAndLookup) {
  struct Case {
    const char* name;
    kv::CoordType expected;
  } cases[] = {{"TCP", kv::TCP},           {"WORLD", kv::WORLD}, {"UNKNOWN", kv::UNKNOWN_COORD},
               {"tcp", kv::UNKNOWN_COORD}, {"TCP ", kv::UNKNOWN_COORD}, {"", kv::UNKNOWN_COORD}};
  for (const auto& c : cases) EXPECT_EQ(kv::GetCoordType(c.name), c.expected) << c.name;
  EXPECT_EQ(kv::CoordTypeStr[kv::WORLD], "WORLD");
  // A frame value outside the three known ones is named, never indexed.
  EXPECT_EQ(kv::CoordTypeName(static_cast<kv::CoordType>(3)), "UNKNOWN");
  // Read as a signed 32-bit number this value is -1, which a check of the upper bound alone would
  // let through to the index.
  EXPECT_EQ(kv::CoordTypeName(static_cast<kv::CoordType>(0xFFFFFFFFu)), "UNKNOWN");
  EXPECT_EQ(kv::CoordTypeName(kv::TCP), "TCP");
  kv::AxisLock lock{};
  EXPECT_EQ(lock.coord, kv::UNKNOWN_COORD);
  for (bool b : lock.lock_trans_axis) EXPECT_FALSE(b);
  for (bool b : lock.lock_ori_axis) EXPECT_FALSE(b);
}

// A fresh record has the quaternion 0, 0, 0, 0, which is no rotation, while zero() sets qw (index
// 3) to 1. That difference lets the controller refuse a record its caller never wrote.
TEST(ValueTypes, MotionControlCmdsStartsAtZerosAndZeroRests) {
  auto cmds = std::make_shared<kv::MotionControlCmds>();
  for (double v : cmds->pose) EXPECT_EQ(v, 0.0);
  for (double v : cmds->velocity) EXPECT_EQ(v, 0.0);
  for (double v : cmds->acceleration) EXPECT_EQ(v, 0.0);
  cmds->pose[0] = 5;
  cmds->velocity[2] = 1;
  cmds->zero();
  EXPECT_EQ(cmds->pose, (std::array<double, 7>{0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(cmds->velocity, (std::array<double, 6>{}));
  EXPECT_EQ(cmds->acceleration, (std::array<double, 6>{}));
}

// write() stores all three arrays at once, and refuses NaN and infinities
// before anything is stored, naming the array.
TEST(ValueTypes, MotionControlCmdsWriteRefusesNonFiniteValues) {
  auto cmds = std::make_shared<kv::MotionControlCmds>();
  const std::array<double, 7> pose{0.4, 0.1, 0.5, 1, 0, 0, 0};
  const std::array<double, 6> vel{0.1, 0, 0, 0, 0, 0.2}, acc{0, 0, 0.3, 0, 0, 0};
  cmds->write(pose, vel, acc);
  EXPECT_EQ(cmds->pose, pose);
  EXPECT_EQ(cmds->velocity, vel);
  EXPECT_EQ(cmds->acceleration, acc);
  const double nan = std::nan(""), inf = INFINITY;
  struct Case {
    const char* name;
    int array;  // 0 pose, 1 velocity, 2 acceleration
    int index;
    double value;
  } cases[] = {{"pose", 0, 4, nan},        {"pose", 0, 0, inf},          {"velocity", 1, 5, -inf},
               {"velocity", 1, 0, nan},    {"acceleration", 2, 2, nan},  {"acceleration", 2, 5, inf}};
  for (const auto& c : cases) {
    // Each case spoils one element in a copy of the good arrays, so a refusal can come from that
    // element alone and the bracketed name in the text must be that of its array.
    auto p = pose;
    auto v = vel;
    auto a = acc;
    (c.array == 0 ? p[c.index] : c.array == 1 ? v[c.index] : a[c.index]) = c.value;
    try {
      cmds->write(p, v, a);
      ADD_FAILURE() << c.name << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("[korvel::vyt::MotionControlCmds::write] Input "
                                                   "parameter [") +
                                           c.name + "] contains value outside the valid range");
    }
    // A stored NaN would fail here too, because NaN compares unequal to everything, itself
    // included.
    EXPECT_EQ(cmds->pose, pose) << c.name << ": nothing stored";
    EXPECT_EQ(cmds->velocity, vel) << c.name;
    EXPECT_EQ(cmds->acceleration, acc) << c.name;
  }
}

// An orientation is a unit quaternion within 1e-3 of norm 1: what a
// caller's rounding leaves passes, what is no rotation is refused by the
// check and by write() (nothing stored, the pose named).
TEST(ValueTypes, QuaternionsThatAreNoRotationAreRefused) {
  // h is 0.70711, the component of a 90 degree turn. With both components rounded to 0.7071 the
  // norm is 0.99999; with 0.707 it is 0.99985, an error of 1.5e-4.
  const double nan = std::nan(""), h = std::sqrt(0.5);
  // The table brackets the tolerance on both sides: 9e-4 passes, 1.1e-3 does not. {2, 0, 0, 0}
  // would normalize to the identity and is still refused, since the check judges the norm and does
  // not rescale.
  struct Case {
    const char* name;
    std::array<double, 4> q;  // qw, qx, qy, qz
    bool rotation;
  } cases[] = {
      {"identity", {1, 0, 0, 0}, true},
      {"half turn about z", {0, 0, 0, 1}, true},
      {"rounded to 4 decimals", {0.7071, 0, 0.7071, 0}, true},
      {"rounded to 3 decimals", {0.707, 0.707, 0, 0}, true},
      {"norm 1 + 9e-4", {1.0009 * h, 0, 0, 1.0009 * h}, true},
      {"norm 1 - 9e-4", {0.9991, 0, 0, 0}, true},
      {"zero", {0, 0, 0, 0}, false},
      {"twice unit", {2, 0, 0, 0}, false},
      {"tiny", {1e-6, 0, 0, 0}, false},
      {"NaN", {nan, 0, 0, 0}, false},
      {"infinite", {INFINITY, 0, 0, 0}, false},
      {"norm 1 + 1.1e-3", {1.0011, 0, 0, 0}, false},
      {"norm 1 - 1.1e-3", {0, 0, 0.9989, 0}, false},
  };
  auto cmds = std::make_shared<kv::MotionControlCmds>();
  const std::array<double, 7> stored{0.4, 0.1, 0.5, 1, 0, 0, 0};
  const std::array<double, 6> zero6{};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kv::IsUnitQuaternion(c.q[0], c.q[1], c.q[2], c.q[3]), c.rotation);
    // An accepted case replaces the record, so the known pose is written again before each case.
    // Otherwise the check after a refusal would compare with the pose of an earlier accepted case.
    cmds->write(stored, zero6, zero6);
    const std::array<double, 7> pose{0.3, 0.2, 0.4, c.q[0], c.q[1], c.q[2], c.q[3]};
    EXPECT_EQ(kv::PoseHasUnitQuaternion(pose), c.rotation);
    try {
      cmds->write(pose, zero6, zero6);
      // Both outcomes test c.rotation, so a case fails whether write() accepts a bad quaternion or
      // refuses a good one.
      EXPECT_TRUE(c.rotation) << "accepted";
      EXPECT_EQ(cmds->pose[3], c.q[0]);
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(c.rotation) << e.what();
      EXPECT_EQ(std::string(e.what()),
                "[korvel::vyt::MotionControlCmds::write] Input parameter [pose] contains value outside the valid "
                "range");
      EXPECT_EQ(cmds->pose, stored) << "nothing stored";
    }
  }
}

TEST(ValueTypes, KitConstants) {
  EXPECT_EQ(kv::kKitVersion, "v1.5");
  EXPECT_EQ(kv::kCartDoF, 6u);
  EXPECT_EQ(kv::kPoseSize, 7u);
  EXPECT_EQ(kv::kIOPorts, 18u);
  EXPECT_EQ(kv::kMaxWrenchFeedbackScale, 3.0);
  EXPECT_EQ(kv::kMaxRobotPairsNum, 2u);
  EXPECT_EQ(kv::kDefaultJointStiffnessRatio, std::vector<double>(7, 0.02));
  EXPECT_EQ(kv::kDefaultJointDampingRatio, std::vector<double>(7, 0.7));
  // Checked by number, so an enumerator inserted before it that shifts the values fails here.
  EXPECT_EQ(static_cast<uint32_t>(kv::WAN_TELEOP_FOLLOWER), 3u);
}

namespace {
// Turns a refusal into its text and acceptance into an empty string. Another exception type than
// std::invalid_argument leaves the helper, and gtest reports the test as failed.
std::string Refusal(const std::vector<std::string>& list) {
  try {
    kc::validateNetworkConfig(list);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}
std::string Refusal(const kv::NetworkCfg& cfg) {
  try {
    kc::validateNetworkConfig(cfg);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}
}  // namespace

// Each of the four numbers is 0 to 255 without sign, space or leading zero: "01" is refused, a
// lone "0" passes.
TEST(NetworkConfig, AddressPattern) {
  const std::string bad = "[korvel::vyt::NetworkConfig] Invalid IPv4 address in network_interface_whitelist.";
  for (const char* ok : {"192.168.2.100", "0.0.0.0", "255.255.255.255", "127.0.0.1", "10.0.0.9"}) {
    EXPECT_EQ(Refusal(std::vector<std::string>{ok}), "") << ok;
  }
  for (const char* no : {"256.1.1.1", "192.168.01.1", "1.2.3", "1.2.3.4.5", "a.b.c.d", " 1.2.3.4",
                         "1.2.3.4 ", "", "1.2.3.-4", "+1.2.3.4"}) {
    EXPECT_EQ(Refusal(std::vector<std::string>{no}), bad) << "[" << no << "]";
  }
  // An empty list has no entry to refuse, while one bad entry after a good one refuses the whole
  // list.
  EXPECT_EQ(Refusal(std::vector<std::string>{}), "");
  EXPECT_EQ(Refusal(std::vector<std::string>{"1.2.3.4", "1.2.3"}), bad);
}

// The text names the first check that fails, so the order of the checks is part of the contract:
// the public address and the whitelists both come before the port.
TEST(NetworkConfig, WholeSettingsInOrder) {
  kv::NetworkCfg cfg{};
  EXPECT_EQ(Refusal(cfg), "[korvel::vyt::NetworkConfig] Invalid public IPv4 address.");
  cfg.public_ipv4_address = "10.0.0.1";
  EXPECT_EQ(Refusal(cfg), "[korvel::vyt::NetworkConfig] Invalid listening_port.");
  struct Port {
    uint32_t port;
    bool ok;
  } ports[] = {{0, false}, {1, true}, {65535, true}, {65536, false}};
  for (const auto& p : ports) {
    cfg.listening_port = p.port;
    EXPECT_EQ(Refusal(cfg).empty(), p.ok) << p.port;
  }
  // The port is made invalid again, so the whitelist texts below show that the lists are checked
  // before it.
  cfg.listening_port = 0;
  cfg.wan_interface_whitelist = {"300.0.0.1"};
  EXPECT_EQ(Refusal(cfg), "[korvel::vyt::NetworkConfig] Invalid IPv4 address in wan_interface_whitelist.");
  cfg.wan_interface_whitelist = {};
  cfg.lan_interface_whitelist = {"x"};
  EXPECT_EQ(Refusal(cfg), "[korvel::vyt::NetworkConfig] Invalid IPv4 address in lan_interface_whitelist.");
  cfg.lan_interface_whitelist = {};
  cfg.public_ipv4_address = "";
  cfg.is_tcp_server = true;
  cfg.listening_port = 80;
  EXPECT_EQ(Refusal(cfg), "[korvel::vyt::NetworkConfig] Invalid public IPv4 address.");
}

// The result is the index in kRobotModelNames, with 0 for a name that is not supported, so the
// loop starts at 1. Case and trailing spaces count.
TEST(NetworkConfig, SupportedModels) {
  EXPECT_EQ(kc::getRobotModel("Unknown"), 0);
  EXPECT_EQ(kc::getRobotModel(""), 0);
  for (int i = 1; i < 8; ++i) EXPECT_EQ(kc::getRobotModel(kc::kRobotModelNames[i]), i);
  EXPECT_EQ(kc::getRobotModel("lyra7"), 0);
  EXPECT_EQ(kc::getRobotModel("Lyra7 "), 0);
  EXPECT_EQ(kc::kLinkNames[6], "link7");
}
