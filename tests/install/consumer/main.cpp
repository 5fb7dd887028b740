// Calls into each installed library that the installed headers declare: the
// program links and loads the package as installed. Needs no robot.
#include <cstdio>
#include <variant>

#include "runtime/base/time_statistics.h"
#include "zum/data_value.h"
#include "zum/robot.h"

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
  std::puts("installed package: ok");
  return 0;
}
