// Status values of the robot client's endpoints and request clients: the
// general codes 100000 (OK) and 300000 (fault) only.
#pragma once

#include "runtime/base/qel_state.h"

namespace korvel {
namespace zum_impl {

constexpr int kStatusOk = 100000;
constexpr int kStatusFault = 300000;

inline QelSt StatusOk() { return _MakeQelState(QelGeneralState::OK); }
inline QelSt StatusFault() { return _MakeQelState(QelGeneralState::FAULT); }

}  // namespace zum_impl
}  // namespace korvel
