// What the public controller headers name of the internals, declared once:
// the templates a controller befriends (each controller befriends only its
// own specialisation: TestSeam<Controller>, the seam for tests, benchmarks
// and the demo, vyt/detail/test_seam.h; Diagnostics<Controller>, the loop
// figures, vyt/diagnostics.h) and the loop settings that the transparent
// controllers' private constructors take from their seam. Not part of the
// public interface.
#pragma once

namespace korvel {
namespace vyt_client {
namespace frame {
struct LoopSettings;
}
}  // namespace vyt_client

namespace vyt {
namespace detail {
template <class Controller>
struct TestSeam;
}  // namespace detail

template <class Controller>
struct Diagnostics;

}  // namespace vyt
}  // namespace korvel
