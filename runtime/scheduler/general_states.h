// The two general status values that the scheduler's operations return.
#pragma once

#include "runtime/base/qel_state.h"

namespace korvel {
namespace scheduler {
namespace detail {

inline QelSt Ok() { return _MakeQelState(QelGeneralState::OK); }
inline QelSt Fault() { return _MakeQelState(QelGeneralState::FAULT); }

}  // namespace detail
}  // namespace scheduler
}  // namespace korvel
