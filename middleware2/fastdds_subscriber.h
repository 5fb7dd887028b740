// FastDDSSubscriber<T> and its reader listener FastDDSListener<T>: the typed
// reader side of a DDS topic.
//
// T is a message's type-support class (T::type is the message class). The
// caller owns a message record; the listener takes every sample straight into
// it on the DDS library's receive thread, all that are waiting at each
// notification and in order, and runs the callback (no arguments) after
// every `filtering_factor`-th valid sample. The record is
// written without a lock: the callback, which also runs on the receive
// thread, is where the owner copies it under its own lock.
//
//   Foo last;
//   auto sub = std::make_shared<FastDDSSubscriber<FooPubSubType>>(
//       node.participant, "foo", [&] { /* read `last` */ }, &last, 1);
//   sub->InitializeRealtimeSocketProfile();
//
// Profiles (reader side; the writer side is FastDDSPublisher):
//   InitializeDefaultProfile(depth)   reliable, volatile, keep last depth
//                                     (depth < 1 uses 1).
//   InitializeRealtimeSocketProfile() best effort, volatile, keep last 1:
//                                     the newest sample replaces an untaken one;
//                                     the receive thread that delivers the
//                                     samples runs at SCHED_FIFO
//                                     kRealtimeReceivePriority from its first
//                                     delivery on (middleware2/realtime_thread.h);
//                                     a writer in this process delivers on
//                                     its own thread, which is not raised.
// Both switch data sharing off and keep every other field of the
// subscriber's default reader QoS. Construction throws std::invalid_argument
// "Input param <message> is nullptr" or std::out_of_range "Input param
// <filtering_factor> must be positive"; creation failures throw
// std::runtime_error ("Failed to create DDS subscriber", "... subscriber
// topic", "... reader"), and entities created before a failure are deleted by
// the destructor. A profile may be initialised only once.
//
// WaitForMatch(timeout_sec): waits at most `timeout_sec` seconds until a
// writer has matched the reader; returns whether one has.
//
// The record must outlive the subscriber; the callback must not throw.
#pragma once

#include <fastdds/dds/core/status/SubscriptionMatchedStatus.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/subscriber/qos/SubscriberQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/dds/topic/qos/TopicQos.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

#include "middleware2/qos_profiles.h"
#include "middleware2/realtime_thread.h"
#include "middleware2/wait_for_match.h"

namespace korvel {
namespace middleware2 {

template <typename T>
class FastDDSListener : public eprosima::fastdds::dds::DataReaderListener {
 public:
  using MessageType = typename T::type;

  FastDDSListener() = default;
  ~FastDDSListener() override = default;

  // Takes every sample the reader holds, oldest first, each into `message`;
  // runs the callback on every filtering_factor-th valid sample while a
  // callback is set. The library does not promise one notification per
  // sample: samples that arrive in a burst (several in one datagram, or
  // while this listener is still busy) can share one notification, and a
  // sample left behind would wait for the next one, so a reader that takes
  // one sample per call falls further behind with every burst and never
  // catches up. Draining keeps the record on the newest sample.
  //
  // The thread raised to receive_priority is the library's receive thread
  // only: a sample whose writer lives in this process is delivered on the
  // writer's own thread (a caller's, a robot's loop), which keeps its
  // priority.
  void on_data_available(eprosima::fastdds::dds::DataReader* reader) override {
    while (reader->take_next_sample(message, &info) ==
           eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK) {
      if (receive_priority > 0 && !info.sample_identity.writer_guid().is_on_same_process_as(reader->guid())) {
        RaiseThisThreadOnce(receive_priority);
      }
      if (!info.valid_data) continue;
      if (!callback) continue;
      ++count;
      if (count % filtering_factor == 0) callback();
    }
  }

  // Follows the last change: true after a writer matched, false after one left.
  void on_subscription_matched(eprosima::fastdds::dds::DataReader* /*reader*/,
                               const eprosima::fastdds::dds::SubscriptionMatchedStatus& status) override {
    if (status.current_count_change == 1) {
      matched.store(true);
    } else if (status.current_count_change == -1) {
      matched.store(false);
    }
    TrackWriter(status);
  }

  // The writer of the sample the callback runs for (receive thread, inside
  // the callback only).
  const eprosima::fastdds::dds::InstanceHandle_t& sample_writer() const { return info.publication_handle; }

  // Whether `writer` is known to have left (it matched and was unmatched
  // since). False while it is matched, and when this listener cannot tell:
  // it never saw the writer match, or more than kTrackedWriters writers were
  // matched at once.
  bool WriterLeft(const eprosima::fastdds::dds::InstanceHandle_t& writer) const {
    std::lock_guard<std::mutex> lock(writers_mutex_);
    if (writers_overflow_) return false;
    for (std::size_t i = 0; i < writers_matched_; ++i) {
      if (writers_[i] == writer) return false;
    }
    for (const auto& w : writers_left_) {
      if (w == writer) return true;
    }
    return false;
  }

  std::string topic_name;
  MessageType* message = nullptr;
  eprosima::fastdds::dds::SampleInfo info;
  std::function<void()> callback;
  uint32_t filtering_factor = 1;
  uint64_t count = 0;
  std::atomic<bool> matched{false};
  // SCHED_FIFO priority the delivering thread is raised to (0: left as is).
  int receive_priority = 0;

