// The real-time hand-over primitives: the sequence-locked box (whole records,
// newest wins, the reader never waits), the cycle recorder (capacity,
// overflow, copy), the triple buffer (newest value wins, one writer and one
// reader, no lock) and the moving average.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "runtime/base/cycle_recorder.h"
#include "runtime/base/moving_average.h"
#include "runtime/base/seqlock_box.h"
#include "runtime/base/triple_buffer.h"

namespace {

using korvel::base::CycleRecorder;
using korvel::base::MovingAverage;
using korvel::base::SeqlockBox;
using korvel::base::TripleBuffer;

// ------------------------------------------------------------------ SeqlockBox

// A record of an odd size (not a whole number of words) whose fields all
// carry the number of the write that filled them.
struct Settings {
  bool on = false;
  double value[9] = {};
  uint32_t id = 0;
  char tail[3] = {};
};

Settings Filled(uint32_t k) {
  Settings s;
  s.on = (k % 2) != 0;
  for (auto& v : s.value) v = k;
  s.id = k;
  for (auto& c : s.tail) c = static_cast<char>(k & 0x7f);
  return s;
}

bool Whole(const Settings& s) {
  for (double v : s.value) {
    if (v != s.id) return false;
  }
  for (char c : s.tail) {
    if (c != static_cast<char>(s.id & 0x7f)) return false;
  }
  return s.on == ((s.id % 2) != 0);
}

TEST(SeqlockBox, HoldsTheNewestStoreAndCountsVersions) {
  SeqlockBox<Settings> box(Filled(7));
  Settings out = Filled(99);
  EXPECT_EQ(box.Load(out), 0u);  // nothing stored yet: the initial record
  EXPECT_EQ(out.id, 7u);
  EXPECT_TRUE(Whole(out));

  uint64_t seen = 0;
  EXPECT_FALSE(box.LoadIfNewer(out, seen));
  EXPECT_EQ(box.Store(Filled(1)), 1u);
  EXPECT_EQ(box.Store(Filled(2)), 2u);
  EXPECT_EQ(box.Store(Filled(3)), 3u);  // three stores before a read: the third wins
  EXPECT_TRUE(box.LoadIfNewer(out, seen));
  EXPECT_EQ(seen, 3u);
  EXPECT_EQ(out.id, 3u);
  EXPECT_TRUE(Whole(out));
  out = Filled(50);
  EXPECT_FALSE(box.LoadIfNewer(out, seen));  // nothing new: `out` untouched
  EXPECT_EQ(out.id, 50u);
  EXPECT_EQ(box.Load().id, 3u);

  SeqlockBox<double> fresh;
  EXPECT_EQ(fresh.Load(), 0.0);
}

// Two writers and a reader on other threads: every record read is whole and
// none is older than one read before it, and the last store arrives. The
// writers pace themselves (a yield between stores), so that the reader gets
// its turns on a busy two-core host; counts are bounded, nothing is timed.
TEST(SeqlockBox, ReaderNeverSeesATornOrOlderRecord) {
  SeqlockBox<Settings> box;
  constexpr uint32_t kStoresPerWriter = 30000;
  std::atomic<int> writers_done{0};
  auto writer = [&](uint32_t first) {
    for (uint32_t k = 0; k < kStoresPerWriter; ++k) {
      box.Store(Filled(first + k));
      if (k % 4 == 0) std::this_thread::yield();
    }
    writers_done.fetch_add(1);
  };
  std::thread w1(writer, 1u);
  std::thread w2(writer, 1000001u);

  uint64_t reads = 0, torn = 0, backwards = 0, last_version = 0;
  Settings s;
  for (;;) {
    const bool finished = writers_done.load() == 2;
    const uint64_t version = box.Load(s);
    ++reads;
    if (!Whole(s)) ++torn;
    if (version < last_version) ++backwards;
    last_version = version;
    if (finished) break;
    if (reads % 8 == 0) std::this_thread::yield();
  }
  w1.join();
  w2.join();
  EXPECT_EQ(torn, 0u);
  EXPECT_EQ(backwards, 0u);
  EXPECT_EQ(last_version, 2u * kStoresPerWriter);  // the newest record always arrives
  EXPECT_GT(reads, 1u);
}

// Writers that change different parts of one record (Update) never lose each
// other's changes, and a reader never sees a record with one part from
// before a writer's change and another from after a later one.
TEST(SeqlockBox, UpdatesOfDifferentPartsAllLand) {
  struct Pair {
    uint64_t a = 0, a_copy = 0;  // written together by one writer
    uint64_t b = 0, b_copy = 0;  // by the other
  };
  SeqlockBox<Pair> box;
  constexpr uint64_t kUpdates = 20000;
  std::atomic<int> done{0};
  std::thread wa([&] {
    for (uint64_t k = 1; k <= kUpdates; ++k) {
      box.Update([k](Pair& p) { p.a = p.a_copy = k; });
      if (k % 8 == 0) std::this_thread::yield();
    }
    done.fetch_add(1);
  });
  std::thread wb([&] {
    for (uint64_t k = 1; k <= kUpdates; ++k) {
      box.Update([k](Pair& p) { p.b = p.b_copy = k; });
      if (k % 8 == 0) std::this_thread::yield();
    }
    done.fetch_add(1);
  });
  uint64_t torn = 0, backwards = 0, last_a = 0, last_b = 0;
  while (done.load() < 2) {
    const Pair p = box.Load();
    if (p.a != p.a_copy || p.b != p.b_copy) ++torn;
    if (p.a < last_a || p.b < last_b) ++backwards;
    last_a = p.a;
    last_b = p.b;
    std::this_thread::yield();
  }
  wa.join();
  wb.join();
  const Pair last = box.Load();
  EXPECT_EQ(torn, 0u);
  EXPECT_EQ(backwards, 0u);
  EXPECT_EQ(last.a, kUpdates);
  EXPECT_EQ(last.b, kUpdates);
}

// --------------------------------------------------------------- CycleRecorder

struct Cycle {
  float run_time_us = 0;
  int64_t stamp_ns = 0;
};

TEST(CycleRecorder, KeepsTheFirstCapacityCyclesAndCopiesThemOut) {
  CycleRecorder<Cycle> rec;
  EXPECT_FALSE(rec.armed());
  EXPECT_FALSE(rec.ArmOnce(0));
  EXPECT_FALSE(rec.Record({1.0f, 1}));  // not armed: nothing kept
  EXPECT_TRUE(rec.Copy().empty());

  EXPECT_TRUE(rec.ArmOnce(3));
  EXPECT_FALSE(rec.ArmOnce(5));  // armed once: a running task keeps its buffer
  EXPECT_TRUE(rec.armed());
  EXPECT_EQ(rec.capacity(), 3u);
  EXPECT_EQ(rec.size(), 0u);
  for (int64_t k = 1; k <= 5; ++k) {
    EXPECT_EQ(rec.Record({static_cast<float>(k), k}), k <= 3) << k;  // 4 and 5 are dropped
  }
  EXPECT_FALSE(rec.has_room());
  const auto first = rec.Copy();
  ASSERT_EQ(first.size(), 3u);
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].stamp_ns, static_cast<int64_t>(i + 1));

  // A copy is the caller's: later records do not change it. Arm (no task
  // recording) starts over with the new capacity; capacity 0 disarms.
  rec.Arm(2);
  EXPECT_EQ(rec.size(), 0u);
  EXPECT_TRUE(rec.Record({9.0f, 9}));
  EXPECT_EQ(first[0].stamp_ns, 1);
  const auto second = rec.Copy();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].stamp_ns, 9);
  rec.Arm(0);
  EXPECT_FALSE(rec.armed());
  EXPECT_FALSE(rec.Record({1.0f, 1}));
  EXPECT_TRUE(rec.Copy().empty());
}

