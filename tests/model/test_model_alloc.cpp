// Update() and T() run in the 1 ms cycle: they must not touch the heap.
// malloc and friends are interposed here and counted while armed.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model_test_util.h"
#include "zum/model.h"
#include "zum/zum_impl/kdl_model.h"
#include "zum/zum_impl/kdl_model_source.h"

#include "harness/alloc_counter.h"

namespace {

using korvel_model_test::ReadModel;

// A source with a fixed tool, so the model under test has a "tool" link. The last two requests
// report a fault, as the measured calls do not need them.
class Source : public korvel::zum_impl::KdlModelSource {
 public:
  QelSt RequestToolParams(std::string& name, korvel::zum::ToolParams& params) override {
    name = "Gripper";
    params.mass = 0.8;
    params.CoM = {0.0, 0.01, 0.06};
    params.inertia = {0.002, 0.0025, 0.0012, 0.0001, 0.0, 0.0002};
    params.tcp_location = {0.01, 0.0, 0.12, 0.9238795325112867, 0.0, 0.0, 0.3826834323650898};
    return _MakeQelState(QelGeneralState::OK);
  }
  QelSt RequestUrdf(std::vector<std::string>& pieces) override {
    // The whole URDF comes as one piece, so the model must join pieces without relying on their
    // size.
    pieces = {ReadModel("arm7.urdf")};
    return _MakeQelState(QelGeneralState::OK);
  }
  std::size_t RobotDof() const override { return 7; }
  QelSt RequestReachability(const std::array<double, 7>&, const std::vector<double>&, bool,
                            std::pair<bool, std::vector<double>>&) override {
    return _MakeQelState(QelGeneralState::FAULT);
  }
  QelSt RequestManipulability(std::array<double, 3>&, std::array<double, 3>&) override {
    return _MakeQelState(QelGeneralState::FAULT);
  }
};

// Guards the test below: a count of zero there would prove nothing if the interposed functions
// were not in use.
TEST(ModelAllocations, CounterSeesAllocations) {
  g_allocations = 0;
  g_armed = true;
  std::unique_ptr<std::vector<double>> v(new std::vector<double>(100));
  g_armed = false;
  // At least two: the vector object itself and its storage for 100 doubles.
  EXPECT_GE(g_allocations.load(), 2);
}

TEST(ModelAllocations, UpdateAndTDoNotAllocate) {
  auto model = korvel::zum_impl::KdlModelAccess::Make(std::make_shared<Source>(),
                                                      Eigen::Vector3d(0, 0, -9.81));
  // The names are built before counting starts, because strings and vectors may allocate. Matrix4d
  // has a fixed size and needs no heap.
  const std::vector<std::string> links{"link1", "link2", "link3", "link4",
                                       "link5", "link6", "link7", "flange", "tool"};
  std::vector<double> q(7), dq(7);
  Eigen::Matrix4d sum = Eigen::Matrix4d::Zero();
  g_allocations = 0;
  // Counting covers the loop alone. It is switched off before the EXPECT macros, which may
  // allocate themselves.
  g_armed = true;
  for (int k = 0; k < 1000; ++k) {
    for (std::size_t i = 0; i < 7; ++i) {
      // The state changes at every step, so Update() cannot get by on unchanged input. Joint 7
      // ends at 0.001 * 999 * 7 = 6.993.
      q[i] = 0.001 * k * static_cast<double>(i + 1);
      dq[i] = 0.1 * static_cast<double>(i);
    }
    model->Update(q, dq);
    for (const std::string& l : links) sum += model->T(l);
  }
  g_armed = false;
  EXPECT_EQ(g_allocations.load(), 0);
  EXPECT_TRUE(sum.allFinite());

  // The core's preallocated outputs as well.
  korvel::zum_impl::KdlModel core(ReadModel("arm7.urdf"), Eigen::Vector3d(0, 0, -9.81));
  // The sizes must already fit the results, since resizing a dynamic Eigen matrix to another
  // element count allocates.
  Eigen::MatrixXd j(6, 7), dj(6, 7), m(7, 7), c(7, 7);
  Eigen::VectorXd g(7), cv(7);
  g_allocations = 0;
  g_armed = true;
  for (int k = 0; k < 100; ++k) {
    core.Update(q.data(), dq.data());
    core.J(8, j);
    core.dJ(8, dj);
    core.M(m);
    core.C(c);
    core.g(g);
    core.c(cv);
  }
  g_armed = false;
  EXPECT_EQ(g_allocations.load(), 0);
}

}  // namespace
