// Moved to runtime/base/moving_average.h (korvel::base::MovingAverage).
#pragma once

#include "runtime/base/moving_average.h"
