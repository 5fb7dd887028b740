/*
 * Implements stateless vector, quaternion and scalar numerics on Eigen types. The quaternion part
 * is layered: logarithm and exponential give powers, slerp gives squad, and the squad derivative
 * draws on all of them. These rotation formulas expect unit quaternions and mostly do not check
 * for them. Thresholds near zero angles switch to simpler formulas where a division by a sine
 * would break down.
 */
#include "runtime/base/math_utils.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace korvel {
namespace base {

namespace {

Eigen::Vector4d Coeffs(const Eigen::Quaterniond& q) { return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z()); }
double Dot(const Eigen::Quaterniond& p, const Eigen::Quaterniond& q) {
  return p.w() * q.w() + p.x() * q.x() + p.y() * q.y() + p.z() * q.z();
}
// Equals the inverse only for a unit quaternion; the squad derivative uses it in that role.
Eigen::Quaterniond Conj(const Eigen::Quaterniond& q) { return Eigen::Quaterniond(q.w(), -q.x(), -q.y(), -q.z()); }
}  // namespace

// ---- geometry and comparison ----

double _ComputeVectorAngle(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  // Both arguments scale with the product of the lengths, so the vectors need no normalising. The
  // result lies in 0 to pi and, unlike acos of the dot product, stays accurate for nearly parallel
  // vectors.
  return std::atan2(a.cross(b).norm(), a.dot(b));
}

Eigen::Matrix3d _ComputeRotationMatrix(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  Eigen::Vector3d n = a.cross(b);
  if (n.squaredNorm() > 0.0) n /= n.norm();
  const double theta = _ComputeVectorAngle(a, b);
  const double c = std::cos(theta);
  const double s = std::sin(theta);
  // Rodrigues' formula about the unit normal n, turning the direction of a onto that of b. For
  // vectors pointing the same way n stays zero and c is 1, which leaves the identity.
  return c * Eigen::Matrix3d::Identity() + (1.0 - c) * n * n.transpose() + s * _SkewSymmetricMatrix(n);
}

bool _Is3PtCollinear(const Eigen::Vector3d& p1, const Eigen::Vector3d& p2, const Eigen::Vector3d& p3) {
  // The cross product's length is twice the triangle's area, so the limit is an absolute area, not
  // an angle. Coincident points count as collinear.
  return (p2 - p1).cross(p3 - p1).norm() < 1e-9;
}

Eigen::Matrix3d _SkewSymmetricMatrix(const Eigen::Vector3d& v) {
  Eigen::Matrix3d m;
  // Filled row by row so that m * x equals v.cross(x).
  m << 0.0, -v.z(), v.y(), v.z(), 0.0, -v.x(), -v.y(), v.x(), 0.0;
  return m;
}

Eigen::Matrix3f _SkewSymmetricMatrix(const Eigen::Vector3f& v) {
  Eigen::Matrix3f m;
  m << 0.0f, -v.z(), v.y(), v.z(), 0.0f, -v.x(), -v.y(), v.x(), 0.0f;
  return m;
}

bool _IsEqualWithinTolerance(const Eigen::VectorXd& a, const Eigen::VectorXd& b, double tolerance) {
  if (a.size() != b.size()) return false;
  // The comparison is strict: a tolerance of 0 rejects even identical vectors.
  return tolerance > (a - b).norm();
}

// Not the opposite of operator<: equal vectors satisfy both, while (1, 3) and (2, 2) satisfy
// neither.
bool operator>(const Eigen::VectorXd& lhs, const Eigen::VectorXd& rhs) {
  if (lhs.size() != rhs.size()) throw std::invalid_argument("lhs and rhs cannot have different size");
  for (Eigen::Index i = 0; i < lhs.size(); ++i) {
    if (rhs[i] > lhs[i]) return false;
  }
  return true;
}

bool operator<(const Eigen::VectorXd& lhs, const Eigen::VectorXd& rhs) {
  if (lhs.size() != rhs.size()) throw std::invalid_argument("lhs and rhs cannot have different size");
  for (Eigen::Index i = 0; i < lhs.size(); ++i) {
    if (lhs[i] > rhs[i]) return false;
  }
  return true;
}

