// Maths of the KDL-based model core: textbook values, identities of the
// equations of motion, finite differences, and agreement with KDL's own solvers.

#include "zum/zum_impl/kdl_model.h"

#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <kdl/chain.hpp>
#include <kdl/chaindynparam.hpp>
#include <kdl/chainfksolverpos_recursive.hpp>
#include <kdl/chainjnttojacdotsolver.hpp>
#include <kdl/chainjnttojacsolver.hpp>
#include <kdl/jntarrayvel.hpp>
#include <kdl/treefksolverpos_recursive.hpp>
#include <kdl/treeidsolver_recursive_newton_euler.hpp>
#include <kdl/treejnttojacsolver.hpp>

#include "model_test_util.h"

namespace {

using korvel::zum_impl::KdlModel;
using korvel::zum_impl::KdlTool;
using korvel_model_test::kBranchedUrdf;
using korvel_model_test::ReadModel;
using korvel_model_test::RotationRate;

// Expressed in the base frame. The planar test uses its own vector along -y instead, because its
// arm moves in the x-y plane.
const Eigen::Vector3d kGravity(0.0, 0.0, -9.81);

// The centre of mass lies off the tool axis and the inertia has nonzero products, so a swapped
// component or a dropped offset changes the results. The last four numbers of tcp_location have
// unit norm: 0.853553 + 0.146447 = 1.
korvel::zum::ToolParams GripperParams() {
  korvel::zum::ToolParams p;
  p.mass = 0.8;
  p.CoM = {0.0, 0.01, 0.06};
  p.inertia = {0.002, 0.0025, 0.0012, 0.0001, 0.0, 0.0002};
  p.tcp_location = {0.01, 0.0, 0.12, 0.9238795325112867, 0.0, 0.0, 0.3826834323650898};
  return p;
}

// KDL stores the three linear rows above the three angular ones, the same row order the tests
// expect from the model's J.
Eigen::MatrixXd ToEigen(const KDL::Jacobian& j) { return j.data; }

// Starting from the identity supplies the bottom row 0 0 0 1, which a KDL frame does not store.
Eigen::Matrix4d ToEigen(const KDL::Frame& f) {
  Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) t(r, c) = f.M(r, c);
    t(r, 3) = f.p(r);
  }
  return t;
}

KDL::JntArray ToKdl(const Eigen::VectorXd& v) {
  KDL::JntArray a(static_cast<unsigned int>(v.size()));
  a.data = v;
  return a;
}

// Fixed-seed random joint states.
struct States {
  // Each instance restarts the generator from its seed, so a failing state comes back on the next
  // run and does not depend on which tests ran before.
  explicit States(std::size_t dof, unsigned seed = 7) : n(dof), rng(seed) {}
  // Every call advances rng, so successive vectors differ. The same scale applies to each
  // coordinate, in radians for revolute joints and metres for prismatic ones, and joint limits are
  // not considered.
  Eigen::VectorXd Random(double scale) {
    std::uniform_real_distribution<double> d(-scale, scale);
    Eigen::VectorXd v(static_cast<Eigen::Index>(n));
    for (Eigen::Index i = 0; i < v.size(); ++i) v[i] = d(rng);
    return v;
  }
  std::size_t n;
  std::mt19937 rng;
};

// ---------------------------------------------------------------------------
// Two-link planar arm: closed-form values.

