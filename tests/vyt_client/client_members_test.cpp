// The virtual-body and guard operations of both transparent clients, called
// as members: each gives what the law's free function gives on the same
// state, and what the law is defined to give, on robots simulated in other
// processes (korvel_sim_robot). No cycle runs: the pairs are initialised but
// not started, and every member is called on the test's thread, each on a
// state the test has just read, so nothing here depends on timing. The
// members must not allocate on the 1 ms path: the allocations of each call
// are counted (this binary replaces the global operator new).
#include <gtest/gtest.h>

#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Dense>

#include "tests/robot/log_capture.h"
#include "tests/robot/robot_test_util.h"
#include "tests/vyt_client/fault_e2e_util.h"
#include "vyt_client/client_support.h"
#include "vyt_client/data_stream_over_wan.h"
#include "vyt_client/network_config.h"
#include "vyt_client/transparent_lan_client.h"
#include "vyt_client/transparent_law.h"
#include "vyt_client/transparent_wan_client.h"

// The replacements below pair malloc with free; the compiler cannot see that
// every new of this binary is one of them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
thread_local bool g_counting = false;
thread_local long g_allocations = 0;
}  // namespace

void* operator new(std::size_t n) {
  if (g_counting) ++g_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace kv = korvel::vyt_client;
using Eigen::Matrix3d;
using Eigen::Quaterniond;
using Eigen::Vector3d;
using Eigen::Vector4d;
using kv::TransparentLANClient;
using kv::TransparentWANClient;
using kv::Vec6;
using korvel_test::SimRobotProcess;
using namespace std::chrono_literals;

namespace {

const std::string kLan = "[korvel::vyt::TransparentCartesianTeleopLAN]";
const std::string kWan = "[korvel::vyt::TransparentCartesianTeleopWAN]";

// Allocations made by `f` on this thread.
template <class F>
long Allocations(F&& f) {
  g_allocations = 0;
  g_counting = true;
  f();
  g_counting = false;
  return g_allocations;
}

double Logistic(double x, double x0, double k) { return 1.0 / (1.0 + std::exp(k * (x - x0))); }

Vector3d Head(const std::array<double, 6>& w) { return {w[0], w[1], w[2]}; }
Vector3d Pos(const kv::Pose& p) { return {p[0], p[1], p[2]}; }

// The three robots: the LAN leader with its elbow almost straight and arm
// joint 4 just under a lowered upper limit; the LAN follower in the '-|'
// posture with arm joint 1 just above its lower limit; the WAN robot free of
// every limit, with a seventh joint so slow (1e-5 rad/s) that the hand on the
// simulator that keeps turning it always drives it at its limit. Each
// carries its own external wrench.
const std::string kLeaderQ = "0,0.35,0,0.3,0,0.9,0";
const std::string kLeaderQMax = "2.7925,2.3562,2.9671,0.4,2.9671,2.0944,2.9671";
const std::string kFollowerQ = "-2.6925,0.1,1.4,1.3,0,0.9,0";
const std::string kWanQ = "0,-0.5,0,1.2,0,0.9,0";
const std::string kWanDqMax = "2.175,2.175,2.175,2.175,2.61,2.61,0.00001";

class ClientMembers : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    log_ = new korvel_test::LogCapture();
    const std::string tok = korvel_test::UniqueToken();
    leader_sn_ = "Lyra7-TLANML" + tok;
    follower_sn_ = "Lyra7-TLANMF" + tok;
    wan_sn_ = "Lyra7-TWANM" + tok;
    leader_sim_ = new SimRobotProcess(leader_sn_, {"--q-init", kLeaderQ, "--q-max", kLeaderQMax});
    follower_sim_ = new SimRobotProcess(follower_sn_, {"--q-init", kFollowerQ});
    wan_sim_ = new SimRobotProcess(wan_sn_, {"--q-init", kWanQ, "--dq-max", kWanDqMax});

    lan_ = new std::shared_ptr<TransparentLANClient>(
        std::make_shared<TransparentLANClient>(leader_sn_, follower_sn_, korvel_test::Loopback()));
    TransparentLANClient& lan = **lan_;
    lan.SetOperationalPollPeriodForTest(0.05);
    lan.Init(true);

    korvel::vyt::NetworkCfg cfg;
    cfg.is_tcp_server = true;
    cfg.public_ipv4_address = "127.0.0.1";
    cfg.listening_port = 17580;
    cfg.lan_interface_whitelist = {"127.0.0.1"};
    cfg.wan_interface_whitelist = {"127.0.0.1"};
    link_ = new std::shared_ptr<kv::DataStreamOverWAN>(std::make_shared<kv::DataStreamOverWAN>(0, cfg));
    wan_ = new std::unique_ptr<TransparentWANClient>(std::make_unique<TransparentWANClient>(
        std::make_pair(wan_sn_, std::string("Lyra7-TWANMX") + tok), 0, *link_, korvel::vyt::WAN_TELEOP_LEADER,
        cfg));
    (*wan_)->SetOperationalPollPeriodForTest(0.05);
    (*wan_)->Init(true);

    // The external wrenches (world axes), after the sensors were zeroed.
    ASSERT_EQ(leader_sim_->Cmd("wrench 1.5 -2 0.8 0.3 -0.2 0.1").rfind("ok", 0), 0u);
    ASSERT_EQ(follower_sim_->Cmd("wrench -4 1 2 0.5 0.2 -0.3").rfind("ok", 0), 0u);
    ASSERT_EQ(wan_sim_->Cmd("wrench 0.7 0.4 -3 0 0.6 0.2").rfind("ok", 0), 0u);
    // The WAN robot's seventh joint turns back and forth (faster than its
    // speed limit allows: it moves at that limit), against the impedance
    // that holds the arm on one streamed target.
    const std::array<double, 6> zero{};
    (*wan_)->instance()->StreamCartesianMotionForce((*wan_)->instance()->states().tcp_pose, zero, zero, zero);
    ASSERT_EQ(wan_sim_->Cmd("hand_joint 6 sine 0.5 0.5 20000").rfind("ok", 0), 0u);
    std::this_thread::sleep_for(300ms);  // the wrenches reach the readings
  }

  static void TearDownTestSuite() {
    try {
      (*lan_)->Stop();
      (*wan_)->Stop();
    } catch (...) {
    }
    delete wan_;
    delete link_;
    delete lan_;
    delete wan_sim_;
    delete follower_sim_;
    delete leader_sim_;
    delete log_;
  }

 protected:
  void SetUp() override {
    // Not a printing cycle unless a test says so.
    TransparentLANClient::cycle_count.store(1);
    wan().step_count.store(1);
  }

  static TransparentLANClient& lan() { return **lan_; }
  static TransparentWANClient& wan() { return **wan_; }
  static kv::RobotLimits LeaderLimits() { return kv::LimitsOf(lan().leader_info); }
  static kv::RobotLimits FollowerLimits() { return kv::LimitsOf(lan().follower_info); }
  static kv::RobotLimits WanLimits() { return kv::LimitsOf(wan().local_info); }

  // A fresh read of every robot: states, link frames at the positions read,
  // bodies seeded on their TCPs.
  static void Fresh() {
    lan().UpdateTeleopRobotStates();
    lan().UpdateFK(lan().leader_states.link_position, lan().follower_states.link_position);
    lan().InitLocalVBModelStates();
    lan().InitRemoteVBModelStates();
    wan().UpdateLocalStates();
    wan().UpdateLocalFK(wan().local_states.link_position);
    wan().InitVBModelStates();
  }

  static korvel_test::LogCapture* log_;
  static SimRobotProcess* leader_sim_;
  static SimRobotProcess* follower_sim_;
  static SimRobotProcess* wan_sim_;
  static std::shared_ptr<TransparentLANClient>* lan_;
  static std::shared_ptr<kv::DataStreamOverWAN>* link_;
  static std::unique_ptr<TransparentWANClient>* wan_;
  static std::string leader_sn_, follower_sn_, wan_sn_;
};

