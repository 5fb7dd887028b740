// Shared bits of the middleware tests.
#pragma once

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "korvel_test_util.h"

namespace mw_test {

// Every participant of the tests stays on loopback.
inline const std::vector<std::string>& Whitelist() {
  static const std::vector<std::string> w{"127.0.0.1"};
  return w;
}

// A DDS domain for this test process: parallel tests spread over several
// domains, so that each participant discovers fewer strangers. Topic names
// are unique anyway.
inline unsigned Domain() { return 20u + static_cast<unsigned>(::getpid()) % 100u; }

// A topic name that no other test uses.
inline std::string Topic(const std::string& what) {
  return "korvel_mw_test/" + what + "/" + korvel_test::UniqueToken();
}

// True when the only configured interface is loopback (the private network
// namespace of the test command): only then may a participant run without
// an interface whitelist.
inline bool OnlyLoopbackInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool only_lo = true;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if ((a->ifa_flags & IFF_LOOPBACK) == 0 && (a->ifa_flags & IFF_UP) != 0) only_lo = false;
  }
  ::freeifaddrs(list);
  return only_lo;
}

// A TCP port that is free right now on 127.0.0.1 (the kernel picks it).
inline unsigned FreeTcpPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  unsigned port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace mw_test
