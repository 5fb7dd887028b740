// korvel::zum::Model on a scripted source of robot data: reload (and its
// failures), queries and their errors, reachability, scores, SyncURDF.

#include "zum/model.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Geometry>
#include <tinyxml2.h>

#include "korvel_test_util.h"
#include "model_test_util.h"
#include "runtime/base/qel_state.h"
#include "zum/zum_impl/kdl_model.h"
#include "zum/zum_impl/kdl_model_source.h"

namespace {

using korvel::zum::Model;
using korvel::zum::ToolParams;
using korvel::zum_impl::KdlModel;
using korvel::zum_impl::KdlModelAccess;
using korvel::zum_impl::KdlModelSource;
using korvel_model_test::ReadModel;

const Eigen::Vector3d kGravity(0.0, 0.0, -9.81);
const QelSt kOk = _MakeQelState(QelGeneralState::OK);
const QelSt kFault = _MakeQelState(QelGeneralState::FAULT);
// A warning tells the two request rules apart: Reload() rejects it for the tool data but accepts
// it for the URDF, where a failure code is what counts.
const QelSt kWarning = _MakeQelState(QelGeneralState::WARNING);

ToolParams Gripper() {
  ToolParams p;
  p.mass = 0.8;
  p.CoM = {0.0, 0.01, 0.06};
  p.inertia = {0.002, 0.0025, 0.0012, 0.0001, 0.0, 0.0002};
  // Position x, y, z, then a unit quaternion with w first. Here w = cos 22.5° and z = sin 22.5°, a
  // turn of 45° about z.
  p.tcp_location = {0.01, 0.0, 0.12, 0.9238795325112867, 0.0, 0.0, 0.3826834323650898};
  return p;
}

// The URDF split as a robot sends it: pieces of at most 255 characters.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> pieces;
  // substr() clips the last piece, so 600 characters give pieces of 255, 255 and 90. An empty text
  // gives no pieces, since the loop body never runs.
  for (std::size_t i = 0; i < text.size(); i += 255) pieces.push_back(text.substr(i, 255));
  return pieces;
}

// Scripted robot data; counts the requests.
class FakeSource : public KdlModelSource {
 public:
  // The outputs are written on OK alone. After a warning or a fault the caller's name and params
  // keep what they held before the call.
  QelSt RequestToolParams(std::string& name, ToolParams& params) override {
    ++tool_requests;
    if (_IsQelOk(tool_status)) {
      name = tool_name;
      params = tool;
    }
    return tool_status;
  }
  QelSt RequestUrdf(std::vector<std::string>& pieces) override {
    ++urdf_requests;
    // Unlike the tool request, a warning still delivers the pieces, so a Reload() under a warning
    // has a full URDF to parse.
    if (!_IsQelFailure(urdf_status)) pieces = Split(urdf);
    return urdf_status;
  }
  std::size_t RobotDof() const override { return dof; }
  QelSt RequestReachability(const std::array<double, 7>& pose, const std::vector<double>& seeds,
                            bool query_flag, std::pair<bool, std::vector<double>>& result) override {
    // The arguments are recorded before the status is looked at, so a test can inspect them after
    // a failing request too.
    last_pose = pose;
    last_seeds = seeds;
    last_query_flag = query_flag;
    if (_IsQelOk(reach_status)) result = reach_result;
    return reach_status;
  }
  QelSt RequestManipulability(std::array<double, 3>& translational,
                              std::array<double, 3>& rotational) override {
    // Both arrays are filled whatever the status, so an error from configuration_score() must come
    // from the status and not from absent values.
    translational = manip_trans;
    rotational = manip_rot;
    return manip_status;
  }

