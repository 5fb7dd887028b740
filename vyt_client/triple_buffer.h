// Moved to runtime/base/triple_buffer.h (korvel::base::TripleBuffer).
#pragma once

#include "runtime/base/triple_buffer.h"