korvel_test::LogCapture* ClientMembers::log_ = nullptr;
SimRobotProcess* ClientMembers::leader_sim_ = nullptr;
SimRobotProcess* ClientMembers::follower_sim_ = nullptr;
SimRobotProcess* ClientMembers::wan_sim_ = nullptr;
std::shared_ptr<TransparentLANClient>* ClientMembers::lan_ = nullptr;
std::shared_ptr<kv::DataStreamOverWAN>* ClientMembers::link_ = nullptr;
std::unique_ptr<TransparentWANClient>* ClientMembers::wan_ = nullptr;
std::string ClientMembers::leader_sn_, ClientMembers::follower_sn_, ClientMembers::wan_sn_;

// A robot of either client, as the members name it.
struct Side {
  const char* what;
  std::function<void()> update_states;
  std::function<const korvel::zum::RobotStates&()> states;
  std::function<const kv::RobotLawState&()> law;
  std::array<double, 6> applied;  // the wrench put on the simulated robot
  bool filtered;                  // the law takes its filtered world wrench (else the raw one)
};

std::vector<Side> Sides(TransparentLANClient& lan, TransparentWANClient& wan) {
  return {
      {"leader", [&] { lan.UpdateLocalStates(); }, [&]() -> const korvel::zum::RobotStates& { return lan.leader_states; },
       [&]() -> const kv::RobotLawState& { return lan.law().leader; }, {{1.5, -2, 0.8, 0.3, -0.2, 0.1}}, false},
      {"follower", [&] { lan.UpdateRemoteStates(); },
       [&]() -> const korvel::zum::RobotStates& { return lan.follower_states; },
       [&]() -> const kv::RobotLawState& { return lan.law().follower; }, {{-4, 1, 2, 0.5, 0.2, -0.3}}, true},
      {"WAN", [&] { wan.UpdateLocalStates(); }, [&]() -> const korvel::zum::RobotStates& { return wan.local_states; },
       [&]() -> const kv::RobotLawState& { return wan.law().robot; }, {{0.7, 0.4, -3, 0, 0.6, 0.2}}, false},
  };
}

}  // namespace

// The states copies take the newest sample whole and the law's caches are
// taken from them: TCP position and orientations, the wrenches each robot's
// law reads (the applied wrench, world axes), the joint positions.
TEST_F(ClientMembers, StateCopiesFeedTheLawsCaches) {
  for (const Side& side : Sides(lan(), wan())) {
    SCOPED_TRACE(side.what);
    side.update_states();  // the vectors have their size from here on
    EXPECT_EQ(Allocations(side.update_states), 0);
    const korvel::zum::RobotStates& s = side.states();
    const kv::RobotLawState& r = side.law();
    ASSERT_EQ(s.link_position.size(), 7u);
    ASSERT_EQ(s.link_velocity.size(), 7u);
    for (std::size_t i = 0; i < 7; ++i) {
      EXPECT_EQ(r.q[i], s.link_position[i]);
      EXPECT_EQ(r.dq[i], s.link_velocity[i]);
    }
    EXPECT_EQ(r.tcp_pos, Pos(s.tcp_pose));
    const Quaterniond tcp_q = Quaterniond(s.tcp_pose[3], s.tcp_pose[4], s.tcp_pose[5], s.tcp_pose[6]).normalized();
    const Quaterniond flange_q =
        Quaterniond(s.flange_pose[3], s.flange_pose[4], s.flange_pose[5], s.flange_pose[6]).normalized();
    EXPECT_LT((r.tcp_quat.coeffs() - tcp_q.coeffs()).norm(), 1e-12);
    EXPECT_LT((r.flange_quat.coeffs() - flange_q.coeffs()).norm(), 1e-12);
    for (int i = 0; i < 6; ++i) {
      const std::size_t u = static_cast<std::size_t>(i);
      EXPECT_EQ(r.ext_wrench_world_raw[i], s.ext_wrench_in_world_raw[u]);
      EXPECT_EQ(r.ext_wrench_world[i], s.ext_wrench_in_world[u]);
      EXPECT_EQ(r.ext_wrench_tcp_raw[i], s.ext_wrench_in_tcp_raw[u]);
      // The reading the law takes is the wrench on the robot (float on the
      // wire).
      const double read = side.filtered ? s.ext_wrench_in_world[u] : s.ext_wrench_in_world_raw[u];
      EXPECT_NEAR(read, side.applied[u], 1e-4) << i;
    }
    // The copy is the robot's own state (the arm holds still).
    const korvel::zum::RobotStates now = side.what == std::string("WAN")
                                             ? wan().instance()->states()
                                             : (side.what == std::string("leader") ? lan().leader_robot->states()
                                                                                   : lan().follower_robot->states());
    EXPECT_LT((Pos(now.tcp_pose) - Pos(s.tcp_pose)).norm(), 2e-3);
    EXPECT_LT((Head(now.ext_wrench_in_world_raw) - Head(s.ext_wrench_in_world_raw)).norm(), 1e-3);
  }
  // Both LAN robots at once.
  EXPECT_EQ(Allocations([] { lan().UpdateTeleopRobotStates(); }), 0);
  EXPECT_EQ(lan().law().leader.tcp_pos, Pos(lan().leader_states.tcp_pose));
  EXPECT_EQ(lan().law().follower.tcp_pos, Pos(lan().follower_states.tcp_pose));
}

