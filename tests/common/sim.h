// The tests' simulated robots: harness/sim_process.h with a refused command
// counted as a test failure. The including test defines KORVEL_SIM_ROBOT_EXE.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "harness/sim_process.h"

namespace korvel_test {

class Sim : public SimProcess {
 public:
  using SimProcess::SimProcess;

  // Sends `line`; a reply other than "ok ..." fails the test.
  void Ok(const std::string& line) {
    std::string reply;
    EXPECT_TRUE(Accepted(line, &reply)) << serial() << (serial().empty() ? "" : " ") << line << " -> " << reply;
  }
};

}  // namespace korvel_test
