// Publisher and subscriber: both QoS profiles as the library holds them on
// the created entities, topic names, failures, and delivery with the
// listener's filtering.
#include <gtest/gtest.h>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "middleware2/fastdds_publisher.h"
#include "middleware2/fastdds_subscriber.h"
#include "middleware2/participant_nodes.h"
#include "middleware2/realtime_thread.h"
#include "msgs/std_msgs/msg/BoolPubSubTypes.h"
#include "msgs/zum_msgs/msg/MotionCommandsPubSubTypes.h"
#include "msgs/zum_msgs/msg/RealtimeStatesPubSubTypes.h"
#include "mw_test_common.h"

namespace mw = korvel::middleware2;
namespace fdds = eprosima::fastdds::dds;
using MotionPub = mw::FastDDSPublisher<zum_msgs::msg::MotionCommandsPubSubType>;
using MotionSub = mw::FastDDSSubscriber<zum_msgs::msg::MotionCommandsPubSubType>;
using std::chrono::milliseconds;

namespace {

// What a profile is expected to set; every other field keeps the default.
struct ProfileCase {
  // Shown by SCOPED_TRACE, so that a failure names its row.
  std::string label;
  // Both functions of a row apply the same profile with the same argument, because the expected
  // fields below hold for the writer and the reader alike.
  std::function<void(MotionPub&)> init_pub;
  std::function<void(MotionSub&)> init_sub;
  // The depth expected in the QoS, not the argument passed in: arguments of 0 and -5 both end up
  // as 1.
  int depth;
  fdds::ReliabilityQosPolicyKind reliability;
  bool rt_blocking_time;  // 50 us instead of the default's max_blocking_time
  // Checked for the writer only.
  fdds::PublishModeQosPolicyKind publish_mode;
};

// One row for each profile variant. The default profile appears with an ordinary depth and with
// two that are raised to 1. The real-time profile appears once for each value of its publisher
// flag, which changes the publish mode and nothing else in the row; the reader's call takes no
// flag.
std::vector<ProfileCase> ProfileCases() {
  using namespace eprosima::fastdds::dds;
  return {
      {"default(10)", [](MotionPub& p) { p.InitializeDefaultProfile(10); },
       [](MotionSub& s) { s.InitializeDefaultProfile(10); }, 10, RELIABLE_RELIABILITY_QOS, false,
       ASYNCHRONOUS_PUBLISH_MODE},
      {"default(0)", [](MotionPub& p) { p.InitializeDefaultProfile(0); },
       [](MotionSub& s) { s.InitializeDefaultProfile(0); }, 1, RELIABLE_RELIABILITY_QOS, false,
       ASYNCHRONOUS_PUBLISH_MODE},
      {"default(-5)", [](MotionPub& p) { p.InitializeDefaultProfile(-5); },
       [](MotionSub& s) { s.InitializeDefaultProfile(-5); }, 1, RELIABLE_RELIABILITY_QOS, false,
       ASYNCHRONOUS_PUBLISH_MODE},
      {"realtime(sync)", [](MotionPub& p) { p.InitializeRealtimeSocketProfile(true); },
       [](MotionSub& s) { s.InitializeRealtimeSocketProfile(); }, 1, BEST_EFFORT_RELIABILITY_QOS, true,
       SYNCHRONOUS_PUBLISH_MODE},
      {"realtime(async)", [](MotionPub& p) { p.InitializeRealtimeSocketProfile(false); },
       [](MotionSub& s) { s.InitializeRealtimeSocketProfile(); }, 1, BEST_EFFORT_RELIABILITY_QOS, true,
       ASYNCHRONOUS_PUBLISH_MODE},
  };
}

// The history, limits, memory policy and data sharing that both sides share.
template <typename Qos>
void ExpectCommonFields(const Qos& qos, const Qos& defaults, const ProfileCase& c) {
  using namespace eprosima::fastdds::dds;
  const int d = c.depth;
  // Among the rows, best effort occurs exactly with the real-time profile, so the reliability
  // tells the two profiles apart.
  const bool rt = c.reliability == BEST_EFFORT_RELIABILITY_QOS;
  EXPECT_EQ(qos.history().kind, KEEP_LAST_HISTORY_QOS);
  EXPECT_EQ(qos.history().depth, d);
  EXPECT_EQ(qos.durability().kind, VOLATILE_DURABILITY_QOS);
  EXPECT_EQ(qos.reliability().kind, c.reliability);
  EXPECT_EQ(qos.reliability().max_blocking_time,
            c.rt_blocking_time ? eprosima::fastrtps::Duration_t(0, 50000) : defaults.reliability().max_blocking_time);
  // The default profile allows ten times the depth: 100 samples for depth 10 and 10 for depth 1.
  // The real-time profile has a fixed 10, the same number as its depth of 1 would give.
  EXPECT_EQ(qos.resource_limits().max_samples, rt ? 10 : 10 * d);
  EXPECT_EQ(qos.resource_limits().max_instances, defaults.resource_limits().max_instances);
  EXPECT_EQ(qos.resource_limits().max_samples_per_instance, d);
  EXPECT_EQ(qos.resource_limits().allocated_samples, d);
  EXPECT_EQ(qos.resource_limits().extra_samples, 1);
  // In this mode payload buffers are allocated ahead and grow when a sample needs more, which
  // matters for messages such as MotionCommands whose sequences vary in length.
  EXPECT_EQ(qos.endpoint().history_memory_policy,
            eprosima::fastrtps::rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE);
  // With data sharing off, the samples of these endpoints do not take that shared-memory path.
  EXPECT_EQ(qos.data_sharing().kind(), OFF);
  EXPECT_TRUE(qos.data_sharing().shm_directory().empty());
  EXPECT_TRUE(qos.data_sharing().domain_ids().empty());
  // Untouched by the profiles.
  EXPECT_EQ(qos.liveliness(), defaults.liveliness());
  EXPECT_EQ(qos.deadline(), defaults.deadline());
}

// Gives every test two participants in one domain, both on loopback UDP because the segment size
// is 0. Delivery tests put the publisher on node_a and the subscriber on node_b, so their samples
// cross between participants and their endpoints have to discover each other first.
class PubSubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_a = std::make_unique<mw::DefaultNode>("pubsub_a_" + korvel_test::UniqueToken(), 0, mw_test::Domain(),
                                               mw_test::Whitelist());
    node_b = std::make_unique<mw::DefaultNode>("pubsub_b_" + korvel_test::UniqueToken(), 0, mw_test::Domain(),
                                               mw_test::Whitelist());
  }
  void TearDown() override {
    // Endpoints made in a test body are locals of that body, so those built on these nodes are
    // already gone when the nodes are released here.
    node_b.reset();
    node_a.reset();
  }
  std::unique_ptr<mw::DefaultNode> node_a;
  std::unique_ptr<mw::DefaultNode> node_b;
};

