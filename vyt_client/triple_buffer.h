// korvel::vyt::TripleBuffer: the newest value from one writer thread to one
// reader thread, never blocking either (runtime/base/triple_buffer.h, where
// it lives as korvel::base::TripleBuffer; this is its public name).
#pragma once

#include "runtime/base/triple_buffer.h"

namespace korvel {
namespace vyt {

template <typename T>
using TripleBuffer = korvel::base::TripleBuffer<T>;

}  // namespace vyt
}  // namespace korvel
