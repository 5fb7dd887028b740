// The rule by which a WAN link follows one peer (vyt_client/peer_gate.h),
// without a network: writers are numbers, time is given.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "vyt_client/peer_gate.h"

using korvel::vyt_client::PeerGate;
using korvel::vyt_client::PeerVerdict;

namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kBound = 100 * kMs;  // a short bound set by hand

// One sample of the script: who sends when, which writers have left, and
// what the gate must say.
struct Step {
  int writer;
  int64_t at_ms;
  std::set<int> left;
  PeerVerdict expected;
};

}  // namespace

// Each script runs on a fresh gate with the product's replacement bound.
// The stall bounds of the links are 100 ms (transparent) and 250 ms (joint):
// a peer held up for longer than those is still the one followed, whatever
// another participant sends meanwhile.
TEST(PeerGate, FollowsTheFirstWriterUntilItLeavesOrIsSilentForLong) {
  struct Script {
    const char* name;
    std::vector<Step> steps;
  } scripts[] = {
      {"a second writer is ignored while the first sends; told of once",
       {{1, 0, {}, PeerVerdict::kFirst},
        {2, 1, {}, PeerVerdict::kIgnoredFirst},
        {1, 2, {}, PeerVerdict::kFollow},
        {2, 3, {}, PeerVerdict::kIgnored},
        {3, 4, {}, PeerVerdict::kIgnored},
        {1, 90, {}, PeerVerdict::kFollow},
        {2, 189, {}, PeerVerdict::kIgnored}}},
      {"the followed writer held up for 150 ms, then 400 ms, while another sends: still the one followed",
       {{1, 0, {}, PeerVerdict::kFirst},
        {2, 1, {}, PeerVerdict::kIgnoredFirst},
        {2, 151, {}, PeerVerdict::kIgnored},
        {1, 152, {}, PeerVerdict::kFollow},
        {2, 500, {}, PeerVerdict::kIgnored},
        {2, 552, {}, PeerVerdict::kIgnored},
        {1, 553, {}, PeerVerdict::kFollow},
        {2, 554, {}, PeerVerdict::kIgnored}}},
      {"the followed writer silent for longer than the replacement bound: the next is followed",
       {{1, 0, {}, PeerVerdict::kFirst},
        {2, 1000, {}, PeerVerdict::kIgnoredFirst},
        {2, 2000, {}, PeerVerdict::kIgnored},
        {2, 2001, {}, PeerVerdict::kReplaced},
        {1, 2002, {}, PeerVerdict::kIgnoredFirst},
        {2, 2003, {}, PeerVerdict::kFollow}}},
      {"the followed writer left: the next is followed at once",
       {{1, 0, {}, PeerVerdict::kFirst},
        {2, 1, {}, PeerVerdict::kIgnoredFirst},
        {2, 2, {1}, PeerVerdict::kReplaced},
        {2, 3, {1}, PeerVerdict::kFollow}}},
      {"another writer that left changes nothing",
       {{1, 0, {}, PeerVerdict::kFirst},
        {2, 1, {3}, PeerVerdict::kIgnoredFirst},
        {1, 2, {3}, PeerVerdict::kFollow}}},
      {"a followed writer that falls silent and comes back alone is followed on",
       {{1, 0, {}, PeerVerdict::kFirst},
        {1, 5000, {}, PeerVerdict::kFollow},
        {2, 5001, {}, PeerVerdict::kIgnoredFirst}}},
  };
  for (const auto& script : scripts) {
    SCOPED_TRACE(script.name);
    PeerGate<int> gate;
    uint64_t ignored = 0;
    int i = 0;
    for (const Step& s : script.steps) {
      int asked = 0;
      const PeerVerdict v = gate.Admit(s.writer, s.at_ms * kMs, [&](int w) {
        ++asked;
        return s.left.count(w) != 0;
      });
      EXPECT_EQ(static_cast<int>(v), static_cast<int>(s.expected)) << "step " << i;
      EXPECT_EQ(korvel::vyt_client::Followed(v),
                s.expected == PeerVerdict::kFirst || s.expected == PeerVerdict::kFollow ||
                    s.expected == PeerVerdict::kReplaced);
      if (v == PeerVerdict::kIgnored || v == PeerVerdict::kIgnoredFirst) ++ignored;
      EXPECT_LE(asked, 1) << "step " << i;
      ++i;
    }
    EXPECT_EQ(gate.ignored(), ignored);
  }
}

// The bound may be set (a test that relaxes the stall bound relaxes it too).
TEST(PeerGate, TheSilenceBoundCanBeSet) {
  PeerGate<int> gate(kBound);
  const auto never_left = [](int) { return false; };
  EXPECT_EQ(gate.Admit(1, 0, never_left), PeerVerdict::kFirst);
  gate.set_silence_bound_ns(10'000 * kMs);
  EXPECT_EQ(gate.silence_bound_ns(), 10'000 * kMs);
  EXPECT_EQ(gate.Admit(2, 5'000 * kMs, never_left), PeerVerdict::kIgnoredFirst);
  gate.set_silence_bound_ns(kBound);
  EXPECT_EQ(gate.Admit(2, 5'001 * kMs, never_left), PeerVerdict::kReplaced);
}