// Link kinematics: entry k of the link cache is the pose of "link<k+1>" at
// the positions given; at the reference posture (arm joint 2 at -1.57 rad)
// link2 to link6 is the arm's reach, which the parameter setters compute
// again, with the nominal parameters.
TEST_F(ClientMembers, KinematicsAndParameters) {
  Fresh();
  struct Case {
    const char* what;
    std::vector<double> leader_q, follower_q;
  };
  const std::vector<Case> cases = {
      {"reference posture", {0, -1.57, 0, 0, 0, 0, 0}, {0, -1.57, 0, 0, 0, 0, 0}},
      {"bent", {0.3, 0.5, -0.4, 1.2, 0.2, 0.8, -0.6}, {-1.0, 0.2, 0.9, 1.5, -0.3, 0.4, 0.7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Allocations([&] { lan().UpdateFK(c.leader_q, c.follower_q); }), 0);
    EXPECT_EQ(Allocations([&] { wan().UpdateLocalFK(c.leader_q); }), 0);
    struct Arm {
      korvel::zum::Model& model;
      const std::vector<double>& q;
      const kv::RobotLawState& r;
    };
    for (const Arm& a : {Arm{*lan().leader_model, c.leader_q, lan().law().leader},
                         Arm{*lan().follower_model, c.follower_q, lan().law().follower},
                         Arm{*wan().local_model, c.leader_q, wan().law().robot}}) {
      a.model.Update(a.q, std::vector<double>(7, 0.0));
      for (std::size_t k = 0; k < 7; ++k) {
        const Eigen::Matrix4d t = a.model.T(kv::kLinkNames[k]);
        EXPECT_LT((a.r.links.pos[k] - t.topRightCorner<3, 1>()).norm(), 1e-12) << k;
        EXPECT_LT((a.r.links.rot[k] - t.topLeftCorner<3, 3>()).norm(), 1e-12) << k;
      }
    }
  }
  // The reach: link2 to link6 at the reference posture, from construction.
  const std::vector<double> ref{0, -1.57, 0, 0, 0, 0, 0};
  lan().UpdateFK(ref, ref);
  wan().UpdateLocalFK(ref);
  for (const kv::RobotLawState* r : {&lan().law().leader, &lan().law().follower, &wan().law().robot}) {
    EXPECT_GT(r->reach, 0.3);
    EXPECT_DOUBLE_EQ((r->links.pos[5] - r->links.pos[1]).norm(), r->reach);
  }

  // The parameters: nominal again after the cycle rescheduled the dampings.
  const double reach_l = lan().law().leader.reach, reach_f = lan().law().follower.reach;
  const double reach_w = wan().law().robot.reach;
  lan().engaged.store(false);
  lan().updateExtForceWithAxisLocking(Vector3d(3, 0, 0));
  lan().updateExtMomentWithAxisLocking(Vector3d(0, 1, 0), Vector3d(3, 0, 0));
  ASSERT_NE(lan().law().params.lin_damping, 22.5);
  ASSERT_NE(lan().law().params.ang_damping, 0.75);
  lan().InitLocalVBModelParams();
  lan().InitRemoteVBModelParams();
  wan().InitVBModelParams();
  const kv::VBModelParams& p = lan().law().params;
  EXPECT_EQ(p.mass, (std::array<double, 2>{{0.1, 0.1}}));
  EXPECT_EQ(p.blend_scale, 0.3);
  EXPECT_EQ(p.lin_damping, 22.5);
  EXPECT_EQ(p.ang_damping, 0.75);
  EXPECT_EQ(wan().law().params.ang_damping, 1.0);
  EXPECT_EQ(wan().law().params.lin_damping, 22.5);
  for (const kv::RobotLawState* r : {&lan().law().leader, &lan().law().follower, &wan().law().robot}) {
    // A solid ellipsoid of 0.1 kg with semi-axes of 0.18 m.
    EXPECT_TRUE(r->vb.inertia_inv.isApprox(Matrix3d::Identity() / 0.001296, 1e-12)) << r->vb.inertia_inv;
  }
  EXPECT_DOUBLE_EQ(lan().law().leader.reach, reach_l);
  EXPECT_DOUBLE_EQ(lan().law().follower.reach, reach_f);
  EXPECT_DOUBLE_EQ(wan().law().robot.reach, reach_w);
  // A vector of another length is the model's error.
  EXPECT_EQ(korvel_test::ThrownText<std::invalid_argument>([] { lan().UpdateLocalFK({0, 0, 0}); }),
            "[korvel::zum::Model::Update] Size of input vector [positions] does not match robot DoF");
  EXPECT_EQ(korvel_test::ThrownText<std::invalid_argument>([] { wan().UpdateLocalFK(std::vector<double>(8)); }),
            "[korvel::zum::Model::Update] Size of input vector [positions] does not match robot DoF");
}

// The body's input wrench: the leader's raw wrench plus, engaged, the
// follower's filtered one times the feedback scale (and the user force while
// the repulsion is at most 0.5 N), the locked axes removed in the lock's
// frame; the dampings scheduled on the coupling.
TEST_F(ClientMembers, ExternalForceAndAxisLocking) {
  using korvel::vyt::CoordType;
  struct Case {
    const char* what;
    bool engaged;
    double scale;
    Vector3d user;
    CoordType coord;
    std::array<bool, 3> trans, ori;
    Vector3d f_rep, m_rep;
  };
  const std::vector<Case> cases = {
      {"disengaged: the repulsion alone", false, 1.0, {5, 0, 0}, korvel::vyt::UNKNOWN_COORD, {}, {}, {0.3, -0.2, 0.1},
       {0.05, 0, 0.02}},
      {"engaged, repulsion under 0.5 N: the user force joins", true, 1.0, {2, -1, 0.5}, korvel::vyt::UNKNOWN_COORD, {}, {},
       {0.2, 0.1, 0}, {0.1, 0, 0}},
      {"engaged, repulsion of 0.6 N: no user force", true, 1.0, {2, -1, 0.5}, korvel::vyt::UNKNOWN_COORD, {}, {},
       {0.6, 0, 0}, {0, 0.2, 0}},
      {"scale 0, world Y and Rx locked", true, 0.0, {0, 0, 0}, korvel::vyt::WORLD, {{false, true, false}},
       {{true, false, false}}, {1, 1, 1}, {0.3, 0.3, 0}},
      {"scale 3, TCP X and Rz locked", true, 3.0, {1, 0, 0}, korvel::vyt::TCP, {{true, false, false}},
       {{false, false, true}}, {0.1, 0.2, 0.3}, {0, 0, 0.4}},
      {"an unknown frame locks nothing", false, 1.0, {0, 0, 0}, korvel::vyt::UNKNOWN_COORD, {{true, true, true}},
       {{true, true, true}}, {0.4, 0, 0}, {0.2, 0, 0}},
      {"world: every axis locked", true, 1.0, {0, 0, 0}, korvel::vyt::WORLD, {{true, true, true}},
       {{true, true, true}}, {0.4, 0, 0}, {0.2, 0, 0}},
  };
  auto mask = [](Vector3d v, const std::array<bool, 3>& m) {
    for (int i = 0; i < 3; ++i) {
      if (m[static_cast<std::size_t>(i)]) v[i] = 0.0;
    }
    return v;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lan().UpdateTeleopRobotStates();
    lan().engaged.store(c.engaged);
    lan().SetWrenchFeedbackScalingFactor(c.scale);
    lan().SetRepulsiveForce({{c.user.x(), c.user.y(), c.user.z()}}, true);
    korvel::vyt::AxisLock lock;
    lock.coord = c.coord;
    lock.lock_trans_axis = c.trans;
    lock.lock_ori_axis = c.ori;
    lan().SetLocalAxisLockCmd(lock);
    const kv::LanLaw ref = lan().law();
    Vector3d force, moment;
    EXPECT_EQ(Allocations([&] { force = lan().updateExtForceWithAxisLocking(c.f_rep); }), 0);
    const double lin = lan().law().params.lin_damping;
    EXPECT_EQ(Allocations([&] { moment = lan().updateExtMomentWithAxisLocking(c.m_rep, c.f_rep); }), 0);
    const double ang = lan().law().params.ang_damping;

    // As the law defines them.
    const Vector3d f_fol = ref.follower.ext_wrench_world.head<3>(), m_fol = ref.follower.ext_wrench_world.tail<3>();
    ASSERT_GT(f_fol.norm(), 1.0);  // the follower's wrench is in
    Vector3d f_c = c.f_rep, m_c = c.m_rep;
    double ang_expected = 0.75 + 2.5 * (c.m_rep.norm() + c.f_rep.norm());
    if (c.engaged) {
      f_c = c.f_rep.norm() > 0.5 ? Vector3d(c.scale * f_fol + c.f_rep) : Vector3d(c.scale * f_fol + c.user + c.f_rep);
      m_c = c.scale * m_fol + c.m_rep;
      ang_expected = 0.75 + 2.5 * (c.f_rep.norm() + m_c.norm() + 0.1 * f_fol.norm());
    }
    double lin_expected = 10 * f_c.norm() > 45 ? 67.5 : 22.5 + 10 * f_c.norm();
    const bool fast = kv::IsJointVelLarge(ref.leader, LeaderLimits()) || kv::IsJointVelLarge(ref.follower, FollowerLimits());
    EXPECT_FALSE(fast);  // both arms hold still
    if (fast) lin_expected = 90.0;
    EXPECT_DOUBLE_EQ(lin, lin_expected);
    EXPECT_DOUBLE_EQ(ang, std::min(ang_expected, 40.75));
    const Matrix3d r = ref.leader.tcp_quat.toRotationMatrix();
    const Vec6& raw_w = ref.leader.ext_wrench_world_raw;
    const Vec6& raw_t = ref.leader.ext_wrench_tcp_raw;
    Vector3d f_expected = raw_w.head<3>() + f_c, m_expected = raw_w.tail<3>() + m_c;
    if (c.coord == korvel::vyt::TCP) {
      f_expected = r * mask(raw_t.head<3>() + r.transpose() * f_c, c.trans);
      m_expected = r * mask(raw_t.tail<3>() + r.transpose() * m_c, c.ori);
      for (int i = 0; i < 3; ++i) {
        if (c.trans[static_cast<std::size_t>(i)]) {
          EXPECT_NEAR((r.transpose() * force)[i], 0.0, 1e-12) << i;
        }
        if (c.ori[static_cast<std::size_t>(i)]) {
          EXPECT_NEAR((r.transpose() * moment)[i], 0.0, 1e-12) << i;
        }
      }
    } else if (c.coord == korvel::vyt::WORLD) {
      f_expected = mask(f_expected, c.trans);
      m_expected = mask(m_expected, c.ori);
      for (int i = 0; i < 3; ++i) {
        if (c.trans[static_cast<std::size_t>(i)]) {
          EXPECT_EQ(force[i], 0.0) << i;
        }
        if (c.ori[static_cast<std::size_t>(i)]) {
          EXPECT_EQ(moment[i], 0.0) << i;
        }
      }
    }
    EXPECT_LT((force - f_expected).norm(), 1e-9) << force.transpose() << " / " << f_expected.transpose();
    EXPECT_LT((moment - m_expected).norm(), 1e-9) << moment.transpose() << " / " << m_expected.transpose();
    // And as the free functions give them.
    EXPECT_LT((force - kv::LockedForce(lock, ref.leader, f_c)).norm(), 1e-12);
    EXPECT_LT((moment - kv::LockedMoment(lock, ref.leader, m_c)).norm(), 1e-12);
    EXPECT_EQ(lin_expected == 90.0 ? 90.0 : kv::LinearDampingFor(f_c.norm()), lin);
  }
  lan().engaged.store(false);
  lan().SetWrenchFeedbackScalingFactor(1.0);
  lan().SetRepulsiveForce({{0, 0, 0}}, true);
  lan().SetLocalAxisLockCmd(korvel::vyt::AxisLock());
}

// The joint-speed test of each robot: a joint faster than 75 % of its speed
// limit (55 % for the fourth arm joint). The WAN robot's slow seventh joint
// is turned at its limit; the LAN arms hold still (on no streamed target).
TEST_F(ClientMembers, JointSpeedGuards) {
  auto large = [](const kv::RobotLawState& r, const kv::RobotLimits& lim) {
    for (std::size_t i = 0; i < lim.dof; ++i) {
      const double share = i == lim.dof_e + 3 ? 0.55 : 0.75;
      if (std::fabs(r.dq[i]) > share * lim.dq_max[i]) return true;
    }
    return false;
  };
  EXPECT_FLOAT_EQ(WanLimits().dq_max[6], 0.00001);
  int wan_fast = 0, wan_slow = 0;
  double dq7 = 0.0;
  const auto end = std::chrono::steady_clock::now() + 30s;
  for (int n = 0; n < 20 || (wan_fast == 0 && std::chrono::steady_clock::now() < end); ++n) {
    lan().UpdateTeleopRobotStates();
    wan().UpdateLocalStates();
    bool l = false, f = false, both = false, w = false;
    EXPECT_EQ(Allocations([&] {
                l = lan().IsLocalJntVelLarge();
                f = lan().IsRemoteJntVelLarge();
                both = lan().IsJntVelLarge();
                w = wan().IsLocalJntVelLarge();
              }),
              0);
    EXPECT_FALSE(l);
    EXPECT_FALSE(f);
    EXPECT_FALSE(both);
    EXPECT_EQ(l, large(lan().law().leader, LeaderLimits()));
    EXPECT_EQ(f, large(lan().law().follower, FollowerLimits()));
    EXPECT_EQ(l, kv::IsJointVelLarge(lan().law().leader, LeaderLimits()));
    EXPECT_EQ(f, kv::IsJointVelLarge(lan().law().follower, FollowerLimits()));
    EXPECT_EQ(w, large(wan().law().robot, WanLimits())) << wan().law().robot.dq[6];
    EXPECT_EQ(w, kv::IsJointVelLarge(wan().law().robot, WanLimits()));
    (w ? wan_fast : wan_slow)++;
    dq7 = std::max(dq7, std::fabs(wan().law().robot.dq[6]));
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GT(wan_fast, 0) << "the WAN robot's seventh joint never moved at its limit: at most " << dq7 << " rad/s";
}

// The body over one cycle and the target derived from it: what the law's
// free functions give on the same state; the target 30 % of the way from
// the TCP to the body; inside the deadband (0.5 N, 0.1 N m) the body keeps
// its state and is streamed at rest.
TEST_F(ClientMembers, VirtualBodyAndTargetPose) {
  Fresh();
  struct Case {
    const char* what;
    Vector3d force, moment;
    bool moves, turns;
  };
  const std::vector<Case> cases = {
      {"a push and a twist", {3, -2, 1}, {0.4, -0.3, 0.2}, true, true},
      {"the deadbands exactly", {0.5, 0, 0}, {0, 0.1, 0}, false, false},
      {"just beyond the force deadband", {0.5000001, 0, 0}, {0, 0, 0}, true, false},
      {"a twist alone", {0, 0, 0}, {0, 0, -0.8}, false, true},
  };
  struct Body {
    const char* what;
    std::function<void(const Vector3d&, const Vector3d&)> target;
    std::function<void(const Vector3d&)> pos, quat;
    std::function<const kv::RobotLawState&()> state;
    std::function<kv::VBModelParams()> params;
    std::size_t mass_index;
  };
  const std::vector<Body> bodies = {
      {"leader", [](const Vector3d& f, const Vector3d& m) { lan().ComputeLocalTargetPose(f, m); },
       [](const Vector3d& f) { lan().ComputeLocalVBPos(f); }, [](const Vector3d& m) { lan().ComputeLocalVBQuat(m); },
       []() -> const kv::RobotLawState& { return lan().law().leader; }, [] { return lan().law().params; }, 0},
      {"follower", [](const Vector3d& f, const Vector3d& m) { lan().ComputeRemoteTargetPose(f, m); },
       [](const Vector3d& f) { lan().ComputeRemoteVBPos(f); }, [](const Vector3d& m) { lan().ComputeRemoteVBQuat(m); },
       []() -> const kv::RobotLawState& { return lan().law().follower; }, [] { return lan().law().params; }, 1},
      {"WAN", [](const Vector3d& f, const Vector3d& m) { wan().ComputeLocalTargetPose(f, m); },
       [](const Vector3d& f) { wan().ComputeLocalVBPos(f); }, [](const Vector3d& m) { wan().ComputeLocalVBQuat(m); },
       []() -> const kv::RobotLawState& { return wan().law().robot; }, [] { return wan().law().params; }, 0},
  };
  for (const Body& b : bodies) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(b.what) + ": " + c.what);
      // The body in motion first, so that the deadband has something to keep.
      b.target(Vector3d(4, 1, 0), Vector3d(0, 0.5, 0));
      kv::RobotLawState ref = b.state();
      const kv::RobotLawState pre = ref;
      const kv::VBModelParams params = b.params();
      EXPECT_EQ(Allocations([&] { b.target(c.force, c.moment); }), 0);
      kv::ComputeTargetPose(ref, params, b.mass_index, c.force, c.moment);
      const kv::RobotLawState& r = b.state();
      EXPECT_EQ(r.target.target_pose, ref.target.target_pose);
      EXPECT_EQ(r.target.target_vel, ref.target.target_vel);
      EXPECT_EQ(r.vb.pos, ref.vb.pos);
      EXPECT_EQ(r.vb.vel, ref.vb.vel);
      EXPECT_EQ(r.vb.quat, ref.vb.quat);
      EXPECT_EQ(r.vb.omega, ref.vb.omega);
      // The blend of the TCP and the body.
      EXPECT_LT((Pos(r.target.target_pose) - (0.3 * r.vb.pos + 0.7 * r.tcp_pos)).norm(), 1e-12);
      const Vector4d tq(r.target.target_pose[3], r.target.target_pose[4], r.target.target_pose[5],
                        r.target.target_pose[6]);
      EXPECT_NEAR(tq.norm(), 1.0, 1e-12);
      for (int i = 0; i < 3; ++i) {
        const std::size_t u = static_cast<std::size_t>(i);
        EXPECT_DOUBLE_EQ(r.target.target_vel[u], c.moves ? 0.3 * r.vb.vel[i] : 0.0);
        EXPECT_DOUBLE_EQ(r.target.target_vel[u + 3], c.turns ? 0.3 * r.vb.omega[i] : 0.0);
      }
      // Inside a deadband the body keeps its state.
      EXPECT_EQ(c.moves, r.vb.pos != pre.vb.pos);
      EXPECT_EQ(c.moves, r.vb.vel != pre.vb.vel);
      EXPECT_EQ(c.turns, r.vb.quat != pre.vb.quat);
      EXPECT_EQ(c.turns, r.vb.omega != pre.vb.omega);
      // The translation and the rotation alone.
      ref = b.state();
      EXPECT_EQ(Allocations([&] {
                  b.pos(c.force);
                  b.quat(c.moment);
                }),
                0);
      kv::IntegrateTranslation(ref.vb, c.force, params.mass[b.mass_index], params.lin_damping);
      kv::IntegrateRotation(ref.vb, c.moment, ref.tcp_quat.toRotationMatrix(), params.ang_damping);
      EXPECT_EQ(b.state().vb.pos, ref.vb.pos);
      EXPECT_EQ(b.state().vb.vel, ref.vb.vel);
      EXPECT_EQ(b.state().vb.quat, ref.vb.quat);
      EXPECT_EQ(b.state().vb.omega, ref.vb.omega);
    }
  }

  // G(q) and [v]x: q' = 1/2 G(q) w is the rate of q for the world angular
  // velocity w (1/2 (0, w) q), and [v]x w = v x w.
  const Quaterniond q = Quaterniond(0.9, 0.1, -0.3, 0.2).normalized();
  const Vector3d w(0.4, -1.1, 0.7), v(-0.2, 0.5, 1.3);
  const Quaterniond rate = Quaterniond(0, w.x(), w.y(), w.z()) * q;
  for (int side = 0; side < 2; ++side) {
    SCOPED_TRACE(side == 0 ? "LAN" : "WAN");
    Eigen::MatrixXd g;
    Matrix3d x;
    TransparentLANClient::QuatProductMatrixXd g_fixed;
    EXPECT_EQ(Allocations([&] {
                g_fixed = side == 0 ? lan().computeQuatProductMatrix(q) : wan().computeQuatProductMatrix(q);
                x = side == 0 ? lan().computeCrossProductMatrix(v) : wan().computeCrossProductMatrix(v);
              }),
              0);
    g = g_fixed;
    ASSERT_EQ(g.rows(), 4);
    ASSERT_EQ(g.cols(), 3);
    Eigen::Matrix<double, 4, 3> rows;
    rows << -q.x(), -q.y(), -q.z(),  //
        q.w(), q.z(), -q.y(),        //
        -q.z(), q.w(), q.x(),        //
        q.y(), -q.x(), q.w();
    EXPECT_EQ(Eigen::MatrixXd(rows), g);
    EXPECT_EQ(Eigen::MatrixXd(kv::QuatProductMatrix(Vector4d(q.w(), q.x(), q.y(), q.z()))), g);
    const Vector4d dq = 0.5 * g * w;
    EXPECT_LT((dq - 0.5 * Vector4d(rate.w(), rate.x(), rate.y(), rate.z())).norm(), 1e-15);
    EXPECT_LT((x * w - v.cross(w)).norm(), 1e-15);
    EXPECT_EQ(x, kv::CrossProductMatrix(v));
  }
}

