// The tests' simulated robots: harness/sim_process.h with a refused command
// counted as a test failure. The including test defines KORVEL_SIM_ROBOT_EXE.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "harness/sim_process.h"
#include "zum/zum_impl/connect_wait.h"

namespace korvel_test {

// Robot clients of a process that starts simulated robots wait up to 20 s
// for a robot's first sample: discovery of a new participant on a host
// crowded with other tests can outlast the 2 s of the product.
struct LongConnectWait {
  LongConnectWait() { korvel::zum_impl::SetConnectWaitForTest(20.0); }
};

class Sim : private LongConnectWait, public SimProcess {
 public:
  using SimProcess::SimProcess;

  // Sends `line`; a reply other than "ok ..." fails the test.
  void Ok(const std::string& line) {
    std::string reply;
    EXPECT_TRUE(Accepted(line, &reply)) << serial() << (serial().empty() ? "" : " ") << line << " -> " << reply;
  }
};

}  // namespace korvel_test
