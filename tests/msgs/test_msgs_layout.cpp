// Wire layouts: sizes, type names and exact bytes of chosen samples.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "msgs_samples.h"

namespace {

using namespace korvel_msgs_test;

// Expands "00*3 ee 01" into the bytes 00 00 00 ee 01.
Bytes Hex(const std::string& spec) {
  // Tokens are split at whitespace, so a spec may span several string literals as long as a space
  // stands between the tokens.
  Bytes out;
  std::istringstream in(spec);
  std::string tok;
  while (in >> tok) {
    size_t count = 1;
    const size_t star = tok.find('*');
    // The repeat count is decimal although the byte is hexadecimal: "00*116" yields 116 zero
    // bytes, "ee*3" three bytes 0xee. A token without a star yields one byte.
    if (star != std::string::npos) count = std::stoul(tok.substr(star + 1));
    const auto byte = static_cast<uint8_t>(std::stoul(tok.substr(0, 2), nullptr, 16));
    out.insert(out.end(), count, byte);
  }
  return out;
}

// The tests compare payloads as this text instead of as byte vectors, so that a mismatch prints as
// readable hex. Both sides pass through here, hence the trailing space does not matter.
std::string ToHex(const Bytes& b) {
  std::string s;
  // Two digits, a space and the terminating NUL take exactly four chars.
  char buf[4];
  for (uint8_t x : b) {
    std::snprintf(buf, sizeof(buf), "%02x ", x);
    s += buf;
  }
  return s;
}

// Serializes into a payload whose memory holds 0xee beforehand, so that the
// padding bytes (which the writer skips) show up as ee.
template <class PST>
Bytes ToMarkedPayload(const typename PST::type& msg) {
  // The payload gets exactly the size that the provider announces, so a size that is too small
  // makes serialize() fail here, and one that is too large shows as a length below the size.
  PST ts;
  auto* sample = const_cast<typename PST::type*>(&msg);
  const uint32_t size = ts.getSerializedSizeProvider(sample)();
  eprosima::fastrtps::rtps::SerializedPayload_t payload(size);
  std::memset(payload.data, 0xee, size);
  EXPECT_TRUE(ts.serialize(sample, &payload));
  // Not an equality: a string with an embedded NUL is announced with its full length but written
  // only up to the NUL.
  EXPECT_LE(payload.length, size) << ts.getName();
  // Copies the bytes out before the payload, which owns its buffer, goes out of scope.
  return Bytes(payload.data, payload.data + payload.length);
}

// The sizes count differently. max_cdr is the body alone, while type_size is that maximum rounded
// up to a multiple of 4 plus the 4-byte header: 9 becomes 12 + 4 = 16, and 2426 becomes 2428 + 4 =
// 2432.
struct Row {
  std::string name;      // DDS type name
  size_t max_cdr;        // getMaxCdrSerializedSize(0)
  uint32_t type_size;    // m_typeSize
  bool fixed;            // is_bounded / is_plain / construct_sample
  std::string body;      // serialized default sample after the 4-byte header
};

// Checks the static properties of one topic type, then serializes a default message and compares
// its bytes, padding included, with the row. The computed sizes are held against the length of the
// expected body, so the row's byte string serves as reference for both writer and size
// calculation.
template <class PST>
void CheckRow(const Row& row) {
  // Adds the type name to any failure below, since the same lines run for each row.
  SCOPED_TRACE(row.name);
  using Msg = typename PST::type;
  PST ts;
  EXPECT_STREQ(ts.getName(), row.name.c_str());
  EXPECT_EQ(Msg::getMaxCdrSerializedSize(0), row.max_cdr);
  EXPECT_EQ(ts.m_typeSize, row.type_size);
  EXPECT_FALSE(ts.m_isGetKeyDefined);
  EXPECT_EQ(ts.is_bounded(), row.fixed);
  EXPECT_EQ(ts.is_plain(), row.fixed);

  auto msg = std::make_unique<Msg>();
  const Bytes payload = ToMarkedPayload<PST>(*msg);
  // The header of a little-endian CDR body; rows leave it out.
  Bytes expected = Hex("00 01 00 00");
  const Bytes body = Hex(row.body);
  expected.insert(expected.end(), body.begin(), body.end());
  EXPECT_EQ(ToHex(payload), ToHex(expected));
  EXPECT_EQ(Msg::getCdrSerializedSize(*msg, 0), body.size());
  // The provider includes the header, getCdrSerializedSize() does not.
  EXPECT_EQ(ts.getSerializedSizeProvider(msg.get())(), body.size() + 4);
  // A fixed type has no strings or sequences, so even its default message already has the maximum
  // size.
  if (row.fixed) {
    EXPECT_EQ(Msg::getCdrSerializedSize(*msg, 0), row.max_cdr);
  }
}

// A row must change together with its message definition: a new or reordered field alters the body
// bytes and usually both sizes. In the bodies, "ee" marks alignment padding and "01 00 00 00 00"
// an empty string, whose length of 1 counts the NUL.
TEST(MsgsLayout, DefaultSamplesOfEveryTopicType) {
  CheckRow<std_msgs::msg::BoolPubSubType>({"std_msgs::msg::dds_::Bool_", 1, 8, true, "00"});
  CheckRow<zum_msgs::msg::SystemStatusPubSubType>({"zum_msgs::msg::dds_::SystemStatus_", 4, 8, true, "00*4"});
  CheckRow<zum_msgs::msg::GripperStatesPubSubType>({"zum_msgs::msg::dds_::GripperStates_", 9, 16, true, "00*9"});
  CheckRow<zum_msgs::msg::RealtimeStatesPubSubType>({"zum_msgs::msg::dds_::RealtimeStates_", 13, 20, true, "00*13"});
  CheckRow<zum_msgs::msg::CartesianCommandsPubSubType>(
      {"zum_msgs::msg::dds_::CartesianCommands_", 116, 120, true, "00*116"});
  // The maximum takes 100 elements per sequence: six times 4 + 100 * 4 bytes is 2424, plus two
  // bools gives 2426. The default body holds just the six zero counts and the bools.
  CheckRow<zum_msgs::msg::JointCommandsPubSubType>({"zum_msgs::msg::dds_::JointCommands_", 2426, 2432, false,
                                                    "00*24 00 00"});
  // number, six empty sequences, two bools, 2 padding bytes, 116 zeros
  CheckRow<zum_msgs::msg::MotionCommandsPubSubType>({"zum_msgs::msg::dds_::MotionCommands_", 2552, 2556, false,
                                                     "00*8 00*24 00 00 ee*2 00*116"});
  // id, padding, three counts, two empty bounded strings, default ToolParams
  CheckRow<zum_msgs::msg::RPCRequestPubSubType>(
      {"zum_msgs::msg::dds_::RPCRequest_", 1037160, 1037164, false,
       "00 00 ee ee 00*12 01 00 00 00 00 ee*3 01 00 00 00 00 ee*3 "
       "01 00 00 00 00 ee*3 00*4 00*12 00*24 00*28"});
  // The maximum adds up as 8 bytes up to the first count, 2 * 404 for the number sequences, 4 +
  // 100 * 260 for strings of 255 characters, 1000008 for a padded bounded string of 1000000
  // characters, and 328 for ToolParams: 1027156.
  CheckRow<zum_msgs::msg::RPCReplyPubSubType>({"zum_msgs::msg::dds_::RPCReply_", 1027156, 1027160, false,
                                               "00*4 00 ee*3 00*12 01 00 00 00 00 ee*3 "
                                               "01 00 00 00 00 ee*3 00*4 00*12 00*24 00*28"});
  // The status part is 30 bytes long, so 2 padding bytes precede the first joint count. With
  // twelve sequences of 404 bytes the maximum is 32 + 4848 + 152 + 8 = 5040.
  CheckRow<korvel_hyb_msgs::msg::AllBasicStreamDataPubSubType>(
      {"korvel_hyb_msgs::msg::dds_::AllBasicStreamData_", 5040, 5044, false, "00*30 ee*2 00*48 00*152 00*8"});
  // Four strings at 4 + 255 + 1 bytes each after 8 leading bytes give 1048. The last string has no
  // padding behind it, because padding is written only ahead of a field that needs it.
  CheckRow<korvel_hyb_msgs::msg::EventLogPubSubType>(
      {"korvel_hyb_msgs::msg::dds_::EventLog_", 1048, 1052, false,
       "00 00 ee ee 00*4 01 00 00 00 00 ee*3 01 00 00 00 00 ee*3 01 00 00 00 00 ee*3 01 00 00 00 00"});
  CheckRow<korvel_hyb_msgs::msg::RPCRequestPubSubType>(
      {"korvel_hyb_msgs::msg::dds_::RPCRequest_", 2, 8, true, "00 00"});
  CheckRow<korvel_hyb_msgs::msg::RPCReplyPubSubType>(
      {"korvel_hyb_msgs::msg::dds_::RPCReply_", 26412, 26416, false, "00 00 00 ee 00*4 00*4"});
  CheckRow<teleop_msgs::msg::JointTeleopDataPubSubType>(
      {"teleop_msgs::msg::dds_::JointTeleopData_", 58, 64, true, "00*58"});
  // The bool ends at offset 25 and the 8-byte integer needs a multiple of 8, hence 7 padding bytes
  // up to offset 32.
  CheckRow<teleop_msgs::msg::CartTeleopDataPubSubType>(
      {"teleop_msgs::msg::dds_::CartTeleopData_", 40, 44, true, "00*24 00 ee*7 00*8"});
}

// A nested message is sized from the offset where it starts, and the result includes the padding
// caused by that offset but not the offset itself. ToolParams from offset 1 takes 3 + 328 = 331
// bytes.
TEST(MsgsLayout, MaximumSizesOfNestedTypesAndFromOtherOffsets) {
  struct Case {
    const char* what;
    size_t got;
    size_t want;
  };
  using namespace zum_msgs::msg;
  namespace hyb = korvel_hyb_msgs::msg;
  // Another start can also save padding: CartTeleopData from offset 4 has its bool at 28 and its
  // integer at 32, so it needs 3 padding bytes instead of 7 and 36 bytes instead of 40. The key
  // size of a type without a key is just the offset passed in.
  const Case cases[] = {
      {"zum ToolParams @0", ToolParams::getMaxCdrSerializedSize(0), 328},
      {"zum ToolParams @1", ToolParams::getMaxCdrSerializedSize(1), 331},
      {"zum SystemStatus @1", SystemStatus::getMaxCdrSerializedSize(1), 5},
      {"zum GripperStates @1", GripperStates::getMaxCdrSerializedSize(1), 12},
      {"zum JointCommands @3", JointCommands::getMaxCdrSerializedSize(3), 2427},
      {"zum CartesianCommands @2", CartesianCommands::getMaxCdrSerializedSize(2), 118},
      {"zum MotionCommands @4", MotionCommands::getMaxCdrSerializedSize(4), 2556},
      {"hyb SystemStatus @0", hyb::SystemStatus::getMaxCdrSerializedSize(0), 30},
      {"hyb SystemStatus @1", hyb::SystemStatus::getMaxCdrSerializedSize(1), 31},
      {"hyb BasicJointData @0", hyb::BasicJointData::getMaxCdrSerializedSize(0), 4848},
      {"hyb BasicJointData @30", hyb::BasicJointData::getMaxCdrSerializedSize(30), 4850},
      {"hyb BasicCartesianData @0", hyb::BasicCartesianData::getMaxCdrSerializedSize(0), 152},
      {"hyb BasicCartesianData @30", hyb::BasicCartesianData::getMaxCdrSerializedSize(30), 154},
      {"hyb RPCRequest @1", hyb::RPCRequest::getMaxCdrSerializedSize(1), 3},
      {"Time @0", builtin_interfaces::msg::Time::getMaxCdrSerializedSize(0), 8},
      {"Time @2", builtin_interfaces::msg::Time::getMaxCdrSerializedSize(2), 10},
      {"JointTeleopData @1", teleop_msgs::msg::JointTeleopData::getMaxCdrSerializedSize(1), 61},
      {"CartTeleopData @4", teleop_msgs::msg::CartTeleopData::getMaxCdrSerializedSize(4), 36},
      {"Bool @3", std_msgs::msg::Bool::getMaxCdrSerializedSize(3), 1},
      {"default BasicJointData size @30", hyb::BasicJointData::getCdrSerializedSize(hyb::BasicJointData(), 30), 50},
      {"default hyb SystemStatus size @1", hyb::SystemStatus::getCdrSerializedSize(hyb::SystemStatus(), 1), 31},
      {"key max size @7", zum_msgs::msg::MotionCommands::getKeyMaxCdrSerializedSize(7), 7},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(MsgsLayout, RealtimeStatesFlagsAndModeLeadTheBody) {
  zum_msgs::msg::RealtimeStates m;
  m.system_status().timeliness_failed(true);
  // Distinct values in neighbouring one-byte fields reveal a swap: the status reads 00 01 09 00,
  // and is_moving follows after 8 more bytes of the gripper part.
  m.system_status().ctrl_mode(9);
  m.gripper_states().is_moving(true);
  EXPECT_EQ(ToHex(ToMarkedPayload<zum_msgs::msg::RealtimeStatesPubSubType>(m)),
            ToHex(Hex("00 01 00 00 00 01 09 00 00*8 01")));
}

TEST(MsgsLayout, SmallFixedMessages) {
  korvel_hyb_msgs::msg::RPCRequest req;
  // The 16-bit id goes out low byte first, as 08 00.
  req.request_id(8);
  EXPECT_EQ(ToHex(ToMarkedPayload<korvel_hyb_msgs::msg::RPCRequestPubSubType>(req)),
            ToHex(Hex("00 01 00 00 08 00")));

  std_msgs::msg::Bool b;
  b.data(true);
  EXPECT_EQ(ToHex(ToMarkedPayload<std_msgs::msg::BoolPubSubType>(b)), ToHex(Hex("00 01 00 00 01")));

  // The int64 lies at payload offset 36 whatever the padding before it.
  teleop_msgs::msg::CartTeleopData c;
  // The last of six floats, so it occupies body bytes 20 to 23 and directly precedes the bool.
  c.effort_wrench()[5] = 1.0f;  // 00 00 80 3f
  c.engage(true);
  // Eight different bytes make the byte order visible. Alignment counts from the body start: body
  // offset 32 is payload offset 36, which is not itself a multiple of 8. Counting from the payload
  // start would leave 3 padding bytes instead of 7.
  c.milliseconds_since_epoch(0x0102030405060708LL);
  EXPECT_EQ(ToHex(ToMarkedPayload<teleop_msgs::msg::CartTeleopDataPubSubType>(c)),
            ToHex(Hex("00 01 00 00 00*20 00 00 80 3f 01 ee*7 08 07 06 05 04 03 02 01")));

  // A uint64 at body offset 0 lies at payload offset 4.
  zum_msgs::msg::MotionCommands mc;
  mc.sequence_num(0x1122334455667788ull);
  const Bytes p = ToMarkedPayload<zum_msgs::msg::MotionCommandsPubSubType>(mc);
  // Header 4, number 8, six counts 24, bools 2, padding 2 and 116 Cartesian bytes.
  ASSERT_EQ(p.size(), 156u);
  EXPECT_EQ(ToHex(Bytes(p.begin() + 4, p.begin() + 12)), ToHex(Hex("88 77 66 55 44 33 22 11")));
}

TEST(MsgsLayout, StringsAndWhatFollowsThem) {
  korvel_hyb_msgs::msg::EventLog e;
  e.level(3);
  // A negative id shows the two's complement bytes fe ff ff ff.
  e.id(-2);
  // Length 4 with the NUL, so the text ends on a multiple of 4 and the next length follows
  // unpadded. "wxyz" has length 5 and needs 3 padding bytes.
  e.description("abc");
  e.consequences("");
  e.probable_causes("wxyz");
  e.recommended_actions(std::string("a\0b", 3));  // written only up to the NUL
  const Bytes p = ToMarkedPayload<korvel_hyb_msgs::msg::EventLogPubSubType>(e);
  EXPECT_EQ(ToHex(p), ToHex(Hex("00 01 00 00 03 00 ee ee fe ff ff ff "
                                "04 00 00 00 61 62 63 00 "       // "abc": a following field starts at 16
                                "01 00 00 00 00 ee*3 "           // empty string
                                "05 00 00 00 77 78 79 7a 00 ee*3 "
                                "02 00 00 00 61 00")));          // "a\0b" written up to its NUL
  // The size counts all three characters of the last string: an upper bound.
  EXPECT_EQ(korvel_hyb_msgs::msg::EventLog::getCdrSerializedSize(e, 0), p.size() - 4 + 2);
}

TEST(MsgsLayout, StreamsSizedByTheirContents) {
  // A 7-joint real-time joint stream command: four sequences of 7, limits empty.
  zum_msgs::msg::MotionCommands mc;
  auto& j = mc.joint_commands();
  j.torque(Floats(7, 0.0f));
  j.position(Floats(7, 1.0f));
  j.velocity(Floats(7, 2.0f));
  j.acceleration(Floats(7, 3.0f));
  // The number takes 8 bytes, four filled sequences 4 * 32, two empty ones 8, the bools with
  // padding 4 and the Cartesian part 116: 264.
  EXPECT_EQ(zum_msgs::msg::MotionCommands::getCdrSerializedSize(mc, 0), 264u);
  EXPECT_EQ(ToMarkedPayload<zum_msgs::msg::MotionCommandsPubSubType>(mc).size(), 268u);

  // Twelve joint sequences of 7: body 576, server_time at body offset 568.
  korvel_hyb_msgs::msg::AllBasicStreamData d;
  Fill(d.joint());
  // These two are brought to 7 elements after Fill(), so that twelve equal sequences of 4 + 28
  // bytes make up the joint part: 32 + 12 * 32 + 152 = 568.
  for (auto* v : {&d.joint().link_contact_force(), &d.joint().link_contact_pos()}) v->resize(7);
  d.server_time().sec(0x11223344);
  d.server_time().nanosec(0x55667788);
  EXPECT_EQ(korvel_hyb_msgs::msg::AllBasicStreamData::getCdrSerializedSize(d, 0), 576u);
  const Bytes p = ToMarkedPayload<korvel_hyb_msgs::msg::AllBasicStreamDataPubSubType>(d);
  ASSERT_EQ(p.size(), 580u);
  // Payload offset 572 is body offset 568 plus the header. Seconds come first, then nanoseconds.
  EXPECT_EQ(ToHex(Bytes(p.begin() + 572, p.end())), ToHex(Hex("44 33 22 11 88 77 66 55")));
  // The first joint sequence count sits after the 30 status bytes and 2 padding bytes.
  EXPECT_EQ(ToHex(Bytes(p.begin() + 34, p.begin() + 40)), ToHex(Hex("ee ee 07 00 00 00")));
}

TEST(MsgsLayout, SizeProviderReadsTheSampleWhenCalled) {
  zum_msgs::msg::MotionCommandsPubSubType ts;
  zum_msgs::msg::MotionCommands mc;
  // The returned function refers to the message and computes the size at each call, so the message
  // must outlive it.
  auto size = ts.getSerializedSizeProvider(&mc);
  EXPECT_EQ(size(), 156u);
  mc.joint_commands().position(Floats(7, 0.0f));
  // Only the 7 * 4 element bytes are added; the count of the empty sequence was already included
  // in 156.
  EXPECT_EQ(size(), 156u + 28u);
}

}  // namespace
