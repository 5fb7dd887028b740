// Participant nodes: the participant QoS as the library holds it after
// creation, and the failure path.
#include <gtest/gtest.h>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>
#include <fastdds/rtps/transport/TCPv4TransportDescriptor.h>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastdds/rtps/transport/shared_mem/SharedMemTransportDescriptor.h>
#include <fastrtps/utils/IPLocator.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "middleware2/participant_nodes.h"
#include "mw_test_common.h"

namespace mw = korvel::middleware2;
namespace fdds = eprosima::fastdds::dds;
namespace frtps = eprosima::fastdds::rtps;
using eprosima::fastrtps::rtps::DiscoveryProtocol_t;
using eprosima::fastrtps::rtps::IPLocator;
using Clock = std::chrono::steady_clock;

namespace {

// Creates each kind of participant node and compares the QoS read back from the live participant
// with the values the node should have set. QosOf takes a copy of that QoS, TransportAt picks a
// transport from it by position and type, and ExpectUdpDiscovery holds the discovery settings that
// the UDP and the default node share. The TCP tests check their own discovery values, since those
// differ. The last test covers domain ids that the nodes refuse, including how quickly they do so.
fdds::DomainParticipantQos QosOf(fdds::DomainParticipant* p) { return p->get_qos(); }

// Gives null both for an index past the end and for a transport of another type, so one null check
// in the test covers a missing and a misplaced transport.
template <typename D>
std::shared_ptr<D> TransportAt(const fdds::DomainParticipantQos& qos, size_t i) {
  if (i >= qos.transport().user_transports.size()) return nullptr;
  return std::dynamic_pointer_cast<D>(qos.transport().user_transports[i]);
}

void ExpectUdpDiscovery(const fdds::DomainParticipantQos& qos) {
  const auto& d = qos.wire_protocol().builtin.discovery_config;
  EXPECT_EQ(d.discoveryProtocol, DiscoveryProtocol_t::SIMPLE);
  EXPECT_TRUE(d.use_SIMPLE_EndpointDiscoveryProtocol);
  EXPECT_TRUE(d.m_simpleEDP.use_PublicationWriterANDSubscriptionReader);
  EXPECT_TRUE(d.m_simpleEDP.use_PublicationReaderANDSubscriptionWriter);
  // The second argument of Duration_t is in nanoseconds, so 100 announcements at 100000000 ns (100
  // ms) spread over about 10 s.
  EXPECT_EQ(d.initial_announcements.count, 100u);
  EXPECT_EQ(d.initial_announcements.period, eprosima::fastrtps::Duration_t(0, 100000000));
  EXPECT_EQ(d.leaseDuration, eprosima::fastrtps::Duration_t(20, 0));
  // With a lease of 20 s and an announcement every 3 s, six announcements fall inside one lease,
  // so a few lost ones do not make a peer drop this participant.
  EXPECT_EQ(d.leaseDuration_announcementperiod, eprosima::fastrtps::Duration_t(3, 0));
  // With the built-in transports off, the participant has just the user transports that the tests
  // count.
  EXPECT_FALSE(qos.transport().use_builtin_transports);
}

}  // namespace