TEST(KdlModelPlanar, TextbookKinematicsAndDynamics) {
  // These must agree with planar2.urdf, since all expected values below are computed from them.
  // lc1 and lc2 run from each joint to its link's centre of mass, and i1 and i2 are taken about
  // that centre.
  const double l1 = 1.0, l2 = 0.8, lc1 = 0.5, lc2 = 0.4, m1 = 2.0, m2 = 1.5, i1 = 0.2, i2 = 0.1;
  const double grav = 9.81;
  // Gravity has to lie in the plane of motion. Along z, parallel to both joint axes, it would
  // produce no joint torque and g would go unchecked.
  KdlModel model(ReadModel("planar2.urdf"), Eigen::Vector3d(0.0, -grav, 0.0));
  ASSERT_EQ(model.dof(), 2u);
  EXPECT_EQ(model.link_names(), (std::vector<std::string>{"base_link", "link1", "link2", "tip"}));
  EXPECT_EQ(model.joint_names(), (std::vector<std::string>{"joint1", "joint2"}));
  const int tip = model.link_index("tip");

  // Each row is q1, q2, dq1, dq2. The first is the stretched arm at rest, where the Coriolis terms
  // vanish; the last is almost folded back, with only the second joint moving.
  const double cases[][4] = {{0.0, 0.0, 0.0, 0.0},
                             {0.3, -0.7, 1.2, -0.4},
                             {-2.1, 1.9, -0.8, 2.5},
                             {1.57, 3.0, 0.0, 1.0}};
  for (const auto& cs : cases) {
    const double q1 = cs[0], q2 = cs[1], dq1 = cs[2], dq2 = cs[3];
    model.Update(std::vector<double>{q1, q2}, std::vector<double>{dq1, dq2});
    const double c1 = std::cos(q1), s1 = std::sin(q1), c12 = std::cos(q1 + q2),
                 s12 = std::sin(q1 + q2), c2 = std::cos(q2), s2 = std::sin(q2);
    SCOPED_TRACE(testing::Message() << "q = " << q1 << ", " << q2);

    Eigen::Matrix4d t_expect = Eigen::Matrix4d::Identity();
    t_expect.topLeftCorner<3, 3>() = Eigen::AngleAxisd(q1 + q2, Eigen::Vector3d::UnitZ()).matrix();
    // At q = 0 this puts the tip at x = 1.0 + 0.8 = 1.8 and y = 0.
    t_expect(0, 3) = l1 * c1 + l2 * c12;
    t_expect(1, 3) = l1 * s1 + l2 * s12;
    EXPECT_TRUE(model.T(tip).isApprox(t_expect, 1e-12)) << model.T(tip);

    Eigen::MatrixXd j_expect = Eigen::MatrixXd::Zero(6, 2);
    // The values fill the matrix row by row: x and y velocity, then six zeros for z velocity and
    // rotation about x and y, then ones because both joints turn about z.
    j_expect << -l1 * s1 - l2 * s12, -l2 * s12, l1 * c1 + l2 * c12, l2 * c12, 0, 0, 0, 0, 0, 0, 1,
        1;
    EXPECT_TRUE(model.J(tip).isApprox(j_expect, 1e-12)) << model.J(tip);

    Eigen::Matrix2d m_expect;
    // The elbow angle alone changes the inertia. At q2 = 0 the entries are 0.5 + 1.5 * 1.96 + 0.3
    // = 3.74, then 1.5 * 0.56 + 0.1 = 0.94 off the diagonal, and 0.24 + 0.1 = 0.34.
    m_expect(0, 0) = m1 * lc1 * lc1 + m2 * (l1 * l1 + lc2 * lc2 + 2 * l1 * lc2 * c2) + i1 + i2;
    m_expect(0, 1) = m_expect(1, 0) = m2 * (lc2 * lc2 + l1 * lc2 * c2) + i2;
    m_expect(1, 1) = m2 * lc2 * lc2 + i2;
    EXPECT_TRUE(model.M().isApprox(m_expect, 1e-12)) << model.M();

    // This is the Christoffel form of C. Other matrices give the same product with dq, so
    // comparing C itself pins down that choice.
    const double h = -m2 * l1 * lc2 * s2;
    Eigen::Matrix2d c_expect;
    c_expect << h * dq2, h * (dq1 + dq2), -h * dq1, 0.0;
    // The expected matrix is zero in the first case. isApprox scales its tolerance by the norms
    // and would then accept nothing but exact zeros, so an absolute bound is used here and for the
    // vectors below.
    EXPECT_LT((model.C() - c_expect).norm(), 1e-12) << model.C();
    EXPECT_LT((model.c() - c_expect * Eigen::Vector2d(dq1, dq2)).norm(), 1e-12);

    // The sign is that of the torque which holds the arm up. At q = 0 the values are 2.5 * 9.81 +
    // 0.6 * 9.81 = 30.411 and 5.886.
    const Eigen::Vector2d g_expect((m1 * lc1 + m2 * l1) * grav * c1 + m2 * lc2 * grav * c12,
                                   m2 * lc2 * grav * c12);
    EXPECT_LT((model.g() - g_expect).norm(), 1e-12) << model.g();
  }
}

// ---------------------------------------------------------------------------
// Identities on the seven-joint arm (with and without tool) and on a branched
// model with a prismatic joint, at random states.

struct ModelCase {
  // Used as the suffix of the generated test names, so it must be unique and hold only letters,
  // digits and underscores.
  const char* name;
  std::string urdf;
  bool tool;
};

// The position in this list is the test parameter, so its length must match the range given to
// INSTANTIATE_TEST_SUITE_P. Every call reads the model files again, including the calls that build
// test names before any test body runs.
std::vector<ModelCase> Cases() {
  return {{"arm7", ReadModel("arm7.urdf"), false},
          {"arm7_gripper", ReadModel("arm7.urdf"), true},
          {"branched", kBranchedUrdf, false}};
}

// Each test gets a freshly built model, so no joint state carries over from one test to the next.
// The URDF text and the tool flag are kept so that a test can build a second model of the same
// robot with different gravity.
class KdlModelIdentities : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    const ModelCase c = Cases()[static_cast<std::size_t>(GetParam())];
    if (c.tool) {
      model_ = std::make_unique<KdlModel>(c.urdf, kGravity, KdlTool::FromParams(GripperParams()));
    } else {
      model_ = std::make_unique<KdlModel>(c.urdf, kGravity);
    }
    urdf_ = c.urdf;
    tool_ = c.tool;
  }
  std::unique_ptr<KdlModel> model_;
  std::string urdf_;
  bool tool_ = false;
};

