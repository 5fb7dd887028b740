// The hand-over primitives under their public names, korvel::vyt::TripleBuffer
// and korvel::vyt::MovingAverage, as code written to the documented API uses
// them: the same types as korvel::base's, and usable as such.
#include <gtest/gtest.h>

#include <type_traits>

#include "vyt_client/moving_average.h"
#include "vyt_client/triple_buffer.h"

static_assert(std::is_same<korvel::vyt::TripleBuffer<int>, korvel::base::TripleBuffer<int>>::value,
              "korvel::vyt::TripleBuffer is korvel::base's");
static_assert(std::is_same<korvel::vyt::MovingAverage<double, 3>, korvel::base::MovingAverage<double, 3>>::value,
              "korvel::vyt::MovingAverage is korvel::base's");

TEST(PublicNames, TripleBufferAndMovingAverage) {
  korvel::vyt::TripleBuffer<int> buffer;
  EXPECT_EQ(buffer.Read(), nullptr);
  buffer.Write(7);
  const int* value = buffer.Read();
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(*value, 7);

  korvel::vyt::MovingAverage<double, 3> average;
  for (double v : {1.0, 2.0, 3.0, 10.0}) average.AddSample(v);
  EXPECT_DOUBLE_EQ(average.GetMean(), 5.0);  // the newest three
}
