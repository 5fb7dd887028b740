// Value semantics of the message classes: equality, bounded strings,
// sequences written whole beyond the sizes that the maximum assumes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "msgs_samples.h"

namespace {

using namespace korvel_msgs_test;

TEST(MessageValues, EqualityFollowsIeeeFloatsAndEveryField) {
  EXPECT_TRUE(zum_msgs::msg::MotionCommands() == zum_msgs::msg::MotionCommands());
  auto a = std::make_unique<zum_msgs::msg::RPCRequest>();
  auto b = std::make_unique<zum_msgs::msg::RPCRequest>();
  EXPECT_TRUE(*a == *b);

  // NaN is unequal to everything, an exact copy included.
  korvel_hyb_msgs::msg::BasicCartesianData c1;
  c1.tcp_pose()[3] = std::numeric_limits<float>::quiet_NaN();
  // The copy holds the same bits, so a bytewise comparison would call the two equal.
  const korvel_hyb_msgs::msg::BasicCartesianData c2 = c1;
  EXPECT_FALSE(c1 == c2);
  // Comparing an object with itself rules out a shortcut by address, which would report equality
  // despite the NaN.
  EXPECT_TRUE(c1 != c1);

  zum_msgs::msg::MotionCommands m1;
  // The same rule has to hold for elements of a sequence inside a nested record.
  m1.joint_commands().position({std::numeric_limits<float>::quiet_NaN()});
  EXPECT_FALSE(m1 == m1);

  // 0.0 equals -0.0.
  korvel_hyb_msgs::msg::BasicCartesianData z1, z2;
  z1.ft_sensor_raw()[0] = 0.0f;
  z2.ft_sensor_raw()[0] = -0.0f;
  EXPECT_TRUE(z1 == z2);

  teleop_msgs::msg::JointTeleopData j1, j2;
  j2.pending_activation_sync(true);
  EXPECT_FALSE(j1 == j2);
  EXPECT_TRUE(j1 != j2);

  // Sequences compare by length first; nested records by their own fields.
  zum_msgs::msg::MotionCommands s1, s2;
  // One zero element against an empty sequence: the values alone would not tell them apart, the
  // length does.
  s1.joint_commands().torque({0.0f});
  EXPECT_FALSE(s1 == s2);
  s2.joint_commands().torque({0.0f});
  EXPECT_TRUE(s1 == s2);
  // With the joint parts equal again, the difference lies solely in the other nested record.
  s2.cartesian_commands().max_angular_acc(1.0f);
  EXPECT_FALSE(s1 == s2);

  a->file_arg() = "x";
  EXPECT_FALSE(*a == *b);
  b->file_arg() = std::string("x\0y", 3);  // bounded strings compare as C strings
  EXPECT_TRUE(*a == *b);
}

TEST(MessageValues, BoundedStringsKeepAtMostTheirBound) {
  auto rq = std::make_unique<zum_msgs::msg::RPCRequest>();
  rq->long_string_arg() = std::string(12000, 'x');
  EXPECT_EQ(rq->long_string_arg().size(), 10000u);
  // The terminator sits behind the 10000 characters, so it does not use up any of the bound.
  EXPECT_EQ(rq->long_string_arg().c_str()[10000], '\0');
  // Assignment stops at the first NUL, unlike the std::string it comes from, which has five
  // characters.
  rq->long_string_arg() = std::string("ab\0cd", 5);
  EXPECT_EQ(rq->long_string_arg().size(), 2u);
  EXPECT_STREQ(rq->long_string_arg().c_str(), "ab");

  // Copying a record copies its bounded strings; moving leaves the copy intact.
  Fill(*rq);
  auto copy = std::make_unique<zum_msgs::msg::RPCRequest>(*rq);
  EXPECT_TRUE(*copy == *rq);
  // `copy` is not read after the move; the comparison is with the original.
  auto moved = std::make_unique<zum_msgs::msg::RPCRequest>(std::move(*copy));
  EXPECT_TRUE(*moved == *rq);
  EXPECT_EQ(moved->long_string_arg().size(), 10000u);
}

// The maximum sizes assume 100 elements per sequence and 255 characters per unbounded string.
// These are assumptions for sizing, not limits: larger contents must be written and read back
// without being cut.
TEST(MessageValues, SequencesAndStringsBeyondTheAssumedMaximumTravelWhole) {
  auto rq = std::make_unique<zum_msgs::msg::RPCRequest>();
  // One element more than the assumed 100; the 150 strings exceed it as well.
  rq->float_args(Floats(101, 0.0f));
  for (int i = 0; i < 150; ++i) rq->string_args().push_back(std::to_string(i));
  const Bytes p = ToPayload<zum_msgs::msg::RPCRequestPubSubType>(*rq);
  ASSERT_FALSE(p.empty());
  // count 101 followed by 404 bytes, right after the id, padding and int count
  EXPECT_EQ(p[4 + 8], 101);
  auto back = std::make_unique<zum_msgs::msg::RPCRequest>();
  ASSERT_TRUE(FromPayload<zum_msgs::msg::RPCRequestPubSubType>(p, *back));
  EXPECT_TRUE(*back == *rq);

  korvel_hyb_msgs::msg::RPCReply reply;
  // Exceeds both assumptions. Each string takes 4 + 301 bytes and 3 of padding, so the body comes
  // to 4 + 4 + 120 * 308 + 4 = 36972 bytes against a maximum of 26412.
  reply.string_container(std::vector<std::string>(120, std::string(300, 'r')));
  korvel_hyb_msgs::msg::RPCReply reply_back;
  ASSERT_TRUE(FromPayload<korvel_hyb_msgs::msg::RPCReplyPubSubType>(
      ToPayload<korvel_hyb_msgs::msg::RPCReplyPubSubType>(reply), reply_back));
  EXPECT_TRUE(reply_back == reply);
  EXPECT_GT(korvel_hyb_msgs::msg::RPCReply::getCdrSerializedSize(reply, 0),
            korvel_hyb_msgs::msg::RPCReply::getMaxCdrSerializedSize(0));
}

// Goes through the accessor forms: assignment through a returned reference, reading through a
// const reference, and setters given an lvalue, an rvalue or a whole nested record.
TEST(MessageValues, AccessorsSetAndReturnFields) {
  teleop_msgs::msg::CartTeleopData c;
  c.milliseconds_since_epoch() = -5;
  EXPECT_EQ(c.milliseconds_since_epoch(), -5);
  // Selects the const overload, which the non-const object above would not call.
  const teleop_msgs::msg::CartTeleopData& cc = c;
  EXPECT_EQ(cc.milliseconds_since_epoch(), -5);

  zum_msgs::msg::ToolParams t;
  std::array<float, 7> pose{1, 2, 3, 1, 0, 0, 0};
  t.tcp_location(pose);
  EXPECT_EQ(t.tcp_location(), pose);
  std::string name = "n";
  // Passes an rvalue; `name` is not used afterwards, since its content may have been moved out.
  t.name(std::move(name));
  EXPECT_EQ(t.name(), "n");

  korvel_hyb_msgs::msg::AllBasicStreamData d;
  builtin_interfaces::msg::Time stamp;
  stamp.sec(3);
  d.server_time(stamp);
  EXPECT_EQ(d.server_time().sec(), 3);
}

}  // namespace
