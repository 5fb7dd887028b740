// Vector geometry, quaternion algebra and interpolation, and small numeric
// helpers. All functions are stateless; none logs or locks.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/SparseCore>

namespace korvel {
namespace base {

// ---- geometry and comparison ----
double _ComputeVectorAngle(const Eigen::Vector3d& a, const Eigen::Vector3d& b);
Eigen::Matrix3d _ComputeRotationMatrix(const Eigen::Vector3d& a, const Eigen::Vector3d& b);
bool _Is3PtCollinear(const Eigen::Vector3d& p1, const Eigen::Vector3d& p2, const Eigen::Vector3d& p3);
Eigen::Matrix3d _SkewSymmetricMatrix(const Eigen::Vector3d& v);
Eigen::Matrix3f _SkewSymmetricMatrix(const Eigen::Vector3f& v);
bool _IsEqualWithinTolerance(const Eigen::VectorXd& a, const Eigen::VectorXd& b, double tolerance);
// lhs >= rhs element by element; throws std::invalid_argument on a size mismatch.
bool operator>(const Eigen::VectorXd& lhs, const Eigen::VectorXd& rhs);
// lhs <= rhs element by element; throws std::invalid_argument on a size mismatch.
bool operator<(const Eigen::VectorXd& lhs, const Eigen::VectorXd& rhs);
Eigen::VectorXd _SoftNorm(const Eigen::VectorXd& v, double k);
void _FindNonZeroElements(const Eigen::SparseMatrix<double, Eigen::ColMajor, int>& m,
                          Eigen::VectorXi* vr, Eigen::VectorXi* vc, Eigen::VectorXd* vs);

// ---- quaternions, written (w, x, y, z) ----
double _ComputeQuatDistanceVec(const Eigen::Vector4d& p, const Eigen::Vector4d& q);
double _ComputeQuatDistance(const Eigen::Quaterniond& p, const Eigen::Quaterniond& q);
bool _IsUnitQuaternion(const Eigen::Quaterniond& q);
Eigen::Quaterniond _PureQuaternion(const Eigen::Vector3d& v);
Eigen::Quaterniond _QuaternionLogarithm(const Eigen::Quaterniond& q);
Eigen::Quaterniond _QuaternionExponential(const Eigen::Quaterniond& q);
Eigen::Quaterniond _QuaternionPow(const Eigen::Quaterniond& q, double p);
Eigen::Quaterniond operator+(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b);
Eigen::Quaterniond operator-(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b);
Eigen::Quaterniond operator-(const Eigen::Quaterniond& q);
Eigen::Quaterniond operator*(const Eigen::Quaterniond& q, double s);
Eigen::Quaterniond operator/(const Eigen::Quaterniond& q, double s);
Eigen::Quaterniond _InterpolateQuaternion(const Eigen::Quaterniond& q0, const Eigen::Quaterniond& q1,
                                          double t);
Eigen::Quaterniond _SlerpQuaternion(const Eigen::Quaterniond& q0, const Eigen::Quaterniond& q1,
                                    double t, bool shortestPath);
Eigen::Quaterniond _SquadQuaternion(const Eigen::Quaterniond& q0, const Eigen::Quaterniond& q1,
                                    const Eigen::Quaterniond& q2, const Eigen::Quaterniond& q3,
                                    double t);
Eigen::Quaterniond _SquadFirstDerivative(const Eigen::Quaterniond& q0, const Eigen::Quaterniond& q1,
                                         const Eigen::Quaterniond& q2, const Eigen::Quaterniond& q3,
                                         double t);

// ---- scalars ----

constexpr double kTwoPi = 6.283185307179586;

int _RoundToInt(double v);
int _RoundToInt(float v);
int _FloorToInt(double v);
int _FloorToInt(float v);
double _Wrap(double x, double lo, double hi);
double _Smoothstep(double e0, double e1, double x);
std::uint32_t _Factorial(std::uint32_t n);
// Real roots of x^3 + a x^2 + b x + c, appended to `roots` after clearing it.
void _CubicEquationRealRoots(double a, double b, double c, std::vector<double>& roots);

}  // namespace base
}  // namespace korvel