// A faulty peer's type support: registered under the heartbeat's wire name,
// it puts the given bytes on the wire as they are, encapsulation header
// included.
struct RawPayload {
  std::vector<uint8_t> bytes;
};

// Serves the publishing side only: serialize copies the bytes unchanged, and deserialize refuses
// everything because no reader uses this type.
class RawBoolPubSubType : public fdds::TopicDataType {
 public:
  typedef RawPayload type;

  RawBoolPubSubType() {
    // Has to equal the type name that the real Bool support registers; endpoints whose type names
    // differ do not match, and no payload would arrive.
    setName("std_msgs::msg::dds_::Bool_");
    // An upper bound for the payload; the longest one used below has 5 bytes.
    m_typeSize = 64;
    // Without a key there are no instances to tell apart, so getKey can simply return false.
    m_isGetKeyDefined = false;
  }
  bool serialize(void* data, eprosima::fastrtps::rtps::SerializedPayload_t* payload) override {
    const auto& b = static_cast<RawPayload*>(data)->bytes;
    // Data that does not fit is refused before anything is copied, so the buffer is never overrun.
    if (b.size() > payload->max_size) return false;
    std::memcpy(payload->data, b.data(), b.size());
    payload->length = static_cast<uint32_t>(b.size());
    // Sets only the payload's own field. The header bytes in the buffer remain those of the test,
    // including the deliberately wrong ones.
    payload->encapsulation = CDR_LE;
    return true;
  }
  bool deserialize(eprosima::fastrtps::rtps::SerializedPayload_t*, void*) override { return false; }
  std::function<uint32_t()> getSerializedSizeProvider(void* data) override {
    // The size is read when the returned function is called, not here, so data has to stay alive
    // until then.
    return [data] { return static_cast<uint32_t>(static_cast<RawPayload*>(data)->bytes.size()); };
  }
  void* createData() override { return new RawPayload(); }
  // The cast back matters: deleting through void* would not run the destructor, and the vector's
  // memory would leak.
  void deleteData(void* data) override { delete static_cast<RawPayload*>(data); }
  bool getKey(void*, eprosima::fastrtps::rtps::InstanceHandle_t*, bool) override { return false; }
};