TEST(ParticipantNodes, RealtimeUdpNodeHasOneNonBlockingWhitelistedUdpTransport) {
  const auto start = Clock::now();
  mw::RealtimeUdpNode node("rt_node_" + korvel_test::UniqueToken(), mw_test::Domain(),
                           {"127.0.0.1", "127.0.0.2"});
  // A successful construction includes a pause of 100 ms. Only a lower bound is checked, so a slow
  // host cannot fail it.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100));
  ASSERT_NE(node.participant, nullptr);
  EXPECT_EQ(node.participant->get_domain_id(), mw_test::Domain());
  const auto qos = QosOf(node.participant);
  ExpectUdpDiscovery(qos);
  ASSERT_EQ(qos.transport().user_transports.size(), 1u);
  auto udp = TransportAt<frtps::UDPv4TransportDescriptor>(qos, 0);
  ASSERT_NE(udp, nullptr);
  EXPECT_TRUE(udp->non_blocking_send);
  EXPECT_EQ(udp->interfaceWhiteList, (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
}

// Segment 0 gives UDP alone. Segment 1048576 gives two transports, shared memory at index 0 and
// UDP after it, which is why UDP is looked up at transports - 1.
TEST(ParticipantNodes, DefaultNodeAddsSharedMemoryOnlyForANonZeroSegment) {
  struct Case {
    unsigned segment;
    size_t transports;
  };
  for (const Case c : {Case{0, 1}, Case{1048576, 2}}) {
    SCOPED_TRACE(c.segment);
    mw::DefaultNode node("default_node_" + korvel_test::UniqueToken(), c.segment, mw_test::Domain(),
                         mw_test::Whitelist());
    const auto qos = QosOf(node.participant);
    ExpectUdpDiscovery(qos);
    ASSERT_EQ(qos.transport().user_transports.size(), c.transports);
    if (c.transports == 2) {
      auto shm = TransportAt<frtps::SharedMemTransportDescriptor>(qos, 0);
      ASSERT_NE(shm, nullptr);
      EXPECT_EQ(shm->segment_size(), 1048576u);
    }
    auto udp = TransportAt<frtps::UDPv4TransportDescriptor>(qos, c.transports - 1);
    ASSERT_NE(udp, nullptr);
    EXPECT_FALSE(udp->non_blocking_send);
    EXPECT_EQ(udp->interfaceWhiteList, mw_test::Whitelist());
  }
}

TEST(ParticipantNodes, LongNameIsCutTo255Characters) {
  std::string name(300, 'n');
  // The letters cycle so that position matters: the first 255 characters start with 'a', while the
  // last 255 would start at index 45, which is 't'. A string of equal characters could not tell
  // the two cuts apart.
  for (size_t i = 0; i < name.size(); ++i) name[i] = static_cast<char>('a' + i % 26);
  mw::DefaultNode node(name, 0, mw_test::Domain(), mw_test::Whitelist());
  EXPECT_EQ(std::string(QosOf(node.participant).name().c_str()), name.substr(0, 255));
}

TEST(ParticipantNodes, EmptyWhitelistLeavesTheTransportUnrestricted) {
  // Without a whitelist discovery goes out on every interface: only inside
  // the test command's private network namespace.
  if (!mw_test::OnlyLoopbackInterfaces()) GTEST_SKIP() << "not in a loopback-only network namespace";
  mw::RealtimeUdpNode node("empty_wl_" + korvel_test::UniqueToken(), mw_test::Domain(), {});
  // The QoS copy is a temporary that dies at the end of this statement; the returned shared_ptr
  // keeps the descriptor alive for the checks below.
  auto udp = TransportAt<frtps::UDPv4TransportDescriptor>(QosOf(node.participant), 0);
  ASSERT_NE(udp, nullptr);
  EXPECT_TRUE(udp->interfaceWhiteList.empty());
}

TEST(ParticipantNodes, TcpServerListensAndAdvertisesItsWanAddress) {
  const unsigned port = mw_test::FreeTcpPort();
  // 0 is what FreeTcpPort returns when it could not get a port.
  ASSERT_NE(port, 0u);
  // Only the low 16 bits of the port count.
  mw::RealtimeTcpNode node("tcp_server_" + korvel_test::UniqueToken(), true, "192.168.5.20",
                           port + 65536u, 0, mw_test::Whitelist());
  const auto qos = QosOf(node.participant);
  const auto& d = qos.wire_protocol().builtin.discovery_config;
  EXPECT_EQ(d.discoveryProtocol, DiscoveryProtocol_t::SIMPLE);
  EXPECT_EQ(d.initial_announcements.count, 5u);
  // An infinite lease means that a peer is not dropped for being silent, unlike the 20 s lease of
  // the UDP nodes.
  EXPECT_EQ(d.leaseDuration, eprosima::fastrtps::c_TimeInfinite);
  EXPECT_EQ(d.leaseDuration_announcementperiod, eprosima::fastrtps::Duration_t(5, 0));
  EXPECT_FALSE(qos.transport().use_builtin_transports);
  // The server waits to be contacted, so it has no peer to call; the client test expects the
  // reverse, one peer and no listening port.
  EXPECT_TRUE(qos.wire_protocol().builtin.initialPeersList.empty());
  ASSERT_EQ(qos.transport().user_transports.size(), 1u);
  auto tcp = TransportAt<frtps::TCPv4TransportDescriptor>(qos, 0);
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(tcp->get_WAN_address(), "192.168.5.20");
  // If the free port is 40000, the node was given 105536, and the cast to 16 bits brings back
  // 40000.
  EXPECT_EQ(tcp->listening_ports, (std::vector<uint16_t>{static_cast<uint16_t>(port)}));
  // A size of 0 leaves the socket buffers at the system's default.
  EXPECT_EQ(tcp->sendBufferSize, 0u);
  EXPECT_EQ(tcp->receiveBufferSize, 0u);
  EXPECT_EQ(tcp->interfaceWhiteList, mw_test::Whitelist());
  // Without TCP_NODELAY, Nagle's algorithm holds small 1 kHz samples back.
  EXPECT_TRUE(tcp->enable_tcp_nodelay);
}

TEST(ParticipantNodes, TcpServerReadsItsWanAddressTextOctetByOctet) {
  // Callers validate the text; a malformed one must still give a definite
  // address (octets it does not supply are 0), not whatever the stack held.
  struct Case {
    const char* ip;
    const char* wan;
  };
  // Each octet keeps its low 8 bits: 300 - 256 = 44 and 260 - 256 = 4. "10.1" supplies two octets,
  // while "abc" and the empty text supply none.
  for (const Case& c : {Case{"10.0.0.7", "10.0.0.7"}, Case{"300.2.3.260", "44.2.3.4"}, Case{"10.1", "10.1.0.0"},
                        Case{"abc", "0.0.0.0"}, Case{"", "0.0.0.0"}}) {
    SCOPED_TRACE(c.ip);
    // Each case starts its own listening server, so each asks for a port of its own.
    const unsigned port = mw_test::FreeTcpPort();
    ASSERT_NE(port, 0u);
    mw::RealtimeTcpNode node("tcp_wan_" + korvel_test::UniqueToken(), true, c.ip, port, 0, mw_test::Whitelist());
    auto tcp = TransportAt<frtps::TCPv4TransportDescriptor>(QosOf(node.participant), 0);
    ASSERT_NE(tcp, nullptr);
    EXPECT_EQ(tcp->get_WAN_address(), c.wan);
  }
}

TEST(ParticipantNodes, TcpClientHasOneInitialPeerAndNoListeningPort) {
  // 70000 is used as 4464 (its low 16 bits). Nothing listens there; the
  // client only tries to connect on loopback.
  mw::RealtimeTcpNode node("tcp_client_" + korvel_test::UniqueToken(), false, "127.0.0.1", 70000u, 0,
                           mw_test::Whitelist());
  const auto qos = QosOf(node.participant);
  const auto& peers = qos.wire_protocol().builtin.initialPeersList;
  // ASSERT rather than EXPECT, because the next statement dereferences begin(), which an empty
  // list does not allow.
  ASSERT_EQ(peers.size(), 1u);
  const auto& peer = *peers.begin();
  EXPECT_EQ(peer.kind, LOCATOR_KIND_TCPv4);
  EXPECT_EQ(IPLocator::toIPv4string(peer), "127.0.0.1");
  EXPECT_EQ(IPLocator::getPhysicalPort(peer), 4464u);
  EXPECT_EQ(IPLocator::getLogicalPort(peer), 0u);
  auto tcp = TransportAt<frtps::TCPv4TransportDescriptor>(qos, 0);
  ASSERT_NE(tcp, nullptr);
  EXPECT_TRUE(tcp->listening_ports.empty());
  // For a client the address argument names the server to call and ends up in the peer list; the
  // WAN address stays unset.
  EXPECT_EQ(tcp->get_WAN_address(), "0.0.0.0");
  EXPECT_TRUE(tcp->enable_tcp_nodelay);
  EXPECT_EQ(tcp->interfaceWhiteList, mw_test::Whitelist());
}

TEST(ParticipantNodes, RefusedParticipantThrowsAtOnce) {
  // Domain ids above 232 give ports beyond 65535; the library would end the
  // process, so the nodes refuse them up front.
  const auto start = Clock::now();
  // Takes any callable and requires both the exception type and its exact text. An exception of
  // another type is not caught here and fails the test through the framework.
  const auto expect_refused = [](auto&& make) {
    try {
      make();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Failed to create DDS participant");
    }
  };
  // By the RTPS port rule, 7400 + 250 * domain, domain 232 starts at port 65400 and 233 at 65650,
  // which no longer fits into 16 bits. So 233 is the smallest refused id.
  expect_refused([] { mw::RealtimeUdpNode("refused", 233, mw_test::Whitelist()); });
  expect_refused([] { mw::DefaultNode("refused", 0, 1000, mw_test::Whitelist()); });
  // The domain limit holds for the TCP node too, even though its own port, 1, is in range.
  expect_refused([] { mw::RealtimeTcpNode("refused", true, "127.0.0.1", 1, 233, mw_test::Whitelist()); });
  // No 100 ms pause on the failure path: three pauses would take 300 ms,
  // while three refusals take microseconds. The quickest of several rounds
  // is timed, so that a busy host (or the first exception's one-time cost)
  // does not count; a pause would be in every round.
  auto quickest = Clock::now() - start;
  for (int round = 0; round < 10; ++round) {
    const auto t0 = Clock::now();
    expect_refused([] { mw::RealtimeUdpNode("refused", 233, mw_test::Whitelist()); });
    expect_refused([] { mw::DefaultNode("refused", 0, 1000, mw_test::Whitelist()); });
    expect_refused([] { mw::RealtimeTcpNode("refused", true, "127.0.0.1", 1, 233, mw_test::Whitelist()); });
    // The three refusals before the loop gave the starting value, so the minimum is taken over
    // eleven rounds.
    quickest = std::min(quickest, Clock::now() - t0);
  }
  EXPECT_LT(quickest, std::chrono::milliseconds(300));
}
