/*
 * Wraps a KdlModel built from data the robot supplies. Reload() fetches tool and URDF through the
 * source, builds a new model and swaps it in; the constructor runs it once, so the queries have a
 * model to work on. Update() sets the joint state, and the dynamics and link queries forward to
 * the same model, with link names resolved to indices first. reachable() and configuration_score()
 * ask the robot instead and do not use the local model. SyncURDF() also leaves it alone and edits
 * a template file.
 */
#include "zum/model.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>
#include <tinyxml2.h>

#include "runtime/base/qel_frame.h"
#include "runtime/base/qel_state.h"
#include "zum/zum_impl/kdl_model.h"
#include "zum/zum_impl/kdl_model_source.h"

namespace korvel {
namespace zum {

namespace {

// Reload() compares the reported tool name with this one exactly; any other name gets a tool body
// mounted.
constexpr const char* kNoTool = "Flange";

// The tool body as the model adds it: its frame is the TCP frame, its centre
// of mass moved into that frame, its inertia taken in the TCP axes as given.
// The TCP goes through QelFrame, which takes the reported quaternion as it is
// (not normalised), like every other frame the robot reports.
korvel::zum_impl::KdlTool ToolBody(const ToolParams& params) {
  korvel::base::QelFrame tcp;
  Eigen::Matrix<double, 7, 1> pose;
  for (int i = 0; i < 7; ++i) pose[i] = params.tcp_location[static_cast<std::size_t>(i)];
  tcp.setPoseVec(pose);
  korvel::zum_impl::KdlTool tool;
  tool.mass = params.mass;
  // The inverse takes the centre of mass from the frame in which the TCP pose is given into the
  // TCP frame. With an unrotated TCP at z = 0.10 and the centre at z = 0.04, the result is z =
  // -0.06.
  tool.com = tcp.inverse() * Eigen::Vector3d(params.CoM[0], params.CoM[1], params.CoM[2]);
  const auto& i = params.inertia;  // xx, yy, zz, xy, xz, yz
  // Eigen fills the matrix row by row, so each off-diagonal value appears twice to keep it
  // symmetric: xy, i[3], goes to (0,1) and (1,0).
  tool.inertia << i[0], i[3], i[4], i[3], i[1], i[5], i[4], i[5], i[2];
  tool.tcp = tcp.getHomo();
  return tool;
}

// Joins the pieces without a separator, as they are consecutive parts of one XML text. The sizes
// are summed first so that the string is allocated once.
std::string Concatenate(const std::vector<std::string>& pieces) {
  std::string text;
  std::size_t size = 0;
  for (const std::string& p : pieces) size += p.size();
  text.reserve(size);
  for (const std::string& p : pieces) text += p;
  return text;
}

// `tag` is the name of the public method that was called, so the message points to the caller's
// own call.
std::string NoSuchLink(const char* tag, const std::string& name) {
  return std::string("[korvel::zum::Model::") + tag + "] The specified link [" + name +
         "] does not exist";
}

}  // namespace

// State behind Model. `model` is null until the first Reload() succeeds, and the query methods
// dereference it without a check.
class Model::Impl {
 public:
  Impl(std::shared_ptr<korvel::zum_impl::KdlModelSource> src, const Eigen::Vector3d& g)
      : gravity(g), source(std::move(src)) {}
  virtual ~Impl() = default;

  void Reload();
  // The name is looked up on each call, so no index is carried over a Reload() that may change the
  // links.
  int Link(const char* tag, const std::string& name) const {
    const int index = model->link_index(name);
    if (index == korvel::zum_impl::KdlModel::kNoLink) {
      throw std::invalid_argument(NoSuchLink(tag, name));
    }
    return index;
  }