constexpr int kStates = 12;

TEST_P(KdlModelIdentities, MassMatrixSymmetricPositiveDefinite) {
  States st(model_->dof());
  for (int k = 0; k < kStates; ++k) {
    // C++ leaves open which argument is evaluated first, so which vector takes the earlier draws
    // may depend on the compiler. Tests that name q and dq in separate declarators fix that order.
    model_->Update(st.Random(2.5), st.Random(1.5));
    const Eigen::MatrixXd m = model_->M();
    EXPECT_LT((m - m.transpose()).norm(), 1e-14);
    // The solver reads only the lower triangle of m, so it would not notice asymmetry; the check
    // above has to cover that separately.
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(m);
    EXPECT_GT(eig.eigenvalues().minCoeff(), 1e-6);
  }
}

TEST_P(KdlModelIdentities, CoriolisMatrixTimesVelocityIsCoriolisVector) {
  States st(model_->dof());
  for (int k = 0; k < kStates; ++k) {
    const Eigen::VectorXd dq = st.Random(2.0);
    model_->Update(st.Random(2.5), dq);
    const Eigen::VectorXd c = model_->c();
    // Adding 1 to the norm keeps the bound absolute when c is near zero and makes it relative when
    // c is large.
    EXPECT_LT((model_->C() * dq - c).norm(), 1e-11 * (1.0 + c.norm()));
  }
}

// The product C * dq does not determine C, but this property narrows it down: dM/dt - 2C is
// skew-symmetric for the Christoffel form, and passivity arguments in control rest on it.
TEST_P(KdlModelIdentities, MassMatrixRateMinusTwoCoriolisIsSkew) {
  States st(model_->dof());
  const double h = 1e-6;
  for (int k = 0; k < kStates; ++k) {
    const Eigen::VectorXd q = st.Random(2.5), dq = st.Random(2.0);
    // Stepping along dq rather than along one coordinate makes the central difference equal dM/dt
    // at velocity dq. The results are copied into matrices because the next Update replaces the
    // model's state.
    model_->Update(q + h * dq, dq);
    const Eigen::MatrixXd m_plus = model_->M();
    model_->Update(q - h * dq, dq);
    const Eigen::MatrixXd m_minus = model_->M();
    // C must be read at q itself, so the state is put back after the two shifted updates.
    model_->Update(q, dq);
    const Eigen::MatrixXd n = (m_plus - m_minus) / (2 * h) - 2 * model_->C();
    // The sum n + n^T vanishes exactly when n is skew; the bound leaves room for the error of the
    // difference quotient.
    EXPECT_LT((n + n.transpose()).norm(), 1e-7) << n;
  }
}

TEST_P(KdlModelIdentities, ZeroVelocityGivesZeroCoriolis) {
  States st(model_->dof());
  for (int k = 0; k < kStates; ++k) {
    model_->Update(st.Random(2.5), Eigen::VectorXd::Zero(static_cast<Eigen::Index>(model_->dof())));
    // The comparison is exact, so c and C must be built from terms that each carry a velocity
    // factor. Subtracting a gravity torque from a full one would leave rounding residue and fail.
    EXPECT_EQ(model_->c().norm(), 0.0);
    EXPECT_EQ(model_->C().norm(), 0.0);
  }
}

TEST_P(KdlModelIdentities, GravityIsZeroWithoutGravityAndGradientOfPotential) {
  const KdlTool tool = KdlTool::FromParams(GripperParams());
  KdlModel weightless(urdf_, Eigen::Vector3d::Zero());
  // Here the tool is mounted after construction, while the fixture passes it to the constructor,
  // so both ways of adding it are used.
  if (tool_) weightless.MountTool(tool);
  // Potential energy from KDL's tree: V = -sum m g . com.
  const KDL::Tree& tree = model_->tree();
  KDL::TreeFkSolverPos_recursive fk(tree);
  // Works only from the tree's masses, centres of mass and KDL's own forward kinematics, which
  // keeps it independent of the model's g. With gravity along -z, each segment contributes 9.81 *
  // m * z.
  auto potential = [&](const Eigen::VectorXd& q) {
    const KDL::JntArray jq = ToKdl(q);
    double v = 0.0;
    for (const auto& entry : tree.getSegments()) {
      const KDL::Segment& seg = entry.second.segment;
      // The root does not move, so its energy is a constant that cancels in the difference.
      if (entry.first == tree.getRootSegment()->first) continue;
      KDL::Frame f;
      // An ASSERT macro returns void from the enclosing function and would not compile in a lambda
      // that returns a double.
      EXPECT_GE(fk.JntToCart(jq, f, entry.first), 0);
      const KDL::Vector com = f * seg.getInertia().getCOG();
      v -= seg.getInertia().getMass() *
           (kGravity.x() * com.x() + kGravity.y() * com.y() + kGravity.z() * com.z());
    }
    return v;
  };
  States st(model_->dof());
  const double h = 1e-6;
  for (int k = 0; k < kStates; ++k) {
    const Eigen::VectorXd q = st.Random(2.5), dq = st.Random(2.0);
    weightless.Update(q, dq);
    // The velocity is nonzero here, so an exact zero also shows that no Coriolis torque leaks into
    // g.
    EXPECT_EQ(weightless.g().norm(), 0.0);
    model_->Update(q, dq);
    const Eigen::VectorXd g = model_->g();
    for (Eigen::Index i = 0; i < q.size(); ++i) {
      Eigen::VectorXd e = Eigen::VectorXd::Zero(q.size());
      e[i] = h;
      // The derivative of energy by a coordinate is the holding torque for a revolute joint and
      // the holding force for a prismatic one, so one formula serves both.
      const double grad = (potential(q + e) - potential(q - e)) / (2 * h);
      EXPECT_NEAR(g[i], grad, 1e-6 * (1.0 + std::abs(grad))) << "coordinate " << i;
    }
  }
}