  // With this name the model gets no "tool" link, whatever the tool member holds. Tests that want
  // a mounted tool must change the name as well as the data.
  std::string tool_name = "Flange";
  ToolParams tool;
  QelSt tool_status = kOk;
  std::string urdf = ReadModel("arm7.urdf");
  QelSt urdf_status = kOk;
  // Must equal the number of joints the model parses from urdf, otherwise building or reloading
  // the model throws.
  std::size_t dof = 7;
  QelSt reach_status = kOk;
  std::pair<bool, std::vector<double>> reach_result;
  std::array<double, 7> last_pose{};
  std::vector<double> last_seeds;
  bool last_query_flag = false;
  std::array<double, 3> manip_trans{};
  std::array<double, 3> manip_rot{};
  QelSt manip_status = kOk;
  int tool_requests = 0;
  int urdf_requests = 0;
};

// The test and the model share one FakeSource through the shared_ptr, so edits to source_ after
// Make() take effect at the model's next request. GoogleTest builds a new fixture for each test,
// so no script leaks into the next one.
class ModelTest : public testing::Test {
 protected:
  std::unique_ptr<Model> Make() { return KdlModelAccess::Make(source_, kGravity); }
  std::shared_ptr<FakeSource> source_ = std::make_shared<FakeSource>();
};

// Passes if f() throws E, or a class derived from it, with exactly this text. The handler for E
// has to come first, as the one for std::exception would otherwise take it. Failures are recorded
// without stopping the test, so loops over several cases run on.
template <typename E, typename F>
void ExpectThrowWithText(F&& f, const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected: " << text;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), text);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "other exception: " << e.what() << ", expected: " << text;
  }
}

// One value per joint, all different and none zero, so swapped joints or a joint left out change
// the results.
const std::vector<double> kQ{0.3, -0.8, 0.5, 1.6, -0.4, 0.9, 1.1};
const std::vector<double> kDq{0.2, -0.1, 0.4, 0.3, -0.5, 0.6, -0.2};

// ---------------------------------------------------------------------------

TEST_F(ModelTest, BuildsArmWithoutAndWithTool) {
  auto bare = Make();
  EXPECT_EQ(bare->link_names(),
            (std::vector<std::string>{"base_link", "link1", "link2", "link3", "link4", "link5",
                                      "link6", "link7", "flange"}));
  ExpectThrowWithText<std::invalid_argument>(
      [&] { bare->T("tool"); }, "[korvel::zum::Model::T] The specified link [tool] does not exist");

  source_->tool_name = "Gripper";
  source_->tool = Gripper();
  auto tooled = Make();
  std::vector<std::string> names = tooled->link_names();
  // The nine links of the bare arm plus "tool". This is an ASSERT because back() on an empty
  // vector is undefined.
  ASSERT_EQ(names.size(), 10u);
  EXPECT_EQ(names.back(), "tool");

  // Both models need the same joint state before their poses and dynamics can be compared.
  tooled->Update(kQ, kDq);
  bare->Update(kQ, kDq);
  // T("tool") = T("flange") times the TCP transform.
  const auto& t = Gripper().tcp_location;
  // Starting from the identity keeps the bottom row at 0 0 0 1 while the two blocks above it are
  // filled in. Eigen's constructor takes w first, which matches the order of t[3] to t[6].
  Eigen::Matrix4d tcp = Eigen::Matrix4d::Identity();
  tcp.topLeftCorner<3, 3>() = Eigen::Quaterniond(t[3], t[4], t[5], t[6]).toRotationMatrix();
  tcp.topRightCorner<3, 1>() = Eigen::Vector3d(t[0], t[1], t[2]);
  EXPECT_TRUE(tooled->T("tool").isApprox(tooled->T("flange") * tcp, 1e-12));
  EXPECT_TRUE(tooled->T("flange").isApprox(bare->T("flange"), 1e-14));
  // The same as the arm with the tool written into its URDF.
  KdlModel fused(ReadModel("arm7_tool.urdf"), kGravity);
  fused.Update(kQ, kDq);
  EXPECT_LT((tooled->g() - fused.g()).norm(), 1e-12);
  EXPECT_LT((tooled->M() - fused.M()).norm(), 1e-12);
  // Without this lower bound the comparison with the fused arm could also pass if both models
  // ignored the tool. At 0.8 kg the tool weighs about 7.8 N.
  EXPECT_GT((tooled->g() - bare->g()).norm(), 0.1);  // the tool's weight shows
  // The core addresses links by index, so the name is looked up first, while Model::J takes the
  // name itself.
  EXPECT_LT((tooled->J("tool") - fused.J(fused.link_index("tool"))).norm(), 1e-12);
}