// The step records on its own thread while another thread copies: every copy
// is a prefix of the cycles in order, and the last one holds exactly the
// capacity.
TEST(CycleRecorder, CopiesWhileRecordingArePrefixes) {
  constexpr std::size_t kCapacity = 20000;
  CycleRecorder<Cycle> rec;
  rec.Arm(kCapacity);
  std::thread step([&] {
    for (int64_t k = 0; k < static_cast<int64_t>(kCapacity) + 500; ++k) {
      rec.Record({0.5f, k});
      if (k % 64 == 0) std::this_thread::yield();
    }
  });
  uint64_t bad = 0;
  std::size_t longest = 0;
  while (longest < kCapacity) {
    const auto copy = rec.Copy();
    if (copy.size() < longest) ++bad;
    longest = copy.size();
    for (std::size_t i = 0; i < copy.size(); i += 97) {
      if (copy[i].stamp_ns != static_cast<int64_t>(i)) ++bad;
    }
    if (!copy.empty() && copy.back().stamp_ns != static_cast<int64_t>(copy.size() - 1)) ++bad;
  }
  step.join();
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(rec.Copy().size(), kCapacity);
}

// ---------------------------------------------------------------- TripleBuffer

TEST(TripleBuffer, NewestValueWinsAndSlotsStayApart) {
  TripleBuffer<int> b;
  EXPECT_FALSE(b.HasNewData());
  EXPECT_EQ(b.Read(), nullptr);
  // Three writes before a read: the third is read, then nothing.
  b.Write(1);
  b.Write(2);
  b.Write(3);
  EXPECT_TRUE(b.HasNewData());
  int* p = b.Read();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*p, 3);
  EXPECT_EQ(b.Read(), nullptr);
  // A further write does not touch the slot the reader holds.
  b.Write(4);
  EXPECT_EQ(*p, 3);
  int* q = b.Read();
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(*q, 4);
  EXPECT_NE(p, q);
  b.Write(5);
  b.Write(6);
  EXPECT_EQ(*q, 4);
  // Writing the reader's own slot back is a plain copy.
  b.Write(*q);
  EXPECT_EQ(*b.Read(), 4);
  b.Initialize();
  EXPECT_FALSE(b.HasNewData());
  EXPECT_EQ(b.Read(), nullptr);
}

