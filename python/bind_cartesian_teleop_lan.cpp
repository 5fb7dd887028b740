// CartesianTeleopLAN: Cartesian-space teleoperation of robot pairs on one
// LAN. Every method forwards to exactly one operation of
// korvel::vyt::CartesianTeleopLAN on the caller's thread, with the
// interpreter lock held. The binding turns lists into the controller's
// fixed-size arrays, testing each length first (RuntimeError); everything
// else is the controller's to check.
#include "python/conversions.h"

#include "python/bindings.h"
#include "python/query_blocks.h"
#include "vyt/cartesian_teleop_lan.h"

namespace korvel {
namespace pyvyt {

using korvel::vyt::CartesianTeleopLAN;
using korvel::vyt::kCartDoF;
using korvel::vyt::kPoseSize;

// Registers the class on m in one chained expression. Methods whose signatures pybind11 can
// convert directly are bound by member pointer; those that need a length test or a rebuilt
// container go through a lambda.
void BindCartesianTeleopLAN(py::module_& m) {
  // Defaults are built once, here.
  const std::vector<std::string> no_whitelist;
  // Stands for "Z_x not given". SetCartesianImpedance tests for emptiness, so an explicit [] from
  // Python acts like leaving the argument out.
  const std::vector<double> no_damping;

  py::class_<CartesianTeleopLAN> cls(m, "CartesianTeleopLAN");
  // The chain runs on this wrapper rather than on cls, because py::class_ itself has no
  // robot_states(), fault() and the like.
  PairQueries<CartesianTeleopLAN>(cls)
      .def(py::init<const std::vector<std::pair<std::string, std::string>>&,
                    const std::vector<std::string>&>(),
           py::arg("robot_pairs_sn"), py::arg("network_interface_whitelist") = no_whitelist)
      .def("Init", &CartesianTeleopLAN::Init)
      .def("Start", &CartesianTeleopLAN::Start)
      .def("Stop", &CartesianTeleopLAN::Stop)
      .def(
          "SyncPose",
          [](CartesianTeleopLAN& c, uint32_t idx, const std::vector<double>& sync_pose) {
            // The length is tested while the argument is built, so a wrong one throws before the
            // controller is called.
            c.SyncPose(idx, CheckSize<kPoseSize>(sync_pose, "sync_pose", "kPoseSize"));
          },
          py::arg("idx"), py::arg("sync_pose"))
      .def("Activate", &CartesianTeleopLAN::Activate, py::arg("idx"), FlagArg("activated"))
      .def(
          "SetCartesianImpedance",
          [](CartesianTeleopLAN& c, uint32_t idx, const std::vector<double>& K_x_ratio,
             const std::vector<double>& Z_x) {
            // Checked before Z_x: when both lengths are wrong, the error is about K_x_ratio.
            const auto K = CheckSize<kCartDoF>(K_x_ratio, "K_x_ratio", "kCartDoF");
            std::array<double, kCartDoF> Z = vyt::kDefaultCartDampingRatio;
            // Only an empty list keeps the default ratios; a non-empty one must hold kCartDoF
            // values and replaces them all, so a shorter list is refused, not padded.
            if (!Z_x.empty()) Z = CheckSize<kCartDoF>(Z_x, "Z_x", "kCartDoF", true);
            c.SetCartesianImpedance(idx, K, Z);
          },
          py::arg("idx"), py::arg("K_x_ratio"), py::arg("Z_x") = no_damping)
      .def("SetNullSpacePostures", &CartesianTeleopLAN::SetNullSpacePostures, py::arg("idx"),
           py::arg("ref_positions"))
      .def(
          "SetInertiaShaping",
          [](CartesianTeleopLAN& c, uint32_t idx,
             const std::vector<std::pair<Flag, double>>& shaped_cart_inertia) {
            // Must come before the loop below, which indexes the list without bounds checks.
            // Longer lists are refused too, not cut: with six axes, 5 or 7 pairs both throw.
            if (shaped_cart_inertia.size() != kCartDoF) {
              throw std::runtime_error("shaped_cart_inertia must have size kCartDoF");
            }
            std::array<std::pair<bool, double>, kCartDoF> shaping;
            for (std::size_t k = 0; k < kCartDoF; ++k) {
              // Flag wraps the Python argument; the controller's array takes the plain bool inside
              // it.
              shaping[k] = {shaped_cart_inertia[k].first.value, shaped_cart_inertia[k].second};
            }
            c.SetInertiaShaping(idx, shaping);
          },
          py::arg("idx"), py::arg("shaped_cart_inertia"))
      .robot_states()
      .fault()
      .any_fault()
      .stopped()
      .def(
          "ClearFault",
          [](CartesianTeleopLAN& c, uint32_t timeout_sec) {
            py::list out;
            // The temporary that ClearFault returns lives until the loop ends. Its order is kept,
            // and an empty result gives an empty list.
            for (const auto& r : c.ClearFault(timeout_sec)) out.append(py::make_tuple(r.first, r.second));
            return out;
          },
          py::arg("timeout_sec") = 30u)
      .digital_inputs()
      .instances()
      .repr("CartesianTeleopLAN");
}

}  // namespace pyvyt
}  // namespace korvel