TEST_F(ModelTest, QueriesFollowTheLastUpdate) {
  auto model = Make();
  // Before any Update: the arm at q = 0, upright.
  EXPECT_TRUE((model->T("flange").topRightCorner<3, 1>().isApprox(Eigen::Vector3d(0, 0, 1.3))));
  model->Update(kQ, kDq);
  const Eigen::MatrixXd j = model->J("link3");
  // The shape is asserted first because rightCols(4) needs at least four columns.
  ASSERT_EQ(j.rows(), 6);
  ASSERT_EQ(j.cols(), 7);
  // Compared with exactly zero, without a tolerance: these columns must be left at zero, not
  // merely come out small.
  EXPECT_EQ(j.rightCols(4).norm(), 0.0);  // joints 4..7 do not move link3
  EXPECT_EQ(model->dJ("link3").rightCols(4).norm(), 0.0);
  const Eigen::VectorXd dq = Eigen::Map<const Eigen::VectorXd>(kDq.data(), 7);
  // C() is a matrix and c() a vector for the same velocity term, so C times dq must give c at the
  // stored state.
  EXPECT_LT((model->C() * dq - model->c()).norm(), 1e-12);
  // g and c leave the stored state alone.
  const Eigen::Matrix4d before = model->T("link7");
  // The results are dropped on purpose; the calls are made for their possible side effects. A g()
  // that left zeroed velocities behind would show in the second comparison of C() * dq with c().
  model->g();
  model->c();
  // Exact equality holds because nothing may have recomputed or overwritten the stored pose.
  EXPECT_EQ(model->T("link7"), before);
  EXPECT_LT((model->C() * dq - model->c()).norm(), 1e-12);

  // The velocity term is quadratic in dq, so it vanishes exactly at rest even though the arm is
  // not at q = 0.
  model->Update(kQ, std::vector<double>(7, 0.0));
  EXPECT_EQ(model->c().norm(), 0.0);

  // Built directly rather than with Make(), which fixes gravity at kGravity.
  auto weightless = KdlModelAccess::Make(source_, Eigen::Vector3d::Zero());
  weightless->Update(kQ, kDq);
  EXPECT_EQ(weightless->g().norm(), 0.0);
}

TEST_F(ModelTest, UpdateAndLinkErrors) {
  auto model = Make();
  const std::string positions =
      "[korvel::zum::Model::Update] Size of input vector [positions] does not match robot DoF";
  const std::string velocities =
      "[korvel::zum::Model::Update] Size of input vector [velocities] does not match robot DoF";
  // DoF - 1 positions and wrong velocities: positions are reported.
  ExpectThrowWithText<std::invalid_argument>(
      [&] { model->Update(std::vector<double>(6, 0.0), std::vector<double>(3, 0.0)); }, positions);
  // The positions have the right size here, so the check gets as far as the velocities, which have
  // one value too many.
  ExpectThrowWithText<std::invalid_argument>(
      [&] { model->Update(std::vector<double>(7, 0.0), std::vector<double>(8, 0.0)); }, velocities);
  // Link lookup is an exact match: wrong case, one link past the last and a trailing blank all
  // fail. "tool" is unknown because the default source mounts none.
  for (const char* name : {"", "Link1", "link8", "tool", "flange "}) {
    ExpectThrowWithText<std::invalid_argument>(
        [&] { model->T(name); },
        std::string("[korvel::zum::Model::T] The specified link [") + name + "] does not exist");
    ExpectThrowWithText<std::invalid_argument>(
        [&] { model->J(name); },
        std::string("[korvel::zum::Model::J] The specified link [") + name + "] does not exist");
    ExpectThrowWithText<std::invalid_argument>(
        [&] { model->dJ(name); },
        std::string("[korvel::zum::Model::dJ] The specified link [") + name + "] does not exist");
  }
}

