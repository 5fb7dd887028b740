/*
 * Builds a rigid-body model from a URDF text and computes poses, velocities, Jacobians and
 * dynamics terms from it. Build flattens the link tree into a body list, parents before children,
 * and mirrors it in a KDL tree; MountTool can append one more body. Update stores the joint
 * positions and velocities and derives each body's state in the root link's frame, and the queries
 * read that state, so Update comes first. M, C, g and c also write scratch members, so concurrent
 * use of one model needs a lock.
 */
#include "zum/zum_impl/kdl_model.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <utility>

#include <Eigen/Geometry>
#include <kdl/frames.hpp>
#include <kdl/joint.hpp>
#include <kdl/rigidbodyinertia.hpp>
#include <kdl/rotationalinertia.hpp>
#include <kdl/segment.hpp>
#include <tinyxml2.h>
#include <urdf_model/model.h>
#include <urdf_parser/urdf_parser.h>

namespace korvel {
namespace zum_impl {

namespace {

constexpr const char* kTag = "[korvel::zum::Model] ";

// The matrix form of the cross product: Skew(v) * u equals v x u. With v = (0, 0, 1) and u = (1,
// 0, 0) the product is (0, 1, 0).
Eigen::Matrix3d Skew(const Eigen::Vector3d& v) {
  Eigen::Matrix3d s;
  s << 0.0, -v.z(), v.y(), v.z(), 0.0, -v.x(), -v.y(), v.x(), 0.0;
  return s;
}

// Eigen's quaternion constructor takes w first, hence the changed order of the arguments.
Eigen::Matrix3d ToEigen(const urdf::Rotation& r) {
  // urdf::Rotation holds a quaternion (x, y, z, w).
  return Eigen::Quaterniond(r.w, r.x, r.y, r.z).toRotationMatrix();
}

Eigen::Vector3d ToEigen(const urdf::Vector3& v) { return Eigen::Vector3d(v.x, v.y, v.z); }

KDL::Rotation ToKdl(const Eigen::Matrix3d& r) {
  return KDL::Rotation(r(0, 0), r(0, 1), r(0, 2), r(1, 0), r(1, 1), r(1, 2), r(2, 0), r(2, 1),
                       r(2, 2));
}

KDL::Vector ToKdl(const Eigen::Vector3d& v) { return KDL::Vector(v.x(), v.y(), v.z()); }

// `com` is measured from the link origin and `ic` is taken about the centre of mass. KDL wants the
// three diagonal terms first, then xy, xz and yz; the matrix is symmetric, so its upper half is
// enough.
KDL::RigidBodyInertia ToKdlInertia(double mass, const Eigen::Vector3d& com,
                                   const Eigen::Matrix3d& ic) {
  return KDL::RigidBodyInertia(
      mass, ToKdl(com),
      KDL::RotationalInertia(ic(0, 0), ic(1, 1), ic(2, 2), ic(0, 1), ic(0, 2), ic(1, 2)));
}

// Serves the error text for joints that Build refuses, so the supported types have no name of
// their own here.
const char* JointTypeName(int type) {
  switch (type) {
    case urdf::Joint::FLOATING: return "floating";
    case urdf::Joint::PLANAR: return "planar";
    case urdf::Joint::UNKNOWN: return "unknown";
    default: return "unsupported";
  }
}

// Facts that urdfdom does not keep or does not check: the document order of
// the "joint" elements (urdfdom keeps joints in a name map), and whether every
// "inertial" element holds valid numbers (urdfdom reports a bad one on the
// console but still returns the model).
struct UrdfFacts {
  std::map<std::string, int> joint_order;
  std::string bad_inertial_link;  // first link with an invalid inertial element
};

// True when the text holds exactly `count` finite numbers and nothing but blanks after them. For a
// count of 3, "0 0 1" passes, "0 0" fails because the third read finds no number, and "0 0 1 2"
// fails because "2" is left over. An absent attribute passes only when it is not required.
bool ParseNumbers(const char* text, int count, bool required) {
  if (text == nullptr) return !required;
  const char* p = text;
  for (int i = 0; i < count; ++i) {
    char* end = nullptr;
    const double v = std::strtod(p, &end);
    // strtod leaves `end` at `p` when it finds no number. It also accepts "nan" and "inf" and
    // returns infinity on overflow, which the finite test turns away.
    if (end == p || !std::isfinite(v)) return false;
    p = end;
  }
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
  return *p == '\0';
}

// The mass and all six inertia terms must be present; the origin and each of its two attributes
// may be absent. A mass of zero passes, a negative one does not.
bool InertialValid(const tinyxml2::XMLElement* inertial) {
  const tinyxml2::XMLElement* mass = inertial->FirstChildElement("mass");
  // The order of the tests matters: ParseNumbers refuses an absent value, so the strtod after it
  // is not reached with a null pointer.
  if (mass == nullptr || !ParseNumbers(mass->Attribute("value"), 1, true) ||
      std::strtod(mass->Attribute("value"), nullptr) < 0.0) {
    return false;
  }
  const tinyxml2::XMLElement* inertia = inertial->FirstChildElement("inertia");
  if (inertia == nullptr) return false;
  for (const char* a : {"ixx", "iyy", "izz", "ixy", "ixz", "iyz"}) {
    if (!ParseNumbers(inertia->Attribute(a), 1, true)) return false;
  }
  if (const tinyxml2::XMLElement* origin = inertial->FirstChildElement("origin")) {
    if (!ParseNumbers(origin->Attribute("xyz"), 3, false) ||
        !ParseNumbers(origin->Attribute("rpy"), 3, false)) {
      return false;
    }
  }
  return true;
}

UrdfFacts ReadUrdfFacts(const std::string& urdf) {
  UrdfFacts facts;
  tinyxml2::XMLDocument doc;
  // A text that cannot be read here gives empty facts rather than an error; Build calls this only
  // after urdfdom has accepted the same text.
  if (doc.Parse(urdf.c_str(), urdf.size()) != tinyxml2::XML_SUCCESS) return facts;
  const tinyxml2::XMLElement* robot = doc.FirstChildElement("robot");
  if (robot == nullptr) return facts;
  int index = 0;
  for (const tinyxml2::XMLElement* j = robot->FirstChildElement("joint"); j != nullptr;
       j = j->NextSiblingElement("joint")) {
    const char* name = j->Attribute("name");
    // emplace keeps the first entry of a repeated name. The index still moves on, which may leave
    // a gap but does not change the order.
    if (name != nullptr) facts.joint_order.emplace(name, index++);
  }
  for (const tinyxml2::XMLElement* l = robot->FirstChildElement("link"); l != nullptr;
       l = l->NextSiblingElement("link")) {
    const tinyxml2::XMLElement* inertial = l->FirstChildElement("inertial");
    if (inertial != nullptr && !InertialValid(inertial)) {
      const char* name = l->Attribute("name");
      facts.bad_inertial_link = name != nullptr ? name : "";
      break;
    }
  }
  return facts;
}

bool AllFinite(const KdlTool& tool) {
  return std::isfinite(tool.mass) && tool.com.allFinite() && tool.inertia.allFinite() &&
         tool.tcp.allFinite();
}

// The result of fill(out) on a fresh `Out`.
template <class Out, class Fill>
Out Filled(Fill&& fill) {
  Out out;
  fill(out);
  return out;
}

}  // namespace

// Turns tool parameters given relative to the flange into a tool body whose frame is the TCP.
KdlTool KdlTool::FromParams(const korvel::zum::ToolParams& params) {
  KdlTool tool;
  const auto& t = params.tcp_location;
  // The rotation has to come from a quaternion of unit length, w first: toRotationMatrix does not
  // normalise, and the transpose used below equals the inverse only for a true rotation.
  const Eigen::Matrix3d r = Eigen::Quaterniond(t[3], t[4], t[5], t[6]).toRotationMatrix();
  const Eigen::Vector3d p(t[0], t[1], t[2]);
  tool.tcp.setIdentity();
  tool.tcp.topLeftCorner<3, 3>() = r;
  tool.tcp.topRightCorner<3, 1>() = p;
  const Eigen::Vector3d com(params.CoM[0], params.CoM[1], params.CoM[2]);
  // Moves the centre of mass from flange to TCP coordinates. With no rotation, a TCP at (0, 0,
  // 0.1) and a CoM of (0, 0, 0.06), the result is (0, 0, -0.04).
  tool.com = r.transpose() * (com - p);
  const auto& i = params.inertia;  // xx, yy, zz, xy, xz, yz
  // The inertia is not rotated: MountTool uses it as the tensor about the centre of mass in the
  // axes of the TCP frame.
  tool.inertia << i[0], i[3], i[4], i[3], i[1], i[5], i[4], i[5], i[2];
  tool.mass = params.mass;
  return tool;
}

// Ends with the state of zero positions and velocities in place, so queries give defined results
// before the first Update. A URDF that Build refuses leaves as an exception.
KdlModel::KdlModel(const std::string& urdf, const Eigen::Vector3d& gravity) : gravity_(gravity) {
  Build(urdf);
  AllocateState();
}

KdlModel::KdlModel(const std::string& urdf, const Eigen::Vector3d& gravity, const KdlTool& tool)
    : KdlModel(urdf, gravity) {
  MountTool(tool);
}

KdlModel::~KdlModel() = default;

void KdlModel::Build(const std::string& urdf) {
  urdf::ModelInterfaceSharedPtr model;
  try {
    model = urdf::parseURDF(urdf);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string(kTag) + "Failed to parse the robot URDF: " + e.what());
  }
  if (!model || !model->getRoot()) {
    throw std::runtime_error(std::string(kTag) + "Failed to parse the robot URDF");
  }
  const UrdfFacts facts = ReadUrdfFacts(urdf);
  if (!facts.bad_inertial_link.empty()) {
    throw std::runtime_error(std::string(kTag) + "Failed to parse the robot URDF: link [" +
                             facts.bad_inertial_link + "] has an invalid inertial element");
  }
  const std::map<std::string, int>& doc_order = facts.joint_order;
  // A joint that is missing from the map sorts behind those in it, and the stable sort below keeps
  // urdfdom's order among equals.
  auto order_of = [&doc_order](const urdf::JointSharedPtr& j) {
    auto it = doc_order.find(j->name);
    return it == doc_order.end() ? static_cast<int>(doc_order.size()) : it->second;
  };

