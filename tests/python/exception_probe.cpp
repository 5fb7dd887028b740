// Test module: raises each standard native exception type through pybind11,
// so that a test can check the translation that holds in a process where
// korvelvyt is loaded (translators are shared by every module of the
// process).
#include <pybind11/pybind11.h>

#include <exception>
#include <new>
#include <stdexcept>
#include <string>

namespace py = pybind11;

PYBIND11_MODULE(korvel_exception_probe, m) {
  m.def("throw_", [](const std::string& kind, const std::string& text) {
    if (kind == "invalid_argument") throw std::invalid_argument(text);
    if (kind == "domain_error") throw std::domain_error(text);
    if (kind == "length_error") throw std::length_error(text);
    if (kind == "range_error") throw std::range_error(text);
    if (kind == "out_of_range") throw std::out_of_range(text);
    if (kind == "overflow_error") throw std::overflow_error(text);
    if (kind == "bad_alloc") throw std::bad_alloc();
    if (kind == "logic_error") throw std::logic_error(text);
    if (kind == "runtime_error") throw std::runtime_error(text);
    if (kind == "exception") throw std::exception();
    if (kind == "unknown") throw 42;
    throw std::invalid_argument("unknown kind " + kind);
  });
}
