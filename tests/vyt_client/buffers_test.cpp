// The triple buffer (newest value wins, one writer and one reader, no lock)
// and the moving average of the WAN latency watch.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "vyt_client/moving_average.h"
#include "vyt_client/triple_buffer.h"

using korvel::vyt::MovingAverage;
using korvel::vyt::TripleBuffer;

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