Eigen::VectorXd _SoftNorm(const Eigen::VectorXd& v, double k) {
  const double n = v.norm();
  const double kk = std::abs(k) + 1e-9;
  // The log term keeps the divisor positive at zero length, where it is ln(2) / kk, so a zero
  // vector stays zero. It fades as the length grows, and the result approaches a unit vector. The
  // 1e-9 in kk prevents a division by zero for k = 0.
  return v / (n + std::log(1.0 + std::exp(-2.0 * kk * n)) / kk);
}

void _FindNonZeroElements(const Eigen::SparseMatrix<double, Eigen::ColMajor, int>& m, Eigen::VectorXi* vr,
                          Eigen::VectorXi* vc, Eigen::VectorXd* vs) {
  if (vr == nullptr) throw std::invalid_argument("Input param <vr> is nullptr");
  if (vc == nullptr) throw std::invalid_argument("Input param <vc> is nullptr");
  if (vs == nullptr) throw std::invalid_argument("Input param <vs> is nullptr");
  // Counts stored entries, so explicitly stored zeros are listed too. The triplets come out column
  // by column.
  const Eigen::Index n = m.nonZeros();
  vr->resize(n);
  vc->resize(n);
  vs->resize(n);
  Eigen::Index k = 0;
  for (int col = 0; col < m.outerSize(); ++col) {
    for (Eigen::SparseMatrix<double, Eigen::ColMajor, int>::InnerIterator it(m, col); it; ++it) {
      (*vr)[k] = static_cast<int>(it.row());
      (*vc)[k] = static_cast<int>(it.col());
      (*vs)[k] = it.value();
      ++k;
    }
  }
}

// ---- quaternions ----

double _ComputeQuatDistanceVec(const Eigen::Vector4d& p, const Eigen::Vector4d& q) {
  // q and -q are the same rotation, so the nearer of the two counts. For unit quaternions the
  // factor 2 makes the result close to the rotation angle when it is small; a 90 degree turn gives
  // about 1.531 against 1.571 rad.
  return 2.0 * std::min((p + q).norm(), (p - q).norm());
}

double _ComputeQuatDistance(const Eigen::Quaterniond& p, const Eigen::Quaterniond& q) {
  return _ComputeQuatDistanceVec(Coeffs(p), Coeffs(q));
}

bool _IsUnitQuaternion(const Eigen::Quaterniond& q) { return std::abs(Coeffs(q).norm() - 1.0) < 1e-9; }

Eigen::Quaterniond _PureQuaternion(const Eigen::Vector3d& v) { return Eigen::Quaterniond(0.0, v.x(), v.y(), v.z()); }

// Maps (cos θ, n sin θ) to (0, θ n), where θ is half the rotation angle. If rounding pushes w just
// above 1, acos gives NaN, the comparison fails and zero is returned.
Eigen::Quaterniond _QuaternionLogarithm(const Eigen::Quaterniond& q) {
  const double theta = std::acos(q.w());
  const double s = std::sin(theta);
  if (s > 1e-9) return Eigen::Quaterniond(0.0, theta * q.x() / s, theta * q.y() / s, theta * q.z() / s);
  return Eigen::Quaterniond(0.0, 0.0, 0.0, 0.0);
}

// Reverses the logarithm, reading only the vector part; w of the input is ignored. The small-angle
// branch avoids 0 / 0.
Eigen::Quaterniond _QuaternionExponential(const Eigen::Quaterniond& q) {
  const double theta = Eigen::Vector3d(q.x(), q.y(), q.z()).norm();
  if (theta > 1e-9) {
    const double f = std::sin(theta) / theta;
    return Eigen::Quaterniond(std::cos(theta), q.x() * f, q.y() * f, q.z() * f);
  }
  return Eigen::Quaterniond(std::cos(theta), 0.0, 0.0, 0.0);
}

Eigen::Quaterniond _QuaternionPow(const Eigen::Quaterniond& q, double p) {
  // Scaling the logarithm scales the angle about the same axis: a 90 degree turn with p = 0.5
  // becomes 45 degrees.
  return _QuaternionExponential(_QuaternionLogarithm(q) * p);
}

Eigen::Quaterniond operator+(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b) {
  return Eigen::Quaterniond(a.w() + b.w(), a.x() + b.x(), a.y() + b.y(), a.z() + b.z());
}

Eigen::Quaterniond operator-(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b) {
  return Eigen::Quaterniond(a.w() - b.w(), a.x() - b.x(), a.y() - b.y(), a.z() - b.z());
}

Eigen::Quaterniond operator-(const Eigen::Quaterniond& q) { return Eigen::Quaterniond(-q.w(), -q.x(), -q.y(), -q.z()); }

