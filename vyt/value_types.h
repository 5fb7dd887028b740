// The kit's small value types (NetworkCfg, Role, CoordType, AxisLock,
// MotionControlCmds and the size constants, all in korvel::vyt). They live
// below the controllers and the transparent clients alike; this header keeps
// the include path callers use.
#pragma once

#include "vyt_client/value_types.h"
