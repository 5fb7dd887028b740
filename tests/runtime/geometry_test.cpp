// Rotation and numeric helpers, rigid frames.
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/base/math_utils.h"
#include "runtime/base/qel_frame.h"

namespace {

using namespace korvel::base;
using Eigen::Matrix3d;
using Eigen::Quaterniond;
using Eigen::Vector3d;
using Eigen::Vector4d;
using Eigen::VectorXd;
using Pose = Eigen::Matrix<double, 7, 1>;

constexpr double kPi = 3.141592653589793;

// Normalising four independent normal values spreads the rotations evenly, with either sign of w.
// The order in which the four arguments are evaluated is up to the compiler, so tests must not
// rely on particular values, only on properties that hold for any rotation.
Quaterniond RandomUnitQuat(std::mt19937& rng) {
  std::normal_distribution<double> n;
  Quaterniond q(n(rng), n(rng), n(rng), n(rng));
  q.normalize();
  return q;
}

// Compares coefficients, so q and -q count as different although they are the same rotation. Where
// the sign is free, the tests use _ComputeQuatDistance instead. A tolerance of 0 asks for exact
// equality.
bool QuatNear(const Quaterniond& a, const Quaterniond& b, double tol) {
  return (a.coeffs() - b.coeffs()).norm() <= tol;
}

// ---------------------------------------------------------------- scalars

TEST(NumericHelpers, Scalars) {
  // Whole ranges are added or removed until the value fits: 370 - 360 = 10, -190 + 360 = 170, 725
  // - 2 * 360 = 5. Both ends belong to the range, so 180 and -180 each stay as they are.
  const struct {
    double x, lo, hi, expect;
  } wraps[] = {{370, -180, 180, 10}, {-190, -180, 180, 170}, {180, -180, 180, 180}, {-180, -180, 180, -180},
               {725, 0, 360, 5},     {0.5, 0, 1, 0.5}};
  for (const auto& w : wraps) EXPECT_DOUBLE_EQ(_Wrap(w.x, w.lo, w.hi), w.expect) << w.x;

  EXPECT_EQ(_Factorial(0), 1u);
  EXPECT_EQ(_Factorial(1), 1u);
  EXPECT_EQ(_Factorial(5), 120u);
  // The product wraps as unsigned 32-bit arithmetic does: 6227020800 - 4294967296 = 1932053504.
  EXPECT_EQ(_Factorial(13), 1932053504u);  // 13! modulo 2^32
  // Up to 33 there are 16 + 8 + 4 + 2 + 1 = 31 factors of two, so only the top bit is left. 34
  // adds one more and the result is 0 from then on.
  EXPECT_EQ(_Factorial(33), 2147483648u);  // 33! holds 2^31
  EXPECT_EQ(_Factorial(34), 0u);           // and 34! holds 2^32
  EXPECT_EQ(_Factorial(4294967295u), 0u);  // the largest argument ends too

  // Halves round away from zero, unlike rounding to even, which would give 2 and -2.
  EXPECT_EQ(_RoundToInt(2.5), 3);
  EXPECT_EQ(_RoundToInt(-2.5), -3);
  EXPECT_EQ(_RoundToInt(2.4f), 2);
  // Floor goes towards minus infinity; a plain cast to int would give 0 here.
  EXPECT_EQ(_FloorToInt(-0.5), -1);
  EXPECT_EQ(_FloorToInt(1.9f), 1);

  // Outside the two edges the result is clamped to 0 or 1.
  EXPECT_EQ(_Smoothstep(0, 1, -1), 0.0);
  EXPECT_EQ(_Smoothstep(0, 1, 2), 1.0);
  EXPECT_DOUBLE_EQ(_Smoothstep(0, 2, 1), 0.5);
  // With t = 1/4 the curve 3t^2 - 2t^3 gives 0.1875 - 0.03125 = 0.15625.
  EXPECT_DOUBLE_EQ(_Smoothstep(0, 4, 1), 0.15625);
}

TEST(NumericHelpers, WrapNeverHangs) {
  // Far-out or non-finite values used to loop for ever.
  const double huge = _Wrap(1e300, -180, 180);
  // Neighbouring doubles near 1e300 are far more than 360 apart, so the exact angle carries no
  // meaning and only the range is checked.
  EXPECT_GE(huge, -180.0);
  EXPECT_LE(huge, 180.0);
  const double hugeNeg = _Wrap(-1e300, -180, 180);
  EXPECT_GE(hugeNeg, -180.0);
  EXPECT_LE(hugeNeg, 180.0);
  // Two million whole turns plus 10 degrees is still exact in a double, so here the remainder
  // itself can be checked.
  EXPECT_DOUBLE_EQ(_Wrap(360.0 * 2e6 + 10.0, -180, 180), 10.0);
  // Infinity and NaN have no place in the range and are handed back as they are, so callers can
  // still see them.
  EXPECT_TRUE(std::isinf(_Wrap(std::numeric_limits<double>::infinity(), -180, 180)));
  EXPECT_TRUE(std::isnan(_Wrap(std::nan(""), -180, 180)));
  EXPECT_EQ(_Wrap(5.0, 1.0, 1.0), 5.0);  // no valid range: returned unchanged
}

TEST(NumericHelpers, CubicRoots) {
  // The old content must not survive: the function replaces what is in the vector, so one vector
  // can serve several calls.
  std::vector<double> r{42.0};
  // The arguments are the coefficients after the leading 1: (x-1)(x-2)(x-3) = x^3 - 6x^2 + 11x -
  // 6. The roots are expected in ascending order.
  _CubicEquationRealRoots(-6, 11, -6, r);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_NEAR(r[0], 1.0, 1e-9);
  EXPECT_NEAR(r[1], 2.0, 1e-9);
  EXPECT_NEAR(r[2], 3.0, 1e-9);
  // x^3 = 8 has one real root and a complex pair, and the pair is left out. The same goes for x^3
  // + 3x below, whose only real root is 0.
  _CubicEquationRealRoots(0, 0, -8, r);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NEAR(r[0], 2.0, 1e-12);
  _CubicEquationRealRoots(0, 3, 0, r);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NEAR(r[0], 0.0, 1e-12);
}

// ---------------------------------------------------------------- vectors

TEST(NumericHelpers, VectorGeometry) {
  EXPECT_NEAR(_ComputeVectorAngle(Vector3d::UnitX(), Vector3d::UnitY()), kPi / 2, 1e-15);
  // Opposite vectors are the far end of the range, where the cosine is -1 and rounding just past
  // it would turn an arc cosine into NaN.
  EXPECT_NEAR(_ComputeVectorAngle(Vector3d::UnitX(), -Vector3d::UnitX()), kPi, 1e-15);

  const Vector3d a(1, 2, 3), b(-2, 0.5, 1);
  const Matrix3d R = _ComputeRotationMatrix(a, b);
  // The matrix turns the direction of a into that of b. Lengths play no part, hence the normalised
  // vectors.
  EXPECT_NEAR((R * a.normalized() - b.normalized()).norm(), 0.0, 1e-12);
  EXPECT_NEAR((R.transpose() * R - Matrix3d::Identity()).norm(), 0.0, 1e-12);
  // Parallel inputs have a zero cross product and so give no rotation axis; the result must be the
  // identity.
  EXPECT_TRUE(_ComputeRotationMatrix(a, 2 * a).isApprox(Matrix3d::Identity()));

  EXPECT_TRUE(_Is3PtCollinear(Vector3d(0, 0, 0), Vector3d(1, 1, 1), Vector3d(3, 3, 3)));
  EXPECT_FALSE(_Is3PtCollinear(Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(0, 1, 0)));

  const Vector3d v(1, 2, 3), w(-4, 5, 0.5);
  EXPECT_TRUE((_SkewSymmetricMatrix(v) * w).isApprox(v.cross(w)));
  const Eigen::Vector3f vf(1, 2, 3);
  // Also works for float. Row 0, column 1 holds minus the z component.
  EXPECT_EQ(_SkewSymmetricMatrix(vf)(0, 1), -3.0f);

  VectorXd x(3), y(3), z(2);
  x << 1, 2, 3;
  y << 1, 2, 3.5;
  z << 1, 2;
  // Different sizes simply mean not equal, however large the tolerance. The comparison operators
  // below throw in the same situation.
  EXPECT_FALSE(_IsEqualWithinTolerance(x, z, 1e9));
  EXPECT_TRUE(_IsEqualWithinTolerance(VectorXd(), VectorXd(), 1e-12));
  EXPECT_FALSE(_IsEqualWithinTolerance(x, x, 0.0));  // strict
  EXPECT_TRUE(_IsEqualWithinTolerance(x, y, 0.6));
  // Despite their symbols, both operators accept equal vectors, so they act as >= and <=. Two
  // empty vectors pass as well.
  EXPECT_TRUE(operator>(x, x));
  EXPECT_TRUE(operator<(x, x));
  EXPECT_TRUE(operator>(y, x));
  EXPECT_FALSE(operator>(x, y));
  EXPECT_TRUE(operator<(x, y));
  EXPECT_TRUE(operator>(VectorXd(), VectorXd()));
  EXPECT_THROW(operator>(x, z), std::invalid_argument);
  try {
    operator<(x, z);
    // Reached only if nothing was thrown; without it a missing exception would pass unnoticed.
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "lhs and rhs cannot have different size");
  }

