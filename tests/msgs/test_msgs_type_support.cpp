// Every topic type through its type support: round trips, big-endian bodies,
// truncated payloads, payloads that do not fit, keys and in-place samples.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "msgs_samples.h"

namespace {

using namespace korvel_msgs_test;
using eprosima::fastrtps::rtps::SerializedPayload_t;

// Fixture shared by the typed tests below, which run once per entry of TopicTypes. A new topic
// type needs an entry there and a Fill() overload that changes at least one field.
template <class PST>
class TypeSupportTest : public ::testing::Test {
 protected:
  using Msg = typename PST::type;
  // Samples live on the heap: two of the types are about a megabyte each.
  std::unique_ptr<Msg> Filled() {
    auto m = std::make_unique<Msg>();
    Fill(*m);
    return m;
  }
};

using TopicTypes =
    ::testing::Types<std_msgs::msg::BoolPubSubType, zum_msgs::msg::SystemStatusPubSubType,
                     zum_msgs::msg::GripperStatesPubSubType, zum_msgs::msg::RealtimeStatesPubSubType,
                     zum_msgs::msg::RPCRequestPubSubType, zum_msgs::msg::RPCReplyPubSubType,
                     zum_msgs::msg::JointCommandsPubSubType, zum_msgs::msg::CartesianCommandsPubSubType,
                     zum_msgs::msg::MotionCommandsPubSubType, korvel_hyb_msgs::msg::AllBasicStreamDataPubSubType,
                     korvel_hyb_msgs::msg::EventLogPubSubType, korvel_hyb_msgs::msg::RPCRequestPubSubType,
                     korvel_hyb_msgs::msg::RPCReplyPubSubType, teleop_msgs::msg::JointTeleopDataPubSubType,
                     teleop_msgs::msg::CartTeleopDataPubSubType>;

// Supplies the suffix that GoogleTest puts in the test names. The package stays part of it because
// two packages have an RPCRequest and an RPCReply: "std_msgs::msg::dds_::Bool_" becomes
// "std_msgs_Bool".
class TypeNames {
 public:
  template <class T>
  static std::string GetName(int) {
    // "pkg::msg::dds_::Name_" -> "pkg_Name"
    std::string n = T().getName();
    // 13 is the length of "::msg::dds_::". A type name without that part would make replace()
    // throw, as find() then returns npos.
    n.replace(n.find("::msg::dds_::"), 13, "_");
    // Drops the trailing underscore of the DDS name.
    n.pop_back();
    return n;
  }
};
TYPED_TEST_SUITE(TypeSupportTest, TopicTypes, TypeNames);

TYPED_TEST(TypeSupportTest, RoundTripOfANonDefaultSample) {
  using Msg = typename TypeParam::type;
  auto sent = this->Filled();
  ASSERT_NE(*sent, Msg()) << "the sample must differ from the default";
  const Bytes payload = ToPayload<TypeParam>(*sent);
  ASSERT_FALSE(payload.empty());
  // Without embedded NULs the size is exact.
  EXPECT_EQ(payload.size(), Msg::getCdrSerializedSize(*sent, 0) + 4);

  auto received = std::make_unique<Msg>();
  // Starts from a value that is neither CDR_LE nor CDR_BE, so that an encapsulation left unset
  // would be noticed.
  uint16_t encapsulation = 0xffff;
  ASSERT_TRUE(FromPayload<TypeParam>(payload, *received, &encapsulation));
  EXPECT_EQ(encapsulation, CDR_LE);
  EXPECT_TRUE(*received == *sent);
  // Operator != is checked separately, since the first line exercises operator == alone.
  EXPECT_FALSE(*received != *sent);

  // Reading overwrites every field of a sample that held other values.
  auto reused = this->Filled();
  // Reading defaults into a filled message is the harder direction: sequences have to shrink to
  // empty and strings have to be cleared, with nothing left over from before.
  const Bytes defaults = ToPayload<TypeParam>(Msg());
  ASSERT_TRUE(FromPayload<TypeParam>(defaults, *reused));
  EXPECT_TRUE(*reused == Msg());
}

// The type support writes little-endian, as the round trip shows, so the big-endian payload is
// built here directly with Fast CDR. Reading must follow the byte order in the header instead of
// assuming that of the host.
TYPED_TEST(TypeSupportTest, BigEndianBodyReadsAsTheSameValues) {
  using Msg = typename TypeParam::type;
  auto sent = this->Filled();
  const size_t size = Msg::getCdrSerializedSize(*sent, 0) + 4;
  Bytes big(size);
  // The buffer wraps the memory of `big` without owning it, so the vector must not reallocate
  // while the serializer is in use.
  eprosima::fastcdr::FastBuffer buffer(reinterpret_cast<char*>(big.data()), big.size());
  eprosima::fastcdr::Cdr ser(buffer, eprosima::fastcdr::Cdr::BIG_ENDIANNESS, eprosima::fastcdr::Cdr::DDS_CDR);
  // Has to precede the body: it writes the 4-byte header, and the body's alignment counts from
  // behind it.
  ser.serialize_encapsulation();
  sent->serialize(ser);
  big.resize(ser.getSerializedDataLength());
  ASSERT_EQ(big[0], 0x00);
  ASSERT_EQ(big[1], 0x00);  // big-endian body

  auto received = std::make_unique<Msg>();
  uint16_t encapsulation = 0xffff;
  ASSERT_TRUE(FromPayload<TypeParam>(big, *received, &encapsulation));
  EXPECT_EQ(encapsulation, CDR_BE);
  EXPECT_TRUE(*received == *sent);
}

TYPED_TEST(TypeSupportTest, EveryTruncatedPayloadIsRejected) {
  using Msg = typename TypeParam::type;
  auto sent = this->Filled();
  const Bytes payload = ToPayload<TypeParam>(*sent);
  ASSERT_FALSE(payload.empty());
  auto received = std::make_unique<Msg>();
  // Long payloads (the megabyte types) are cut at a sample of lengths.
  const size_t step = payload.size() > 4096 ? 97 : 1;
  // Stops short of the full length, the one cut that has to be accepted.
  for (size_t len = 0; len < payload.size(); len += step) {
    const Bytes cut(payload.begin(), payload.begin() + len);
    EXPECT_FALSE(FromPayload<TypeParam>(cut, *received)) << "accepted a payload cut to " << len << " bytes";
  }
  // The same message object went through all the failed reads, so this also shows that a partly
  // read message can be reused.
  EXPECT_TRUE(FromPayload<TypeParam>(payload, *received));
}

TYPED_TEST(TypeSupportTest, SampleThatDoesNotFitIsNotWritten) {
  using Msg = typename TypeParam::type;
  auto sent = this->Filled();
  TypeParam ts;
  const uint32_t size = ts.getSerializedSizeProvider(sent.get())();
  // 4 bytes hold the header and nothing more; size - 1 lacks just the last byte. For Bool, with a
  // size of 5, both are the same case.
  for (uint32_t max : {uint32_t{4}, size - 1}) {
    SerializedPayload_t payload(max);
    // An arbitrary marker: a failed serialize() must leave the length as the caller set it.
    payload.length = 12345;
    EXPECT_FALSE(ts.serialize(sent.get(), &payload)) << "payload of " << max << " bytes";
    EXPECT_EQ(payload.length, 12345u);
  }
  SerializedPayload_t exact(size);
  EXPECT_TRUE(ts.serialize(sent.get(), &exact));
  EXPECT_EQ(exact.length, size);
  (void)sizeof(Msg);
}

TYPED_TEST(TypeSupportTest, KeysInPlaceSamplesAndLifetime) {
  using Msg = typename TypeParam::type;
  TypeParam ts;
  void* data = ts.createData();
  ASSERT_NE(data, nullptr);
  EXPECT_TRUE(*static_cast<Msg*>(data) == Msg());

  eprosima::fastrtps::rtps::InstanceHandle_t handle;
  // Fills the handle with a pattern to show that getKey() on a type without a key returns false
  // and leaves the handle untouched, with or without MD5.
  for (size_t i = 0; i < 16; ++i) handle.value[i] = 0x5a;
  for (bool force_md5 : {false, true}) {
    EXPECT_FALSE(ts.getKey(data, &handle, force_md5));
    for (size_t i = 0; i < 16; ++i) ASSERT_EQ(handle.value[i], 0x5a);
  }
  EXPECT_FALSE(Msg::isKeyDefined());
  EXPECT_FALSE(ts.m_isGetKeyDefined);
  // Memory from createData() goes back through deleteData(), and a null pointer has to be
  // tolerated.
  ts.deleteData(data);
  ts.deleteData(nullptr);

  // construct_sample works for fixed-size types only and otherwise leaves
  // the memory alone.
  auto raw = std::make_unique<typename std::aligned_storage<sizeof(Msg), alignof(Msg)>::type>();
  std::memset(raw.get(), 0x77, sizeof(Msg));
  const bool constructed = ts.construct_sample(raw.get());
  EXPECT_EQ(constructed, ts.is_bounded());
  EXPECT_EQ(ts.is_plain(), ts.is_bounded());
  if (constructed) {
    Msg* m = reinterpret_cast<Msg*>(raw.get());
    EXPECT_TRUE(*m == Msg());
    // The storage does not know about the object, so its destructor is called by hand; the
    // unique_ptr then frees only the memory.
    m->~Msg();
  } else {
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw.get());
    // Looks at every 61st byte, which keeps the check short for the large types.
    for (size_t i = 0; i < sizeof(Msg); i += 61) ASSERT_EQ(bytes[i], 0x77);
  }
}