  // The model, replaced as a whole by a successful Reload().
  std::unique_ptr<korvel::zum_impl::KdlModel> model;
  // The real gravity vector, m/s^2, in the robot's base frame.
  Eigen::Vector3d gravity;
  // The robot's remote procedures (shares the robot's client).
  std::shared_ptr<korvel::zum_impl::KdlModelSource> source;
};

void Model::Impl::Reload() {
  // Everything is built into locals; the model is replaced only at the end,
  // so a failure leaves the previous model whole.
  std::string tool_name;
  ToolParams tool;
  if (!_IsQelOk(source->RequestToolParams(tool_name, tool))) {
    throw std::runtime_error("[korvel::zum::Model] Failed to sync tool model data from server");
  }
  spdlog::debug("[korvel::zum::Model::Reload] Synced tool model data from server");

  std::vector<std::string> pieces;
  if (_IsQelFailure(source->RequestUrdf(pieces))) {
    throw std::runtime_error("[korvel::zum::Model] Failed to sync robot model data from server");
  }
  spdlog::debug("[korvel::zum::Model::Reload] Synced robot model data from server");

  auto fresh = std::make_unique<korvel::zum_impl::KdlModel>(Concatenate(pieces), gravity);
  const std::size_t dof = source->RobotDof();
  // Stops a description whose joint count differs from the robot's before it replaces the current
  // model. reachable() checks its seed against the same RobotDof().
  if (fresh->dof() != dof) {
    throw std::logic_error(
        "[korvel::zum::Model] Incorrect robot degrees of freedom parsed from URDF: [" +
        std::to_string(static_cast<long long>(fresh->dof())) + "], expecting [" +
        std::to_string(static_cast<unsigned long long>(dof)) + "]");
  }
  // Every movable joint the model accepts (revolute, continuous, prismatic)
  // is one coordinate, in body order; other joint types were refused above.

  if (tool_name != kNoTool) {
    // The tool goes onto the fresh model, so repeated reloads replace the tool rather than stack
    // bodies.
    fresh->MountTool(ToolBody(tool));
    spdlog::debug("[korvel::zum::Model] Robot tool detected, including new tool model");
  } else {
    spdlog::debug("[korvel::zum::Model] No end-effector tool installed");
  }
  // The old model is destroyed here, and the joint state from earlier Update() calls goes with it.
  // Call Update() again before reading results.
  model = std::move(fresh);
  spdlog::debug("[korvel::zum::Model] Reload complete");
}

Model::Model(std::shared_ptr<korvel::zum_impl::KdlModelSource> source,
             const Eigen::Vector3d& gravity)
    : pimpl_(std::make_unique<Impl>(std::move(source), gravity)) {
  // If this throws, the constructor fails and pimpl_ is released as an already built member, so no
  // Model without a kinematic model comes out.
  pimpl_->Reload();
}

// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
Model::~Model() = default;

void Model::Reload() { pimpl_->Reload(); }

void Model::Update(const std::vector<double>& positions, const std::vector<double>& velocities) {
  pimpl_->model->Update(positions, velocities);
}

Eigen::MatrixXd Model::M() { return pimpl_->model->M(); }

Eigen::MatrixXd Model::C() { return pimpl_->model->C(); }

Eigen::VectorXd Model::g() { return pimpl_->model->g(); }

Eigen::VectorXd Model::c() { return pimpl_->model->c(); }

Eigen::MatrixXd Model::J(const std::string& link_name) {
  // Link() throws std::invalid_argument for an unknown name before the model is asked; dJ() and
  // T() work the same way.
  return pimpl_->model->J(pimpl_->Link("J", link_name));
}

Eigen::MatrixXd Model::dJ(const std::string& link_name) {
  return pimpl_->model->dJ(pimpl_->Link("dJ", link_name));
}

Eigen::Matrix4d Model::T(const std::string& link_name) {
  return pimpl_->model->T(pimpl_->Link("T", link_name));
}

std::vector<std::string> Model::link_names() const { return pimpl_->model->link_names(); }

std::pair<bool, std::vector<double>> Model::reachable(const std::array<double, 7>& pose,
                                                      const std::vector<double>& seed_positions,
                                                      bool query_flag) const {
  // Checked before the request, so a seed of the wrong length never reaches the robot.
  if (seed_positions.size() != pimpl_->source->RobotDof()) {
    throw std::invalid_argument(
        "[korvel::zum::Model::reachable] Size of input vector [seed_positions] does not match "
        "robot DoF");
  }
  std::pair<bool, std::vector<double>> result(false, std::vector<double>());
  // A failed request throws, so it cannot be mistaken for the answer that the pose is unreachable.
  if (!_IsQelOk(pimpl_->source->RequestReachability(pose, seed_positions, query_flag, result))) {
    throw std::runtime_error("[korvel::zum::Model::reachable] No reply from the robot");
  }
  return result;
}

std::pair<double, double> Model::configuration_score() const {
  std::array<double, 3> translational{};
  std::array<double, 3> rotational{};
  if (!_IsQelOk(pimpl_->source->RequestManipulability(translational, rotational))) {
    throw std::runtime_error("[korvel::zum::Model::configuration_score] No reply from the robot");
  }
  // Only the third element of each array enters the score.
  const double v = translational[2];
  const double w = rotational[2];
  // Piecewise linear with joints at 20 and 40: 0.04 gives 10, 0.08 gives 20, 0.115 gives 30, 0.15
  // gives 40 and 0.185 gives 70. From 0.22 on the result is capped at 100. Negative values and NaN
  // match no branch and stay 0.
  double trans = 0.0;
  if (v >= 0.15) {
    trans = std::min(100.0, 40.0 + 60.0 * (v - 0.15) / 0.07);
  } else if (v >= 0.08) {
    trans = 20.0 + 20.0 * (v - 0.08) / (0.15 - 0.08);
  } else if (v >= 0.0) {
    trans = 20.0 * v / 0.08;
  }
  // Same shape with other limits: 0.08 gives 20, 0.19 gives 30, 0.3 gives 40, 0.525 gives 70, and
  // the cap is reached at 0.75. Neighbouring pieces meet at the same score, so a changed limit
  // must be changed in both.
  double rot = 0.0;
  if (w >= 0.3) {
    rot = std::min(100.0, 40.0 + 60.0 * (w - 0.3) / 0.45);
  } else if (w >= 0.08) {
    rot = 20.0 + 20.0 * (w - 0.08) / (0.3 - 0.08);
  } else if (w >= 0.0) {
    rot = 20.0 * w / 0.08;
  }
  return {trans, rot};
}

// Edits the template in memory and saves it at the end, so a failure to load, fetch or parse
// leaves the file on disk untouched.
void Model::SyncURDF(const std::string& template_urdf_path) {
  const std::string tag = "[korvel::zum::Model::SyncURDF] ";
  tinyxml2::XMLDocument templ;
  if (templ.LoadFile(template_urdf_path.c_str()) != tinyxml2::XML_SUCCESS) {
    std::cerr << "Error loading template URDF" << std::endl;
    throw std::invalid_argument(tag + "Failed to load template URDF at [" + template_urdf_path +
                                "]");
  }
  tinyxml2::XMLElement* templ_robot = templ.FirstChildElement("robot");
  if (templ_robot == nullptr) {
    throw std::invalid_argument(tag + "Template URDF at [" + template_urdf_path +
                                "] has no robot element");
  }

  std::vector<std::string> pieces;
  if (_IsQelFailure(pimpl_->source->RequestUrdf(pieces))) {
    throw std::runtime_error(tag + "Failed to obtain the actual URDF from server");
  }
  const std::string text = Concatenate(pieces);
  tinyxml2::XMLDocument actual;
  if (actual.Parse(text.c_str(), text.size()) != tinyxml2::XML_SUCCESS) {
    throw std::runtime_error(tag + "Failed to parse the actual URDF obtained from server");
  }
  const tinyxml2::XMLElement* actual_robot = actual.FirstChildElement("robot");
  if (actual_robot == nullptr) {
    throw std::runtime_error(tag + "The actual URDF obtained from server has no robot element");
  }

  // Joints are matched by name among the direct children of the two robot elements. A joint found
  // on one side only is skipped, so template joints unknown to the robot keep their origins.
  for (const tinyxml2::XMLElement* joint = actual_robot->FirstChildElement("joint");
       joint != nullptr; joint = joint->NextSiblingElement("joint")) {
    const char* name = joint->Attribute("name");
    if (name == nullptr) continue;
    for (tinyxml2::XMLElement* target = templ_robot->FirstChildElement("joint");
         target != nullptr; target = target->NextSiblingElement("joint")) {
      const char* target_name = target->Attribute("name");
      if (target_name == nullptr || std::string(target_name) != name) continue;
      const tinyxml2::XMLElement* origin = joint->FirstChildElement("origin");
      tinyxml2::XMLElement* target_origin = target->FirstChildElement("origin");
      // Both attributes are copied or neither, so a joint never ends up with a new position and an
      // old rotation. A missing origin element in the template is not created.
      if (origin != nullptr && target_origin != nullptr && origin->Attribute("rpy") != nullptr &&
          origin->Attribute("xyz") != nullptr) {
        // The values are copied as text, which keeps the robot's digits without rounding.
        target_origin->SetAttribute("rpy", origin->Attribute("rpy"));
        target_origin->SetAttribute("xyz", origin->Attribute("xyz"));
      }
      // The first template joint with the name ends the search, even when its origin could not be
      // copied.
      break;
    }
  }

  // false selects tinyxml2's indented output instead of the compact one. The file is rewritten
  // even when no joint matched.
  if (templ.SaveFile(template_urdf_path.c_str(), false) != tinyxml2::XML_SUCCESS) {
    throw std::runtime_error(tag + "Failed to save updated URDF to [" + template_urdf_path + "]");
  }
}

}  // namespace zum

namespace zum_impl {

std::unique_ptr<korvel::zum::Model> KdlModelAccess::Make(std::shared_ptr<KdlModelSource> source,
                                                         const Eigen::Vector3d& gravity) {
  // The constructor is private and open to this class as a friend; std::make_unique could not call
  // it, hence the plain new.
  return std::unique_ptr<korvel::zum::Model>(new korvel::zum::Model(std::move(source), gravity));
}

}  // namespace zum_impl
}  // namespace korvel
