// Payloads that a faulty or hostile peer may send. The type support must
// reject each with false (the sample is then dropped), never throw, and never
// allocate what the payload cannot back.
#include <gtest/gtest.h>

#include <string>

#include "msgs_samples.h"

namespace {

using namespace korvel_msgs_test;

// Builds a little-endian payload; `Align` pads relative to the body start.
class Payload {
 public:
  // The default header announces a little-endian body. A replacement must have four bytes as well,
  // because Align() subtracts 4 from the size to find the body offset.
  explicit Payload(Bytes header = {0x00, 0x01, 0x00, 0x00}) : b_(std::move(header)) {}
  Payload& U8(uint8_t v) {
    b_.push_back(v);
    return *this;
  }
  Payload& Align(size_t k) {
    while ((b_.size() - 4) % k != 0) b_.push_back(0xee);
    return *this;
  }
  // The integer writers align first, as the CDR reader expects, and then copy the value in host
  // byte order. This matches the header's little-endian flag on a little-endian host.
  Payload& U16(uint16_t v) { return Align(2).Raw(&v, 2); }
  Payload& U32(uint32_t v) { return Align(4).Raw(&v, 4); }
  Payload& Zeros(size_t n) {
    b_.insert(b_.end(), n, 0);
    return *this;
  }
  // A string with length `chars + 1` and a NUL, or without the NUL when
  // `terminated` is false (length = chars).
  Payload& Str(const std::string& s, bool terminated = true) {
    // Str("abc") writes length 4 and four bytes, Str("abc", false) length 3 and three bytes. U32()
    // supplies the padding before the length.
    U32(static_cast<uint32_t>(s.size() + (terminated ? 1 : 0)));
    b_.insert(b_.end(), s.begin(), s.end());
    if (terminated) b_.push_back(0);
    return *this;
  }
  // Lets a chain such as Payload().U8(1) stand directly where Bytes are expected, in the table and
  // in calls of FromPayload().
  operator Bytes() const { return b_; }

