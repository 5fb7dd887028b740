// korvel::vyt::MovingAverage: the running mean of the newest N samples
// (runtime/base/moving_average.h, where it lives as
// korvel::base::MovingAverage; this is its public name).
#pragma once

#include <cstdint>

#include "runtime/base/moving_average.h"

namespace korvel {
namespace vyt {

template <typename T, uint64_t N>
using MovingAverage = korvel::base::MovingAverage<T, N>;

}  // namespace vyt
}  // namespace korvel
