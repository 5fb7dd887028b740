#include "middleware2/participant_nodes.h"

#include "middleware2/dds_log_policy.h"

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>
#include <fastdds/rtps/transport/TCPv4TransportDescriptor.h>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastdds/rtps/transport/shared_mem/SharedMemTransportDescriptor.h>
#include <fastrtps/utils/IPLocator.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace korvel {
namespace middleware2 {

namespace {

namespace dds = eprosima::fastdds::dds;
namespace rtps = eprosima::fastrtps::rtps;

// The library keeps at most 255 characters of a participant name.
constexpr std::size_t kMaxParticipantName = 255;

// With the standard port mapping (7400 + 250 x domain) a larger domain id
// gives a port above 65535, and the library then ends the process instead of
// refusing the participant.
constexpr unsigned int kMaxDomainId = 232;

void SetName(dds::DomainParticipantQos& qos, const std::string& name) {
  qos.name(name.substr(0, kMaxParticipantName));
}

// The QoS of the UDP nodes: the name, simple discovery with simple endpoint
// discovery and a long burst of initial announcements, and no builtin
// transports (the node adds its own).
dds::DomainParticipantQos UdpNodeQos(const std::string& name) {
  dds::DomainParticipantQos qos;
  SetName(qos, name);
  auto& discovery = qos.wire_protocol().builtin.discovery_config;
  discovery.discoveryProtocol = rtps::DiscoveryProtocol_t::SIMPLE;
  discovery.use_SIMPLE_EndpointDiscoveryProtocol = true;
  discovery.m_simpleEDP.use_PublicationWriterANDSubscriptionReader = true;
  discovery.m_simpleEDP.use_PublicationReaderANDSubscriptionWriter = true;
  discovery.initial_announcements.count = 100;
  qos.transport().use_builtin_transports = false;
  return qos;
}

template <typename Descriptor>
void AddWhitelist(Descriptor& descriptor, const std::vector<std::string>& whitelist) {
  for (const auto& address : whitelist) descriptor.interfaceWhiteList.push_back(address);
}

dds::DomainParticipant* CreateParticipant(unsigned int domain_id,
                                          const dds::DomainParticipantQos& qos) {
  if (domain_id > kMaxDomainId) throw std::runtime_error("Failed to create DDS participant");
  // The library's own log: errors only, each repeat at most once per window.
  InstallDdsLogPolicy();
  dds::DomainParticipant* participant =
      dds::DomainParticipantFactory::get_instance()->create_participant(
          domain_id, qos, nullptr, dds::StatusMask::all());
  if (participant == nullptr) throw std::runtime_error("Failed to create DDS participant");
  // Give the library's threads time to come up before endpoints are built.
  // sleep_for resumes after an interrupting signal.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return participant;
}

// The server's public address as the TCP descriptor's own text setter reads
// it (integer, character, integer, character, integer, character, integer;
// the low 8 bits of each integer), except that an octet the text does not
// supply is 0 rather than an indeterminate value. The callers validate the
// text; this only keeps a malformed one from producing garbage.
void SetWanAddress(eprosima::fastdds::rtps::TCPv4TransportDescriptor& tcp, const std::string& ip) {
  std::istringstream in(ip);
  int octets[4] = {0, 0, 0, 0};
  char separator = 0;
  in >> octets[0] >> separator >> octets[1] >> separator >> octets[2] >> separator >> octets[3];
  tcp.set_WAN_address(static_cast<rtps::octet>(octets[0] & 0xFF), static_cast<rtps::octet>(octets[1] & 0xFF),
                      static_cast<rtps::octet>(octets[2] & 0xFF), static_cast<rtps::octet>(octets[3] & 0xFF));
}

void DeleteParticipant(dds::DomainParticipant* participant) {
  if (participant != nullptr) {
    dds::DomainParticipantFactory::get_instance()->delete_participant(participant);
  }
}

}  // namespace

RealtimeUdpNode::RealtimeUdpNode(const std::string& name, unsigned int domain_id,
                                 const std::vector<std::string>& interface_whitelist)
    : participant(nullptr) {
  dds::DomainParticipantQos qos = UdpNodeQos(name);

  auto udp = std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>();
  udp->non_blocking_send = true;
  AddWhitelist(*udp, interface_whitelist);
  qos.transport().user_transports.push_back(udp);

  participant = CreateParticipant(domain_id, qos);
}

RealtimeUdpNode::~RealtimeUdpNode() { DeleteParticipant(participant); }

DefaultNode::DefaultNode(const std::string& name, unsigned int shm_segment_size,
                         unsigned int domain_id,
                         const std::vector<std::string>& interface_whitelist)
    : participant(nullptr) {
  dds::DomainParticipantQos qos = UdpNodeQos(name);

  if (shm_segment_size != 0) {
    auto shm = std::make_shared<eprosima::fastdds::rtps::SharedMemTransportDescriptor>();
    shm->segment_size(shm_segment_size);
    qos.transport().user_transports.push_back(shm);
  }
  auto udp = std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>();
  AddWhitelist(*udp, interface_whitelist);
  qos.transport().user_transports.push_back(udp);

  participant = CreateParticipant(domain_id, qos);
}

DefaultNode::~DefaultNode() { DeleteParticipant(participant); }

RealtimeTcpNode::RealtimeTcpNode(const std::string& name, bool is_server, const std::string& ip,
                                 unsigned int port, unsigned int domain_id,
                                 const std::vector<std::string>& interface_whitelist)
    : participant(nullptr) {
  dds::DomainParticipantQos qos;
  SetName(qos, name);
  auto& builtin = qos.wire_protocol().builtin;
  builtin.discovery_config.leaseDuration = eprosima::fastrtps::c_TimeInfinite;
  builtin.discovery_config.leaseDuration_announcementperiod = eprosima::fastrtps::Duration_t(5, 0);
  qos.transport().use_builtin_transports = false;

  const auto port16 = static_cast<uint16_t>(port & 0xFFFFu);
  auto tcp = std::make_shared<eprosima::fastdds::rtps::TCPv4TransportDescriptor>();
  tcp->enable_tcp_nodelay = true;
  if (is_server) {
    tcp->sendBufferSize = 0;
    tcp->receiveBufferSize = 0;
    SetWanAddress(*tcp, ip);
    tcp->add_listener_port(port16);
  } else {
    rtps::Locator_t peer;
    peer.kind = LOCATOR_KIND_TCPv4;
    rtps::IPLocator::setIPv4(peer, ip);
    rtps::IPLocator::setPhysicalPort(peer, port16);
    builtin.initialPeersList.push_back(peer);
  }
  AddWhitelist(*tcp, interface_whitelist);
  qos.transport().user_transports.push_back(tcp);

  participant = CreateParticipant(domain_id, qos);
}

RealtimeTcpNode::~RealtimeTcpNode() { DeleteParticipant(participant); }

}  // namespace middleware2
}  // namespace korvel

// Sanitizer builds: the packaged Fast DDS 2.9 frees some of its own reader
// objects (RTPSReader, when a participant is deleted) through a pointer of a
// smaller type, which AddressSanitizer reports as new-delete-type-mismatch,
// and its TCP transport frees some acceptor allocations (operator new)
// through free(), reported as alloc-dealloc-mismatch. Both are inside the
// library, so those two checks are switched off for every program that
// creates a participant; ASAN_OPTIONS from the environment still applies on
// top.
#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "new_delete_type_mismatch=0:alloc_dealloc_mismatch=0";
}
#endif