// Two calls with the same number give equal messages, which lets a test compare a whole received
// record with Numbered(n).
zum_msgs::msg::MotionCommands Numbered(uint64_t n) {
  zum_msgs::msg::MotionCommands m;
  m.sequence_num(n);
  m.joint_commands().position().assign(7, static_cast<float>(n));
  return m;
}

}  // namespace

TEST_F(PubSubTest, WriterQosOfBothProfiles) {
  for (const auto& c : ProfileCases()) {
    SCOPED_TRACE(c.label);
    auto pub = std::make_shared<MotionPub>(node_a->participant, mw_test::Topic("wqos"));
    c.init_pub(*pub);
    ASSERT_NE(pub->writer, nullptr);
    // The reference values come from this publisher, so fields that a profile leaves alone are
    // compared with what the library itself would have used.
    const fdds::DataWriterQos defaults = pub->publisher->get_default_datawriter_qos();
    const fdds::DataWriterQos qos = pub->writer->get_qos();
    ExpectCommonFields(qos, defaults, c);
    EXPECT_EQ(qos.publish_mode().kind, c.publish_mode);
    // The publisher's own default stays as it was.
    EXPECT_EQ(pub->publisher->get_default_datawriter_qos(), fdds::DataWriterQos());
  }
}

TEST_F(PubSubTest, ReaderQosOfBothProfiles) {
  for (const auto& c : ProfileCases()) {
    SCOPED_TRACE(c.label);
    zum_msgs::msg::MotionCommands record;
    // A null callback is accepted, and no sample is expected here. The record is declared first so
    // that it outlives the subscriber holding its address.
    auto sub = std::make_shared<MotionSub>(node_a->participant, mw_test::Topic("rqos"), nullptr, &record, 1);
    c.init_sub(*sub);
    ASSERT_NE(sub->reader, nullptr);
    const fdds::DataReaderQos defaults = sub->subscriber->get_default_datareader_qos();
    ExpectCommonFields(sub->reader->get_qos(), defaults, c);
    // The reader refers to the listener object inside the subscriber, so the subscriber must not
    // go away before its reader.
    EXPECT_EQ(sub->reader->get_listener(), &sub->listener);
  }
}