// A failed Reload leaves the previous model whole and usable.
TEST_F(ModelTest, FailedReloadKeepsPreviousModel) {
  // The model starts with a tool, so a failed Reload() that dropped or half replaced it would show
  // in the link names, the tool pose and the mass matrix.
  source_->tool_name = "Gripper";
  source_->tool = Gripper();
  auto model = Make();
  model->Update(kQ, kDq);
  const std::vector<std::string> names = model->link_names();
  const Eigen::Matrix4d tool_pose = model->T("tool");
  const Eigen::MatrixXd mass = model->M();

  ToolParams nan_tool = Gripper();
  // NaN compares false with everything, so a check for mass < 0 would let it through; rejecting it
  // takes a test for finite values.
  nan_tool.mass = std::nan("");
  std::string no_flange = ReadModel("arm7.urdf");
  // The search text is 8 characters long with its quotes, which limits the change to whole
  // attribute values. Each pass searches from the start, and the loop ends because the replacement
  // does not contain the search text.
  for (std::size_t at; (at = no_flange.find("\"flange\"")) != std::string::npos;) {
    no_flange.replace(at, 8, "\"wrist\"");
  }
  // Each row breaks one thing in a working source and gives the full error text. The lambdas that
  // capture by reference use no_flange and nan_tool, which outlive the table.
  const struct Failure {
    const char* what;
    std::function<void(FakeSource&)> script;
    std::string text;
  } failures[] = {
      {"tool request", [](FakeSource& s) { s.tool_status = kFault; },
       "[korvel::zum::Model] Failed to sync tool model data from server"},
      {"tool request warning", [](FakeSource& s) { s.tool_status = kWarning; },
       "[korvel::zum::Model] Failed to sync tool model data from server"},
      {"urdf request", [](FakeSource& s) { s.urdf_status = kFault; },
       "[korvel::zum::Model] Failed to sync robot model data from server"},
      {"DoF mismatch", [](FakeSource& s) { s.urdf = ReadModel("arm6_mismatch.urdf"); },
       "[korvel::zum::Model] Incorrect robot degrees of freedom parsed from URDF: [6], "
       "expecting [7]"},
      {"unparsable urdf", [](FakeSource& s) { s.urdf = s.urdf.substr(0, s.urdf.size() / 2); },
       "[korvel::zum::Model] Failed to parse the robot URDF"},
      {"no flange for tool", [&](FakeSource& s) { s.urdf = no_flange; },
       "[korvel::zum::Model] Cannot mount the tool: the robot URDF has no link [flange]"},
      {"bad tool data", [&](FakeSource& s) { s.tool = nan_tool; },
       "[korvel::zum::Model] Cannot mount the tool: its mass, centre of mass, inertia or TCP is "
       "not finite, or its mass is negative"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.what);
    // The script edits the object the model points to, so it is undone by assigning the copy back
    // into *source_. Pointing source_ at a new object would leave the model on the old one.
    FakeSource saved = *source_;
    f.script(*source_);
    // The exception types differ from row to row, while ExpectThrowWithText needs its type at
    // compile time. So the text is checked here and the types after the loop.
    try {
      model->Reload();
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), f.text);
    }
    *source_ = saved;
    // Still the previous model, at the state of the last Update.
    EXPECT_EQ(model->link_names(), names);
    // Bit for bit equal, since a failed Reload() must not recompute anything.
    EXPECT_EQ(model->T("tool"), tool_pose);
    EXPECT_EQ(model->M(), mass);
    // The getters could pass on cached results alone. A new Update() shows that the kept model can
    // still compute, and the same input has to give the same pose.
    model->Update(kQ, kDq);
    EXPECT_EQ(model->T("tool"), tool_pose);
  }
  // A DoF mismatch is a logic error, request failures are runtime errors.
  source_->urdf = ReadModel("arm6_mismatch.urdf");
  EXPECT_THROW(model->Reload(), std::logic_error);
  source_->urdf = ReadModel("arm7.urdf");
  source_->urdf_status = kFault;
  // std::runtime_error and std::logic_error are unrelated classes, so neither of these two checks
  // can pass on the other's error.
  EXPECT_THROW(model->Reload(), std::runtime_error);
  source_->urdf_status = kWarning;  // only a failure code fails the URDF request
  EXPECT_NO_THROW(model->Reload());

  // A successful Reload takes the new tool and resets the state to q = 0.
  source_->tool_name = "Flange";
  // The source still holds the gripper's data and the warning status for the URDF; the name alone
  // removes the tool.
  model->Reload();
  EXPECT_EQ(model->link_names().back(), "flange");
  EXPECT_TRUE((model->T("flange").topRightCorner<3, 1>().isApprox(Eigen::Vector3d(0, 0, 1.3))));
}