  // A zero vector has no direction, and dividing by its length would give NaN. It must come back
  // as zero with its size kept.
  const VectorXd zero = VectorXd::Zero(4);
  const VectorXd sn = _SoftNorm(zero, 2.0);
  EXPECT_EQ(sn.size(), 4);
  EXPECT_EQ(sn.norm(), 0.0);
  VectorXd big(2);
  big << 300, 400;
  // The length here is 500, far above the limit of 1, so the result has to end up at the limit.
  EXPECT_NEAR(_SoftNorm(big, 1.0).norm(), 1.0, 1e-9);
}

TEST(NumericHelpers, FindNonZeroElements) {
  // Entries are inserted out of order on purpose of the check: column-major storage must yield
  // them by column, then by row, as (0,0), (2,0), (0,1), (1,2).
  Eigen::SparseMatrix<double, Eigen::ColMajor, int> m(3, 3);
  m.insert(2, 0) = 5.0;
  m.insert(0, 0) = 1.0;
  m.insert(1, 2) = 0.0;  // an explicitly stored zero counts
  m.insert(0, 1) = -2.0;
  Eigen::VectorXi r, c;
  VectorXd v;
  // The uncompressed pass comes first because compressing is lasting. Before it, columns may have
  // unused room between them, which must not be reported as entries.
  for (bool compressed : {false, true}) {
    if (compressed) m.makeCompressed();
    _FindNonZeroElements(m, &r, &c, &v);
    ASSERT_EQ(r.size(), 4);
    EXPECT_EQ(r[0], 0);
    EXPECT_EQ(c[0], 0);
    EXPECT_EQ(v[0], 1.0);
    EXPECT_EQ(r[1], 2);
    EXPECT_EQ(v[1], 5.0);
    EXPECT_EQ(c[2], 1);
    EXPECT_EQ(v[2], -2.0);
    EXPECT_EQ(r[3], 1);
    EXPECT_EQ(c[3], 2);
    EXPECT_EQ(v[3], 0.0);
  }
  // Each output pointer has its own message. In the last row all three are null, which fixes that
  // vr is checked first.
  const struct {
    Eigen::VectorXi* r;
    Eigen::VectorXi* c;
    VectorXd* v;
    const char* text;
  } nulls[] = {{nullptr, &c, &v, "Input param <vr> is nullptr"},
               {&r, nullptr, &v, "Input param <vc> is nullptr"},
               {&r, &c, nullptr, "Input param <vs> is nullptr"},
               {nullptr, nullptr, nullptr, "Input param <vr> is nullptr"}};
  for (const auto& row : nulls) {
    try {
      _FindNonZeroElements(m, row.r, row.c, row.v);
      ADD_FAILURE() << row.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), row.text);
    }
  }
}