// One writer and one reader thread: every value read is whole (its two halves
// agree) and never older than the previous one. Short enough for a
// ThreadSanitizer build, which checks the hand-over itself.
TEST(TripleBuffer, TwoThreadStress) {
  struct Sample {
    uint64_t a = 0;
    uint64_t pad[6] = {};
    uint64_t b = 0;
  };
  TripleBuffer<Sample> buf;
  constexpr uint64_t kWrites = 200000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    Sample s;
    for (uint64_t i = 1; i <= kWrites; ++i) {
      s.a = i;
      for (auto& x : s.pad) x = i;
      s.b = i;
      buf.Write(s);
    }
    done.store(true);
  });
  uint64_t last = 0, reads = 0, torn = 0, backwards = 0;
  while (true) {
    const bool finished = done.load();
    if (const Sample* s = buf.Read()) {
      ++reads;
      if (s->a != s->b || s->pad[3] != s->a) ++torn;
      if (s->a <= last) ++backwards;
      last = s->a;
    } else if (finished) {
      break;
    }
  }
  writer.join();
  EXPECT_EQ(torn, 0u);
  EXPECT_EQ(backwards, 0u);
  EXPECT_EQ(last, kWrites);  // the newest value always arrives
  EXPECT_GT(reads, 0u);
}

// --------------------------------------------------------------- MovingAverage

TEST(MovingAverage, WindowClearAndEmptyMean) {
  MovingAverage<int64_t, 4> avg;
  EXPECT_EQ(avg.GetMean(), 0.0);
  avg.AddSample(10);
  avg.AddSample(20);
  EXPECT_DOUBLE_EQ(avg.GetMean(), 15.0);
  for (int64_t v : {30, 40, 50, 60}) avg.AddSample(v);  // 10 and 20 drop out
  EXPECT_EQ(avg.Count(), 4u);
  EXPECT_DOUBLE_EQ(avg.GetMean(), 45.0);
  avg.AddSample(-100);  // negative delays count as they are
  EXPECT_DOUBLE_EQ(avg.GetMean(), (40 + 50 + 60 - 100) / 4.0);
  avg.Clear();
  EXPECT_EQ(avg.GetMean(), 0.0);
  avg.AddSample(7);
  EXPECT_DOUBLE_EQ(avg.GetMean(), 7.0);

  // 500 samples of a steady 20 ms, then one more per cycle growing by 1 ms:
  // the mean first exceeds 200 ms at the 424th cycle without a sample.
  MovingAverage<int64_t, 500> lat;
  for (int i = 0; i < 500; ++i) lat.AddSample(20);
  int k = 0;
  while (lat.GetMean() <= 200.0) {
    ++k;
    lat.AddSample(20 + k);
  }
  EXPECT_EQ(k, 424);
}

}  // namespace
