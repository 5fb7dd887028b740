// Numbers written as text, as the simulated robot's line commands and
// options and the relay's read them: the whole text one finite number.
#pragma once

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace korvel {
namespace sim {

// The number that `text` writes; std::invalid_argument "not a number:
// <text>" for anything else (trailing characters, inf, nan, an empty text).
inline double ParseNumber(const std::string& text) {
  std::size_t used = 0;
  double v = 0.0;
  try {
    v = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size() || !std::isfinite(v)) throw std::invalid_argument("not a number: " + text);
  return v;
}

}  // namespace sim
}  // namespace korvel
