// korvel_test_foreign_writer: a participant that is not the robot and writes
// well-formed samples in bursts onto other endpoints' topics, the way a
// misconfigured or hostile peer on the same domain could. Its writers are
// reliable and asynchronous, like a robot's own reply writers: the library's
// sending thread packs a burst into few datagrams.
//
//   korvel_test_foreign_writer [--domain N]        (default 10, the robots')
//
// Prints "ready", then runs one command per line of standard input and
// answers each with one line starting with "ok" or "error":
//
//   burst KIND TOPIC COUNT IDS BYTES
//       writes COUNT samples of KIND back to back on "rt/" + TOPIC once a
//       reader has matched (10 s at most), then waits until every reliable
//       reader has acknowledged them (10 s at most). IDS is a comma list of
//       numbers used in turn as each sample's procedure, request or event id;
//       BYTES > 0 puts a text of that many characters into each sample.
//       KIND: zum_reply (zum_msgs RPCReply), hyb_reply (korvel_hyb_msgs
//       RPCReply), rt_states (zum_msgs RealtimeStates), stream
//       (korvel_hyb_msgs AllBasicStreamData), event (korvel_hyb_msgs
//       EventLog), motion (zum_msgs MotionCommands).
//   quit
//
// What the samples hold, so that a test can tell them from the real ones:
// replies succeed and carry the text "foreign" (or BYTES 'f's); state
// samples carry the robot clock 77777 s (nanoseconds = sample index), joint
// values of 7777 and a cleared program-running flag; events have level 1 and
// the description "foreign"; motion commands carry sequence_num = index.
// Every participant is limited to 127.0.0.1.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastrtps/types/TypesBase.h>

#include "middleware2/middleware2.h"
#include "msgs/korvel_hyb_msgs/msg/AllBasicStreamDataPubSubTypes.h"
#include "msgs/korvel_hyb_msgs/msg/EventLogPubSubTypes.h"
#include "msgs/korvel_hyb_msgs/msg/RPCReplyPubSubTypes.h"
#include "msgs/zum_msgs/msg/MotionCommandsPubSubTypes.h"
#include "msgs/zum_msgs/msg/RPCReplyPubSubTypes.h"
#include "msgs/zum_msgs/msg/RealtimeStatesPubSubTypes.h"

namespace mw = korvel::middleware2;

namespace {

struct Burst {
  std::size_t count = 0;
  std::vector<long> ids;
  std::size_t bytes = 0;

  long Id(std::size_t i) const { return ids.empty() ? 0 : ids[i % ids.size()]; }
  std::string Text() const { return bytes == 0 ? std::string("foreign") : std::string(bytes, 'f'); }
};

void Fill(zum_msgs::msg::RPCReply& m, const Burst& b, std::size_t i) {
  m.procedure_id(static_cast<uint32_t>(b.Id(i)));
  m.success(true);
  m.string_container().assign(1, b.Text());
}

void Fill(korvel_hyb_msgs::msg::RPCReply& m, const Burst& b, std::size_t i) {
  m.request_id(static_cast<uint16_t>(b.Id(i)));
  m.success(true);
  m.string_container().assign(1, b.Text());
}

void Fill(zum_msgs::msg::RealtimeStates& m, const Burst&, std::size_t) {
  m.system_status().program_running(false);
}

void Fill(korvel_hyb_msgs::msg::AllBasicStreamData& m, const Burst&, std::size_t i) {
  m.server_time().sec(77777);
  m.server_time().nanosec(static_cast<uint32_t>(i));
  m.joint().link_position().assign(7, 7777.0f);
  m.joint().torque_ext().assign(7, 7777.0f);
}

void Fill(korvel_hyb_msgs::msg::EventLog& m, const Burst& b, std::size_t i) {
  m.level(1);
  m.id(static_cast<int32_t>(b.Id(i)));
  m.description(b.bytes == 0 ? std::string("foreign") : b.Text());
}

void Fill(zum_msgs::msg::MotionCommands& m, const Burst&, std::size_t i) { m.sequence_num(i); }

// One writer per (kind, topic), kept for later bursts.
class AnyWriter {
 public:
  virtual ~AnyWriter() = default;
  virtual std::string Write(const Burst& b) = 0;
};

template <typename T>
class Writer : public AnyWriter {
 public:
  Writer(eprosima::fastdds::dds::DomainParticipant* participant, const std::string& topic)
      : pub_(std::make_shared<mw::FastDDSPublisher<T>>(participant, topic)) {
    pub_->InitializeDefaultProfile(10);  // reliable, asynchronous: the robot's reply writers
  }