// ---------------------------------------------------------------- quaternions

TEST(QuaternionHelpers, DistancesAndAlgebra) {
  const Vector4d p(1, 0, 0, 0), q(0, 1, 0, 0);
  // p and -p are the same rotation, so their distance is 0. For the orthogonal pair below, both p
  // - q and p + q have length sqrt(2), and the expected value is twice that.
  EXPECT_EQ(_ComputeQuatDistanceVec(p, -p), 0.0);
  EXPECT_NEAR(_ComputeQuatDistanceVec(p, q), 2.0 * std::sqrt(2.0), 1e-15);
  EXPECT_NEAR(_ComputeQuatDistance(Quaterniond(1, 0, 0, 0), Quaterniond(0, 1, 0, 0)), 2.0 * std::sqrt(2.0), 1e-15);
  EXPECT_TRUE(_IsUnitQuaternion(Quaterniond(0.5, 0.5, 0.5, 0.5)));
  EXPECT_FALSE(_IsUnitQuaternion(Quaterniond(1, 1, 0, 0)));
  EXPECT_TRUE(QuatNear(_PureQuaternion(Vector3d(1, 2, 3)), Quaterniond(0, 1, 2, 3), 0));

  const Quaterniond id(1, 0, 0, 0);
  // At the identity the vector part is zero and gives no axis to divide by, so logarithm and
  // exponential need exact results here rather than NaN.
  EXPECT_TRUE(QuatNear(_QuaternionLogarithm(id), Quaterniond(0, 0, 0, 0), 0));
  EXPECT_TRUE(QuatNear(_QuaternionExponential(Quaterniond(0, 0, 0, 0)), id, 0));
  std::mt19937 rng(7);
  for (int i = 0; i < 20; ++i) {
    Quaterniond u = RandomUnitQuat(rng);
    // Of the two signs for the same rotation, this takes the one whose half angle is at most 90
    // degrees.
    if (u.w() < 0) u.coeffs() = -u.coeffs();
    EXPECT_TRUE(QuatNear(_QuaternionExponential(_QuaternionLogarithm(u)), u, 1e-12));
    // The power 0.5 halves the angle, so applying the result twice must give u again.
    const Quaterniond half = _QuaternionPow(u, 0.5);
    EXPECT_TRUE(QuatNear(half * half, u, 1e-12));
  }
  // These are not unit quaternions: the operators work on plain coefficients. The numbers are
  // exact in binary, which allows a tolerance of 0.
  const Quaterniond a(1, 2, 3, 4), b(0.5, -1, 2, 0);
  EXPECT_TRUE(QuatNear(a + b, Quaterniond(1.5, 1, 5, 4), 0));
  EXPECT_TRUE(QuatNear(a - b, Quaterniond(0.5, 3, 1, 4), 0));
  EXPECT_TRUE(QuatNear(-a, Quaterniond(-1, -2, -3, -4), 0));
  EXPECT_TRUE(QuatNear(a * 2.0, Quaterniond(2, 4, 6, 8), 0));
  EXPECT_TRUE(QuatNear(a / 2.0, Quaterniond(0.5, 1, 1.5, 2), 0));
}

