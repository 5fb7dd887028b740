// Command-line options of the benchmarks, one small parser for all of them.
//
//   korvel_bench::Options opts("korvel_bench_foo", "What it measures, one line or a few.");
//   std::size_t samples = 10000;
//   opts.Value("--samples", "N", "measured samples (default 10000)", &samples);
//   if (auto rc = opts.Parse(argc, argv)) return *rc;   // --help, or a bad argument
//
// Every benchmark honours "--help" and "-h": the usage goes to standard
// output and the program ends with 0 before it measures anything. An unknown
// option, a missing or malformed value, or a stray argument prints what is
// wrong and the usage on standard error and ends with 2. Nothing is ever
// skipped silently, so a mistyped option never starts a full run.
//
// Value targets: int, unsigned, long, unsigned long, unsigned long long,
// double, std::string. Flag targets: bool (set to true when given). One
// optional positional value may be declared with Positional.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace korvel_bench {

class Options {
 public:
  Options(std::string program, std::string summary) : program_(std::move(program)), summary_(std::move(summary)) {}

  template <class T>
  Options& Value(const std::string& name, const std::string& metavar, const std::string& help, T* target) {
    defs_.push_back({name, metavar, help, [target](const std::string& text) { *target = ParseAs<T>(text); }});
    return *this;
  }

  Options& Flag(const std::string& name, const std::string& help, bool* target) {
    defs_.push_back({name, "", help, [target](const std::string&) { *target = true; }});
    return *this;
  }

  template <class T>
  Options& Positional(const std::string& metavar, const std::string& help, T* target) {
    positional_ = OptionDef{metavar, metavar, help, [target](const std::string& text) { *target = ParseAs<T>(text); }};
    return *this;
  }

  // Parses argv[1..]. Empty: go on with the run. Otherwise the exit code.
  std::optional<int> Parse(int argc, char** argv) const {
    bool positional_seen = false;
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      if (a == "--help" || a == "-h") {
        PrintUsage(stdout);
        return 0;
      }
      try {
        const OptionDef* def = Find(a);
        if (def != nullptr) {
          if (def->metavar.empty()) {
            def->set("");
          } else {
            if (i + 1 >= argc) throw std::invalid_argument("missing value after " + a);
            def->set(argv[++i]);
          }
        } else if (positional_ && !positional_seen && (a.empty() || a[0] != '-' || IsNumber(a))) {
          positional_->set(a);
          positional_seen = true;
        } else {
          throw std::invalid_argument("unknown argument '" + a + "'");
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", program_.c_str(), e.what());
        PrintUsage(stderr);
        return 2;
      }
    }
    return std::nullopt;
  }

  void PrintUsage(std::FILE* out) const {
    std::string line = "usage: " + program_;
    for (const auto& s : defs_) line += " [" + s.name + (s.metavar.empty() ? "" : " " + s.metavar) + "]";
    if (positional_) line += " [" + positional_->metavar + "]";
    std::fprintf(out, "%s\n", line.c_str());
    if (!summary_.empty()) std::fprintf(out, "%s\n", summary_.c_str());
    std::fprintf(out, "options:\n");
    int width = 10;  // "-h, --help"
    for (const auto& s : defs_) width = std::max(width, static_cast<int>(s.name.size() + 1 + s.metavar.size()));
    if (positional_) width = std::max(width, static_cast<int>(positional_->metavar.size()));
    const auto row = [out, width](const std::string& left, const std::string& help) {
      std::fprintf(out, "  %-*s  %s\n", width, left.c_str(), help.c_str());
    };
    for (const auto& s : defs_) row(s.name + (s.metavar.empty() ? "" : " " + s.metavar), s.help);
    if (positional_) row(positional_->metavar, positional_->help);
    row("-h, --help", "print this help and exit without measuring");
  }

 private:
  struct OptionDef {
    std::string name;
    std::string metavar;  // empty for a flag
    std::string help;
    std::function<void(const std::string&)> set;
  };

  const OptionDef* Find(const std::string& name) const {
    for (const auto& s : defs_) {
      if (s.name == name) return &s;
    }
    return nullptr;
  }

  static bool IsNumber(const std::string& text) {
    char* end = nullptr;
    std::strtod(text.c_str(), &end);
    return !text.empty() && end != nullptr && *end == '\0';
  }

  template <class T>
  static T ParseAs(const std::string& text) {
    if constexpr (std::is_same_v<T, std::string>) {
      return text;
    } else {
      const auto bad = [&text]() { return std::invalid_argument("'" + text + "' is not a valid value"); };
      if (text.empty()) throw bad();
      char* end = nullptr;
      errno = 0;
      if constexpr (std::is_floating_point_v<T>) {
        const double v = std::strtod(text.c_str(), &end);
        if (*end != '\0' || errno != 0) throw bad();
        return static_cast<T>(v);
      } else if constexpr (std::is_signed_v<T>) {
        const long long v = std::strtoll(text.c_str(), &end, 10);
        if (*end != '\0' || errno != 0 || v < static_cast<long long>(std::numeric_limits<T>::min()) ||
            v > static_cast<long long>(std::numeric_limits<T>::max())) {
          throw bad();
        }
        return static_cast<T>(v);
      } else {
        if (text[0] == '-') throw bad();
        const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
        if (*end != '\0' || errno != 0 || v > static_cast<unsigned long long>(std::numeric_limits<T>::max())) {
          throw bad();
        }
        return static_cast<T>(v);
      }
    }
  }

  std::string program_;
  std::string summary_;
  std::vector<OptionDef> defs_;
  std::optional<OptionDef> positional_;
};

}  // namespace korvel_bench
