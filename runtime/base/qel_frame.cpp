/*
 * Does rigid-transform arithmetic on a 3x3 rotation matrix and a translation vector. Quaternions,
 * rotation vectors and radian Euler angles are derived from the matrix on request, and the setters
 * turn such inputs back into a matrix. Beside it the frame remembers Euler angles in degrees,
 * because extraction from the matrix may yield a different triple than the one a caller set.
 * Composed and inverted frames start with zero angles, which are filled in when first asked for.
 */
#include "runtime/base/qel_frame.h"

#include <cmath>
#include <sstream>

#include <Eigen/QR>

#include "runtime/base/math_utils.h"

namespace korvel {
namespace base {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kRadToDeg = 57.29577951308232;
constexpr double kDegToRad = 0.017453292519943295;

// Rotation matrix to quaternion, trace method, no normalisation.
Eigen::Vector4d MatrixToQuatVec(const Eigen::Matrix3d& R) {
  double q[3];
  double w;
  const double trace = R(0, 0) + R(1, 1) + R(2, 2);
  // For a rotation matrix trace + 1 equals 4w², so the root here is above 1 and the division below
  // is well conditioned. The identity has trace 3, giving s = 2 and w = 1.
  if (trace > 0.0) {
    double s = std::sqrt(trace + 1.0);
    w = 0.5 * s;
    s = 0.5 / s;
    q[0] = (R(2, 1) - R(1, 2)) * s;
    q[1] = (R(0, 2) - R(2, 0)) * s;
    q[2] = (R(1, 0) - R(0, 1)) * s;
  } else {
    // Here w is small, so the largest diagonal entry selects the largest vector component, which
    // keeps the divisor at 1 or more for a rotation. A half turn about Z, diag(-1, -1, 1), gives i
    // = 2, s = 2, q[2] = 1 and w = 0.
    int i = 0;
    if (R(1, 1) > R(0, 0)) i = 1;
    if (R(2, 2) > R(i, i)) i = 2;
    const int j = (i + 1) % 3;
    const int k = (j + 1) % 3;
    double s = std::sqrt(R(i, i) - R(j, j) - R(k, k) + 1.0);
    q[i] = 0.5 * s;
    s = 0.5 / s;
    w = (R(k, j) - R(j, k)) * s;
    q[j] = (R(j, i) + R(i, j)) * s;
    q[k] = (R(k, i) + R(i, k)) * s;
  }
  return Eigen::Vector4d(w, q[0], q[1], q[2]);
}

// Expects a unit quaternion and does not check it: (0, 0, 0, 2) would give R(0, 0) = 1 - 8 = -7.
Eigen::Matrix3d QuatVecToMatrix(const Eigen::Vector4d& qv) {
  const double w = qv[0], x = qv[1], y = qv[2], z = qv[3];
  Eigen::Matrix3d R;
  R(0, 0) = 1.0 - 2.0 * (y * y + z * z);
  R(0, 1) = 2.0 * (x * y - w * z);
  R(0, 2) = 2.0 * (x * z + w * y);
  R(1, 0) = 2.0 * (x * y + w * z);
  R(1, 1) = 1.0 - 2.0 * (x * x + z * z);
  R(1, 2) = 2.0 * (y * z - w * x);
  R(2, 0) = 2.0 * (x * z - w * y);
  R(2, 1) = 2.0 * (y * z + w * x);
  R(2, 2) = 1.0 - 2.0 * (x * x + y * y);
  return R;
}

// Angle times axis of the rotation held by a (not necessarily unit) quaternion.
Eigen::Vector3d QuatVecToRotationVector(const Eigen::Vector4d& qv) {
  const Eigen::Vector3d v(qv[1], qv[2], qv[3]);
  const double n = v.norm();
  if (n == 0.0) return Eigen::Vector3d::Zero();
  // The length of the quaternion cancels in atan2. Taking |w| keeps the angle within [0, pi], and
  // the axis is reversed below when w is negative, as q and -q are the same rotation: (-0.707, 0,
  // 0, 0.707) becomes -pi/2 about Z.
  const double angle = 2.0 * std::atan2(n, std::abs(qv[0]));
  Eigen::Vector3d axis = v / n;
  if (qv[0] < 0.0) axis = -axis;
  return angle * axis;
}

// Builds Rz(a) * Ry(b) * Rx(g) from half-angle quaternions, so a vector is turned about X first
// and about Z last.
Eigen::Matrix3d EulerZYXToMatrix(double a, double b, double g) {
  const Eigen::Quaterniond qz(std::cos(a / 2.0), 0.0, 0.0, std::sin(a / 2.0));
  const Eigen::Quaterniond qy(std::cos(b / 2.0), 0.0, std::sin(b / 2.0), 0.0);
  const Eigen::Quaterniond qx(std::cos(g / 2.0), std::sin(g / 2.0), 0.0, 0.0);
  const Eigen::Quaterniond q = qz * qy * qx;
  return QuatVecToMatrix(Eigen::Vector4d(q.w(), q.x(), q.y(), q.z()));
}

}  // namespace

QelFrame::QelFrame()
    : m_rotation(Eigen::Matrix3d::Identity()),
      m_translation(Eigen::Vector3d::Zero()),
      m_userEulerAngle(Eigen::Vector3d::Zero()) {}

QelFrame::QelFrame(const Eigen::Vector3d& translation, const Eigen::Matrix3d& rotation)
    : m_rotation(rotation), m_translation(translation), m_userEulerAngle(Eigen::Vector3d::Zero()) {
  updateUserEulerAngle();
}

QelFrame::QelFrame(const QelFrame& other)
    : m_rotation(other.m_rotation), m_translation(other.m_translation), m_userEulerAngle(other.m_userEulerAngle) {}

QelFrame& QelFrame::operator=(const QelFrame& other) {
  if (this != &other) {
    m_rotation = other.m_rotation;
    m_translation = other.m_translation;
    m_userEulerAngle = other.m_userEulerAngle;
  }
  return *this;
}

bool QelFrame::operator==(const QelFrame& other) {
  return m_translation == other.m_translation && m_rotation == other.m_rotation &&
         m_userEulerAngle == other.m_userEulerAngle;
}

Eigen::Vector3d QelFrame::operator*(const Eigen::Vector3d& p) const { return m_rotation * p + m_translation; }

// Applies `other` first, then this frame. The angles of `out` stay zero, which makes
// getUserEulerAngleZYX() compute them on demand.
QelFrame QelFrame::operator*(const QelFrame& other) const {
  QelFrame out;
  out.m_rotation = m_rotation * other.m_rotation;
  out.m_translation = m_rotation * other.m_translation + m_translation;
  return out;
}

QelFrame QelFrame::inverse() const {
  QelFrame out;
  // The transpose equals the inverse only while the matrix is orthonormal.
  out.m_rotation = m_rotation.transpose();
  out.m_translation = -(out.m_rotation * m_translation);
  return out;
}

Eigen::Quaterniond QelFrame::getQuat() const {
  const Eigen::Vector4d v = MatrixToQuatVec(m_rotation);
  return Eigen::Quaterniond(v[0], v[1], v[2], v[3]);
}

Eigen::Vector4d QelFrame::getQuatVec() const { return MatrixToQuatVec(m_rotation); }

Eigen::Matrix<double, 7, 1> QelFrame::getPoseVec() const {
  Eigen::Matrix<double, 7, 1> pose;
  pose.head<3>() = m_translation;
  pose.tail<4>() = getQuatVec();
  return pose;
}

Eigen::Vector3d QelFrame::getEulerAngleZYX() const {
  const Eigen::Matrix3d& R = m_rotation;
  double a = std::atan2(R(1, 0), R(0, 0));
  double c2 = std::sqrt(R(2, 2) * R(2, 2) + R(2, 1) * R(2, 1));
  // Moves a into [0, pi] and flips the sign of c2 to keep the same rotation. A turn of -90 degrees
  // about Z therefore reads as a = 90 with b and g at 180 degrees in magnitude.
  if (a < 0.0) {
    a += kPi;
    c2 = -c2;
  }
  const double b = std::atan2(-R(2, 0), c2);
  const double s = std::sin(a);
  const double c = std::cos(a);
  // Uses the a just found instead of R(2, 1) and R(2, 2), which both vanish when b is a quarter
  // turn.
  const double g = std::atan2(s * R(0, 2) - c * R(1, 2), c * R(1, 1) - s * R(0, 1));
  return Eigen::Vector3d(a, b, g);
}

void QelFrame::setRotVec(const Eigen::Vector4d& quat) {
  m_rotation = QuatVecToMatrix(quat);
  updateUserEulerAngle();
}

void QelFrame::setPoseVec(const Eigen::Matrix<double, 7, 1>& pose) {
  m_translation = pose.head<3>();
  setRotVec(pose.tail<4>());
}

void QelFrame::setAxisAngleRotation(const Eigen::Vector3d& v) {
  const double theta = v.norm();
  Eigen::Vector3d n = Eigen::Vector3d::Zero();
  // A zero vector has no axis; n then stays zero and, with c = 1 and s = 0, the formula yields the
  // identity.
  if (v.squaredNorm() > 0.0) n = v / theta;
  const double c = std::cos(theta);
  const double s = std::sin(theta);
  m_rotation = c * Eigen::Matrix3d::Identity() + (1.0 - c) * n * n.transpose() + s * _SkewSymmetricMatrix(n);
}

void QelFrame::clear() {
  m_rotation.setIdentity();
  m_translation.setZero();
  m_userEulerAngle.setZero();
}

Eigen::Matrix4d QelFrame::getHomo() const {
  Eigen::Matrix4d h = Eigen::Matrix4d::Identity();
  h.topLeftCorner<3, 3>() = m_rotation;
  h.topRightCorner<3, 1>() = m_translation;
  return h;
}

Eigen::Vector3d QelFrame::computeEulerAngleDistance(const QelFrame& other) const {
  // Compares angle by angle, not as one rotation: g going from -170 to 170 degrees differs by 340,
  // which wraps to -20.
  Eigen::Vector3d d = other.getEulerAngleZYX() - getEulerAngleZYX();
  for (int i = 0; i < 3; ++i) {
    // Differences of angles that each lie within [-pi, pi] stay within
    // [-2 pi, 2 pi]; both ends are wrapped back into [-pi, pi].
    if (d[i] < -kPi) d[i] += kTwoPi;
    else if (d[i] > kPi) d[i] -= kTwoPi;
  }
  return d;
}

double QelFrame::computePosDistance(const QelFrame& other) const {
  return (other.m_translation - m_translation).norm();
}

bool QelFrame::isEqual(const QelFrame& other, double posTolerance, double oriTolerance) const {
  // Written so that a NaN anywhere makes the frames unequal.
  const double d = (m_translation - other.m_translation).norm();
  // A plain d > posTolerance would be false for NaN and let it through. The remembered angles play
  // no part here, unlike in operator==.
  if (!(d <= posTolerance)) return false;
  return _ComputeQuatDistanceVec(getQuatVec(), other.getQuatVec()) <= oriTolerance;
}

void QelFrame::updateUserEulerAngle() { m_userEulerAngle = getEulerAngleZYX() * kRadToDeg; }

Eigen::Vector3d QelFrame::getUserEulerAngleZYX() {
  // Near-zero angles count as not filled in yet. A frame that truly has no rotation is merely
  // recomputed to zero again.
  if (m_userEulerAngle.norm() < 1e-9) updateUserEulerAngle();
  return m_userEulerAngle;
}

void QelFrame::setEulerAngleZYX(double a, double b, double g) {
  m_rotation = EulerZYXToMatrix(a, b, g);
  // Keeps the caller's angles rather than extracting them again, so -90 about Z is remembered as
  // -90.
  m_userEulerAngle = Eigen::Vector3d(a, b, g) * kRadToDeg;
}

void QelFrame::setUserEulerAngleZYX(double a, double b, double g) {
  m_userEulerAngle = Eigen::Vector3d(a, b, g);
  m_rotation = EulerZYXToMatrix(a * kDegToRad, b * kDegToRad, g * kDegToRad);
}

// Derives both angle listings from the matrix, so the printed degrees can differ from the
// remembered ones.
std::string QelFrame::str() const {
  std::ostringstream os;
  const Eigen::Vector3d e = getEulerAngleZYX();
  os << "\ntranslation = " << m_translation.transpose() << "\nrotation = \n"
     << m_rotation << "\nEulerAngleFromRot (rad) = \n"
     << e << "\nUserEulerAngle (deg) = \n"
     << (e * kRadToDeg);
  return os.str();
}

Eigen::Matrix<double, 6, 1> QelFrame::operator-(const QelFrame& other) const {
  Eigen::Matrix<double, 6, 1> out;
  out.head<3>() = m_translation - other.m_translation;
  const Eigen::Matrix3d M = other.m_rotation.transpose() * m_rotation;
  // M is the turn from `other` to this frame in the axes of `other`; the left factor re-expresses
  // its vector in the common base axes.
  out.tail<3>() = other.m_rotation * QuatVecToRotationVector(MatrixToQuatVec(M));
  return out;
}

// Both halves are divided by dt without a check, so dt must not be zero.
Eigen::Matrix<double, 6, 1> QelFrame::computeRelativeVelocity(const QelFrame& other, double dt) const {
  const Eigen::Matrix3d Rinv = m_rotation.inverse();
  Eigen::Matrix<double, 6, 1> out;
  out.head<3>() = Rinv * (m_translation - other.m_translation) / dt;
  out.tail<3>() = QuatVecToRotationVector(MatrixToQuatVec(Rinv * other.m_rotation)) / dt;
  return out;
}

void QelFrame::orthonormalizeRotationMatrix() {
  Eigen::HouseholderQR<Eigen::Matrix3d> qr(m_rotation);
  Eigen::Matrix3d Q = qr.householderQ() * Eigen::Matrix3d::Identity();
  for (int c = 0; c < 3; ++c) {
    // QR fixes each column only up to its sign. Flipping those that point away from the original
    // column keeps the result near the input instead of mirroring an axis.
    if (Q.col(c).dot(m_rotation.col(c)) < 0.0) Q.col(c) = -Q.col(c);
  }
  m_rotation = Q;
}

}  // namespace base
}  // namespace korvel