  const urdf::LinkConstSharedPtr root = model->getRoot();
  tree_ = std::make_unique<KDL::Tree>(root->name);
  bodies_.clear();
  names_.clear();
  joint_names_.clear();
  limits_.clear();
  coord_body_.clear();

  // The root never moves; its inertia takes no part in the dynamics.
  bodies_.emplace_back();
  // names_ runs parallel to bodies_: the same index means the same link in both, and that index is
  // the link number callers pass to the queries.
  names_.push_back(root->name);

  // Depth-first, children in document order: parents always come before
  // their children in the body list.
  struct Pending {
    urdf::LinkConstSharedPtr link;
    int body;
  };
  std::vector<Pending> stack{{root, 0}};
  while (!stack.empty()) {
    const Pending top = stack.back();
    stack.pop_back();
    std::vector<urdf::JointSharedPtr> joints = top.link->child_joints;
    std::stable_sort(joints.begin(), joints.end(),
                     [&](const urdf::JointSharedPtr& a, const urdf::JointSharedPtr& b) {
                       return order_of(a) < order_of(b);
                     });
    // Pushed in reverse so that the first child is visited first.
    std::vector<Pending> children;
    for (const urdf::JointSharedPtr& joint : joints) {
      const urdf::LinkConstSharedPtr child = model->getLink(joint->child_link_name);
      if (!child) {
        throw std::runtime_error(std::string(kTag) + "Failed to parse the robot URDF: joint [" +
                                 joint->name + "] has no child link");
      }
      Body body;
      body.parent = top.body;
      const urdf::Pose& origin = joint->parent_to_joint_origin_transform;
      body.R0 = ToEigen(origin.rotation);
      body.p0 = ToEigen(origin.position);
      KdlJointLimits limits;
      KDL::Joint kdl_joint(joint->name, KDL::Joint::None);
      const KDL::Frame f_parent_joint(ToKdl(body.R0), ToKdl(body.p0));
      switch (joint->type) {
        case urdf::Joint::FIXED:
          body.kind = JointKind::kFixed;
          break;
        case urdf::Joint::REVOLUTE:
        case urdf::Joint::CONTINUOUS:
        case urdf::Joint::PRISMATIC: {
          const bool prismatic = joint->type == urdf::Joint::PRISMATIC;
          body.kind = prismatic ? JointKind::kPrismatic : JointKind::kRevolute;
          const Eigen::Vector3d axis = ToEigen(joint->axis);
          // Written as a negated comparison so that a NaN length is refused too. An axis such as
          // (0, 0, 2) is accepted and becomes (0, 0, 1) below.
          if (!(axis.norm() > 1e-12) || !axis.allFinite()) {
            throw std::runtime_error(std::string(kTag) + "Failed to parse the robot URDF: joint [" +
                                     joint->name + "] has no valid axis");
          }
          body.axis = axis.normalized();
          // The next free coordinate; dof_ itself moves on further down, once the segment has been
          // added to the tree.
          body.coord = static_cast<int>(dof_);
          if (joint->limits) {
            // A continuous joint turns without end, so its position limits keep the defaults of
            // KdlJointLimits while velocity and effort are still taken over.
            if (joint->type != urdf::Joint::CONTINUOUS) {
              limits.lower = joint->limits->lower;
              limits.upper = joint->limits->upper;
            }
            limits.velocity = joint->limits->velocity;
            limits.effort = joint->limits->effort;
          }
          // KDL expects the joint's origin and axis in the frame of the parent link, so the axis,
          // given in the joint frame, is rotated first.
          kdl_joint = KDL::Joint(joint->name, f_parent_joint.p, f_parent_joint.M * ToKdl(body.axis),
                                 prismatic ? KDL::Joint::TransAxis : KDL::Joint::RotAxis);
          break;
        }
        default:
          throw std::logic_error(std::string(kTag) + "Joint [" + joint->name + "] of type [" +
                                 JointTypeName(joint->type) +
                                 "] is not supported: only revolute, continuous, prismatic and "
                                 "fixed joints are");
      }
      if (child->inertial) {
        const urdf::Inertial& in = *child->inertial;
        const Eigen::Matrix3d r = ToEigen(in.origin.rotation);
        Eigen::Matrix3d i;
        i << in.ixx, in.ixy, in.ixz, in.ixy, in.iyy, in.iyz, in.ixz, in.iyz, in.izz;
        body.mass = in.mass;
        body.com = ToEigen(in.origin.position);
        // The URDF gives the tensor in the axes of the inertial frame; this turns it into the
        // link's axes, still about the centre of mass. A quarter turn about z makes diag(1, 2, 3)
        // into diag(2, 1, 3).
        body.Ic = r * i * r.transpose();
      }
      const KDL::Segment segment(child->name, kdl_joint, f_parent_joint,
                                 ToKdlInertia(body.mass, body.com, body.Ic));
      if (!tree_->addSegment(segment, top.link->name)) {
        throw std::runtime_error(std::string(kTag) + "Failed to parse the robot URDF: link [" +
                                 child->name + "] cannot be added to the tree");
      }
      const int index = static_cast<int>(bodies_.size());
      // Fixed joints take no coordinate. The three lists below therefore have one entry per
      // movable joint, indexed by coordinate, and coord_body_ leads back to the body.
      if (body.coord >= 0) {
        ++dof_;
        joint_names_.push_back(joint->name);
        limits_.push_back(limits);
        coord_body_.push_back(index);
      }
      bodies_.push_back(body);
      names_.push_back(child->name);
      children.push_back({child, index});
    }
    // Siblings have their indices already when their branches are visited. If the root has
    // children A and B and A has a child C, the indices are A = 1, B = 2, C = 3; the reverse push
    // makes A's branch come off the stack before B's.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
}

// Sizes the state and scratch buffers for the present number of bodies and coordinates, so that
// Update can run without resizing. It also puts the joint positions and velocities back to zero,
// so a caller that mounts a tool has to call Update again.
void KdlModel::AllocateState() {
  const auto n = static_cast<Eigen::Index>(dof_);
  const std::size_t nb = bodies_.size();
  q_ = Eigen::VectorXd::Zero(n);
  dq_ = Eigen::VectorXd::Zero(n);
  state_.assign(nb, BodyState());
  jv_.setZero(3, n);
  jw_.setZero(3, n);
  djv_.setZero(3, n);
  djw_.setZero(3, n);
  iw_jw_.setZero(3, n);
  acc_w_.assign(nb, Eigen::Vector3d::Zero());
  acc_v_.assign(nb, Eigen::Vector3d::Zero());
  force_.assign(nb, Eigen::Vector3d::Zero());
  moment_.assign(nb, Eigen::Vector3d::Zero());
  mc_.assign(nb, Eigen::Vector3d::Zero());
  msub_.assign(nb, 0.0);
  Update(q_.data(), dq_.data());
}

// Adds the tool as a body fixed to the flange. The checks and the KDL insertion come before the
// body list is touched, so a refused tool leaves the list as it was. The number of coordinates
// does not change.
void KdlModel::MountTool(const KdlTool& tool) {
  // Refuses a second tool as well as a URDF that already brings a link of the tool's name; either
  // would make lookup by name ambiguous.
  if (has_tool_ || link_index(kToolName) != kNoLink) {
    throw std::runtime_error(std::string(kTag) +
                             "Cannot mount the tool: the robot URDF already has a link named [" +
                             kToolName + "]");
  }
  const int flange = link_index(kFlangeName);
  if (flange == kNoLink) {
    throw std::runtime_error(std::string(kTag) +
                             "Cannot mount the tool: the robot URDF has no link [" + kFlangeName +
                             "]");
  }
  if (!AllFinite(tool) || tool.mass < 0.0) {
    throw std::runtime_error(std::string(kTag) +
                             "Cannot mount the tool: its mass, centre of mass, inertia or TCP is "
                             "not finite, or its mass is negative");
  }
  Body body;
  body.parent = flange;
  body.kind = JointKind::kFixed;
  body.R0 = tool.tcp.topLeftCorner<3, 3>();
  body.p0 = tool.tcp.topRightCorner<3, 1>();
  body.mass = tool.mass;
  body.com = tool.com;
  body.Ic = tool.inertia;
  const KDL::Segment segment(kToolName, KDL::Joint("tool_joint", KDL::Joint::None),
                             KDL::Frame(ToKdl(body.R0), ToKdl(body.p0)),
                             ToKdlInertia(body.mass, body.com, body.Ic));
  if (!tree_->addSegment(segment, kFlangeName)) {
    throw std::runtime_error(std::string(kTag) + "Cannot mount the tool on link [" + kFlangeName +
                             "]");
  }
  // Appended at the end, behind the flange, so parents still precede their children in the list,
  // which the loops in Update, g and c depend on.
  bodies_.push_back(body);
  names_.push_back(kToolName);
  has_tool_ = true;
  AllocateState();
}

// Searches the names in body order and returns kNoLink when none matches; callers must test for
// that before using the result as an index.
int KdlModel::link_index(const std::string& name) const {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return static_cast<int>(i);
  }
  return kNoLink;
}

int KdlModel::coordinate_link(std::size_t i) const {
  if (i >= coord_body_.size()) {
    throw std::out_of_range(std::string(kTag) + "Coordinate index out of range");
  }
  return coord_body_[i];
}

// Link 0, the root, is valid; its Jacobian is all zeros because no joint lies above it.
void KdlModel::CheckLink(int link) const {
  if (link < 0 || static_cast<std::size_t>(link) >= bodies_.size()) {
    throw std::out_of_range(std::string(kTag) + "Link index out of range");
  }
}

// Both pointers must lead to dof_ values, as nothing is checked here; the vector overloads below
// test the sizes first. One pass from the root outwards gives each body its rotation, origin,
// joint axis and velocities.
void KdlModel::Update(const double* q, const double* dq) {
  const std::size_t nb = bodies_.size();
  // AllocateState passes the model's own buffers; std::copy does not allow the destination to
  // start inside the source range, so that copy is skipped.
  if (q != q_.data()) std::copy(q, q + dof_, q_.data());
  if (dq != dq_.data()) std::copy(dq, dq + dof_, dq_.data());
  // Starts at 1 because the root keeps its default state. Parents have smaller indices, so the
  // parent's state read here already belongs to this update.
  for (std::size_t b = 1; b < nb; ++b) {
    const Body& body = bodies_[b];
    const BodyState& parent = state_[static_cast<std::size_t>(body.parent)];
    BodyState& s = state_[b];
    const Eigen::Matrix3d r_joint = parent.R * body.R0;  // joint frame at q = 0
    Eigen::Vector3d r = parent.R * body.p0;               // parent origin -> joint origin
    // The axis needs no joint angle: turning about an axis leaves that axis where it is.
    s.a.noalias() = r_joint * body.axis;
    switch (body.kind) {
      case JointKind::kFixed:
        s.R = r_joint;
        s.w = parent.w;
        s.v = parent.v + parent.w.cross(r);
        break;
      case JointKind::kRevolute: {
        const double qi = q_[body.coord];
        s.R.noalias() = r_joint * Eigen::AngleAxisd(qi, body.axis).toRotationMatrix();
        s.w = parent.w + s.a * dq_[body.coord];
        // The joint's own rate is absent because the body's origin lies on the axis of rotation;
        // it enters through s.w for bodies further out.
        s.v = parent.v + parent.w.cross(r);
        break;
      }
      case JointKind::kPrismatic: {
        const double qi = q_[body.coord];
        s.R = r_joint;
        // The slide has to be added before the velocity is formed, because the parent's rotation
        // acts on the full lever. With an axis along z and qi = 0.2, r grows by (0, 0, 0.2).
        r += s.a * qi;
        s.w = parent.w;
        s.v = parent.v + parent.w.cross(r) + s.a * dq_[body.coord];
        break;
      }
    }
    s.p = parent.p + r;
  }
}

// Both sizes are tested before anything is stored, so a mismatch leaves the state of the previous
// Update in place.
void KdlModel::Update(const std::vector<double>& q, const std::vector<double>& dq) {
  if (q.size() != dof_) {
    throw std::invalid_argument(
        "[korvel::zum::Model::Update] Size of input vector [positions] does not match robot DoF");
  }
  if (dq.size() != dof_) {
    throw std::invalid_argument(
        "[korvel::zum::Model::Update] Size of input vector [velocities] does not match robot DoF");
  }
  Update(q.data(), dq.data());
}

void KdlModel::Update(const Eigen::VectorXd& q, const Eigen::VectorXd& dq) {
  if (static_cast<std::size_t>(q.size()) != dof_) {
    throw std::invalid_argument(
        "[korvel::zum::Model::Update] Size of input vector [positions] does not match robot DoF");
  }
  if (static_cast<std::size_t>(dq.size()) != dof_) {
    throw std::invalid_argument(
        "[korvel::zum::Model::Update] Size of input vector [velocities] does not match robot DoF");
  }
  Update(q.data(), dq.data());
}

Eigen::Matrix4d KdlModel::T(int link) const {
  CheckLink(link);
  const BodyState& s = state_[static_cast<std::size_t>(link)];
  Eigen::Matrix4d t;
  t.topLeftCorner<3, 3>() = s.R;
  t.topRightCorner<3, 1>() = s.p;
  t.row(3) << 0.0, 0.0, 0.0, 1.0;
  return t;
}

// Returns a reference into the state: its value changes with the next Update, and it must not be
// kept across MountTool, which refills that array.
const Eigen::Matrix3d& KdlModel::rotation(int link) const {
  CheckLink(link);
  return state_[static_cast<std::size_t>(link)].R;
}

const Eigen::Vector3d& KdlModel::position(int link) const {
  CheckLink(link);
  return state_[static_cast<std::size_t>(link)].p;
}

const Eigen::Vector3d& KdlModel::linear_velocity(int link) const {
  CheckLink(link);
  return state_[static_cast<std::size_t>(link)].v;
}

const Eigen::Vector3d& KdlModel::angular_velocity(int link) const {
  CheckLink(link);
  return state_[static_cast<std::size_t>(link)].w;
}

template <class F>
void KdlModel::ForEachJointAbove(int b, F&& f) const {
  // Walks from body b to the root, b's own joint included, and passes over fixed joints. Joints
  // off this path do not move b, so the callers zero their output first and those columns stay
  // zero.
  for (int k = b; k > 0; k = bodies_[static_cast<std::size_t>(k)].parent) {
    const Body& body = bodies_[static_cast<std::size_t>(k)];
    if (body.coord < 0) continue;
    f(body, state_[static_cast<std::size_t>(k)]);
  }
}

void KdlModel::PointJacobian(int b, const Eigen::Vector3d& point, Eigen::MatrixXd& jv,
                             Eigen::MatrixXd& jw) const {
  jv.setZero();
  jw.setZero();
  ForEachJointAbove(b, [&](const Body& body, const BodyState& s) {
    if (body.kind == JointKind::kRevolute) {
      // A turning joint moves the point at right angles to its lever. With the axis z through the
      // origin and the point at (0.5, 0, 0), the column is (0, 0.5, 0).
      jv.col(body.coord) = s.a.cross(point - s.p);
      jw.col(body.coord) = s.a;
    } else {
      // A sliding joint moves each point of the body along its axis and turns nothing, so its
      // column in jw stays zero.
      jv.col(body.coord) = s.a;
    }
  });
}

void KdlModel::PointJacobianDot(int b, const Eigen::Vector3d& point,
                                const Eigen::Vector3d& point_vel, Eigen::MatrixXd& djv,
                                Eigen::MatrixXd& djw) const {
  // `point_vel` has to be the velocity of the same point carried along by body b. The columns
  // below are the product rule applied to those of PointJacobian.
  djv.setZero();
  djw.setZero();
  ForEachJointAbove(b, [&](const Body& body, const BodyState& s) {
    const Eigen::Vector3d a_dot = s.w.cross(s.a);  // the axis turns with the body
    if (body.kind == JointKind::kRevolute) {
      djv.col(body.coord) = a_dot.cross(point - s.p) + s.a.cross(point_vel - s.v);
      djw.col(body.coord) = a_dot;
    } else {
      djv.col(body.coord) = a_dot;
    }
  });
}

// J and dJ write their columns straight into the 6 x dof result with
// fixed-size blocks rather than going through PointJacobian(Dot): the
// controllers call them every cycle, and the shared path takes twice as long.
void KdlModel::J(int link, Eigen::MatrixXd& out) const {
  CheckLink(link);
  // Rows 0 to 2 are linear and rows 3 to 5 angular, for the link's origin in the root's axes. A
  // matrix that already has this size is reused without allocation.
  out.setZero(6, static_cast<Eigen::Index>(dof_));
  const BodyState& target = state_[static_cast<std::size_t>(link)];
  ForEachJointAbove(link, [&](const Body& body, const BodyState& s) {
    if (body.kind == JointKind::kRevolute) {
      out.block<3, 1>(0, body.coord) = s.a.cross(target.p - s.p);
      out.block<3, 1>(3, body.coord) = s.a;
    } else {
      out.block<3, 1>(0, body.coord) = s.a;
    }
  });
}

void KdlModel::dJ(int link, Eigen::MatrixXd& out) const {
  CheckLink(link);
  out.setZero(6, static_cast<Eigen::Index>(dof_));
  const BodyState& target = state_[static_cast<std::size_t>(link)];
  ForEachJointAbove(link, [&](const Body& body, const BodyState& s) {
    // s.w includes the joint's own rate, but that part is parallel to s.a and drops out of the
    // cross product.
    const Eigen::Vector3d a_dot = s.w.cross(s.a);
    if (body.kind == JointKind::kRevolute) {
      // Lever and axis both change with time, hence two terms. Together with J this gives the
      // link's acceleration as J * ddq + dJ * dq.
      out.block<3, 1>(0, body.coord) = a_dot.cross(target.p - s.p) + s.a.cross(target.v - s.v);
      out.block<3, 1>(3, body.coord) = a_dot;
    } else {
      out.block<3, 1>(0, body.coord) = a_dot;
    }
  });
}

template <class F>
void KdlModel::ForEachMassiveBody(F&& f) {
  for (std::size_t b = 1; b < bodies_.size(); ++b) {
    const Body& body = bodies_[b];
    // Such a body adds nothing to M or C, so its Jacobian is not computed. The test is for exact
    // zero: a body with inertia but no mass still counts.
    if (body.mass == 0.0 && body.Ic.isZero(0.0)) continue;
    const BodyState& s = state_[b];
    const Eigen::Vector3d rc = s.R * body.com;
    const MassiveBody mb{static_cast<int>(b), body, s, rc, s.p + rc,
                         s.R * body.Ic * s.R.transpose()};
    // Fills the shared jv_ and jw_ for this body's centre of mass before `f` runs; they hold until
    // the next body overwrites them.
    PointJacobian(mb.index, mb.com, jv_, jw_);
    f(mb);
  }
}

void KdlModel::M(Eigen::MatrixXd& out) {
  const auto n = static_cast<Eigen::Index>(dof_);
  out.setZero(n, n);
  // Sums each body's kinetic energy terms, m Jv^T Jv + Jw^T I Jw. For one revolute joint, a mass
  // of 2 at a distance of 0.5 from the axis adds 2 * 0.25 = 0.5, plus the body's own inertia about
  // the axis.
  ForEachMassiveBody([&](const MassiveBody& mb) {
    iw_jw_.noalias() = mb.iw * jw_;
    out.noalias() += (mb.body.mass * jv_).transpose() * jv_;
    out.noalias() += jw_.transpose() * iw_jw_;
  });
}

void KdlModel::C(Eigen::MatrixXd& out) {
  const auto n = static_cast<Eigen::Index>(dof_);
  out.setZero(n, n);
  ForEachMassiveBody([&](const MassiveBody& mb) {
    const BodyState& s = mb.s;
    // The velocity of the centre of mass, not of the link origin, as PointJacobianDot needs the
    // velocity of the very point it is given.
    const Eigen::Vector3d com_vel = s.v + s.w.cross(mb.rc);
    PointJacobianDot(mb.index, mb.com, com_vel, djv_, djw_);
    // C = sum m Jv^T dJv + Jw^T I dJw + Jw^T [w]x I Jw
    out.noalias() += (mb.body.mass * jv_).transpose() * djv_;
    iw_jw_.noalias() = mb.iw * djw_;
    out.noalias() += jw_.transpose() * iw_jw_;
    // This gyroscopic term completes the sum: C * dq then equals the vector from c(), and dM/dt -
    // 2C is skew-symmetric, a property that passivity-based control relies on.
    const Eigen::Matrix3d wi = Skew(s.w) * mb.iw;
    iw_jw_.noalias() = wi * jw_;
    out.noalias() += jw_.transpose() * iw_jw_;
  });
}

void KdlModel::g(Eigen::VectorXd& out) {
  out.setZero(static_cast<Eigen::Index>(dof_));
  const std::size_t nb = bodies_.size();
  for (std::size_t b = 0; b < nb; ++b) {
    const BodyState& s = state_[b];
    msub_[b] = bodies_[b].mass;
    // Mass times position of the centre of mass. Kept unnormalised, it can be summed over a
    // subtree without dividing by a total mass that might be zero.
    mc_[b] = bodies_[b].mass * (s.p + s.R * bodies_[b].com);
  }
  // Subtree sums: children have larger indices than their parents.
  for (std::size_t b = nb - 1; b > 0; --b) {
    // Counting down means that a body's own sum is complete before it is added to its parent.
    const auto p = static_cast<std::size_t>(bodies_[b].parent);
    msub_[p] += msub_[b];
    mc_[p] += mc_[b];
  }
  for (std::size_t b = 1; b < nb; ++b) {
    const Body& body = bodies_[b];
    if (body.coord < 0) continue;
    const BodyState& s = state_[b];
    if (body.kind == JointKind::kRevolute) {
      // The torque that holds the subtree against gravity. A mass of 2 at 0.5 along x, an axis
      // along y and gravity (0, 0, -9.81) give (1, 0, 0) x (0, 0, 9.81) = (0, -9.81, 0), so -9.81.
      out[body.coord] = s.a.dot((mc_[b] - msub_[b] * s.p).cross(-gravity_));
    } else {
      // Only the moved mass counts here, not where it sits. A vertical slide along z with a mass
      // of 2 under the same gravity needs 19.62.
      out[body.coord] = -msub_[b] * s.a.dot(gravity_);
    }
  }
}

// Gets the Coriolis and centrifugal forces by a Newton-Euler recursion, one pass out and one back,
// without forming the matrix that C builds.
void KdlModel::c(Eigen::VectorXd& out) {
  out.setZero(static_cast<Eigen::Index>(dof_));
  const std::size_t nb = bodies_.size();
  acc_w_[0].setZero();
  acc_v_[0].setZero();
  force_[0].setZero();
  moment_[0].setZero();
  // Forward: accelerations at zero joint acceleration and zero gravity.
  for (std::size_t b = 1; b < nb; ++b) {
    const Body& body = bodies_[b];
    const auto p = static_cast<std::size_t>(body.parent);
    const BodyState& ps = state_[p];
    const BodyState& s = state_[b];
    const Eigen::Vector3d r = s.p - ps.p;
    acc_w_[b] = acc_w_[p];
    // The last term is the centripetal part. A parent turning at 2 rad/s about z with r = (0.5, 0,
    // 0) gives (-2, 0, 0), pointing back to the axis.
    acc_v_[b] = acc_v_[p] + acc_w_[p].cross(r) + ps.w.cross(ps.w.cross(r));
    if (body.kind == JointKind::kRevolute) {
      // Even at zero joint acceleration the parent's rotation swings the joint axis round, and
      // with it the angular velocity the joint adds.
      acc_w_[b] += ps.w.cross(s.a) * dq_[body.coord];
    } else if (body.kind == JointKind::kPrismatic) {
      // The Coriolis term of a body sliding on a turning parent: one half comes from the turning
      // axis, the other from the growing lever.
      acc_v_[b] += 2.0 * ps.w.cross(s.a) * dq_[body.coord];
    }
    const Eigen::Vector3d rc = s.R * body.com;
    const Eigen::Vector3d acc_c = acc_v_[b] + acc_w_[b].cross(rc) + s.w.cross(s.w.cross(rc));
    const Eigen::Matrix3d iw = s.R * body.Ic * s.R.transpose();
    force_[b] = body.mass * acc_c;
    // Inertial and gyroscopic moment about the centre of mass; the last term moves it to the
    // body's origin, the point the backward pass works with.
    moment_[b] = iw * acc_w_[b] + s.w.cross(iw * s.w) + rc.cross(force_[b]);
  }
  // Backward: each body's force and moment (about its origin) over its subtree.
  for (std::size_t b = nb - 1; b > 0; --b) {
    const Body& body = bodies_[b];
    const auto p = static_cast<std::size_t>(body.parent);
    if (body.kind == JointKind::kRevolute) {
      // By the time b is reached its children have added their share, so the moment covers the
      // whole subtree. The part along the axis is what the joint carries; the structure takes the
      // rest.
      out[body.coord] = state_[b].a.dot(moment_[b]);
    } else if (body.kind == JointKind::kPrismatic) {
      out[body.coord] = state_[b].a.dot(force_[b]);
    }
    force_[p] += force_[b];
    // The force acts at the child's origin, so its lever to the parent's origin adds a moment of
    // its own.
    moment_[p] += moment_[b] + (state_[b].p - state_[p].p).cross(force_[b]);
  }
}

// The allocating forms of the queries above.
Eigen::MatrixXd KdlModel::J(int link) const {
  return Filled<Eigen::MatrixXd>([&](auto& out) { J(link, out); });
}
Eigen::MatrixXd KdlModel::dJ(int link) const {
  return Filled<Eigen::MatrixXd>([&](auto& out) { dJ(link, out); });
}
Eigen::MatrixXd KdlModel::M() { return Filled<Eigen::MatrixXd>([&](auto& out) { M(out); }); }
Eigen::MatrixXd KdlModel::C() { return Filled<Eigen::MatrixXd>([&](auto& out) { C(out); }); }
Eigen::VectorXd KdlModel::g() { return Filled<Eigen::VectorXd>([&](auto& out) { g(out); }); }
Eigen::VectorXd KdlModel::c() { return Filled<Eigen::VectorXd>([&](auto& out) { c(out); }); }

}  // namespace zum_impl
}  // namespace korvel