// Repulsion of each robot: what the law's free function gives; the elbow
// ramp and damping and the three wrist ramps as defined; the elbow line in a
// printing cycle only.
TEST_F(ClientMembers, RepulsiveForces) {
  Fresh();
  struct Robot {
    const char* what;
    std::function<Vec6()> member;
    std::function<const kv::RobotLawState&()> state;
    std::function<kv::RobotLimits()> limits;
    std::function<void(uint64_t)> set_counter;
    bool near_elbow;
    std::string elbow_line;
  };
  const std::vector<Robot> robots = {
      {"leader", [] { return lan().ComputeLocalRepulsiveForce(); },
       []() -> const kv::RobotLawState& { return lan().law().leader; }, [] { return LeaderLimits(); },
       [](uint64_t n) { TransparentLANClient::cycle_count.store(static_cast<uint32_t>(n)); }, true,
       kLan + " Leader robot " + leader_sn_ + " is near elbow singularity!"},
      {"follower", [] { return lan().ComputeRemoteRepulsiveForce(); },
       []() -> const kv::RobotLawState& { return lan().law().follower; }, [] { return FollowerLimits(); },
       [](uint64_t n) { TransparentLANClient::cycle_count.store(static_cast<uint32_t>(n)); }, false, ""},
      {"WAN", [] { return wan().ComputeLocalRepulsiveForce(); },
       []() -> const kv::RobotLawState& { return wan().law().robot; }, [] { return WanLimits(); },
       [](uint64_t n) { wan().step_count.store(n); }, false, ""},
  };
  for (const Robot& rb : robots) {
    SCOPED_TRACE(rb.what);
    const kv::RobotLawState& r = rb.state();
    const kv::RobotLimits lim = rb.limits();
    rb.set_counter(1);
    log_->Clear();
    Vec6 out;
    EXPECT_EQ(Allocations([&] { out = rb.member(); }), 0);
    const kv::RepulsiveTerms free = kv::ComputeRepulsive(r, lim);
    EXPECT_EQ(out.head<3>(), free.force);
    EXPECT_EQ(out.tail<3>(), free.moment);
    EXPECT_EQ(free.near_elbow, rb.near_elbow);

    // As defined.
    const auto& p = r.links.pos;
    const double d = (p[5] - p[1]).norm(), h = r.reach, l = h - 0.05;
    const Vector3d u = (p[1] - r.tcp_pos).normalized();
    Vector3d f = 25.0 * Logistic(d, (l + h) / 2, -6.0 / (h - l)) * u;
    if (h - d < 0.05) f -= 22.5 * r.tcp_lin_vel;
    double m[3];
    for (std::size_t k = 0; k < 3; ++k) {
      const std::size_t i = lim.dof_e + 4 + k;
      const double q = r.q[i];
      if (q > 0.0) {
        const double hi = lim.q_max[i], lo = hi - 0.17453292519943295;
        m[k] = k == 1 && r.limit_wrist_singular ? -3.0 * Logistic(q, 1.3788101090755203, -34.37746770784939)
                                                : -3.0 * Logistic(q, (hi + lo) / 2, -6.0 / (hi - lo));
      } else {
        const double lo = lim.q_min[i], hi = lo + 0.17453292519943295;
        m[k] = 3.0 * Logistic(q, (lo + hi) / 2, 6.0 / (hi - lo));
      }
    }
    const Vector3d moment = m[0] * r.links.rot[4].col(2) + m[1] * r.links.rot[5].col(1) +
                            m[2] * r.flange_quat.toRotationMatrix().col(2);
    EXPECT_LT((out.head<3>() - f).norm(), 1e-9) << out.head<3>().transpose() << " / " << f.transpose();
    EXPECT_LT((out.tail<3>() - moment).norm(), 1e-9) << out.tail<3>().transpose() << " / " << moment.transpose();
    if (rb.near_elbow) {
      EXPECT_GT(out.head<3>().norm(), 12.5);  // past the middle of the ramp
    }

    // The elbow line: in printing cycles only.
    EXPECT_TRUE(log_->Lines().empty());
    for (uint64_t n : {1000, 2000}) {
      rb.set_counter(n);
      rb.member();
      const std::vector<std::string> expected =
          rb.elbow_line.empty() ? std::vector<std::string>{} : std::vector<std::string>{rb.elbow_line};
      std::vector<std::string> lines;
      for (const auto& line : log_->Lines()) {
        if (line.first == spdlog::level::warn) lines.push_back(line.second);
      }
      EXPECT_EQ(lines, expected) << n;
      log_->Clear();
    }
    rb.set_counter(1);
  }
}