TEST_F(ModelTest, ConstructionFailuresThrow) {
  source_->urdf = ReadModel("arm6_mismatch.urdf");
  EXPECT_THROW(Make(), std::logic_error);
  // The URDF is restored first so that the tool request is the one remaining cause of failure.
  source_->urdf = ReadModel("arm7.urdf");
  source_->tool_status = kFault;
  EXPECT_THROW(Make(), std::runtime_error);
}

TEST_F(ModelTest, Reachable) {
  auto model = Make();
  const std::array<double, 7> pose{0.4, 0.1, 0.6, 1.0, 0.0, 0.0, 0.0};
  ExpectThrowWithText<std::invalid_argument>(
      [&] { model->reachable(pose, std::vector<double>(6, 0.0), true); },
      "[korvel::zum::Model::reachable] Size of input vector [seed_positions] does not match "
      "robot DoF");
  // The scripted joint values differ from the seeds in kQ, so returning the seeds in place of the
  // reply would fail the comparison.
  source_->reach_result = {true, {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7}};
  const auto result = model->reachable(pose, kQ, true);
  EXPECT_TRUE(result.first);
  EXPECT_EQ(result.second, source_->reach_result.second);
  EXPECT_EQ(source_->last_pose, pose);
  EXPECT_EQ(source_->last_seeds, kQ);
  EXPECT_TRUE(source_->last_query_flag);
  // The second call with false shows that the flag is passed on and not fixed at true.
  model->reachable(pose, kQ, false);
  EXPECT_FALSE(source_->last_query_flag);
  source_->reach_status = kFault;
  ExpectThrowWithText<std::runtime_error>([&] { model->reachable(pose, kQ, false); },
                                          "[korvel::zum::Model::reachable] No reply from the robot");
}

TEST_F(ModelTest, ConfigurationScore) {
  auto model = Make();
  // The rows trace a piecewise linear curve, clamped to 0 below zero and to 100 at the top. For v
  // the corners are 0.08 at 20, 0.15 at 40 and 0.22 at 100; for w they are 0.08, 0.3 and 0.75 with
  // the same scores. The last three rows are midpoints: v = 0.115 lies halfway between 0.08 and
  // 0.15 and scores 20 + 0.5 * 20 = 30.
  const struct {
    double v, w, trans, rot;
  } cases[] = {
      {0.08, 0.08, 20.0, 20.0},   {0.15, 0.3, 40.0, 40.0},       {0.22, 0.75, 100.0, 100.0},
      {5.0, 9.0, 100.0, 100.0},   {-0.01, -1.0, 0.0, 0.0},       {0.0, 0.0, 0.0, 0.0},
      {0.04, 0.04, 10.0, 10.0},   {0.115, 0.19, 30.0, 30.0},     {0.185, 0.525, 70.0, 70.0},
  };
  for (const auto& c : cases) {
    // 0.9 is past the last corner of both curves and would score 100, so reading the wrong element
    // shows in every row that expects less.
    source_->manip_trans = {0.9, 0.9, c.v};  // only the third value counts
    source_->manip_rot = {0.9, 0.9, c.w};
    const auto score = model->configuration_score();
    EXPECT_NEAR(score.first, c.trans, 1e-9) << "v = " << c.v;
    EXPECT_NEAR(score.second, c.rot, 1e-9) << "w = " << c.w;
  }
  source_->manip_status = kFault;
  ExpectThrowWithText<std::runtime_error>(
      [&] { model->configuration_score(); },
      "[korvel::zum::Model::configuration_score] No reply from the robot");
}