TEST_P(KdlModelIdentities, PosesAreRigidTransforms) {
  States st(model_->dof());
  for (int k = 0; k < kStates; ++k) {
    model_->Update(st.Random(3.0), st.Random(1.0));
    for (std::size_t l = 0; l < model_->num_links(); ++l) {
      const Eigen::Matrix4d t = model_->T(static_cast<int>(l));
      EXPECT_EQ(t.row(3), Eigen::RowVector4d(0, 0, 0, 1));
      const Eigen::Matrix3d r = t.topLeftCorner<3, 3>();
      EXPECT_LT((r.transpose() * r - Eigen::Matrix3d::Identity()).norm(), 1e-12);
      // Orthogonality alone would also admit a reflection, whose determinant is -1.
      EXPECT_NEAR(r.determinant(), 1.0, 1e-12);
    }
  }
}

TEST_P(KdlModelIdentities, JacobianMatchesFiniteDifferencesOfPoses) {
  States st(model_->dof());
  const double h = 1e-6;
  const auto n = static_cast<Eigen::Index>(model_->dof());
  // Each link costs one update plus two per coordinate. For the bare seven-joint arm with nine
  // links that is 9 * 15 = 135 updates per state.
  for (int k = 0; k < 4; ++k) {
    const Eigen::VectorXd q = st.Random(2.5), dq = st.Random(1.0);
    for (std::size_t l = 0; l < model_->num_links(); ++l) {
      const int link = static_cast<int>(l);
      // The inner loop leaves the model at a shifted position, so the state has to be restored for
      // every link before J is read.
      model_->Update(q, dq);
      const Eigen::MatrixXd j = model_->J(link);
      ASSERT_EQ(j.rows(), 6);
      ASSERT_EQ(j.cols(), n);
      for (Eigen::Index i = 0; i < n; ++i) {
        Eigen::VectorXd e = Eigen::VectorXd::Zero(n);
        e[i] = h;
        model_->Update(q + e, dq);
        const Eigen::Matrix4d tp = model_->T(link);
        model_->Update(q - e, dq);
        const Eigen::Matrix4d tm = model_->T(link);
        // This is the velocity of the link's origin in base axes per unit rate of coordinate i,
        // which fixes the reference point of the linear rows.
        const Eigen::Vector3d lin = (tp.topRightCorner<3, 1>() - tm.topRightCorner<3, 1>()) / (2 * h);
        const Eigen::Vector3d ang =
            RotationRate(tp.topLeftCorner<3, 3>(), tm.topLeftCorner<3, 3>(), 2 * h);
        EXPECT_LT((j.block<3, 1>(0, i) - lin).norm(), 1e-7)
            << model_->link_names()[l] << " column " << i;
        EXPECT_LT((j.block<3, 1>(3, i) - ang).norm(), 1e-7)
            << model_->link_names()[l] << " column " << i;
        // A coordinate that does not move the link gives an exactly zero column.
        if (lin.norm() == 0.0 && ang.norm() == 0.0) {
          EXPECT_EQ(j.col(i).norm(), 0.0);
        }
      }
    }
  }
}

TEST_P(KdlModelIdentities, JacobianDerivativeMatchesFiniteDifferences) {
  States st(model_->dof());
  const double h = 1e-6;
  for (int k = 0; k < kStates; ++k) {
    const Eigen::VectorXd q = st.Random(2.5), dq = st.Random(2.0);
    for (std::size_t l = 0; l < model_->num_links(); ++l) {
      const int link = static_cast<int>(l);
      // The shift follows dq, so the quotient below is the time derivative of J along the motion,
      // not a partial derivative by one coordinate.
      model_->Update(q + h * dq, dq);
      const Eigen::MatrixXd jp = model_->J(link);
      model_->Update(q - h * dq, dq);
      const Eigen::MatrixXd jm = model_->J(link);
      model_->Update(q, dq);
      EXPECT_LT((model_->dJ(link) - (jp - jm) / (2 * h)).norm(), 1e-7) << model_->link_names()[l];
    }
  }
}