// The prefix is put in front of whatever is given: an empty name becomes "rt/", and a name that
// already starts with "rt/" gets a second one. Whoever talks to such a topic must use the same
// unprefixed name.
TEST_F(PubSubTest, TopicNamesGetTheRtPrefixAsGiven) {
  const std::string token = korvel_test::UniqueToken();
  struct Case {
    std::string name;
    std::string topic;
  };
  for (const Case& c : {Case{"", "rt/"}, Case{"rt/" + token, "rt/rt/" + token},
                        Case{"korvel_zum/RPC/" + token, "rt/korvel_zum/RPC/" + token}}) {
    SCOPED_TRACE(c.name);
    auto pub = std::make_shared<mw::FastDDSPublisher<std_msgs::msg::BoolPubSubType>>(node_a->participant, c.name);
    // The name is settled by the constructor, while the topic entity exists only after the profile
    // call.
    EXPECT_EQ(pub->topic_name, c.topic);
    pub->InitializeRealtimeSocketProfile(false);
    EXPECT_EQ(pub->topic->get_name(), c.topic);
    EXPECT_EQ(pub->topic->get_type_name(), "std_msgs::msg::dds_::Bool_");

    std_msgs::msg::Bool record;
    // The subscriber sits on the other participant because one participant cannot hold two topics
    // of the same name, as the next test shows.
    auto sub = std::make_shared<mw::FastDDSSubscriber<std_msgs::msg::BoolPubSubType>>(node_b->participant, c.name,
                                                                                    nullptr, &record, 1);
    EXPECT_EQ(sub->topic_name, c.topic);
    EXPECT_EQ(sub->listener.topic_name, c.topic);
    sub->InitializeRealtimeSocketProfile();
    EXPECT_EQ(sub->topic->get_name(), c.topic);
  }
}

// A profile call creates the publisher or subscriber first, then the topic, then the writer or
// reader. A name clash stops it at the second step, so the first pointer is set and the other two
// are null.
TEST_F(PubSubTest, DuplicateTopicOnOneParticipantFailsAtTheTopicStep) {
  const std::string name = mw_test::Topic("dup");
  auto first = std::make_shared<MotionPub>(node_a->participant, name);
  first->InitializeRealtimeSocketProfile(false);

  // The constructor does not notice the clash; it shows only when the profile call creates the
  // topic.
  auto pub = std::make_shared<MotionPub>(node_a->participant, name);
  try {
    pub->InitializeDefaultProfile(10);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to create DDS publisher topic");
  }
  EXPECT_NE(pub->publisher, nullptr);
  EXPECT_EQ(pub->topic, nullptr);
  EXPECT_EQ(pub->writer, nullptr);

  zum_msgs::msg::MotionCommands record;
  auto sub = std::make_shared<MotionSub>(node_a->participant, name, nullptr, &record, 1);
  try {
    sub->InitializeRealtimeSocketProfile();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to create DDS subscriber topic");
  }
  EXPECT_NE(sub->subscriber, nullptr);
  EXPECT_EQ(sub->topic, nullptr);
  EXPECT_EQ(sub->reader, nullptr);

  // The partly built endpoints delete what they hold; then the name is free.
  pub.reset();
  sub.reset();
  // This one owns the topic that caused both clashes, so the name becomes free here at the
  // earliest.
  first.reset();
  auto again = std::make_shared<MotionPub>(node_a->participant, name);
  // Would throw again if any of the three endpoints had left its topic on the participant.
  EXPECT_NO_THROW(again->InitializeDefaultProfile(10));
}

TEST_F(PubSubTest, SecondProfileCallThrowsAndKeepsTheFirstEntities) {
  auto pub = std::make_shared<MotionPub>(node_a->participant, mw_test::Topic("twice"));
  pub->InitializeRealtimeSocketProfile(true);
  const auto* writer = pub->writer;
  // The second call asks for the other profile, so a changed setting would show: the writer must
  // be the same object and still best effort.
  EXPECT_THROW(pub->InitializeDefaultProfile(10), std::runtime_error);
  EXPECT_EQ(pub->writer, writer);
  EXPECT_EQ(pub->writer->get_qos().reliability().kind, fdds::BEST_EFFORT_RELIABILITY_QOS);

  zum_msgs::msg::MotionCommands record;
  // The same word gives a different topic name because of the token, so this does not clash with
  // the publisher's topic on node_a.
  auto sub = std::make_shared<MotionSub>(node_a->participant, mw_test::Topic("twice"), nullptr, &record, 1);
  sub->InitializeDefaultProfile(10);
  const auto* reader = sub->reader;
  EXPECT_THROW(sub->InitializeRealtimeSocketProfile(), std::runtime_error);
  EXPECT_EQ(sub->reader, reader);
}

