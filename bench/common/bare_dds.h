// The bare Fast DDS baseline the streaming benchmarks measure beside the
// robot client: a writer and a reader of MotionCommands, configured exactly
// as the robot client's real-time command path (one non-blocking UDPv4
// transport on the loopback whitelist, the real-time QoS profile, synchronous
// publishing), with nothing of the library around them.
//
// The reader runs in a second process: a benchmark starts itself again with
// "--bare-reader TOPIC CAPACITY" and hands that to BareReaderMain, which
// prints "ready", records the arrival of every sample, and answers
// "dump PATH" by writing "<sequence> <monotonic ns>" lines to PATH and
// replying "ok <count>". It ends at end of input.
#pragma once

#include <time.h>

#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>

#include "middleware2/qos_profiles.h"
#include "msgs/zum_msgs/msg/MotionCommands.h"
#include "msgs/zum_msgs/msg/MotionCommandsPubSubTypes.h"

namespace korvel_bench {

namespace bare_dds = eprosima::fastdds::dds;

inline int64_t BareMonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// A participant like the robot client's real-time one: builtin transports
// off, one non-blocking UDPv4 transport limited to 127.0.0.1.
inline bare_dds::DomainParticipant* BareParticipant(const std::string& name) {
  bare_dds::DomainParticipantQos qos;
  qos.name(name);
  qos.transport().use_builtin_transports = false;
  auto udp = std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>();
  udp->non_blocking_send = true;
  udp->interfaceWhiteList = {"127.0.0.1"};
  qos.transport().user_transports.push_back(udp);
  auto* p = bare_dds::DomainParticipantFactory::get_instance()->create_participant(10, qos);
  if (p == nullptr) throw std::runtime_error("cannot create participant");
  return p;
}

// Exactly the robot client's command writer: the real-time profile,
// synchronous.
struct BareWriter {
  BareWriter(const std::string& topic_name, const std::string& participant_name) {
    participant = BareParticipant(participant_name);
    type.register_type(participant);
    publisher = participant->create_publisher(bare_dds::PUBLISHER_QOS_DEFAULT);
    topic = participant->create_topic(topic_name, type.get_type_name(), bare_dds::TOPIC_QOS_DEFAULT);
    bare_dds::DataWriterQos qos = publisher->get_default_datawriter_qos();
    korvel::middleware2::detail::ApplyRealtimeProfile(qos);
    qos.publish_mode().kind = bare_dds::SYNCHRONOUS_PUBLISH_MODE;
    writer = publisher->create_datawriter(topic, qos);
    if (writer == nullptr) throw std::runtime_error("cannot create writer");
  }
  ~BareWriter() {
    publisher->delete_datawriter(writer);
    participant->delete_publisher(publisher);
    participant->delete_topic(topic);
    bare_dds::DomainParticipantFactory::get_instance()->delete_participant(participant);
  }
  BareWriter(const BareWriter&) = delete;
  BareWriter& operator=(const BareWriter&) = delete;

  bool Matched() const {
    bare_dds::PublicationMatchedStatus st;
    writer->get_publication_matched_status(st);
    return st.current_count > 0;
  }

  bare_dds::TypeSupport type{new zum_msgs::msg::MotionCommandsPubSubType()};
  bare_dds::DomainParticipant* participant = nullptr;
  bare_dds::Publisher* publisher = nullptr;
  bare_dds::Topic* topic = nullptr;
  bare_dds::DataWriter* writer = nullptr;
};

// When a sample arrived: its sequence number, the monotonic clock (ns).
struct Arrival {
  uint64_t seq;
  int64_t ns;
};

// The arrivals a bare reader dumped to `path` (the file is removed).
inline std::vector<Arrival> ReadArrivals(const std::string& path) {
  std::vector<Arrival> out;
  std::ifstream in(path);
  Arrival a;
  while (in >> a.seq >> a.ns) out.push_back(a);
  std::remove(path.c_str());
  return out;
}

class BareListener : public bare_dds::DataReaderListener {
 public:
  explicit BareListener(size_t capacity) { log.reserve(capacity); }
  void on_data_available(bare_dds::DataReader* reader) override {
    bare_dds::SampleInfo info;
    while (reader->take_next_sample(&sample, &info) == eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK) {
      const int64_t t = BareMonotonicNs();
      if (!info.valid_data) continue;
      if (log.size() < log.capacity()) log.push_back({sample.sequence_num(), t});
      count.store(log.size());
    }
  }
  zum_msgs::msg::MotionCommands sample;
  std::vector<Arrival> log;
  std::atomic<size_t> count{0};
};

// The bare reader process (see the top of this file); its exit code.
inline int BareReaderMain(const std::string& topic_name, size_t capacity, const std::string& participant_name) {
  BareListener listener(capacity);
  bare_dds::TypeSupport type(new zum_msgs::msg::MotionCommandsPubSubType());
  auto* participant = BareParticipant(participant_name);
  type.register_type(participant);
  auto* subscriber = participant->create_subscriber(bare_dds::SUBSCRIBER_QOS_DEFAULT);
  auto* topic = participant->create_topic(topic_name, type.get_type_name(), bare_dds::TOPIC_QOS_DEFAULT);
  bare_dds::DataReaderQos qos = subscriber->get_default_datareader_qos();
  korvel::middleware2::detail::ApplyRealtimeProfile(qos);  // as the robot's command reader
  auto* reader = subscriber->create_datareader(topic, qos, &listener);
  if (reader == nullptr) return 1;
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("dump ", 0) == 0) {
      const size_t n = listener.count.load();
      FILE* f = std::fopen(line.substr(5).c_str(), "w");
      for (size_t i = 0; f != nullptr && i < n; ++i) {
        std::fprintf(f, "%" PRIu64 " %" PRId64 "\n", listener.log[i].seq, listener.log[i].ns);
      }
      if (f != nullptr) std::fclose(f);
      std::cout << "ok " << n << std::endl;
    }
  }
  subscriber->delete_datareader(reader);
  participant->delete_subscriber(subscriber);
  participant->delete_topic(topic);
  bare_dds::DomainParticipantFactory::get_instance()->delete_participant(participant);
  return 0;
}

}  // namespace korvel_bench