TEST_P(KdlModelIdentities, AgreesWithKdlTreeSolvers) {
  const KDL::Tree& tree = model_->tree();
  const unsigned int n = tree.getNrOfJoints();
  // The same q is handed to both sides without reordering, so the comparisons also need the
  // model's coordinates to follow KDL's joint numbering.
  ASSERT_EQ(n, model_->dof());
  KDL::TreeFkSolverPos_recursive fk(tree);
  KDL::TreeJntToJacSolver jac(tree);
  KDL::TreeIdSolver_RNE id_grav(tree, KDL::Vector(kGravity.x(), kGravity.y(), kGravity.z()));
  KDL::TreeIdSolver_RNE id_free(tree, KDL::Vector::Zero());
  States st(n);
  for (int k = 0; k < kStates; ++k) {
    const Eigen::VectorXd q = st.Random(2.5), dq = st.Random(2.0);
    model_->Update(q, dq);
    const KDL::JntArray jq = ToKdl(q), jdq = ToKdl(dq), zero(n);
    // Link 0 is left out; in arm7 it is base_link, which no joint moves.
    for (std::size_t l = 1; l < model_->num_links(); ++l) {
      const std::string& name = model_->link_names()[l];
      KDL::Frame f;
      ASSERT_GE(fk.JntToCart(jq, f, name), 0);
      EXPECT_TRUE(model_->T(static_cast<int>(l)).isApprox(ToEigen(f), 1e-12)) << name;
      KDL::Jacobian kj(n);
      ASSERT_GE(jac.JntToJac(jq, kj, name), 0);
      EXPECT_LT((model_->J(static_cast<int>(l)) - ToEigen(kj)).norm(), 1e-12) << name;
    }
    KDL::JntArray tau(n);
    KDL::WrenchMap no_wrench;
    // Inverse dynamics returns M * ddq + c + g. With velocity and acceleration both zero only g
    // remains.
    ASSERT_GE(id_grav.CartToJnt(jq, zero, zero, no_wrench, tau), 0);
    EXPECT_LT((model_->g() - tau.data).norm(), 1e-10) << tau.data.transpose();
    // Without gravity or acceleration the torque that remains is c.
    ASSERT_GE(id_free.CartToJnt(jq, jdq, zero, no_wrench, tau), 0);
    EXPECT_LT((model_->c() - tau.data).norm(), 1e-10) << tau.data.transpose();
    Eigen::MatrixXd m(n, n);
    // At rest and without gravity, a unit acceleration of joint i yields column i of M, so n
    // solver calls rebuild the whole matrix.
    for (unsigned int i = 0; i < n; ++i) {
      KDL::JntArray e(n);
      e(i) = 1.0;
      ASSERT_GE(id_free.CartToJnt(jq, zero, e, no_wrench, tau), 0);
      m.col(i) = tau.data;
    }
    EXPECT_LT((model_->M() - m).norm(), 1e-10);
  }
}

// The range is half open and gives 0, 1 and 2, one for each entry of Cases().
INSTANTIATE_TEST_SUITE_P(Models, KdlModelIdentities, testing::Range(0, 3),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(Cases()[static_cast<std::size_t>(info.param)].name);
                         });

// ---------------------------------------------------------------------------
// The seven-joint arm against KDL's chain solvers.

TEST(KdlModelArm, AgreesWithKdlChainSolvers) {
  for (bool with_tool : {false, true}) {
    SCOPED_TRACE(with_tool ? "with tool" : "without tool");
    std::unique_ptr<KdlModel> model =
        with_tool ? std::make_unique<KdlModel>(ReadModel("arm7.urdf"), kGravity,
                                               KdlTool::FromParams(GripperParams()))
                  : std::make_unique<KdlModel>(ReadModel("arm7.urdf"), kGravity);
    // The chain has to end at the outermost link. Stopping at the flange with a tool mounted would
    // leave the tool's mass out of KDL's dynamics but not out of the model's.
    const std::string tip = with_tool ? "tool" : "flange";
    KDL::Chain chain;
    ASSERT_TRUE(model->tree().getChain("base_link", tip, chain));
    // Fixed joints are not counted, so the flange and tool segments leave this at 7, the size used
    // for all arrays below.
    ASSERT_EQ(chain.getNrOfJoints(), 7u);
    KDL::ChainFkSolverPos_recursive fk(chain);
    KDL::ChainJntToJacSolver jac(chain);
    // By default this solver takes the velocity of the chain's tip in base axes, the same
    // convention as the Jacobian it is compared with.
    KDL::ChainJntToJacDotSolver jac_dot(chain);
    KDL::ChainDynParam dyn(chain, KDL::Vector(kGravity.x(), kGravity.y(), kGravity.z()));
    States st(7);
    for (int k = 0; k < kStates; ++k) {
      const Eigen::VectorXd q = st.Random(2.5), dq = st.Random(2.0);
      model->Update(q, dq);
      const int link = model->link_index(tip);
      const KDL::JntArray jq = ToKdl(q), jdq = ToKdl(dq);
      KDL::Frame f;
      ASSERT_GE(fk.JntToCart(jq, f), 0);
      EXPECT_TRUE(model->T(link).isApprox(ToEigen(f), 1e-12));
      KDL::Jacobian kj(7);
      ASSERT_GE(jac.JntToJac(jq, kj), 0);
      EXPECT_LT((model->J(link) - ToEigen(kj)).norm(), 1e-12);
      KDL::Jacobian kjd(7);
      ASSERT_GE(jac_dot.JntToJacDot(KDL::JntArrayVel(jq, jdq), kjd), 0);
      EXPECT_LT((model->dJ(link) - ToEigen(kjd)).norm(), 1e-10);
      KDL::JntSpaceInertiaMatrix km(7);
      ASSERT_GE(dyn.JntToMass(jq, km), 0);
      EXPECT_LT((model->M() - km.data).norm(), 1e-10);
      KDL::JntArray kg(7), kc(7);
      ASSERT_GE(dyn.JntToGravity(jq, kg), 0);
      EXPECT_LT((model->g() - kg.data).norm(), 1e-10);
      ASSERT_GE(dyn.JntToCoriolis(jq, jdq, kc), 0);
      EXPECT_LT((model->c() - kc.data).norm(), 1e-10);
      // Checks C against KDL through its product with dq, since KDL's chain dynamics give the
      // Coriolis torque only as a vector.
      EXPECT_LT((model->C() * dq - kc.data).norm(), 1e-10);
    }
  }
}

