#include "vyt_client/control_loop.h"

#include <cstdio>

namespace korvel {
namespace vyt_client {
namespace frame {

std::string StaleHaltText(const std::string& tag, const std::string& sn, int64_t age_ns, const std::string& halted) {
  return tag + " Robot [" + sn + "] sent no state for " + std::to_string(age_ns / 1000000) + " ms, teleoperation " +
         (halted.empty() ? std::string() : "of " + halted + " ") + "halted; please reinitialize and start again.";
}

void ThrowStaleHalt(const std::string& tag, const std::string& sn, const SampleAgeWatch& watch,
                    const korvel::zum::RtRobotStates& rt, const std::string& halted) {
  throw StaleHalt(StaleHaltText(tag, sn, watch.silent_ns(), halted), StaleCauseText(tag, sn, watch, rt));
}

void LogStaleHalt(const StaleHalt& halt) {
  spdlog::error("{}", halt.what());
  spdlog::warn("{}", halt.cause());
}

std::string TimelinessHaltText(const std::string& tag, const std::string& sn, const std::string& halted) {
  return tag + " Robot [" + sn + "] Timeliness failure counter has reached limit, teleoperation " +
         (halted.empty() ? std::string() : "of " + halted + " ") + "halted; please reinitialize and start again.";
}

namespace {
double Ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }
// Milliseconds from `then` to `now`, 0 when `then` is unknown (0).
double MsBefore(int64_t now, int64_t then) { return then != 0 ? Ms(now - then) : 0.0; }
}  // namespace

std::string TimelinessCauseText(const std::string& tag, const std::string& sn,
                                const korvel::zum::TimelinessLimitReached::Figures& f,
                                const korvel::zum::RtRobotStates& rt, int64_t now_ns) {
  const int64_t span = f.first_report_ns != 0 ? f.last_report_ns - f.first_report_ns : 0;
  char text[640];
  std::snprintf(text, sizeof(text),
                " halt cause: late-command reports from the robot: %u in %.2f s, the last %.1f ms before this step "
                "(limit %u; one report: 1%% of its commands late within 2 s); %llu commands streamed to it in this "
                "episode, at most %.1f ms apart (the longest gap ended %.1f ms before this step); last command "
                "write returned %.1f ms before this step and took %.3f ms (longest of the last writes: %.3f ms)",
                f.reports, static_cast<double>(span) / 1e9, MsBefore(now_ns, f.last_report_ns), f.limit,
                static_cast<unsigned long long>(f.streamed), Ms(f.longest_stream_gap_ns),
                MsBefore(now_ns, f.longest_stream_gap_end_ns), MsBefore(now_ns, rt.command_write_end_ns),
                Ms(rt.command_write_ns), Ms(rt.longest_command_write_ns));
  return tag + " Robot [" + sn + "]" + text;
}

void LoopFlags::ThrowTimelinessHalt(const korvel::zum::TimelinessLimitReached& limit) const {
  const int64_t now = MonotonicNowNs();
  const std::string& sn = limit.serial_number();
  korvel::zum::RtRobotStates rt;
  std::string halted;
  for (const auto& d : driven_) {
    if (d.sn == sn) {
      korvel::zum::ReadRealtimeStates(*d.robot, rt);
      halted = d.halted;
      break;
    }
  }
  const std::string tag = tag_.empty() ? std::string("[korvel::vyt]") : tag_;
  throw TimelinessHalt(TimelinessHaltText(tag, sn, halted), TimelinessCauseText(tag, sn, limit.figures(), rt, now));
}


}  // namespace frame
}  // namespace vyt_client
}  // namespace korvel