TEST_F(PubSubTest, SubscriberArgumentChecksComeBeforeRegistration) {
  // node_b has never seen the type.
  const std::string type_name = "zum_msgs::msg::dds_::RealtimeStates_";
  using StatesSub = mw::FastDDSSubscriber<zum_msgs::msg::RealtimeStatesPubSubType>;
  zum_msgs::msg::RealtimeStates record;
  struct Case {
    zum_msgs::msg::RealtimeStates* message;
    unsigned factor;
    // True when the complaint must be about the message, false when it must be about the factor.
    bool invalid_argument;
  };
  // In the first row both arguments are wrong, and the message has to be reported: it is checked
  // before the factor.
  for (const Case& c : {Case{nullptr, 0, true}, Case{nullptr, 1, true}, Case{&record, 0, false}}) {
    try {
      StatesSub sub(node_b->participant, mw_test::Topic("args"), [] {}, c.message, c.factor);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_TRUE(c.invalid_argument);
      EXPECT_STREQ(e.what(), "Input param <message> is nullptr");
    } catch (const std::out_of_range& e) {
      EXPECT_FALSE(c.invalid_argument);
      EXPECT_STREQ(e.what(), "Input param <filtering_factor> must be positive");
    }
    // A rejected constructor must leave no trace on the participant, so the type is still unknown
    // after each row.
    EXPECT_EQ(node_b->participant->find_type(type_name).get(), nullptr);
  }
  // Shows that the lookup above can succeed: with valid arguments the constructor alone registers
  // the type, with no profile call.
  StatesSub ok(node_b->participant, mw_test::Topic("args"), nullptr, &record, 1);
  EXPECT_NE(node_b->participant->find_type(type_name).get(), nullptr);
  EXPECT_EQ(ok.listener.count, 0u);
  EXPECT_FALSE(ok.listener.matched.load());
}

// With a factor of 3 and samples 1 to 7, the callback runs at 3 and 6, while the record is
// overwritten by each sample and ends at 7.
TEST_F(PubSubTest, CallbackRunsOnEveryNthValidSampleAndTheRecordFollowsEach) {
  const std::string name = mw_test::Topic("filter");
  zum_msgs::msg::MotionCommands record;
  std::mutex m;
  std::vector<uint64_t> seen;  // the record's number each time the callback ran
  auto sub = std::make_shared<MotionSub>(
      node_b->participant, name,
      [&] {
        std::lock_guard<std::mutex> lock(m);
        seen.push_back(record.sequence_num());
      },
      &record, 3);
  // Reliable with depth 10, so all 7 samples fit into the history and none is lost even if the
  // reader falls behind.
  sub->InitializeDefaultProfile(10);
  auto pub = std::make_shared<MotionPub>(node_a->participant, name);
  pub->InitializeDefaultProfile(10);
  // Both sides must be matched before the first write. Durability is volatile, so a sample written
  // earlier would not be sent to a reader that appears later, and the count of three would start
  // at the wrong sample.
  ASSERT_TRUE(pub->WaitForMatch(10.0));
  ASSERT_TRUE(sub->WaitForMatch(10.0));

  for (uint64_t n = 1; n <= 7; ++n) {
    auto sample = Numbered(n);
    ASSERT_TRUE(pub->writer->write(&sample));
  }
  // An acknowledgment says that the sample reached the reader, not that the listener has handled
  // it. Hence the two further waits, first for an empty unread count and then for the callback's
  // own record.
  ASSERT_EQ(pub->writer->wait_for_acknowledgments(eprosima::fastrtps::Duration_t(10, 0)),
            eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK);
  ASSERT_TRUE(korvel_test::WaitFor([&] { return sub->reader->get_unread_count() == 0; }, milliseconds(5000)));
  ASSERT_TRUE(korvel_test::WaitFor(
      [&] {
        std::lock_guard<std::mutex> lock(m);
        return seen.size() >= 2;
      },
      milliseconds(5000)));
  sub.reset();  // no more receive-thread writes
  // Read without the lock, which is fine now that the subscriber is gone and no callback can run.
  EXPECT_EQ(seen, (std::vector<uint64_t>{3, 6}));
  EXPECT_EQ(record.sequence_num(), 7u);
}