TEST(QuaternionHelpers, Interpolation) {
  std::mt19937 rng(11);
  for (int i = 0; i < 50; ++i) {
    const Quaterniond q0 = RandomUnitQuat(rng), q1 = RandomUnitQuat(rng);
    // Runs through 0.0, 0.1 up to 1.0, so both ends are covered along with the inner values.
    const double t = (i % 11) / 10.0;
    // The shorter-arc interpolation agrees with Eigen's slerp.
    EXPECT_TRUE(QuatNear(_InterpolateQuaternion(q0, q1, t), q0.slerp(t, q1), 1e-12)) << i;
    // Shortest-path slerp gives the same rotation.
    const Quaterniond s = _SlerpQuaternion(q0, q1, t, true);
    // Measured with the distance that ignores sign, since this result may be the negative of
    // Eigen's and still be the same rotation.
    EXPECT_NEAR(_ComputeQuatDistance(s, q0.slerp(t, q1)), 0.0, 1e-9) << i;
  }
  // Nearly equal inputs: q0 comes back unchanged whatever t is.
  const Quaterniond q0(1, 0, 0, 0), q1(std::cos(1e-6), std::sin(1e-6), 0, 0);
  // Taking t = 1 makes this telling: the regular formula would return q1, which differs from q0 by
  // about 1e-6, and the tolerance is 0.
  EXPECT_TRUE(QuatNear(_SlerpQuaternion(q0, q1, 1.0, false), q0, 0));
  // Endpoints.
  const Quaterniond r0 = RandomUnitQuat(rng), r1 = RandomUnitQuat(rng);
  // Without the shortest-path flag the way may be the long one, but it still has to end at r1.
  EXPECT_NEAR(_ComputeQuatDistance(_SlerpQuaternion(r0, r1, 1.0, false), r1), 0.0, 1e-9);
  EXPECT_NEAR(_ComputeQuatDistance(_SquadQuaternion(r0, r1, r0, r1, 0.0), r0), 0.0, 1e-9);
}

