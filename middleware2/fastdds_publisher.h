// FastDDSPublisher<T>: the typed writer side of a DDS topic.
//
// T is a message's type-support class (derived from Fast DDS's
// TopicDataType, naming its message class as T::type). The constructor
// registers the type with a participant that the publisher does not own; one
// profile call then creates the publisher, the topic "rt/" + name and the
// data writer, which the publisher owns until it is destroyed. Users write
// through `writer` directly:
//
//   auto pub = std::make_shared<FastDDSPublisher<FooPubSubType>>(node.participant, "foo");
//   pub->InitializeRealtimeSocketProfile(false);
//   pub->writer->write(&sample);   // false when the library refused the sample
//
// Profiles (writer side; the reader side is FastDDSSubscriber):
//   InitializeDefaultProfile(depth)       reliable, volatile, keep last depth
//                                          (depth < 1 uses 1), asynchronous.
//   InitializeRealtimeSocketProfile(sync) best effort, volatile, keep last 1,
//                                          write blocks at most 50 us;
//                                          synchronous when `sync` is true.
// Both switch data sharing off and keep every other field of the
// publisher's default writer QoS. Creation failures throw std::runtime_error
// ("Failed to create DDS publisher", "... publisher topic", "... data writer");
// entities created before a failure stay in their members and the destructor
// deletes them. A profile may be initialised only once: a second call throws
// std::runtime_error and creates nothing.
//
// WaitForMatch(timeout_sec): waits at most `timeout_sec` seconds until at
// least one reader matches the writer; returns whether one did. False at
// once when no profile has created the writer.
#pragma once

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/core/status/PublicationMatchedStatus.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/publisher/qos/PublisherQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/dds/topic/qos/TopicQos.hpp>

#include <stdexcept>
#include <string>

#include "middleware2/qos_profiles.h"
#include "middleware2/wait_for_match.h"

namespace korvel {
namespace middleware2 {

template <typename T>
class FastDDSPublisher {
 public:
  using MessageType = typename T::type;

  FastDDSPublisher(eprosima::fastdds::dds::DomainParticipant* participant, const std::string& name)
      : participant(participant), type_support(new T()) {
    type_support.register_type(participant);  // result deliberately not checked
    topic_name = "rt/" + name;
  }

  virtual ~FastDDSPublisher() {
    if (writer != nullptr) publisher->delete_datawriter(writer);
    if (publisher != nullptr) participant->delete_publisher(publisher);
    if (topic != nullptr) participant->delete_topic(topic);
  }

  FastDDSPublisher(const FastDDSPublisher&) = delete;
  FastDDSPublisher& operator=(const FastDDSPublisher&) = delete;

  void InitializeDefaultProfile(int depth) {
    Create([depth](eprosima::fastdds::dds::DataWriterQos& qos) {
      detail::ApplyDefaultProfile(qos, depth);
      qos.publish_mode().kind = eprosima::fastdds::dds::ASYNCHRONOUS_PUBLISH_MODE;
    });
  }

  void InitializeRealtimeSocketProfile(bool sync) {
    Create([sync](eprosima::fastdds::dds::DataWriterQos& qos) {
      using namespace eprosima::fastdds::dds;
      detail::ApplyRealtimeProfile(qos);
      qos.publish_mode().kind = sync ? SYNCHRONOUS_PUBLISH_MODE : ASYNCHRONOUS_PUBLISH_MODE;
    });
  }

  bool WaitForMatch(double timeout_sec) const {
    if (writer == nullptr) return false;
    eprosima::fastdds::dds::DataWriter* w = writer;
    return detail::PollUntil(
        [w] {
          eprosima::fastdds::dds::PublicationMatchedStatus status;
          return w->get_publication_matched_status(status) == ReturnCodeOk() &&
                 status.current_count > 0;
        },
        timeout_sec);
  }

  std::string topic_name;
  eprosima::fastdds::dds::DomainParticipant* participant;
  eprosima::fastdds::dds::Publisher* publisher = nullptr;
  eprosima::fastdds::dds::Topic* topic = nullptr;
  eprosima::fastdds::dds::DataWriter* writer = nullptr;
  eprosima::fastdds::dds::TypeSupport type_support;

 private:
  static eprosima::fastrtps::types::ReturnCode_t ReturnCodeOk() {
    return eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK;
  }

  template <typename SetQos>
  void Create(SetQos&& set_qos) {
    using namespace eprosima::fastdds::dds;
    if (publisher != nullptr || topic != nullptr || writer != nullptr) {
      throw std::runtime_error("Failed to create DDS publisher: a profile was already initialised");
    }
    publisher = participant->create_publisher(PUBLISHER_QOS_DEFAULT, nullptr, StatusMask::all());
    if (publisher == nullptr) throw std::runtime_error("Failed to create DDS publisher");

    topic = participant->create_topic(topic_name, type_support.get_type_name(), TOPIC_QOS_DEFAULT,
                                      nullptr, StatusMask::all());
    if (topic == nullptr) throw std::runtime_error("Failed to create DDS publisher topic");

    DataWriterQos qos = publisher->get_default_datawriter_qos();
    set_qos(qos);
    writer = publisher->create_datawriter(topic, qos, nullptr, StatusMask::all());
    if (writer == nullptr) throw std::runtime_error("Failed to create DDS data writer");
  }
};

}  // namespace middleware2
}  // namespace korvel