TEST(KdlModelArm, FixtureLayout) {
  KdlModel model(ReadModel("arm7.urdf"), kGravity);
  EXPECT_EQ(model.link_names(),
            (std::vector<std::string>{"base_link", "link1", "link2", "link3", "link4", "link5",
                                      "link6", "link7", "flange"}));
  EXPECT_EQ(model.joint_names(), (std::vector<std::string>{"joint1", "joint2", "joint3", "joint4",
                                                           "joint5", "joint6", "joint7"}));
  // A fatal check, because the lines below index into the limits.
  ASSERT_EQ(model.joint_limits().size(), 7u);
  EXPECT_DOUBLE_EQ(model.joint_limits()[3].lower, -1.0);
  EXPECT_DOUBLE_EQ(model.joint_limits()[3].upper, 2.7);
  EXPECT_DOUBLE_EQ(model.joint_limits()[0].effort, 120.0);
  EXPECT_DOUBLE_EQ(model.joint_limits()[6].velocity, 3.0);
  // Link 0 is the base, so coordinate i drives link i + 1: coordinate 0 moves link1 and coordinate
  // 6 moves link7. The flange has no coordinate of its own.
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(model.coordinate_link(i), static_cast<int>(i) + 1);
  }
  // Axes the guards rely on: joint 5 about link5's z, joint 6 about link6's
  // y, joint 7 about the flange's z.
  States st(7);
  for (int k = 0; k < 4; ++k) {
    model.Update(st.Random(2.0), st.Random(1.0));
    const Eigen::MatrixXd j = model.J(model.link_index("flange"));
    // Rows 3 to 5 of a column hold the joint's axis in base coordinates. Columns count from 0, so
    // column 4 belongs to joint 5.
    const Eigen::Vector3d a5 = j.block<3, 1>(3, 4), a6 = j.block<3, 1>(3, 5),
                          a7 = j.block<3, 1>(3, 6);
    EXPECT_TRUE(a5.isApprox(model.rotation(model.link_index("link5")).col(2)));
    EXPECT_TRUE(a6.isApprox(model.rotation(model.link_index("link6")).col(1)));
    EXPECT_TRUE(a7.isApprox(model.rotation(model.link_index("flange")).col(2)));
  }
  // Upright at zero: shoulder-to-wrist reach 0.8 m, flange at 1.3 m.
  model.Update(std::vector<double>(7, 0.0), std::vector<double>(7, 0.0));
  // The numbers are positions in link_names: 2 is link2, 6 is link6 and 8 is the flange.
  EXPECT_NEAR((model.position(6) - model.position(2)).norm(), 0.8, 1e-12);
  EXPECT_TRUE(model.position(8).isApprox(Eigen::Vector3d(0, 0, 1.3)));
  // Velocities of the state pass.
  const Eigen::VectorXd q = st.Random(2.0), dq = st.Random(1.0);
  // The last update was the zero pose at rest, so the velocities must be refreshed before they are
  // read.
  model.Update(q, dq);
  const int fl = model.link_index("flange");
  const Eigen::VectorXd twist = model.J(fl) * dq;
  EXPECT_TRUE(model.linear_velocity(fl).isApprox(twist.head<3>(), 1e-12));
  EXPECT_TRUE(model.angular_velocity(fl).isApprox(twist.tail<3>(), 1e-12));
}

