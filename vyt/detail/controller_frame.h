// The controllers' view of the frame shared with the transparent clients
// (vyt_client/controller_frame.h): its names, reachable as
// korvel::vyt::detail::..., and the controllers' own start-up banner and exit
// line (internal header).
#pragma once

#include "vyt_client/controller_frame.h"

namespace korvel {
namespace vyt {
namespace detail {

using namespace korvel::vyt_client::frame;

// Start-up banner (three info lines with the kit version) and exit line.
void LogBanner();
void LogExitLine();

}  // namespace detail
}  // namespace vyt
}  // namespace korvel
