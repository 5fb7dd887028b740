// FastDDSRpcServer<TReq, TRep>: the reply side of a request/reply pair, the
// counterpart of FastDDSRpcClient (used by the simulated robot and by tests).
// A server named N reads requests from "rt/" + N + "_request" and writes
// replies on "rt/" + N + "_reply", both with the reliable default profile of
// depth 10. The constructor creates both endpoints (no pauses).
//
//   using Server = FastDDSRpcServer<ReqPubSubType, RepPubSubType>;
//   auto server = std::make_shared<Server>(node.participant, "korvel_zum/RPC/AB_12",
//       [](const Req& request, Rep& reply) {
//         reply.procedure_id(request.procedure_id());
//         reply.success(true);
//         return true;   // write `reply` now
//       });
//
// The handler runs on the DDS receive thread, once per request, with a
// default-constructed `reply`. Returning true writes that reply (one reply
// per request); returning false writes nothing, and the owner may answer
// later, from any thread, with SendReply (to delay, duplicate or drop
// replies). An exception thrown by the handler is caught and the request is
// left unanswered. The request object is valid only during the handler call.
//
// A reply is written only after the reply writer has matched a reader, or
// after a bounded wait of 500 ms for one: with volatile durability a reply
// written before the client's reply reader is discovered would be lost.
//
// WaitForMatch(timeout_sec): waits at most timeout_sec until the request
// reader has a matched writer and the reply writer a matched reader.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "middleware2/fastdds_publisher.h"
#include "middleware2/fastdds_subscriber.h"

namespace korvel {
namespace middleware2 {

template <typename TReq, typename TRep>
class FastDDSRpcServer {
 public:
  using RequestType = typename TReq::type;
  using ReplyType = typename TRep::type;
  using Handler = std::function<bool(const RequestType& request, ReplyType& reply)>;

  static constexpr double kReplyMatchWaitSec = 0.5;

  FastDDSRpcServer(eprosima::fastdds::dds::DomainParticipant* participant, const std::string& name,
                   Handler handler)
      : request_buffer_(new RequestType()),
        blank_reply_(new ReplyType()),
        reply_(new ReplyType()),
        handler_(std::move(handler)) {
    try {
      reply_publisher = std::make_shared<FastDDSPublisher<TRep>>(participant, name + "_reply");
      reply_publisher->InitializeDefaultProfile(10);
      request_subscriber = std::make_shared<FastDDSSubscriber<TReq>>(
          participant, name + "_request", [this] { OnRequest(); }, request_buffer_.get(), 1);
      request_subscriber->InitializeDefaultProfile(10);
    } catch (...) {
      request_subscriber.reset();
      reply_publisher.reset();
      throw;
    }
  }

  virtual ~FastDDSRpcServer() {
    // The request reader calls OnRequest, which uses everything else, until
    // it is deleted.
    request_subscriber.reset();
    reply_publisher.reset();
  }

  FastDDSRpcServer(const FastDDSRpcServer&) = delete;
  FastDDSRpcServer& operator=(const FastDDSRpcServer&) = delete;

  // Writes one reply; thread-safe. False when the writer refused it.
  bool SendReply(const ReplyType& reply) {
    reply_publisher->WaitForMatch(kReplyMatchWaitSec);
    return reply_publisher->writer->write(const_cast<ReplyType*>(&reply));
  }

  bool WaitForMatch(double timeout_sec) const {
    const auto start = std::chrono::steady_clock::now();
    if (!request_subscriber->WaitForMatch(timeout_sec)) return false;
    const double used = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return reply_publisher->WaitForMatch(timeout_sec - used);
  }

  std::shared_ptr<FastDDSPublisher<TRep>> reply_publisher;
  std::shared_ptr<FastDDSSubscriber<TReq>> request_subscriber;

 private:
  // On the receive thread; calls for one reader do not overlap.
  void OnRequest() {
    *reply_ = *blank_reply_;
    bool answer = false;
    try {
      answer = handler_ && handler_(*request_buffer_, *reply_);
    } catch (...) {
      answer = false;
    }
    if (answer) SendReply(*reply_);
  }

  std::unique_ptr<RequestType> request_buffer_;
  std::unique_ptr<const ReplyType> blank_reply_;
  std::unique_ptr<ReplyType> reply_;
  Handler handler_;
};

}  // namespace middleware2
}  // namespace korvel