// The guards on a body input of zero force: the leader's arm joint 4 near
// its upper limit and the follower's arm joint 1 near its lower limit hold
// their bodies (a follower lock holds the leader's too), the follower's '-|'
// posture does not (no force, no direction); the WAN robot is free. Joint
// and posture lines in printing cycles only.
TEST_F(ClientMembers, JointLimitAvoidance) {
  struct Robot {
    const char* what;
    std::function<void()> member;
    std::function<const kv::RobotLawState&()> state;
    std::function<kv::RobotLimits()> limits;
    std::function<const Vec6&()> wrench;
    std::function<void(uint64_t)> set_counter;
    bool locks, locks_leader_too;
    std::vector<std::string> lines;
  };
  const std::vector<Robot> robots = {
      {"leader", [] { lan().LocalJntLimitAvoidance(); },
       []() -> const kv::RobotLawState& { return lan().law().leader; }, [] { return LeaderLimits(); },
       []() -> const Vec6& { return lan().law().vb_wrench; },
       [](uint64_t n) { TransparentLANClient::cycle_count.store(static_cast<uint32_t>(n)); }, true, false,
       {kLan + " Joint [A4] of leader robot " + leader_sn_ + " is near joint upper limit!"}},
      {"follower", [] { lan().RemoteJntLimitAvoidance(); },
       []() -> const kv::RobotLawState& { return lan().law().follower; }, [] { return FollowerLimits(); },
       []() -> const Vec6& { return lan().law().vb_wrench; },
       [](uint64_t n) { TransparentLANClient::cycle_count.store(static_cast<uint32_t>(n)); }, true, true,
       {kLan + " Joint [A1] of follower robot " + follower_sn_ + " is near joint lower limit!",
        kLan + " Follower robot " + follower_sn_ + " is near '-|' singular pose!"}},
      {"WAN", [] { wan().LocalJntLimitAvoidance(); }, []() -> const kv::RobotLawState& { return wan().law().robot; },
       [] { return WanLimits(); }, []() -> const Vec6& { return wan().law().vb_wrench; },
       [](uint64_t n) { wan().step_count.store(n); }, false, false, {}},
  };
  for (const Robot& rb : robots) {
    for (uint64_t counter : {1, 1000}) {
      SCOPED_TRACE(std::string(rb.what) + ", cycle " + std::to_string(counter));
      Fresh();
      // The bodies under way (the input wrench stays zero).
      lan().ComputeLocalTargetPose(Vector3d(3, 0, 0), Vector3d(0, 0, 0.5));
      lan().ComputeRemoteTargetPose(Vector3d(3, 0, 0), Vector3d(0, 0, 0.5));
      wan().ComputeLocalTargetPose(Vector3d(3, 0, 0), Vector3d(0, 0, 0.5));
      ASSERT_EQ(rb.wrench(), Vec6::Zero());
      const kv::RobotLawState ref = rb.state();
      const kv::RobotLawState leader_ref = lan().law().leader;
      const kv::GuardReport g = kv::JointLimitGuard(ref, rb.limits(), Vector3d::Zero());
      EXPECT_EQ(g.locked, rb.locks);
      rb.set_counter(counter);
      log_->Clear();
      const long allocations = Allocations(rb.member);
      if (counter == 1) {
        EXPECT_EQ(allocations, 0);
      }
      std::vector<std::string> lines;
      for (const auto& line : log_->Lines()) {
        if (line.first == spdlog::level::warn) lines.push_back(line.second);
      }
      EXPECT_EQ(lines, counter == 1000 ? rb.lines : std::vector<std::string>{});
      rb.set_counter(1);

      const kv::RobotLawState& r = rb.state();
      if (rb.locks) {
        EXPECT_FALSE(r.vb_unlocked);
        EXPECT_EQ(r.vb.vel, Vector3d::Zero());
        EXPECT_EQ(r.vb.omega, Vector3d::Zero());
        EXPECT_EQ(r.vb.quat_rate, Vector4d::Zero());
        EXPECT_EQ(r.vb.pos, Pos(r.hold_pose));
        EXPECT_EQ(r.vb.quat, Vector4d(r.hold_pose[3], r.hold_pose[4], r.hold_pose[5], r.hold_pose[6]));
        EXPECT_NE(ref.vb.vel, Vector3d::Zero());
      } else {
        EXPECT_EQ(r.vb_unlocked, ref.vb_unlocked);
        EXPECT_EQ(r.vb.vel, ref.vb.vel);
        EXPECT_EQ(r.vb.pos, ref.vb.pos);
      }
      const kv::RobotLawState& leader = lan().law().leader;
      if (rb.locks_leader_too) {
        EXPECT_FALSE(leader.vb_unlocked);
        EXPECT_EQ(leader.vb.vel, Vector3d::Zero());
        EXPECT_EQ(leader.vb.pos, Pos(leader.hold_pose));
      } else if (std::string(rb.what) != "leader") {
        EXPECT_EQ(leader.vb.vel, leader_ref.vb.vel);
      }
    }
  }
}

