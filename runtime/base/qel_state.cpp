/*
 * Supplies the general status category and builds status values that point to it.
 */
#include "runtime/base/qel_state.h"

namespace {

class QelGeneralStateCategoryImpl : public QelStateCategory {
 public:
  ~QelGeneralStateCategoryImpl() override {}
  const char* name() const override { return "General"; }
  const char* message(int code) const override {
    switch (code) {
      case static_cast<int>(QelGeneralState::FAULT):
        return "Fault";
      case static_cast<int>(QelGeneralState::CRITICAL_FAULT):
        return "Critical fault";
      case static_cast<int>(QelGeneralState::OK):
        return "OK";
      case static_cast<int>(QelGeneralState::WARNING):
        return "Warning";
      // Codes arrive as plain integers, so values outside the enum must get a text too.
      default:
        return "(unrecognized)";
    }
  }
};

}  // namespace

const QelStateCategory& QelGeneralStateCategory() {
  // Built on first use and shared by later calls, so the pointer kept in each QelSt refers to one
  // object.
  static const QelGeneralStateCategoryImpl category;
  return category;
}

QelSt _MakeQelState(QelGeneralState code) {
  return QelSt{static_cast<std::int32_t>(code), &QelGeneralStateCategory()};
}