 private:
  Payload& Raw(const void* p, size_t n) {
    const auto* c = static_cast<const uint8_t*>(p);
    b_.insert(b_.end(), c, c + n);
    return *this;
  }
  Bytes b_;
};

// Gives the reader of any topic type one signature, so that the table can store it as a plain
// function pointer. The message is discarded, as the table checks acceptance alone.
template <class PST>
bool Decode(const Bytes& bytes) {
  auto msg = std::make_unique<typename PST::type>();
  return FromPayload<PST>(bytes, *msg);
}

struct Case {
  const char* what;
  bool (*decode)(const Bytes&);
  Bytes payload;
  bool accepted;
};

// Most rows break one thing in a payload that is valid up to that point, so the leading zeros have
// to reach exactly the field under test. For JointTeleopData 56 bytes precede the first bool; for
// CartTeleopData engage lies at 24, followed by 7 padding bytes and the integer.
TEST(MalformedPayload, TableOfPeerFaults) {
  using namespace std_msgs::msg;
  using namespace teleop_msgs::msg;
  namespace zum = zum_msgs::msg;
  namespace hyb = korvel_hyb_msgs::msg;
  // Counts are tested against the bytes left, by element size. 200 is below 500, yet 200 floats
  // need 800 bytes. A string needs at least its 4-byte length, so 1000 strings cannot fit in 500
  // bytes while 100 fit in 400; a length of 0, without even a NUL, reads as an empty string.
  const Case cases[] = {
      {"empty payload", Decode<BoolPubSubType>, Bytes{}, false},
      {"header cut short", Decode<BoolPubSubType>, Bytes{0x00, 0x01, 0x00}, false},
      {"header without body", Decode<BoolPubSubType>, Payload(), false},
      {"well-formed bool", Decode<BoolPubSubType>, Payload().U8(1), true},
      {"first header byte 1", Decode<BoolPubSubType>, Payload({0x01, 0x01, 0x00, 0x00}).U8(1), false},
      {"encapsulation kind 0x04", Decode<BoolPubSubType>, Payload({0x00, 0x04, 0x00, 0x00}).U8(1), false},
      {"encapsulation kind 0xff", Decode<BoolPubSubType>, Payload({0x00, 0xff, 0x00, 0x00}).U8(1), false},
      {"parameter-list flag is accepted", Decode<BoolPubSubType>, Payload({0x00, 0x03, 0x00, 0x00}).U8(1), true},
      {"bool byte 2", Decode<BoolPubSubType>, Payload().U8(2), false},
      {"bool byte 0xff", Decode<BoolPubSubType>, Payload().U8(0xff), false},
      {"JointTeleopData activated 2", Decode<JointTeleopDataPubSubType>, Payload().Zeros(56).U8(2).U8(0), false},
      {"JointTeleopData pending sync 2", Decode<JointTeleopDataPubSubType>, Payload().Zeros(56).U8(1).U8(2),
       false},
      {"JointTeleopData one byte short", Decode<JointTeleopDataPubSubType>, Payload().Zeros(57), false},
      {"CartTeleopData engage 2", Decode<CartTeleopDataPubSubType>, Payload().Zeros(24).U8(2).Zeros(15), false},
      {"CartTeleopData stops at body byte 39", Decode<CartTeleopDataPubSubType>, Payload().Zeros(39), false},
      {"RealtimeStates is_moving 2", Decode<zum::RealtimeStatesPubSubType>, Payload().Zeros(12).U8(2), false},
      {"zum RPCReply success 2", Decode<zum::RPCReplyPubSubType>, Payload().U32(1).U8(2).Zeros(200), false},
      {"sequence count 1000, 500 bytes left", Decode<zum::JointCommandsPubSubType>,
       Payload().U32(1000).Zeros(500), false},
      {"sequence count 200 floats, 500 bytes left", Decode<zum::JointCommandsPubSubType>,
       Payload().U32(200).Zeros(500), false},
      {"sequence count 2^31", Decode<zum::MotionCommandsPubSubType>,
       Payload().Zeros(8).U32(0x80000000u).Zeros(300), false},
      {"sequence count 2^32-1", Decode<korvel_hyb_msgs::msg::AllBasicStreamDataPubSubType>,
       Payload().Zeros(30).U32(0xffffffffu).Zeros(300), false},
      {"string sequence count 2^31-1", Decode<zum::RPCRequestPubSubType>,
       Payload().U16(1).U32(0).U32(0).U32(0x7fffffffu).Zeros(64), false},
      {"string count 1000, 500 bytes left", Decode<hyb::RPCReplyPubSubType>,
       Payload().U16(3).U8(1).U32(1000).Zeros(500), false},
      {"100 empty strings fit in 400 bytes", Decode<hyb::RPCReplyPubSubType>,
       Payload().U16(3).U8(1).U32(100).Zeros(400).U32(0), true},
      {"string length beyond the data", Decode<hyb::EventLogPubSubType>,
       Payload().U16(1).U32(2).U32(1000).Zeros(100), false},
      {"string length 2^32-1", Decode<hyb::EventLogPubSubType>,
       Payload().U16(1).U32(2).U32(0xffffffffu).Zeros(100), false},
      {"bounded string length beyond the data", Decode<zum::RPCReplyPubSubType>,
       Payload().U32(1).U8(1).U32(0).U32(0).U32(0).U32(1000001).Zeros(1000), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.decode(c.payload), c.accepted) << c.what;
  }
}

// Checks that a refused count leaves the vector without storage. Capacity is examined instead of
// size, since a vector that was grown and then cleared would also report size 0.
TEST(MalformedPayload, HostileCountsAllocateNothing) {
  auto mc = std::make_unique<zum_msgs::msg::MotionCommands>();
  EXPECT_FALSE(FromPayload<zum_msgs::msg::MotionCommandsPubSubType>(
      Payload().Zeros(8).U32(0x80000000u).Zeros(64), *mc));
  // torque is the sequence right after the 8-byte number, the one that carries the huge count.
  EXPECT_EQ(mc->joint_commands().torque().capacity(), 0u);

  auto jc = std::make_unique<zum_msgs::msg::JointCommands>();
  // 1000 is a harmless count in itself, but its 4000 bytes exceed the 500 that follow.
  EXPECT_FALSE(FromPayload<zum_msgs::msg::JointCommandsPubSubType>(Payload().U32(1000).Zeros(500), *jc));
  EXPECT_EQ(jc->torque().capacity(), 0u);

  auto rq = std::make_unique<zum_msgs::msg::RPCRequest>();
  // After the id come two empty number sequences; the third count belongs to string_args.
  EXPECT_FALSE(FromPayload<zum_msgs::msg::RPCRequestPubSubType>(
      Payload().U16(1).U32(0).U32(0).U32(0xfffffff0u).Zeros(64), *rq));
  EXPECT_EQ(rq->string_args().capacity(), 0u);
}

// Array elements differ from single bool fields here: a single bool byte of 2 rejects the payload,
// whereas in an array the payload is accepted and the element keeps its earlier value.
TEST(MalformedPayload, BoolArrayByteOtherThanZeroOrOneKeepsTheElement) {
  // safety_inputs[0] and [1] arrive as 2; the first was true, the second false.
  Payload p;
  p.U16(7).U16(0xfffe).U8(2).U8(2).Zeros(6).Zeros(18);  // status: 30 bytes
  // The 30 status bytes are padded to 32. The 48 zeros are twelve empty joint counts, and 152 zero
  // bytes of Cartesian data lead up to the time.
  p.Align(4).Zeros(48).Zeros(152).U32(5).U32(6);        // joint, cartesian, time
  korvel_hyb_msgs::msg::AllBasicStreamData d;
  // Presetting elements 0 and 2 separates the outcomes: 0 stays true because its byte is 2, while
  // 2 turns false because its byte is 0. Element 1 stays at its default of false.
  d.system_status().safety_inputs()[0] = true;
  d.system_status().safety_inputs()[2] = true;
  ASSERT_TRUE(FromPayload<korvel_hyb_msgs::msg::AllBasicStreamDataPubSubType>(p, d));
  EXPECT_EQ(d.system_status().system_state(), 7);
  // 0xfffe read as a signed 16-bit value. Together with the time at the end, it shows that the odd
  // bytes did not shift the fields around them.
  EXPECT_EQ(d.system_status().safety_state(), -2);
  EXPECT_TRUE(d.system_status().safety_inputs()[0]);
  EXPECT_FALSE(d.system_status().safety_inputs()[1]);
  EXPECT_FALSE(d.system_status().safety_inputs()[2]);  // a 0 byte still overwrites
  EXPECT_EQ(d.server_time().sec(), 5);
  EXPECT_EQ(d.server_time().nanosec(), 6u);
}

TEST(MalformedPayload, OverlongBoundedStringIsCutAndUnterminatedStringKept) {
  // A peer sends a long_string_arg of 12000 characters: the first 10000 stay.
  std::string text(12000, 'q');
  // Marks the last character that fits, at index 9999, so the check below proves that the
  // beginning of the text is kept.
  text[9999] = 'E';
  Payload p;
  p.U16(42).U32(0).U32(0).U32(0).Str(text).Str("file");
  // The rest of ToolParams after its name: 4 + 12 + 24 + 28 bytes.
  p.Str("tool").U32(0).Zeros(12 + 24 + 28);
  auto rq = std::make_unique<zum_msgs::msg::RPCRequest>();
  ASSERT_TRUE(FromPayload<zum_msgs::msg::RPCRequestPubSubType>(p, *rq));
  EXPECT_EQ(rq->procedure_id(), 42);
  EXPECT_EQ(rq->long_string_arg().size(), 10000u);
  EXPECT_EQ(rq->long_string_arg().c_str()[9999], 'E');
  // The reader has to consume all 12001 bytes sent, including those it drops; otherwise file_arg
  // and the tool name would be read from the middle of the text.
  EXPECT_STREQ(rq->file_arg().c_str(), "file");
  EXPECT_EQ(rq->tool_params().name(), "tool");

  // A string sent without its terminating NUL keeps all of its bytes.
  Payload e;
  // The three characters end at body offset 15, so one padding byte precedes the next length.
  e.U16(1).U32(2).Str("abc", false).Str("").Str("").Str("");
  korvel_hyb_msgs::msg::EventLog log;
  ASSERT_TRUE(FromPayload<korvel_hyb_msgs::msg::EventLogPubSubType>(e, log));
  EXPECT_EQ(log.description(), "abc");
}

}  // namespace
