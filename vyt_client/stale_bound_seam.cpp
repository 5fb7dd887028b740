// The tests' seam of the default stale-sample bound (fault_guards.h). An
// object of its own, outside the unity batches (vyt_client/CMakeLists.txt):
// a program that does not call it, as the shipped Python module, does not
// link it.
#include "vyt_client/fault_guards.h"

namespace korvel {
namespace vyt_client {

void SetDefaultStaleSampleBoundForTest(int64_t bound_ns) noexcept {
  g_default_stale_bound_ns.store(bound_ns > 0 ? bound_ns : kStaleSampleBoundNs);
}

}  // namespace vyt_client
}  // namespace korvel