// Message bodies through a plain stream, starting at every offset from 0 to
// 7: the padding, the sizes and the values must agree wherever a message
// starts, as they must for a nested type.
template <class Msg>
void BodyRoundTrip() {
  // Each pass writes `start` lead bytes, the body behind them, and reads both back with a second
  // Cdr over the same buffer. No header is written, so alignment counts from the buffer start and
  // `start` truly shifts the message.
  auto sent = std::make_unique<Msg>();
  Fill(*sent);
  for (size_t start = 0; start < 8; ++start) {
    SCOPED_TRACE(start);
    const std::vector<uint8_t> lead(start, 0x11);
    // The buffer has no spare room: a size computed too small makes the writer throw.
    // CartTeleopData needs 40 bytes from offset 0 but 36 from offset 4.
    Bytes buf(start + Msg::getCdrSerializedSize(*sent, start));
    eprosima::fastcdr::FastBuffer fb(reinterpret_cast<char*>(buf.data()), buf.size());
    eprosima::fastcdr::Cdr ser(fb);
    ser.serializeArray(lead.data(), lead.size());
    sent->serialize(ser);
    // Catches the opposite error, a size computed too large.
    EXPECT_EQ(ser.getSerializedDataLength(), buf.size());
    EXPECT_LE(buf.size(), start + Msg::getMaxCdrSerializedSize(start));

    eprosima::fastcdr::Cdr des(fb);
    std::vector<uint8_t> skipped(start);
    des.deserializeArray(skipped.data(), skipped.size());
    auto received = std::make_unique<Msg>();
    received->deserialize(des);
    EXPECT_TRUE(*received == *sent);
    // The reader must end where the writer did, or a field after a nested message would be read
    // from the wrong place.
    EXPECT_EQ(des.getSerializedDataLength(), buf.size());
  }
}

TEST(NestedTypes, RoundTripFromEveryStartOffset) {
  BodyRoundTrip<zum_msgs::msg::ToolParams>();
  BodyRoundTrip<zum_msgs::msg::SystemStatus>();
  BodyRoundTrip<zum_msgs::msg::GripperStates>();
  BodyRoundTrip<zum_msgs::msg::JointCommands>();
  BodyRoundTrip<zum_msgs::msg::CartesianCommands>();
  BodyRoundTrip<zum_msgs::msg::MotionCommands>();
  BodyRoundTrip<korvel_hyb_msgs::msg::SystemStatus>();
  BodyRoundTrip<korvel_hyb_msgs::msg::BasicJointData>();
  BodyRoundTrip<korvel_hyb_msgs::msg::BasicCartesianData>();
  BodyRoundTrip<builtin_interfaces::msg::Time>();
  BodyRoundTrip<teleop_msgs::msg::CartTeleopData>();
}

}  // namespace