// The locks: the body frozen at its held pose, the input wrench zero; a
// follower's lock leaves the leader's body as it was.
TEST_F(ClientMembers, Locks) {
  struct Case {
    const char* what;
    std::function<void()> lock;
    std::function<const kv::RobotLawState&()> state;
    std::function<const kv::RobotLawState*()> untouched;  // another body of the client
  };
  const std::vector<Case> cases = {
      {"LAN leader", [] { lan().LockLocal(); }, []() -> const kv::RobotLawState& { return lan().law().leader; },
       []() -> const kv::RobotLawState* { return &lan().law().follower; }},
      {"LAN follower", [] { lan().LockRemote(); }, []() -> const kv::RobotLawState& { return lan().law().follower; },
       []() -> const kv::RobotLawState* { return &lan().law().leader; }},
      {"WAN", [] { wan().LockLocal(); }, []() -> const kv::RobotLawState& { return wan().law().robot; },
       []() -> const kv::RobotLawState* { return nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    for (int i = 0; i < 5; ++i) {
      lan().ComputeLocalTargetPose(Vector3d(3, -1, 2), Vector3d(0.5, 0, 0.5));
      lan().ComputeRemoteTargetPose(Vector3d(3, -1, 2), Vector3d(0.5, 0, 0.5));
      wan().ComputeLocalTargetPose(Vector3d(3, -1, 2), Vector3d(0.5, 0, 0.5));
    }
    const kv::RobotLawState before = c.state();
    ASSERT_GT((before.vb.pos - Pos(before.hold_pose)).norm(), 0.0);
    const kv::RobotLawState* other = c.untouched();
    const kv::RobotLawState other_before = other ? *other : kv::RobotLawState();
    EXPECT_EQ(Allocations(c.lock), 0);
    const kv::RobotLawState& r = c.state();
    EXPECT_FALSE(r.vb_unlocked);
    EXPECT_EQ(r.vb.vel, Vector3d::Zero());
    EXPECT_EQ(r.vb.omega, Vector3d::Zero());
    EXPECT_EQ(r.vb.quat_rate, Vector4d::Zero());
    EXPECT_EQ(r.vb.pos, Pos(r.hold_pose));
    EXPECT_EQ(r.vb.quat, Vector4d(r.hold_pose[3], r.hold_pose[4], r.hold_pose[5], r.hold_pose[6]));
    EXPECT_EQ(r.hold_pose, before.hold_pose);
    EXPECT_EQ(c.what == std::string("WAN") ? wan().law().vb_wrench : lan().law().vb_wrench, Vec6::Zero());
    if (other) {
      EXPECT_EQ(other->vb.pos, other_before.vb.pos);
      EXPECT_EQ(other->vb.vel, other_before.vb.vel);
      EXPECT_EQ(other->vb.quat, other_before.vb.quat);
    }
    // A lock after a lock: the same pose.
    c.lock();
    EXPECT_EQ(c.state().vb.pos, Pos(before.hold_pose));
  }
}

// The stiffness scale that both clients take: (0, 1], nothing that is not a
// number; the refusal carries the caller's tag.
TEST(ClientRules, StiffnessScaleIsInZeroToOne) {
  const double nan = std::nan("");
  struct Row {
    double scale;
    bool ok;
  };
  const Row rows[] = {{1.0, true},  {0.2, true},       {1e-12, true},     {0.0, false},  {-0.1, false},
                      {1.0 + 1e-12, false}, {nan, false}, {INFINITY, false}, {-INFINITY, false}};
  const std::string tag = "[korvel::vyt::TransparentCartesianTeleopWAN::SetLocalCartStiff]";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.scale);
    try {
      korvel::vyt_client::CheckStiffnessScale(row.scale, tag);
      EXPECT_TRUE(row.ok);
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(row.ok);
      EXPECT_EQ(std::string(e.what()), tag + " Input scale outside the valid range (0,1].");
    }
  }
}