// The same tool reaches the model in two ways, mounted from parameters and written into the URDF
// as a link. The two must agree in every quantity, while the bare arm isolates what the tool adds.
TEST(KdlModelTool, MountedToolEqualsFusedToolLink) {
  KdlModel mounted(ReadModel("arm7.urdf"), kGravity, KdlTool::FromParams(GripperParams()));
  KdlModel fused(ReadModel("arm7_tool.urdf"), kGravity);
  KdlModel bare(ReadModel("arm7.urdf"), kGravity);
  ASSERT_EQ(mounted.link_names(), fused.link_names());
  EXPECT_EQ(mounted.link_names().back(), "tool");
  EXPECT_TRUE(mounted.has_tool());
  EXPECT_EQ(bare.link_index("tool"), KdlModel::kNoLink);
  const int tool = mounted.link_index("tool"), flange = mounted.link_index("flange");
  const Eigen::Matrix4d tcp = KdlTool::FromParams(GripperParams()).tcp;
  const double m = GripperParams().mass;
  States st(7);
  for (int k = 0; k < kStates; ++k) {
    const Eigen::VectorXd q = st.Random(2.5), dq = st.Random(2.0);
    mounted.Update(q, dq);
    fused.Update(q, dq);
    bare.Update(q, dq);
    EXPECT_TRUE(mounted.T(tool).isApprox(mounted.T(flange) * tcp, 1e-12));
    for (std::size_t l = 0; l < mounted.num_links(); ++l) {
      const int i = static_cast<int>(l);
      EXPECT_TRUE(mounted.T(i).isApprox(fused.T(i), 1e-12));
      EXPECT_LT((mounted.J(i) - fused.J(i)).norm(), 1e-12);
      EXPECT_LT((mounted.dJ(i) - fused.dJ(i)).norm(), 1e-12);
    }
    EXPECT_LT((mounted.M() - fused.M()).norm(), 1e-12);
    EXPECT_LT((mounted.C() - fused.C()).norm(), 1e-12);
    EXPECT_LT((mounted.g() - fused.g()).norm(), 1e-12);
    EXPECT_LT((mounted.c() - fused.c()).norm(), 1e-12);
    // The tool's weight adds J_com^T m |g| at its centre of mass.
    const Eigen::Vector3d com_offset =
        mounted.rotation(tool) * KdlTool::FromParams(GripperParams()).com;
    const Eigen::MatrixXd jt = mounted.J(tool);
    Eigen::Matrix3d skew;
    skew << 0, -com_offset.z(), com_offset.y(), com_offset.z(), 0, -com_offset.x(), -com_offset.y(),
        com_offset.x(), 0;
    // Moves the linear rows from the tool origin to the centre of mass: v_com = v + w x r, and w x
    // r equals -skew(r) * w.
    const Eigen::MatrixXd j_com = jt.topRows<3>() - skew * jt.bottomRows<3>();
    // The holding force points up and is 0.8 * 9.81 = 7.848 N. The tool adds no joint, so both g
    // vectors have seven entries and can be subtracted.
    EXPECT_LT((mounted.g() - bare.g() - j_com.transpose() * (-m * kGravity)).norm(), 1e-10);
  }
}

// ---------------------------------------------------------------------------
// Errors.

TEST(KdlModelErrors, RejectsBadUrdf) {
  // Each entry breaks one thing, and the label is printed when that entry fails. The inputs cover
  // text that is not XML as well as well-formed XML that does not describe a usable robot.
  const struct {
    const char* what;
    std::string text;
  } bad[] = {
      {"empty", ""},
      {"not xml", "robot"},
      {"no robot element", "<?xml version=\"1.0\"?><model name=\"x\"><link name=\"a\"/></model>"},
      {"two roots",
       "<robot name=\"x\"><link name=\"a\"/><link name=\"b\"/></robot>"},
      {"bad number",
       "<robot name=\"x\"><link name=\"a\"><inertial><mass value=\"heavy\"/>"
       "<inertia ixx=\"1\" iyy=\"1\" izz=\"1\" ixy=\"0\" ixz=\"0\" iyz=\"0\"/></inertial></link></robot>"},
      {"bad inertia",
       "<robot name=\"x\"><link name=\"a\"/><joint name=\"j\" type=\"continuous\"><parent link=\"a\"/>"
       "<child link=\"b\"/></joint><link name=\"b\"><inertial><mass value=\"1\"/>"
       "<inertia ixx=\"1\" iyy=\"1\" izz=\"one\" ixy=\"0\" ixz=\"0\" iyz=\"0\"/></inertial></link></robot>"},
      {"negative mass",
       "<robot name=\"x\"><link name=\"a\"/><joint name=\"j\" type=\"continuous\"><parent link=\"a\"/>"
       "<child link=\"b\"/></joint><link name=\"b\"><inertial><mass value=\"-1\"/>"
       "<inertia ixx=\"1\" iyy=\"1\" izz=\"1\" ixy=\"0\" ixz=\"0\" iyz=\"0\"/></inertial></link></robot>"},
      {"missing child link",
       "<robot name=\"x\"><link name=\"a\"/><joint name=\"j\" type=\"fixed\"><parent link=\"a\"/>"
       "<child link=\"nowhere\"/></joint></robot>"},
  };
  for (const auto& b : bad) {
    try {
      KdlModel model(b.text, kGravity);
      ADD_FAILURE() << b.what << ": no exception";
    } catch (const std::runtime_error& e) {
      // rfind with start position 0 matches only at the beginning, so the prefix is fixed while
      // the detail after it may vary with the cause.
      EXPECT_EQ(std::string(e.what()).rfind("[korvel::zum::Model] Failed to parse the robot URDF", 0),
                0u)
          << b.what << ": " << e.what();
    }
  }
}

