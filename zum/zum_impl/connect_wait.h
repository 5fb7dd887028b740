// How long a robot client waits for a robot's first state sample before it
// gives up with "Failed to connect to [...]": kConnectWaitRounds steps of
// kConnectWaitStep, 2 s. The wait ends at the first sample.
#pragma once

#include <atomic>
#include <chrono>

namespace korvel {
namespace zum_impl {

constexpr int kConnectWaitRounds = 10;
constexpr auto kConnectWaitStep = std::chrono::milliseconds(200);

// The steps the next connection waits (kConnectWaitRounds). Hidden: no
// program can reach it from outside the library, and the installed library
// has nothing that changes it.
extern std::atomic<int> g_connect_wait_rounds __attribute__((visibility("hidden")));

// Test seam, only in the build tree's libkorvel_zum.so (connect_wait_seam.cpp;
// the installed library is linked without it): the connect wait in seconds
// (<= 0: back to the 2 s). Tests that start simulated robots beside many
// other tests give a busy host's discovery longer.
void SetConnectWaitForTest(double seconds) noexcept;

}  // namespace zum_impl
}  // namespace korvel
