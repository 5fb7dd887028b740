// Participant nodes: each owns one DDS domain participant, configured for
// one kind of link.
//
//   RealtimeUdpNode  UDPv4 only, non-blocking sends: the 1 ms streams.
//   DefaultNode      optional shared memory, then UDPv4: reliable traffic.
//   RealtimeTcpNode  TCPv4 only: the link between the two sides of a
//                    wide-area pair (one side listens, the other connects).
//
// Every node switches the library's builtin transports off, so a participant
// uses exactly the transports built here, limited to the interface
// whitelist that the caller gives. Endpoints are created on `participant`
// and must be destroyed before the node.
//
// Every constructor throws std::runtime_error "Failed to create DDS
// participant" when the library refuses the participant, and also for a
// domain id above 232 (its ports would not fit in 16 bits, which the library
// answers by ending the process).
#pragma once

#include <string>
#include <vector>

namespace eprosima {
namespace fastdds {
namespace dds {
class DomainParticipant;
}  // namespace dds
}  // namespace fastdds
}  // namespace eprosima

namespace korvel {
namespace middleware2 {

class RealtimeUdpNode {
 public:
  // Creates the participant and returns after a 100 ms pause. Throws
  // std::runtime_error "Failed to create DDS participant".
  RealtimeUdpNode(const std::string& name, unsigned int domain_id,
                  const std::vector<std::string>& interface_whitelist);
  virtual ~RealtimeUdpNode();

  RealtimeUdpNode(const RealtimeUdpNode&) = delete;
  RealtimeUdpNode& operator=(const RealtimeUdpNode&) = delete;

  eprosima::fastdds::dds::DomainParticipant* participant;
};

class DefaultNode {
 public:
  // `shm_segment_size` 0 means no shared-memory transport. Creates the
  // participant and returns after a 100 ms pause. Throws std::runtime_error
  // "Failed to create DDS participant".
  DefaultNode(const std::string& name, unsigned int shm_segment_size,
              unsigned int domain_id,
              const std::vector<std::string>& interface_whitelist);
  virtual ~DefaultNode();

  DefaultNode(const DefaultNode&) = delete;
  DefaultNode& operator=(const DefaultNode&) = delete;

  eprosima::fastdds::dds::DomainParticipant* participant;
};

class RealtimeTcpNode {
 public:
  // Server (`is_server` true): advertises `ip` as its WAN address and
  // listens on `port`. Client: connects to `ip`:`port` as its only initial
  // peer. `ip` is dotted IPv4 text that the caller has validated; only the
  // low 16 bits of `port` are used. TCP_NODELAY is on, so that small 1 kHz
  // samples are not held back by Nagle's algorithm. Returns after a 100 ms
  // pause, whether or not the other side is reachable. Throws
  // std::runtime_error "Failed to create DDS participant".
  RealtimeTcpNode(const std::string& name, bool is_server, const std::string& ip,
                  unsigned int port, unsigned int domain_id,
                  const std::vector<std::string>& interface_whitelist);
  virtual ~RealtimeTcpNode();

  RealtimeTcpNode(const RealtimeTcpNode&) = delete;
  RealtimeTcpNode& operator=(const RealtimeTcpNode&) = delete;

  eprosima::fastdds::dds::DomainParticipant* participant;
};

}  // namespace middleware2
}  // namespace korvel