Eigen::Quaterniond operator*(const Eigen::Quaterniond& q, double s) {
  return Eigen::Quaterniond(q.w() * s, q.x() * s, q.y() * s, q.z() * s);
}

Eigen::Quaterniond operator/(const Eigen::Quaterniond& q, double s) {
  return Eigen::Quaterniond(q.w() / s, q.x() / s, q.y() / s, q.z() / s);
}

Eigen::Quaterniond _InterpolateQuaternion(const Eigen::Quaterniond& q0, const Eigen::Quaterniond& q1, double t) {
  const double d = Dot(q0, q1);
  double k0;
  double k1;
  // At this point sin(theta) is too close to zero to divide by, so the weights become linear.
  if (std::abs(d) >= 1.0 - 2.220446049250313e-16) {
    k0 = 1.0 - t;
    k1 = t;
  } else {
    const double theta = std::acos(std::abs(d));
    const double s = std::sin(theta);
    k0 = std::sin((1.0 - t) * theta) / s;
    k1 = std::sin(t * theta) / s;
  }
  // theta came from |d|, so flipping q1's weight takes the shorter arc. At t = 1 the result is
  // then -q1, the same rotation.
  if (d < 0.0) k1 = -k1;
  return q0 * k0 + q1 * k1;
}

Eigen::Quaterniond _SlerpQuaternion(const Eigen::Quaterniond& q0, const Eigen::Quaterniond& q1, double t,
                                    bool shortestPath) {
  double d = Dot(q0, q1);
  // Inputs this close to equal or opposite are taken as one rotation, and q0 is returned whatever
  // t is.
  if (d > 0.999999999 || d < -0.999999999) return q0;
  Eigen::Quaterniond q = q1;
  if (shortestPath && d < 0.0) {
    q = -q1;
    d = -d;
  }
  // Reached with a negative d only when shortestPath is false. Near -1 the arc has no well-defined
  // direction, so q is flipped anyway: d = -0.9999995 becomes 0.9999995 and takes the linear blend
  // below.
  if (std::abs(d + 1.0) < 1e-6) {
    q = -q;
    d = -d;
  }
  if (std::abs(d - 1.0) < 1e-6) return q0 * (1.0 - t) + q * t;
  const double theta = std::acos(d);
  Eigen::Quaterniond r = (q0 * std::sin((1.0 - t) * theta) + q * std::sin(t * theta)) / std::sin(theta);
  const double sq = Coeffs(r).squaredNorm();
  // Removes the rounding error in length; the linear blend above returns without this step.
  if (sq > 0.0) r = r / std::sqrt(sq);
  return r;
}

Eigen::Quaterniond _SquadQuaternion(const Eigen::Quaterniond& q0, const Eigen::Quaterniond& q1,
                                    const Eigen::Quaterniond& q2, const Eigen::Quaterniond& q3, double t) {
  // The outer parameter is 0 at t = 0 and t = 1, so the curve meets q0 and q1 there, and it peaks
  // at 0.5 midway, where q2 and q3 pull most.
  return _SlerpQuaternion(_SlerpQuaternion(q0, q1, t, false), _SlerpQuaternion(q2, q3, t, false),
                          2.0 * t * (1.0 - t), false);
}

Eigen::Quaterniond _SquadFirstDerivative(const Eigen::Quaterniond& q0, const Eigen::Quaterniond& q1,
                                         const Eigen::Quaterniond& q2, const Eigen::Quaterniond& q3, double t) {
  const Eigen::Quaterniond U = _SlerpQuaternion(q0, q1, t, false);
  const Eigen::Quaterniond V = _SlerpQuaternion(q2, q3, t, false);
  // Slerp from q0 to q1 is q0 times the exponential of t * L1, so its derivative is U * L1; L2
  // does the same for V.
  const Eigen::Quaterniond L1 = _QuaternionLogarithm(Conj(q0) * q1);
  const Eigen::Quaterniond L2 = _QuaternionLogarithm(Conj(q2) * q3);
  const Eigen::Quaterniond Ud = U * L1;
  const Eigen::Quaterniond Vd = V * L2;
  const Eigen::Quaterniond W = Conj(U) * V;
  const Eigen::Quaterniond Wd = Conj(U) * Vd - (_QuaternionPow(U, -2.0) * Ud) * V;
  const double h = 2.0 * t * (1.0 - t);
  // Derivative of h with respect to t.
  const double hd = 2.0 - 4.0 * t;
  const Eigen::Quaterniond Wh = _QuaternionPow(W, h);
  const Eigen::Quaterniond inner = (Wh * _QuaternionLogarithm(W)) * hd + (_QuaternionPow(W, h - 1.0) * Wd) * h;
  // Product rule on U * W^h, the form of the outer slerp.
  return U * inner + Ud * Wh;
}

