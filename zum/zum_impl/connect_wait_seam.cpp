// The tests' seam of the connect wait (connect_wait.h). Linked into the build
// tree's libkorvel_zum.so only: the library that cmake --install installs is
// the same compiled code without this file (zum/CMakeLists.txt).
#include "zum/zum_impl/connect_wait.h"

namespace korvel {
namespace zum_impl {

void SetConnectWaitForTest(double seconds) noexcept {
  const int rounds = static_cast<int>(seconds * 1000.0 / static_cast<double>(kConnectWaitStep.count()) + 0.5);
  g_connect_wait_rounds.store(seconds > 0.0 && rounds > 0 ? rounds : kConnectWaitRounds);
}

}  // namespace zum_impl
}  // namespace korvel
