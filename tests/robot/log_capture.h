// Captures what the robot client writes to spdlog's default logger, with
// each line's level, for tests that check log texts.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace korvel_test {

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  using Line = std::pair<spdlog::level::level_enum, std::string>;

  std::vector<Line> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

  // Runs `hook` on the logging thread for each line from now on, while the
  // sink is locked (the hook must not log). Empty: no hook.
  void OnLine(std::function<void(const Line&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
    if (hook_) hook_(lines_.back());
  }
  void flush_() override {}

 private:
  std::vector<Line> lines_;
  std::function<void(const Line&)> hook_;
};

// Makes a capturing logger the default (level debug) while it lives. The
// capturing loggers are never destroyed: a DDS thread may still hold the raw
// default-logger pointer when the previous logger comes back.
class LogCapture {
 public:
  LogCapture() : previous_(spdlog::default_logger()), sink_(std::make_shared<CaptureSink>()) {
    auto logger = std::make_shared<spdlog::logger>("korvel_test_capture", sink_);
    logger->set_level(spdlog::level::debug);
    Keep().push_back(logger);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }

  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CaptureSink::Line> Lines() { return sink_->Lines(); }
  void Clear() { sink_->Clear(); }
  // A test's own action at a given line, taken on the thread that logs it.
  void OnLine(std::function<void(const CaptureSink::Line&)> hook) { sink_->OnLine(std::move(hook)); }

  // Number of lines with exactly this text (at any level when `level` is off).
  int Count(const std::string& text, spdlog::level::level_enum level = spdlog::level::off) {
    int n = 0;
    for (const auto& l : Lines()) {
      if (l.second == text && (level == spdlog::level::off || l.first == level)) ++n;
    }
    return n;
  }

  // The line logged right after the first error line that is exactly
  // `error` (empty when there is none, or no line after it): a stale halt's
  // cause line follows its halt line.
  std::string LineAfter(const std::string& error) {
    const auto lines = Lines();
    for (std::size_t k = 0; k + 1 < lines.size(); ++k) {
      if (lines[k].first == spdlog::level::err && lines[k].second == error) return lines[k + 1].second;
    }
    return {};
  }

 private:
  static std::vector<std::shared_ptr<spdlog::logger>>& Keep() {
    static auto* kept = new std::vector<std::shared_ptr<spdlog::logger>>();
    return *kept;
  }

  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace korvel_test