TEST_F(PubSubTest, EmptyCallbackStillTakesEverySampleButCountsNone) {
  const std::string name = mw_test::Topic("nocb");
  zum_msgs::msg::MotionCommands record;
  // An empty std::function, as opposed to the nullptr passed elsewhere; both mean that there is no
  // callback.
  auto sub = std::make_shared<MotionSub>(node_b->participant, name, std::function<void()>(), &record, 1);
  sub->InitializeDefaultProfile(10);
  auto pub = std::make_shared<MotionPub>(node_a->participant, name);
  pub->InitializeDefaultProfile(10);
  ASSERT_TRUE(pub->WaitForMatch(10.0));
  ASSERT_TRUE(sub->WaitForMatch(10.0));
  for (uint64_t n = 1; n <= 3; ++n) {
    auto sample = Numbered(n);
    ASSERT_TRUE(pub->writer->write(&sample));
  }
  ASSERT_EQ(pub->writer->wait_for_acknowledgments(eprosima::fastrtps::Duration_t(10, 0)),
            eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK);
  ASSERT_TRUE(korvel_test::WaitFor([&] { return sub->reader->get_unread_count() == 0; }, milliseconds(5000)));
  // The counter belongs to the filtering of callbacks, so it stays at 0 although three samples
  // were taken. It has to be read before the reset, since the listener is part of the subscriber.
  EXPECT_EQ(sub->listener.count, 0u);
  sub.reset();
  EXPECT_EQ(record.sequence_num(), 3u);
  // Compares the whole message, not just its number, so a partly filled record would fail.
  EXPECT_EQ(record, Numbered(3));
}