// ---- scalars ----

int _RoundToInt(double v) { return static_cast<int>(std::round(v)); }
int _RoundToInt(float v) { return static_cast<int>(std::round(v)); }
int _FloorToInt(double v) { return static_cast<int>(std::floor(v)); }
int _FloorToInt(float v) { return static_cast<int>(std::floor(v)); }

// Shifts x by whole ranges and keeps both ends: in 0..360, 370 becomes 10 and -10 becomes 350,
// while 0 and 360 stay as they are.
double _Wrap(double x, double lo, double hi) {
  const double range = hi - lo;
  // Guards against endless loops: no valid range, a value that is not finite,
  // or one so far out that subtracting the range no longer changes it.
  if (!(range > 0.0) || !std::isfinite(x) || !std::isfinite(range)) return x;
  // Beyond this many steps fmod removes the bulk at once, and the loops only correct rounding.
  constexpr double kMaxSteps = 1e6;
  if (x > hi) {
    if ((x - hi) / range > kMaxSteps) {
      x = hi - std::fmod(hi - x, range) - range;  // one step above lo..hi at most
      while (x > hi) x -= range;
      while (x < lo) x += range;
      return x;
    }
    while (x > hi) x -= range;
  } else {
    if ((lo - x) / range > kMaxSteps) {
      x = lo + std::fmod(x - lo, range) + range;
      while (x > hi) x -= range;
      while (x < lo) x += range;
      return x;
    }
    while (x < lo) x += range;
  }
  return x;
}

double _Smoothstep(double e0, double e1, double x) {
  const double t = (x - e0) / (e1 - e0);
  if (t < 0.0) return 0.0;
  if (t > 1.0) return 1.0;
  // The cubic has zero slope at both ends. For edges 0 and 10, x = 2.5 gives t = 0.25 and 0.0625 *
  // 2.5 = 0.15625.
  return t * t * (3.0 - 2.0 * t);
}

std::uint32_t _Factorial(std::uint32_t n) {
  // From 34! on the product holds 2^32 and stays 0 modulo 2^32; stopping
  // there also keeps the counter from wrapping (n = 4294967295 never ended).
  std::uint32_t r = 1;
  // Exact up to 12! = 479001600; from 13! on the product is reduced modulo 2^32. For n of 0 or 1
  // the loop is skipped and 1 is returned.
  for (std::uint32_t i = 2; i <= n && r != 0; ++i) r *= i;
  return r;
}

void _CubicEquationRealRoots(double a, double b, double c, std::vector<double>& roots) {
  roots.clear();
  const double Q = (std::pow(a, 2) - 3.0 * b) / 9.0;
  const double R = (2.0 * std::pow(a, 3) - 9.0 * a * b + 27.0 * c) / 54.0;
  const double D = std::pow(R, 2) - std::pow(Q, 3);
  if (D > 0.0) {
    // The sign is opposite to R, so the magnitudes add without cancelling and pow gets a positive
    // base. For x^3 - 8, R = -4 and D = 16 give A = 2 and the single root 2.
    const double s = R < 0.0 ? 1.0 : -1.0;
    const double A = s * std::pow(std::abs(R) + std::sqrt(D), 0.3333333333333333);
    roots.push_back(Q / A + A - a / 3.0);
  } else {
    // Three real roots, from angles a third of a turn apart. For a = -6, b = 11, c = -6, Q is 1/3
    // and R is 0, so theta is pi/2 and the roots come out as 1, 2, 3.
    const double theta = std::acos(R / std::sqrt(std::pow(Q, 3)));
    const double m = 2.0 * std::sqrt(Q);
    roots.push_back(-m * std::cos(theta / 3.0) - a / 3.0);
    roots.push_back(-m * std::cos((theta - kTwoPi) / 3.0) - a / 3.0);
    roots.push_back(-m * std::cos((theta + kTwoPi) / 3.0) - a / 3.0);
  }
}

}  // namespace base
}  // namespace korvel
