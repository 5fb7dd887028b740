// The DDS library's own log: each distinct message at most once per window
// with the count of the repeats left out, and the policy (errors only, that
// consumer) installed once per process by the first participant.
#include <gtest/gtest.h>

#include <fastdds/dds/log/Log.hpp>

#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "middleware2/dds_log_policy.h"
#include "middleware2/participant_nodes.h"

using eprosima::fastdds::dds::Log;
using korvel::middleware2::RepeatLimitingLogConsumer;

namespace {

constexpr int64_t kSec = 1'000'000'000;

Log::Entry MakeEntry(const char* category, const std::string& text, Log::Kind kind = Log::Kind::Error) {
  Log::Entry e;
  e.message = text;
  e.context = Log::Context{"TCPTransportInterface.cpp", 1, "sendConnectionRequest", category};
  e.kind = kind;
  e.timestamp = "2026-01-01 00:00:00.000";
  return e;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

int CountContaining(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const auto& l : lines) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace

TEST(DdsLogPolicy, EachDistinctMessageAtMostOncePerWindowWithTheRepeatCount) {
  std::ostringstream out;
  int64_t now = 100 * kSec;
  RepeatLimitingLogConsumer consumer(out, 10 * kSec, [&now] { return now; });
  const char kFlood[] = "Failed sending Connection Request";

  // A gone peer: 165 a second for 25 s, and another message in between.
  for (int i = 0; i < 165 * 25; ++i) {
    consumer.Consume(MakeEntry("RTCP", kFlood));
    if (i == 10) consumer.Consume(MakeEntry("RTPS_PARTICIPANT", "Other trouble"));
    now += kSec / 165;
  }
  const auto lines = Lines(out.str());
  // At 0 s, after 10 s and after 20 s; the other message once.
  EXPECT_EQ(CountContaining(lines, kFlood), 3) << out.str();
  EXPECT_EQ(CountContaining(lines, "Other trouble"), 1);
  ASSERT_EQ(lines.size(), 4u) << out.str();
  EXPECT_NE(lines[0].find("[RTCP Error] Failed sending Connection Request"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("not shown"), std::string::npos) << "the first print has no count: " << lines[0];
  EXPECT_NE(lines[0].find("-> Function sendConnectionRequest"), std::string::npos) << lines[0];
  // The next print of the flood counts the entries of the 10 s in between
  // (one every 6.06 ms: 1650).
  EXPECT_NE(lines[2].find("[1650 repeats not shown in the last 10 s]"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("[1650 repeats not shown in the last 10 s]"), std::string::npos) << lines[3];
  EXPECT_EQ(consumer.suppressed(), static_cast<uint64_t>(165 * 25 - 3));
  EXPECT_EQ(consumer.distinct(), 2u);
}

TEST(DdsLogPolicy, CategoryAndTextTogetherMakeAMessageDistinct) {
  std::ostringstream out;
  int64_t now = 0;
  RepeatLimitingLogConsumer consumer(out, 10 * kSec, [&now] { return now; });
  for (int round = 0; round < 3; ++round) {
    consumer.Consume(MakeEntry("RTCP", "A"));
    consumer.Consume(MakeEntry("RTPS", "A"));
    consumer.Consume(MakeEntry("RTCP", "B"));
    now += kSec;
  }
  EXPECT_EQ(Lines(out.str()).size(), 3u) << out.str();
  EXPECT_EQ(consumer.suppressed(), 6u);
}

TEST(DdsLogPolicy, TheTableOfDistinctMessagesStaysBounded) {
  std::ostringstream out;
  int64_t now = 0;
  RepeatLimitingLogConsumer consumer(out, 10 * kSec, [&now] { return now; });
  for (int i = 0; i < 5000; ++i) consumer.Consume(MakeEntry("RTCP", "varying " + std::to_string(i)));
  EXPECT_LE(consumer.distinct(), korvel::middleware2::kDdsLogMaxDistinct);
  EXPECT_EQ(Lines(out.str()).size(), 5000u) << "distinct texts are all printed";
}

// The first participant of the process installs the policy: the library's
// verbosity is Error, and a flood of one error through the library's own
// macro prints one line on standard output.
TEST(DdsLogPolicy, TheFirstParticipantInstallsThePolicy) {
  Log::SetVerbosity(Log::Kind::Info);  // as a program might have set it
  {
    korvel::middleware2::DefaultNode node("korvel_test_dds_log_policy", 0, 0, {"127.0.0.1"});
    EXPECT_EQ(Log::GetVerbosity(), Log::Kind::Error);
  }
  std::ostringstream captured;
  std::streambuf* saved = std::cout.rdbuf(captured.rdbuf());
  for (int i = 0; i < 500; ++i) {
    EPROSIMA_LOG_ERROR(RTCP, "Failed sending Connection Request");
    EPROSIMA_LOG_WARNING(RTCP, "A warning nobody sees");
  }
  Log::Flush();
  std::cout.rdbuf(saved);
  const auto lines = Lines(captured.str());
  EXPECT_EQ(CountContaining(lines, "Failed sending Connection Request"), 1) << captured.str();
  EXPECT_EQ(CountContaining(lines, "A warning nobody sees"), 0) << captured.str();
  // Installing again changes nothing.
  korvel::middleware2::InstallDdsLogPolicy();
  EXPECT_EQ(Log::GetVerbosity(), Log::Kind::Error);
}