TEST_F(PubSubTest, MalformedSamplesFromAPeerAreDroppedAndTheReaderGoesOn) {
  // Were a malformed payload to throw out of the type support, the receive
  // thread would end the process here.
  const std::string name = mw_test::Topic("malformed");
  std_msgs::msg::Bool record;
  std::mutex m;
  std::vector<bool> seen;
  // A factor of 1, so every sample that deserializes leaves one entry in seen.
  auto sub = std::make_shared<mw::FastDDSSubscriber<std_msgs::msg::BoolPubSubType>>(
      node_b->participant, name,
      [&] {
        std::lock_guard<std::mutex> lock(m);
        seen.push_back(record.data());
      },
      &record, 1);
  sub->InitializeDefaultProfile(10);
  // The template is used with the raw type support, so the writer goes through the ordinary
  // publisher while its bytes stay under the test's control.
  auto pub = std::make_shared<mw::FastDDSPublisher<RawBoolPubSubType>>(node_a->participant, name);
  pub->InitializeDefaultProfile(10);
  ASSERT_TRUE(pub->WaitForMatch(10.0));
  ASSERT_TRUE(sub->WaitForMatch(10.0));

  // Each payload is a 4-byte encapsulation header followed by the body, here one byte for the
  // bool. Only the first and the last are valid, and their values differ so that the result shows
  // which of them arrived.
  const std::vector<std::vector<uint8_t>> payloads = {
      {0x00, 0x01, 0x00, 0x00, 0x01},  // true
      {0x00, 0x01, 0x00, 0x00, 0x02},  // bool byte 2
      {0x01, 0x01, 0x00, 0x00, 0x01},  // first header byte not 0
      {0x00, 0x05, 0x00, 0x00, 0x01},  // unknown encapsulation bit
      {0x00, 0x01, 0x00, 0x00},        // header without body
      {0x00, 0x01, 0x00, 0x00, 0x00},  // false
  };
  for (const auto& bytes : payloads) {
    RawPayload sample{bytes};
    // The write succeeds for malformed bytes as well, because the sending side copies them without
    // looking at them.
    ASSERT_TRUE(pub->writer->write(&sample));
  }
  ASSERT_EQ(pub->writer->wait_for_acknowledgments(eprosima::fastrtps::Duration_t(10, 0)),
            eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK);
  // Reliable and in order: when the last sample's callback has run, every
  // malformed one before it has been dealt with.
  ASSERT_TRUE(korvel_test::WaitFor(
      [&] {
        std::lock_guard<std::mutex> lock(m);
        // Two, because just two of the six payloads are valid.
        return seen.size() >= 2;
      },
      milliseconds(10000)));
  sub.reset();
  // A malformed payload that got through would add a third entry, and a reader that stopped at one
  // would never deliver the final false.
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

TEST_F(PubSubTest, RealtimeProfileDeliversInOrderAcrossParticipants) {
  const std::string name = mw_test::Topic("rt");
  zum_msgs::msg::MotionCommands record;
  std::mutex m;
  std::vector<uint64_t> seen;
  auto sub = std::make_shared<MotionSub>(
      node_b->participant, name,
      [&] {
        std::lock_guard<std::mutex> lock(m);
        seen.push_back(record.sequence_num());
      },
      &record, 1);
  sub->InitializeRealtimeSocketProfile();
  auto pub = std::make_shared<MotionPub>(node_a->participant, name);
  // True selects synchronous publishing, so write sends on the calling thread.
  pub->InitializeRealtimeSocketProfile(true);
  ASSERT_TRUE(pub->WaitForMatch(10.0));
  ASSERT_TRUE(sub->WaitForMatch(10.0));

  const auto last_seen = [&] {
    std::lock_guard<std::mutex> lock(m);
    // 0 while nothing has arrived, which is below the first sample number, 1.
    return seen.empty() ? 0u : seen.back();
  };
  // Best effort: a sample may be lost, so each one is repeated until seen.
  for (uint64_t n = 1; n <= 20; ++n) {
    auto sample = Numbered(n);
    ASSERT_TRUE(korvel_test::WaitFor(
        [&] {
          if (last_seen() >= n) return true;
          // The result is ignored: a failed write is treated like a lost sample and repeated in
          // the next pass.
          pub->writer->write(&sample);
          return korvel_test::WaitFor([&] { return last_seen() >= n; }, milliseconds(50), milliseconds(1));
        },
        milliseconds(5000)))
        << "sample " << n;
  }
  sub.reset();
  // A repeated sample can arrive twice, so equal neighbours are fine and only a step back is an
  // error.
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1], seen[i]);
  EXPECT_EQ(record.sequence_num(), 20u);
}

