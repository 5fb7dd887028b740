// Calls into each installed library that the installed headers declare: the
// program links and loads the package as installed. Needs no robot: the
// robot client's construction is ended by the process's interrupt check
// before it connects to anything, with the type robot.h says it throws.
#include <cstdio>
#include <exception>
#include <string>
#include <variant>
#include <vector>

#include "runtime/base/interrupt.h"
#include "runtime/base/time_statistics.h"
#include "zum/data_value.h"
#include "zum/robot.h"

namespace {
bool AlwaysInterrupted() { return true; }
}  // namespace

int main() {
  const korvel::zum::DataValue value = korvel::zum::StringToVariant("3");
  if (!std::holds_alternative<int>(value) || std::get<int>(value) != 3) {
    std::fprintf(stderr, "StringToVariant(\"3\") is not the int 3\n");
    return 1;
  }
  korvel::base::QelTimeStatistics stat("consumer");
  stat.setCurAndCalc(2.0);
  if (stat.count != 1 || stat.cur != 2.0) {
    std::fprintf(stderr, "QelTimeStatistics did not record its sample\n");
    return 1;
  }
  korvel::base::SetInterruptCheck(&AlwaysInterrupted);
  bool interrupted = false;
  try {
    korvel::zum::Robot robot("Lyra7-CONSUMER1", std::vector<std::string>{"127.0.0.1"});
  } catch (const korvel::base::Interrupted&) {
    interrupted = true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the robot client's construction failed otherwise: %s\n", e.what());
  }
  korvel::base::SetInterruptCheck(nullptr);
  if (!interrupted) {
    std::fprintf(stderr, "the robot client's construction was not interrupted\n");
    return 1;
  }
  std::puts("installed package: ok");
  return 0;
}
