// A rigid transform: rotation, translation and a remembered set of ZYX Euler
// angles (degrees) for display.
#pragma once

#include <string>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace korvel {
namespace base {

class QelFrame {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  QelFrame();
  QelFrame(const Eigen::Vector3d& translation, const Eigen::Matrix3d& rotation);
  QelFrame(const QelFrame& other);
  QelFrame& operator=(const QelFrame& other);
  virtual ~QelFrame() {}

  // Exact equality of translation, rotation and user angles.
  bool operator==(const QelFrame& other);

  // R p + t.
  Eigen::Vector3d operator*(const Eigen::Vector3d& p) const;
  // Composition this * other; the result's user angles are zero.
  QelFrame operator*(const QelFrame& other) const;
  // The inverse transform; its user angles are zero.
  QelFrame inverse() const;

  Eigen::Quaterniond getQuat() const;
  Eigen::Vector4d getQuatVec() const;   // (w, x, y, z)
  Eigen::Matrix<double, 7, 1> getPoseVec() const;  // (x, y, z, qw, qx, qy, qz)
  Eigen::Vector3d getEulerAngleZYX() const;  // radians, about Z, Y, X

  void setRotVec(const Eigen::Vector4d& quat);  // (w, x, y, z), not normalised
  void setPoseVec(const Eigen::Matrix<double, 7, 1>& pose);
  void setAxisAngleRotation(const Eigen::Vector3d& axisAngle);
  void clear();

  Eigen::Matrix4d getHomo() const;

  Eigen::Vector3d computeEulerAngleDistance(const QelFrame& other) const;
  double computePosDistance(const QelFrame& other) const;
  bool isEqual(const QelFrame& other, double posTolerance, double oriTolerance) const;

  void updateUserEulerAngle();
  Eigen::Vector3d getUserEulerAngleZYX();  // degrees
  void setEulerAngleZYX(double a, double b, double g);        // radians
  void setUserEulerAngleZYX(double a, double b, double g);    // degrees

  std::string str() const;

  // (t_A - t_B, rotation vector of R_B^T R_A expressed in B's base frame).
  Eigen::Matrix<double, 6, 1> operator-(const QelFrame& other) const;
  Eigen::Matrix<double, 6, 1> computeRelativeVelocity(const QelFrame& other, double dt) const;

  void orthonormalizeRotationMatrix();

  const Eigen::Matrix3d& rotation() const { return m_rotation; }
  const Eigen::Vector3d& translation() const { return m_translation; }

 private:
  Eigen::Matrix3d m_rotation;
  Eigen::Vector3d m_translation;
  Eigen::Vector3d m_userEulerAngle;
};

}  // namespace base
}  // namespace korvel