// ---------------------------------------------------------------------------
// SyncURDF

class SyncUrdfTest : public ModelTest {
 protected:
  // Builds a unique path but creates no file. The test of a template that does not exist relies on
  // this.
  void SetUp() override {
    path_ = testing::TempDir() + "korvel_sync_" + korvel_test::UniqueToken() + ".urdf";
  }
  // The result is ignored because a test may not have written the file.
  void TearDown() override { std::remove(path_.c_str()); }
  void WriteTemplate(const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // SyncURDF() opens the file.
    std::ofstream(path_) << text;
  }
  std::string ReadTemplate() const {
    std::ifstream in(path_);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string path_;
};

// Each joint is one merge case: joint1 has a full origin with an extra attribute, joint2 has no
// origin, joint3 lacks rpy, and joint4 is complete but meets a robot origin without rpy.
const char* const kTemplate = R"(<?xml version="1.0"?>
<robot name="templ">
  <!-- kept -->
  <link name="base_link"/>
  <joint name="joint1" type="revolute">
    <parent link="base_link"/><child link="link1"/>
    <origin xyz="0 0 0.1" rpy="0 0 0" extra="keep"/>
    <axis xyz="0 0 1"/>
  </joint>
  <joint name="joint2" type="revolute">
    <parent link="link1"/><child link="link2"/>
    <axis xyz="0 1 0"/>
  </joint>
  <joint name="joint3" type="revolute">
    <origin xyz="1 2 3"/>
  </joint>
  <joint name="joint4" type="revolute">
    <origin xyz="4 5 6" rpy="0 0 0"/>
  </joint>
</robot>
)";

// The last two joints must be skipped: joint9 is not in the template, and the other has no name to
// match by.
const char* const kActual = R"(<?xml version="1.0"?>
<robot name="actual">
  <joint name="joint1" type="revolute"><origin xyz="0.001 0.002 0.1503" rpy="0.01 -0.02 0.03"/></joint>
  <joint name="joint2" type="revolute"><origin xyz="0 0 0.2" rpy="0 0 0"/></joint>
  <joint name="joint3" type="revolute"><origin xyz="7 8 9" rpy="0.1 0.2 0.3"/></joint>
  <joint name="joint4" type="revolute"><origin xyz="7 8 9"/></joint>
  <joint name="joint9" type="revolute"><origin xyz="1 1 1" rpy="1 1 1"/></joint>
  <joint type="revolute"><origin xyz="1 1 1" rpy="1 1 1"/></joint>
</robot>
)";

TEST_F(SyncUrdfTest, CopiesJointOriginsIntoTemplate) {
  auto model = Make();
  WriteTemplate(kTemplate);
  // Set after Make(), because this text has no links and only four named template joints, so it
  // could not serve as the arm itself. SyncURDF() requests the URDF anew.
  source_->urdf = kActual;
  model->SyncURDF(path_);

  tinyxml2::XMLDocument doc;
  ASSERT_EQ(doc.LoadFile(path_.c_str()), tinyxml2::XML_SUCCESS);
  const tinyxml2::XMLElement* robot = doc.FirstChildElement("robot");
  ASSERT_NE(robot, nullptr);
  EXPECT_STREQ(robot->Attribute("name"), "templ");
  std::map<std::string, const tinyxml2::XMLElement*> joints;
  int count = 0;
  for (auto* j = robot->FirstChildElement("joint"); j; j = j->NextSiblingElement("joint")) {
    joints[j->Attribute("name")] = j;
    // Counted apart from the map, where two joints of the same name would collapse into one entry.
    ++count;
  }
  EXPECT_EQ(count, 4);  // joint9 of the robot's URDF is not added
  const auto* o1 = joints["joint1"]->FirstChildElement("origin");
  // Compared as text, so the robot's digits must arrive unchanged, without reformatting.
  EXPECT_STREQ(o1->Attribute("xyz"), "0.001 0.002 0.1503");
  EXPECT_STREQ(o1->Attribute("rpy"), "0.01 -0.02 0.03");
  EXPECT_STREQ(o1->Attribute("extra"), "keep");
  EXPECT_NE(joints["joint1"]->FirstChildElement("axis"), nullptr);
  // A template joint without origin stays so.
  EXPECT_EQ(joints["joint2"]->FirstChildElement("origin"), nullptr);
  // rpy is created where the template lacks it.
  const auto* o3 = joints["joint3"]->FirstChildElement("origin");
  EXPECT_STREQ(o3->Attribute("xyz"), "7 8 9");
  EXPECT_STREQ(o3->Attribute("rpy"), "0.1 0.2 0.3");
  // The robot's origin lacks rpy: unchanged.
  const auto* o4 = joints["joint4"]->FirstChildElement("origin");
  // An origin is copied as a pair or not at all: xyz stays at 4 5 6 although the robot reports 7 8
  // 9.
  EXPECT_STREQ(o4->Attribute("xyz"), "4 5 6");
  EXPECT_NE(ReadTemplate().find("<!-- kept -->"), std::string::npos);
  EXPECT_NE(robot->FirstChildElement("link"), nullptr);
}