// A writer in this process delivers to its reader on the writer's own
// thread (here the test's): neither profile changes that thread's priority.
// Only the library's receive thread, which delivers another process's
// samples, is raised for a real-time reader (ReaderBursts checks it); a
// caller's thread raised to SCHED_FIFO would starve every ordinary thread
// of a small host while it works. Each reader is on a participant of its
// own.
TEST_F(PubSubTest, AWriterInThisProcessKeepsItsThreadsPriority) {
  // Keeps the scheduling of the thread that ran the callback; -1 means that no callback has run
  // yet. The fields are atomic because the polling code must not depend on which thread that was.
  struct Seen {
    std::atomic<int> policy{-1};
    std::atomic<int> priority{-1};
    void Note() {
      int p = 0;
      sched_param param{};
      // Asks about the calling thread, and Note is called from the callback, so this is the thread
      // that delivered the sample.
      pthread_getschedparam(pthread_self(), &p, &param);
      policy.store(p);
      priority.store(param.sched_priority);
    }
  };
  struct Case {
    const char* label;
    bool realtime;
    int policy;
    int priority;
  };
  // Both rows expect the ordinary policy with priority 0, the only static priority SCHED_OTHER has
  // on Linux. This relies on the test process itself being started with ordinary scheduling.
  for (const Case& c : {Case{"default", false, SCHED_OTHER, 0}, Case{"realtime", true, SCHED_OTHER, 0}}) {
    const std::string name = mw_test::Topic(std::string("prio_") + c.label);
    zum_msgs::msg::MotionCommands record;
    // Declared before the subscriber, whose callback refers to it.
    Seen seen;
    // The reader on a participant of its own, the writer on another.
    mw::DefaultNode reader_node("pubsub_prio_" + korvel_test::UniqueToken(), 0, mw_test::Domain(),
                                mw_test::Whitelist());
    auto sub = std::make_shared<MotionSub>(reader_node.participant, name, [&] { seen.Note(); }, &record, 1);
    auto pub = std::make_shared<MotionPub>(node_a->participant, name);
    if (c.realtime) {
      sub->InitializeRealtimeSocketProfile();
      pub->InitializeRealtimeSocketProfile(true);
    } else {
      sub->InitializeDefaultProfile(1);
      pub->InitializeDefaultProfile(1);
    }
    ASSERT_TRUE(pub->WaitForMatch(10.0)) << c.label;
    ASSERT_TRUE(sub->WaitForMatch(10.0)) << c.label;
    auto sample = Numbered(1);
    ASSERT_TRUE(korvel_test::WaitFor(
        [&] {
          // Written again in each pass because the real-time profile may lose a sample; further
          // callbacks just note the same values again.
          pub->writer->write(&sample);
          return korvel_test::WaitFor([&] { return seen.policy.load() != -1; }, milliseconds(50), milliseconds(1));
        },
        milliseconds(5000)))
        << c.label;
    // The endpoints go before the values are read, so no later callback can change them between
    // the two checks.
    sub.reset();
    pub.reset();
    EXPECT_EQ(seen.policy.load(), c.policy) << c.label;
    EXPECT_EQ(seen.priority.load(), c.priority) << c.label;
  }
}

TEST_F(PubSubTest, MatchedFollowsTheWriterAndWaitForMatchIsBounded) {
  const std::string name = mw_test::Topic("match");
  auto lonely = std::make_shared<MotionPub>(node_a->participant, name);
  EXPECT_FALSE(lonely->WaitForMatch(1.0));  // no profile yet: false at once
  lonely->InitializeRealtimeSocketProfile(false);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(lonely->WaitForMatch(0.2));
  // Without a reader the wait has to use up its whole 0.2 s; an early false would mean that it did
  // not wait at all.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(200));

  zum_msgs::msg::MotionCommands record;
  auto sub = std::make_shared<MotionSub>(node_b->participant, name, nullptr, &record, 1);
  EXPECT_FALSE(sub->WaitForMatch(1.0));  // no profile yet
  sub->InitializeRealtimeSocketProfile();
  // The subscriber was added after the publisher, so this also shows that a writer already present
  // is discovered.
  EXPECT_TRUE(sub->WaitForMatch(10.0));
  EXPECT_TRUE(lonely->WaitForMatch(10.0));
  EXPECT_TRUE(sub->listener.matched.load());

  lonely.reset();  // the writer leaves
  // The flag follows the current state rather than remembering a first match: it falls back to
  // false while the subscriber itself stays alive.
  EXPECT_TRUE(korvel_test::WaitFor([&] { return !sub->listener.matched.load(); }, milliseconds(10000)));
}