TEST(QuaternionHelpers, SquadDerivativeMatchesFiniteDifferenceAboutOneAxis) {
  // The derivative follows the scalar chain rule term by term, which is exact
  // when the four rotations share their axis (the quaternions commute).
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> angle(-1.2, 1.2);
  for (int i = 0; i < 10; ++i) {
    const Vector3d axis = Vector3d(angle(rng), angle(rng), angle(rng)).normalized();
    Quaterniond q[4];
    double a = angle(rng);
    for (int k = 0; k < 4; ++k) {
      q[k] = Quaterniond(Eigen::AngleAxisd(a, axis));
      // Each angle lies 0.2 to 0.8 rad beyond the one before, so neighbours stay clear of the
      // nearly-equal case, which would return its first input unchanged.
      a += 0.2 + 0.5 * std::abs(angle(rng));
    }
    for (double t : {0.2, 0.5, 0.8}) {
      // A central difference: its error shrinks with h squared, and t - h and t + h stay inside 0
      // to 1 for the values of t used.
      const double h = 1e-6;
      const Quaterniond num = (_SquadQuaternion(q[0], q[1], q[2], q[3], t + h) -
                               _SquadQuaternion(q[0], q[1], q[2], q[3], t - h)) /
                              (2 * h);
      const Quaterniond ana = _SquadFirstDerivative(q[0], q[1], q[2], q[3], t);
      // The bound grows with the size of the derivative but does not fall below 1e-6, so a small
      // derivative does not ask for impossible precision.
      EXPECT_LT((num.coeffs() - ana.coeffs()).norm(), 1e-6 * (1.0 + num.coeffs().norm())) << i << " t=" << t;
    }
  }
}

// ---------------------------------------------------------------- frames

TEST(Frames, DefaultsAndPoseVectors) {
  QelFrame f;
  Pose expect;
  // A pose vector holds the position first, then the quaternion with w in front, so the identity
  // has its 1 in the fourth place.
  expect << 0, 0, 0, 1, 0, 0, 0;
  EXPECT_EQ(f.getPoseVec(), expect);
  EXPECT_EQ(f.getHomo(), Eigen::Matrix4d::Identity());
  EXPECT_EQ(f.getUserEulerAngleZYX(), Vector3d::Zero());

  Pose p;
  // Four equal halves are a turn of 120 degrees about (1,1,1), which carries x to y. Applying the
  // frame to the origin gives the bare translation.
  p << 1, 2, 3, 0.5, 0.5, 0.5, 0.5;
  f.setPoseVec(p);
  EXPECT_TRUE((f.rotation() * Vector3d::UnitX()).isApprox(Vector3d::UnitY()));
  EXPECT_TRUE((f * Vector3d::Zero()).isApprox(Vector3d(1, 2, 3)));
  EXPECT_TRUE(f.getPoseVec().isApprox(p));
  const Eigen::Matrix4d h = f.getHomo();
  const Vector3d corner = h.topRightCorner<3, 1>();
  EXPECT_TRUE(corner.isApprox(Vector3d(1, 2, 3)));
  EXPECT_EQ(h.row(3), Eigen::RowVector4d(0, 0, 0, 1));

  Pose unnormalised;
  // With x, y and z at zero, the size of w has no effect and the identity comes out exactly. Other
  // non-unit quaternions give a matrix that is not orthonormal, as the Orthonormalization test
  // shows.
  unnormalised << 0, 0, 0, 2, 0, 0, 0;
  f.setPoseVec(unnormalised);
  EXPECT_EQ(f.rotation(), Matrix3d::Identity());

  f.clear();
  EXPECT_EQ(f.getHomo(), Eigen::Matrix4d::Identity());
}