TEST_F(SyncUrdfTest, MissingTemplateFailsBeforeAnyRemoteCall) {
  auto model = Make();
  // Make() has already requested the URDF, so the count is compared with this value and not with
  // zero.
  const int before = source_->urdf_requests;
  testing::internal::CaptureStderr();
  ExpectThrowWithText<std::invalid_argument>(
      [&] { model->SyncURDF(path_); },
      "[korvel::zum::Model::SyncURDF] Failed to load template URDF at [" + path_ + "]");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error loading template URDF\n");
  EXPECT_EQ(source_->urdf_requests, before);
}

// Documents without a "robot" element fail cleanly (no null dereference):
// the template's as a bad argument, the robot's as a runtime error.
TEST_F(SyncUrdfTest, DocumentsWithoutRobotElement) {
  auto model = Make();
  const int before = source_->urdf_requests;
  WriteTemplate("<?xml version=\"1.0\"?><model name=\"x\"><joint name=\"joint1\"/></model>");
  ExpectThrowWithText<std::invalid_argument>(
      [&] { model->SyncURDF(path_); },
      "[korvel::zum::Model::SyncURDF] Template URDF at [" + path_ + "] has no robot element");
  // The template is checked first, so a bad one costs no request to the robot.
  EXPECT_EQ(source_->urdf_requests, before);

  WriteTemplate(kTemplate);
  // This is well-formed XML, so parsing succeeds and the check for the robot element is the one
  // that has to fail.
  source_->urdf = "<?xml version=\"1.0\"?><model><joint name=\"joint1\"/></model>";
  ExpectThrowWithText<std::runtime_error>(
      [&] { model->SyncURDF(path_); },
      "[korvel::zum::Model::SyncURDF] The actual URDF obtained from server has no robot element");
  // A match of the whole text shows that the file was not even rewritten in another layout.
  EXPECT_EQ(ReadTemplate(), kTemplate);
}

TEST_F(SyncUrdfTest, RobotSideFailuresLeaveTemplateUntouched) {
  auto model = Make();
  WriteTemplate(kTemplate);
  source_->urdf_status = kFault;
  ExpectThrowWithText<std::runtime_error>(
      [&] { model->SyncURDF(path_); },
      "[korvel::zum::Model::SyncURDF] Failed to obtain the actual URDF from server");
  source_->urdf_status = kOk;
  for (const char* bad : {"", "<robot><joint>", "not xml <<"}) {
    source_->urdf = bad;
    ExpectThrowWithText<std::runtime_error>(
        [&] { model->SyncURDF(path_); },
        "[korvel::zum::Model::SyncURDF] Failed to parse the actual URDF obtained from server");
  }
  // One comparison after the loop covers all the failures above, since a write by any of them
  // would still be in the file.
  EXPECT_EQ(ReadTemplate(), kTemplate);
  // The model itself is not touched by SyncURDF.
  EXPECT_EQ(model->link_names().size(), 9u);
}

}  // namespace