  std::string Write(const Burst& b) override {
    if (!pub_->WaitForMatch(10.0)) return "error no reader matched";
    // This side matching the reader does not mean the reader's side has
    // discovered this writer yet; a sample sent before that is dropped there.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    typename T::type sample;
    std::size_t refused = 0;
    for (std::size_t i = 0; i < b.count; ++i) {
      Fill(sample, b, i);
      if (!pub_->writer->write(&sample)) ++refused;
    }
    const auto rc = pub_->writer->wait_for_acknowledgments(eprosima::fastrtps::Duration_t(10, 0));
    std::ostringstream out;
    out << "ok burst count=" << b.count << " refused=" << refused
        << " acknowledged=" << (rc == eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK ? 1 : 0);
    return out.str();
  }

 private:
  std::shared_ptr<mw::FastDDSPublisher<T>> pub_;
};

std::unique_ptr<AnyWriter> MakeWriter(const std::string& kind, eprosima::fastdds::dds::DomainParticipant* p,
                                      const std::string& topic) {
  if (kind == "zum_reply") return std::make_unique<Writer<zum_msgs::msg::RPCReplyPubSubType>>(p, topic);
  if (kind == "hyb_reply") return std::make_unique<Writer<korvel_hyb_msgs::msg::RPCReplyPubSubType>>(p, topic);
  if (kind == "rt_states") return std::make_unique<Writer<zum_msgs::msg::RealtimeStatesPubSubType>>(p, topic);
  if (kind == "stream") {
    return std::make_unique<Writer<korvel_hyb_msgs::msg::AllBasicStreamDataPubSubType>>(p, topic);
  }
  if (kind == "event") return std::make_unique<Writer<korvel_hyb_msgs::msg::EventLogPubSubType>>(p, topic);
  if (kind == "motion") return std::make_unique<Writer<zum_msgs::msg::MotionCommandsPubSubType>>(p, topic);
  throw std::invalid_argument("unknown kind " + kind);
}

std::vector<long> ParseIds(const std::string& text) {
  std::vector<long> ids;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) ids.push_back(std::stol(item));
  }
  return ids;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned domain = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--domain" && i + 1 < argc) {
      domain = static_cast<unsigned>(std::stoul(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--domain N]\n", argv[0]);
      return 2;
    }
  }
  try {
    mw::DefaultNode node("korvel_test_foreign_writer", 0, domain, {"127.0.0.1"});
    std::map<std::string, std::unique_ptr<AnyWriter>> writers;
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream in(line);
      std::string cmd;
      in >> cmd;
      if (cmd.empty()) continue;
      if (cmd == "quit") break;
      std::string reply;
      try {
        std::string kind, topic, ids;
        Burst b;
        if (cmd != "burst" || !(in >> kind >> topic >> b.count >> ids >> b.bytes)) {
          throw std::invalid_argument("expected: burst KIND TOPIC COUNT IDS BYTES");
        }
        b.ids = ParseIds(ids);
        auto& w = writers[kind + " " + topic];
        if (!w) w = MakeWriter(kind, node.participant, topic);
        reply = w->Write(b);
      } catch (const std::exception& e) {
        reply = std::string("error ") + e.what();
      }
      std::cout << reply << std::endl;
    }
    writers.clear();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvel_test_foreign_writer: %s\n", e.what());
    return 1;
  }
  return 0;
}
