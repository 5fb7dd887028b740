// The second process of the middleware tests. Prints "READY" once its
// endpoints exist and runs until its standard input closes (or reads "quit").
//
//   mw_test_peer echo <link> <domain> <topic_in> <topic_out> <rt|default>
//       echoes every zum_msgs MotionCommands sample from topic_in to topic_out.
//       <link>: udp | tcp-server:<port> | tcp-client:<port>
//   mw_test_peer rpc-server <domain> <name>
//       answers zum_msgs RPC requests: same procedure_id, success, and
//       int_container = {procedure_id * 10}.
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "middleware2/middleware2.h"
#include "msgs/zum_msgs/msg/MotionCommandsPubSubTypes.h"
#include "msgs/zum_msgs/msg/RPCReplyPubSubTypes.h"
#include "msgs/zum_msgs/msg/RPCRequestPubSubTypes.h"

namespace mw = korvel::middleware2;

namespace {

// Builds one set of DDS endpoints chosen by the command line and then only reacts to traffic. main
// picks the mode, Echo or RpcServer creates a node and its endpoints, Ready tells the parent, and
// WaitForQuit parks the main thread while the library's callbacks do the work. The endpoints are
// released before the node they were built on leaves scope. The exit code is 0 after a normal
// quit, 2 for arguments that do not fit and 3 for an exception.
const std::vector<std::string> kWhitelist{"127.0.0.1"};

// End of input ends the loop just like "quit"; other lines are read and ignored.
void WaitForQuit() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
  }
}

// std::endl also flushes. Into a pipe, stdout is block buffered, so without the flush the parent
// would wait for the line until its timeout.
void Ready() {
  std::cout << "READY" << std::endl;
}

template <typename Node>
int RunEcho(Node& node, const std::string& topic_in, const std::string& topic_out, bool rt) {
  using Pub = mw::FastDDSPublisher<zum_msgs::msg::MotionCommandsPubSubType>;
  using Sub = mw::FastDDSSubscriber<zum_msgs::msg::MotionCommandsPubSubType>;
  // One sample serves both directions: the subscriber fills it and the callback writes it out
  // again. It is declared first so that it outlives both endpoints.
  zum_msgs::msg::MotionCommands record;
  auto pub = std::make_shared<Pub>(node.participant, topic_out);
  if (rt) {
    pub->InitializeRealtimeSocketProfile(true);
  } else {
    pub->InitializeDefaultProfile(10);
  }
  Pub* out = pub.get();
  auto sub = std::make_shared<Sub>(node.participant, topic_in, [out, &record] { out->writer->write(&record); },
                                   &record, 1);
  if (rt) {
    sub->InitializeRealtimeSocketProfile();
  } else {
    sub->InitializeDefaultProfile(10);
  }
  Ready();
  WaitForQuit();
  // The subscriber goes first because its callback holds a raw pointer to the publisher.
  sub.reset();
  pub.reset();
  return 0;
}

int Echo(int argc, char** argv) {
  if (argc != 7) return 2;
  const std::string link = argv[2];
  const unsigned domain = static_cast<unsigned>(std::stoul(argv[3]));
  const std::string topic_in = argv[4];
  const std::string topic_out = argv[5];
  const bool rt = std::string(argv[6]) == "rt";
  if (link == "udp") {
    mw::RealtimeUdpNode node("mw_test_peer", domain, kWhitelist);
    return RunEcho(node, topic_in, topic_out, rt);
  }
  const auto colon = link.find(':');
  if (colon == std::string::npos) return 2;
  const std::string side = link.substr(0, colon);
  // With "tcp-client:47000" the side is "tcp-client" and the port 47000. Text that is not a number
  // makes stoul throw, which main turns into exit code 3.
  const unsigned port = static_cast<unsigned>(std::stoul(link.substr(colon + 1)));
  if (side != "tcp-server" && side != "tcp-client") return 2;
  mw::RealtimeTcpNode node("mw_test_peer", side == "tcp-server", "127.0.0.1", port, domain, kWhitelist);
  return RunEcho(node, topic_in, topic_out, rt);
}

int RpcServer(int argc, char** argv) {
  if (argc != 4) return 2;
  const unsigned domain = static_cast<unsigned>(std::stoul(argv[2]));
  mw::DefaultNode node("mw_test_peer", 0, domain, kWhitelist);
  using Server = mw::FastDDSRpcServer<zum_msgs::msg::RPCRequestPubSubType, zum_msgs::msg::RPCReplyPubSubType>;
  auto server = std::make_shared<Server>(
      node.participant, argv[3], [](const zum_msgs::msg::RPCRequest& request, zum_msgs::msg::RPCReply& reply) {
        reply.procedure_id(request.procedure_id());
        reply.success(true);
        reply.int_container().push_back(static_cast<int32_t>(request.procedure_id()) * 10);
        return true;
      });
  Ready();
  WaitForQuit();
  server.reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  try {
    const std::string mode = argv[1];
    if (mode == "echo") return Echo(argc, argv);
    if (mode == "rpc-server") return RpcServer(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mw_test_peer: %s\n", e.what());
    return 3;
  }
  return 2;
}