  // Matched writers this listener keeps apart (a link has one peer; more
  // than a few at once is a crowd it does not tell apart).
  static constexpr std::size_t kTrackedWriters = 8;

 private:
  // The matched writers, and the last few that left (library's discovery
  // thread writes, the receive thread reads; neither is a 1 ms step).
  void TrackWriter(const eprosima::fastdds::dds::SubscriptionMatchedStatus& status) {
    std::lock_guard<std::mutex> lock(writers_mutex_);
    const auto& w = status.last_publication_handle;
    if (status.current_count_change == 1) {
      if (writers_matched_ < kTrackedWriters) {
        writers_[writers_matched_++] = w;
      } else {
        writers_overflow_ = true;
      }
    } else if (status.current_count_change == -1) {
      for (std::size_t i = 0; i < writers_matched_; ++i) {
        if (writers_[i] == w) {
          writers_[i] = writers_[--writers_matched_];
          break;
        }
      }
      writers_left_[left_next_] = w;
      left_next_ = (left_next_ + 1) % kTrackedWriters;
      if (status.current_count <= 0) writers_overflow_ = false;
    }
  }

  mutable std::mutex writers_mutex_;
  std::array<eprosima::fastdds::dds::InstanceHandle_t, kTrackedWriters> writers_{};
  std::size_t writers_matched_ = 0;
  bool writers_overflow_ = false;
  std::array<eprosima::fastdds::dds::InstanceHandle_t, kTrackedWriters> writers_left_{};
  std::size_t left_next_ = 0;
};

template <typename T>
class FastDDSSubscriber {
 public:
  using MessageType = typename T::type;

  FastDDSSubscriber(eprosima::fastdds::dds::DomainParticipant* participant, const std::string& name,
                    std::function<void()> callback, MessageType* message,
                    unsigned int filtering_factor)
      : participant(participant), type_support(new T()) {
    if (message == nullptr) throw std::invalid_argument("Input param <message> is nullptr");
    if (filtering_factor == 0) {
      throw std::out_of_range("Input param <filtering_factor> must be positive");
    }
    type_support.register_type(participant);  // result deliberately not checked
    topic_name = "rt/" + name;
    listener.topic_name = topic_name;
    listener.callback = std::move(callback);
    listener.message = message;
    listener.filtering_factor = filtering_factor;
  }

  virtual ~FastDDSSubscriber() {
    // The reader goes first, so the library never calls a destroyed listener.
    if (reader != nullptr) subscriber->delete_datareader(reader);
    if (subscriber != nullptr) participant->delete_subscriber(subscriber);
    if (topic != nullptr) participant->delete_topic(topic);
  }

  FastDDSSubscriber(const FastDDSSubscriber&) = delete;
  FastDDSSubscriber& operator=(const FastDDSSubscriber&) = delete;

  void InitializeDefaultProfile(int depth) {
    Create([depth](eprosima::fastdds::dds::DataReaderQos& qos) { detail::ApplyDefaultProfile(qos, depth); });
  }

  void InitializeRealtimeSocketProfile() {
    listener.receive_priority = kRealtimeReceivePriority;
    Create([](eprosima::fastdds::dds::DataReaderQos& qos) { detail::ApplyRealtimeProfile(qos); });
  }

  // Uses the listener's flag: polling the reader's matched status would
  // reset the change counters that the listener reads.
  bool WaitForMatch(double timeout_sec) const {
    if (reader == nullptr) return false;
    const std::atomic<bool>* flag = &listener.matched;
    return detail::PollUntil([flag] { return flag->load(); }, timeout_sec);
  }

  std::string topic_name;
  eprosima::fastdds::dds::DomainParticipant* participant;
  eprosima::fastdds::dds::Subscriber* subscriber = nullptr;
  eprosima::fastdds::dds::Topic* topic = nullptr;
  eprosima::fastdds::dds::DataReader* reader = nullptr;
  eprosima::fastdds::dds::TypeSupport type_support;
  FastDDSListener<T> listener;

 private:
  template <typename SetQos>
  void Create(SetQos&& set_qos) {
    using namespace eprosima::fastdds::dds;
    if (subscriber != nullptr || topic != nullptr || reader != nullptr) {
      throw std::runtime_error("Failed to create DDS subscriber: a profile was already initialised");
    }
    subscriber = participant->create_subscriber(SUBSCRIBER_QOS_DEFAULT, nullptr, StatusMask::all());
    if (subscriber == nullptr) throw std::runtime_error("Failed to create DDS subscriber");

    topic = participant->create_topic(topic_name, type_support.get_type_name(), TOPIC_QOS_DEFAULT,
                                      nullptr, StatusMask::all());
    if (topic == nullptr) throw std::runtime_error("Failed to create DDS subscriber topic");

    DataReaderQos qos = subscriber->get_default_datareader_qos();
    set_qos(qos);
    reader = subscriber->create_datareader(topic, qos, &listener, StatusMask::all());
    if (reader == nullptr) throw std::runtime_error("Failed to create DDS reader");
  }
};

}  // namespace middleware2
}  // namespace korvel