TEST(Frames, QuaternionAndEulerConversions) {
  std::mt19937 rng(3);
  for (int i = 0; i < 200; ++i) {
    const Quaterniond q = RandomUnitQuat(rng);
    QelFrame f(Vector3d(1, -2, 0.5), q.toRotationMatrix());
    // Both branches of the trace method give the same rotation back.
    EXPECT_NEAR(_ComputeQuatDistance(f.getQuat(), q), 0.0, 1e-9) << i;
    const Vector3d e = f.getEulerAngleZYX();
    const Vector3d ee = q.toRotationMatrix().eulerAngles(2, 1, 0);
    EXPECT_TRUE(e.isApprox(ee, 1e-9)) << i << ": " << e.transpose() << " vs " << ee.transpose();
    // Two sets of ZYX angles describe the same rotation; a first angle between 0 and pi settles
    // which one is returned.
    EXPECT_GE(e[0], 0.0);
    EXPECT_LE(e[0], kPi);
    QelFrame g;
    g.setEulerAngleZYX(e[0], e[1], e[2]);
    // The setter takes radians and the user angles read back in degrees. The rotations are
    // compared, as they do not depend on which angle set was chosen.
    EXPECT_TRUE(g.rotation().isApprox(f.rotation(), 1e-9)) << i;
    EXPECT_TRUE(g.getUserEulerAngleZYX().isApprox(e * 180.0 / kPi));
  }
}

TEST(Frames, UserEulerAngles) {
  QelFrame f;
  f.setUserEulerAngleZYX(-90, 0, 0);
  // User angles come back as they were entered. The set derived from the rotation cannot start
  // with -90, so it becomes 90 with two half turns, whose signs are free because pi and -pi are
  // the same turn.
  EXPECT_EQ(f.getUserEulerAngleZYX(), Vector3d(-90, 0, 0));
  const Vector3d e = f.getEulerAngleZYX();
  EXPECT_NEAR(e[0], kPi / 2, 1e-12);
  EXPECT_NEAR(std::abs(e[1]), kPi, 1e-12);
  EXPECT_NEAR(std::abs(e[2]), kPi, 1e-12);
  EXPECT_NE(f.str().find("\nUserEulerAngle (deg) = \n"), std::string::npos);
  EXPECT_NE(f.str().find("180"), std::string::npos);  // rotation-derived set, not the stored -90

  // Composition and inversion start with unset user angles, which then read
  // back from the rotation.
  QelFrame a;
  a.setEulerAngleZYX(0.3, -0.2, 0.1);
  const QelFrame inv = a.inverse();
  QelFrame prod = a * a;
  EXPECT_TRUE(prod.getUserEulerAngleZYX().isApprox(prod.getEulerAngleZYX() * 180.0 / kPi));
  QelFrame invCopy = inv;
  EXPECT_TRUE(invCopy.getUserEulerAngleZYX().isApprox(inv.getEulerAngleZYX() * 180.0 / kPi));

  // setAxisAngleRotation changes the rotation but not the user angles.
  QelFrame b;
  b.setUserEulerAngleZYX(10, 20, 30);
  // A zero vector has no axis, so it must mean no rotation. Otherwise the direction is the axis
  // and the length the angle in radians, as with pi / 2 about z below.
  b.setAxisAngleRotation(Vector3d::Zero());
  EXPECT_EQ(b.rotation(), Matrix3d::Identity());
  EXPECT_EQ(b.getUserEulerAngleZYX(), Vector3d(10, 20, 30));
  b.setAxisAngleRotation(Vector3d(0, 0, kPi / 2));
  EXPECT_TRUE((b.rotation() * Vector3d::UnitX()).isApprox(Vector3d::UnitY()));
}