TEST(KdlModelErrors, RejectsJointTypesItCannotRepresent) {
  for (const char* type : {"floating", "planar"}) {
    const std::string urdf = std::string("<robot name=\"x\"><link name=\"a\"/><link name=\"b\"/>") +
                             "<joint name=\"free\" type=\"" + type +
                             "\"><parent link=\"a\"/><child link=\"b\"/></joint></robot>";
    try {
      KdlModel model(urdf, kGravity);
      ADD_FAILURE() << type << ": no exception";
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("[korvel::zum::Model] Joint [free] of type [") +
                                           type +
                                           "] is not supported: only revolute, continuous, "
                                           "prismatic and fixed joints are");
    }
  }
}

TEST(KdlModelErrors, ToolMountFailuresLeaveModelUnchanged) {
  const KdlTool good = KdlTool::FromParams(GripperParams());
  KdlTool nan_tool = good;
  // One bad component is enough. It sits in the centre of mass while the mass stays valid, so a
  // check of the mass alone would let this tool through.
  nan_tool.com.x() = std::nan("");
  KdlTool negative = good;
  negative.mass = -0.1;
  const struct {
    const char* what;
    std::string urdf;
    KdlTool tool;
    const char* message;
  } cases[] = {
      {"no flange", ReadModel("planar2.urdf"), good,
       "[korvel::zum::Model] Cannot mount the tool: the robot URDF has no link [flange]"},
      {"tool link exists", ReadModel("arm7_tool.urdf"), good,
       "[korvel::zum::Model] Cannot mount the tool: the robot URDF already has a link named [tool]"},
      {"not finite", ReadModel("arm7.urdf"), nan_tool,
       "[korvel::zum::Model] Cannot mount the tool: its mass, centre of mass, inertia or TCP is "
       "not finite, or its mass is negative"},
      {"negative mass", ReadModel("arm7.urdf"), negative,
       "[korvel::zum::Model] Cannot mount the tool: its mass, centre of mass, inertia or TCP is "
       "not finite, or its mass is negative"},
  };
  for (const auto& c : cases) {
    // Built outside the try block, because every URDF here is valid by itself and only the
    // mounting may fail.
    KdlModel model(c.urdf, kGravity);
    const std::vector<std::string> names = model.link_names();
    try {
      model.MountTool(c.tool);
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.what;
    }
    EXPECT_EQ(model.link_names(), names) << c.what;
    // KDL does not count the root as a segment, so the tree has one fewer than there are links: 8
    // for the nine links of arm7. This catches a tool segment left in the tree after a failed
    // mount.
    EXPECT_EQ(static_cast<std::size_t>(model.tree().getNrOfSegments()), names.size() - 1) << c.what;
  }
  KdlModel twice(ReadModel("arm7.urdf"), kGravity, good);
  // The first mount created the link named tool, so a second one meets the same name clash as the
  // fused URDF above.
  EXPECT_THROW(twice.MountTool(good), std::runtime_error);
}

TEST(KdlModelErrors, UpdateSizesAndLinkIndices) {
  KdlModel model(ReadModel("arm7.urdf"), kGravity);
  const std::string pos_msg =
      "[korvel::zum::Model::Update] Size of input vector [positions] does not match robot DoF";
  const std::string vel_msg =
      "[korvel::zum::Model::Update] Size of input vector [velocities] does not match robot DoF";
  const struct {
    std::size_t nq, ndq;
    const std::string* msg;
  } cases[] = {{6, 5, &pos_msg}, {8, 7, &pos_msg}, {7, 6, &vel_msg}, {7, 0, &vel_msg}};
  // In the first row both sizes are wrong and the positions message is expected, so positions must
  // be checked first. An empty velocity vector is an error too and does not stand for zero
  // velocity.
  for (const auto& c : cases) {
    try {
      model.Update(std::vector<double>(c.nq, 0.0), std::vector<double>(c.ndq, 0.0));
      ADD_FAILURE() << c.nq << "/" << c.ndq;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), *c.msg);
    }
  }
  EXPECT_THROW(model.T(-1), std::out_of_range);
  // The arm has links 0 to 8, so 9 is the first index past the end.
  EXPECT_THROW(model.J(9), std::out_of_range);
  EXPECT_THROW(model.dJ(100), std::out_of_range);
  EXPECT_EQ(model.link_index("no_such_link"), KdlModel::kNoLink);
}

}  // namespace
