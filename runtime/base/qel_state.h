// Status values returned by the real-time runtime and the robot client's
// internals: a numeric code plus the category that can name and explain it.
#pragma once

#include <cstdint>

enum class QelGeneralState : std::int32_t {
  OK = 100000,
  WARNING = 200000,
  FAULT = 300000,
  CRITICAL_FAULT = 400000,
};

// Abstract category of status codes. Categories live for the whole process.
class QelStateCategory {
 public:
  virtual ~QelStateCategory() = default;
  virtual const char* name() const = 0;
  virtual const char* message(int code) const = 0;
};

// A plain status value: the code and the (never owned) category it belongs to.
struct QelSt {
  std::int32_t code;
  const QelStateCategory* category;
};

// The process-wide general category ("General").
const QelStateCategory& QelGeneralStateCategory();

// A status value of the general category carrying `code` unchanged.
QelSt _MakeQelState(QelGeneralState code);

// Failure rule of the general category: any code of 300000 or more.
inline bool _IsQelFailure(const QelSt& st) { return st.code > 299999; }

// Strict success: exactly QelGeneralState::OK.
inline bool _IsQelOk(const QelSt& st) {
  return st.code == static_cast<std::int32_t>(QelGeneralState::OK);
}