TEST(Frames, CompositionInverseAndDifferences) {
  std::mt19937 rng(9);
  QelFrame a(Vector3d(0.1, 0.2, 0.3), RandomUnitQuat(rng).toRotationMatrix());
  QelFrame b(Vector3d(-1, 0.5, 2), RandomUnitQuat(rng).toRotationMatrix());
  const QelFrame id = a * a.inverse();
  EXPECT_TRUE(id.rotation().isApprox(Matrix3d::Identity(), 1e-12));
  // isApprox is relative to the size of its operands and is of no use against zero, so the length
  // is checked instead.
  EXPECT_LT(id.translation().norm(), 1e-12);
  const Vector3d p(0.3, -0.7, 1.1);
  // The right-hand frame acts first: a point goes through b, then a.
  EXPECT_TRUE(((a * b) * p).isApprox(a * (b * p), 1e-12));

  // Difference: translation part and the rotation vector in the base frame.
  const Eigen::Matrix<double, 6, 1> d = a - b;
  EXPECT_TRUE(d.head<3>().isApprox(a.translation() - b.translation()));
  // This relative rotation is expressed in the axes of b, so its rotation vector has to be turned
  // by b before it compares with the base-frame result.
  const Eigen::AngleAxisd rel(b.rotation().transpose() * a.rotation());
  Vector3d rv = rel.angle() * rel.axis();
  EXPECT_TRUE(d.tail<3>().isApprox(b.rotation() * rv, 1e-9));

  const Eigen::Matrix<double, 6, 1> v = a.computeRelativeVelocity(b, 0.5);
  // Both halves are in the axes of a and divided by the time step 0.5, but they run in opposite
  // directions: the linear half is a minus b, the angular half the rotation from a to b.
  EXPECT_TRUE(v.head<3>().isApprox(a.rotation().transpose() * (a.translation() - b.translation()) / 0.5, 1e-12));
  const Eigen::AngleAxisd rel2(a.rotation().transpose() * b.rotation());
  EXPECT_TRUE(v.tail<3>().isApprox(rel2.angle() * rel2.axis() / 0.5, 1e-9));

  EXPECT_NEAR(a.computePosDistance(b), (a.translation() - b.translation()).norm(), 1e-15);
  const Vector3d ed = a.computeEulerAngleDistance(b);
  for (int i = 0; i < 3; ++i) {
    // A plain difference can leave this range, for example 3 - (-3) = 6 rad.
    EXPECT_GE(ed[i], -kPi);
    EXPECT_LE(ed[i], kPi);
  }

  // Zero tolerances accept an identical frame, so these limits are inclusive, unlike the strict
  // one in _IsEqualWithinTolerance.
  EXPECT_TRUE(a.isEqual(a, 0.0, 0.0));
  EXPECT_FALSE(a.isEqual(b, 1e-3, 100.0));  // translations differ: orientation tolerance does not matter
  QelFrame c = a;
  EXPECT_TRUE(c == a);
  QelFrame nan(Vector3d(std::nan(""), 0, 0), Matrix3d::Identity());
  // NaN is unequal even to itself, so such a frame matches nothing, and a generous tolerance does
  // not change that.
  EXPECT_FALSE(nan == nan);
  EXPECT_FALSE(nan.isEqual(nan, 1.0, 1.0));
}

TEST(Frames, Orthonormalization) {
  QelFrame f;
  Pose p;
  p << 0, 0, 0, 0.9, 0.1, -0.3, 0.2;
  f.setPoseVec(p);  // not a unit quaternion: the matrix is not orthonormal
  EXPECT_GT((f.rotation().transpose() * f.rotation() - Matrix3d::Identity()).norm(), 1e-3);
  const Vector3d userBefore = f.getUserEulerAngleZYX();
  f.orthonormalizeRotationMatrix();
  EXPECT_LT((f.rotation().transpose() * f.rotation() - Matrix3d::Identity()).norm(), 1e-12);
  // Only the matrix is repaired; the user angles must stay exactly as they read before.
  EXPECT_EQ(f.getUserEulerAngleZYX(), userBefore);
  // Gram-Schmidt of the columns in order: the first column keeps its direction.
  Pose q;
  q << 0, 0, 0, 0.9, 0.1, -0.3, 0.2;
  // The same pose is loaded into a second frame because f was changed in place and no longer has
  // its original first column.
  QelFrame g;
  g.setPoseVec(q);
  EXPECT_TRUE(f.rotation().col(0).isApprox(g.rotation().col(0).normalized(), 1e-12));
  // An orthonormal matrix stays as it is.
  std::mt19937 rng(1);
  QelFrame r(Vector3d::Zero(), RandomUnitQuat(rng).toRotationMatrix());
  // Held as a separate matrix, since the next call rewrites the one inside r.
  const Matrix3d before = r.rotation();
  r.orthonormalizeRotationMatrix();
  EXPECT_TRUE(r.rotation().isApprox(before, 1e-12));
}

}  // namespace
