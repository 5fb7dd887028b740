// FastDDSRpcClient<TReq, TRep>: a blocking remote call over a pair of DDS
// topics. A client named N writes requests on "rt/" + N + "_request" and reads
// replies from "rt/" + N + "_reply", both with the reliable default profile
// of depth 10.
//
//   auto rpc = std::make_shared<FastDDSRpcClient<ReqPubSubType, RepPubSubType>>(
//       node.participant, "korvel_zum/RPC/AB_12");
//   if (rpc->SendRequestAndGetReply(request, reply, 2.0)) { ... }
//
// Replies are matched to the pending request: a reply that does not answer it
// (a late reply to an earlier call that timed out, a duplicate, a reply to
// another client's request) is dropped and the call keeps waiting within its
// own time budget. Which reply answers which request is decided by the
// matcher, the third template argument; the default, DefaultRpcReplyMatcher,
// compares the `request_id` fields when both messages have one, else the
// `procedure_id` fields, else accepts every reply. Note that the wire carries
// no call number of its own: two calls with the same id cannot be told apart,
// so a late reply to one can still complete the next call with the same id.
//
// SendRequestAndGetReply(request, reply, timeout_sec):
//   - calls on one client run one at a time (a mutex held for the whole call);
//   - throws std::invalid_argument "timeout_sec must be greater than 0" when
//     timeout_sec is below DBL_EPSILON (or NaN); nothing is sent;
//   - the waiting state is raised before the request is written, so a reply
//     that comes back at once is not missed;
//   - returns false at once when the writer refuses the request;
//   - waits at most timeout_sec (truncated to whole milliseconds, counted from
//     the write; +infinity waits without bound, values of 2^32 ms or more are
//     capped there) for the matching reply;
//   - true: `reply` holds a copy of the reply; false: `reply` is untouched.
//
// WaitForMatch(timeout_sec): waits at most timeout_sec until the request
// writer has a matched reader and the reply reader a matched writer. This
// only shows this side's view: the peer's reply writer may still be
// discovering this client's reply reader.
//
// The client must not be destroyed while a call is running.
#pragma once

#include <cfloat>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "middleware2/fastdds_publisher.h"
#include "middleware2/fastdds_subscriber.h"

namespace korvel {
namespace middleware2 {

namespace detail {

template <typename M, typename = void>
struct HasRequestId : std::false_type {};
template <typename M>
struct HasRequestId<M, std::void_t<decltype(std::declval<const M&>().request_id())>>
    : std::true_type {};

template <typename M, typename = void>
struct HasProcedureId : std::false_type {};
template <typename M>
struct HasProcedureId<M, std::void_t<decltype(std::declval<const M&>().procedure_id())>>
    : std::true_type {};

}  // namespace detail

// Decides whether `reply` answers `request`. Ids are compared as unsigned
// 64-bit values (the robot's operations carry the procedure number as uint16
// in the request and as uint32 in the reply).
template <typename Request, typename Reply>
struct DefaultRpcReplyMatcher {
  bool operator()(const Request& request, const Reply& reply) const {
    if constexpr (detail::HasRequestId<Request>::value && detail::HasRequestId<Reply>::value) {
      return static_cast<uint64_t>(request.request_id()) == static_cast<uint64_t>(reply.request_id());
    } else if constexpr (detail::HasProcedureId<Request>::value &&
                         detail::HasProcedureId<Reply>::value) {
      return static_cast<uint64_t>(request.procedure_id()) ==
             static_cast<uint64_t>(reply.procedure_id());
    } else {
      return true;
    }
  }
};

template <typename TReq, typename TRep,
          typename Matcher = DefaultRpcReplyMatcher<typename TReq::type, typename TRep::type>>
class FastDDSRpcClient {
 public:
  using RequestType = typename TReq::type;
  using ReplyType = typename TRep::type;

  FastDDSRpcClient(eprosima::fastdds::dds::DomainParticipant* participant, const std::string& name,
                   Matcher matcher = Matcher())
      : matcher_(std::move(matcher)) {
    try {
      request_publisher = std::make_shared<FastDDSPublisher<TReq>>(participant, name + "_request");
      request_publisher->InitializeDefaultProfile(10);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));

      reply_subscriber = std::make_shared<FastDDSSubscriber<TRep>>(
          participant, name + "_reply", [this] { OnServerReply(); }, &reply_buffer, 1);
      reply_subscriber->InitializeDefaultProfile(10);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } catch (...) {
      reply_subscriber.reset();
      request_publisher.reset();
      throw;
    }
  }

  virtual ~FastDDSRpcClient() {
    // The reply reader writes into reply_buffer and calls OnServerReply until
    // it is deleted, so it goes before the members that those use.
    reply_subscriber.reset();
    request_publisher.reset();
  }

  FastDDSRpcClient(const FastDDSRpcClient&) = delete;
  FastDDSRpcClient& operator=(const FastDDSRpcClient&) = delete;

  bool SendRequestAndGetReply(RequestType& request, ReplyType& reply, double timeout_sec) {
    std::lock_guard<std::mutex> call_lock(mutex);
    if (!(timeout_sec >= DBL_EPSILON)) {
      throw std::invalid_argument("timeout_sec must be greater than 0");
    }

    {
      std::lock_guard<std::mutex> lock(reply_mutex_);
      pending_request_ = &request;
      pending_reply_ = &reply;
      reply_ready_ = false;
      waiting.store(true);
    }

    if (!request_publisher->writer->write(&request)) {
      Finish();
      return false;
    }

    std::unique_lock<std::mutex> lock(reply_mutex_);
    const auto ready = [this] { return reply_ready_; };
    if (std::isinf(timeout_sec)) {
      reply_cv_.wait(lock, ready);
    } else {
      reply_cv_.wait_until(lock, std::chrono::steady_clock::now() + BudgetOf(timeout_sec), ready);
    }
    const bool ok = reply_ready_;
    ClearLocked();
    return ok;
  }

  // The reply reader's callback, on the DDS receive thread, after a reply
  // sample has been taken into reply_buffer. Completes the waiting call when
  // the reply answers its request; drops it otherwise.
  void OnServerReply() {
    if (!waiting.load()) return;
    std::lock_guard<std::mutex> lock(reply_mutex_);
    if (!waiting.load() || reply_ready_ || pending_request_ == nullptr) return;
    if (!matcher_(*pending_request_, reply_buffer)) return;
    *pending_reply_ = reply_buffer;
    reply_ready_ = true;
    reply_cv_.notify_all();
  }

  bool WaitForMatch(double timeout_sec) const {
    const auto start = std::chrono::steady_clock::now();
    if (!request_publisher->WaitForMatch(timeout_sec)) return false;
    const double used = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return reply_subscriber->WaitForMatch(timeout_sec - used);
  }

  std::shared_ptr<FastDDSPublisher<TReq>> request_publisher;
  std::shared_ptr<FastDDSSubscriber<TRep>> reply_subscriber;
  ReplyType reply_buffer;
  std::atomic<bool> waiting{false};
  std::mutex mutex;

 private:
  // Whole milliseconds, truncated; budgets of 2^32 ms or more are capped.
  static std::chrono::milliseconds BudgetOf(double timeout_sec) {
    const double ms = timeout_sec * 1000.0;
    constexpr double kMaxMs = 4294967295.0;
    return std::chrono::milliseconds(ms >= kMaxMs ? static_cast<int64_t>(kMaxMs)
                                                  : static_cast<int64_t>(static_cast<uint32_t>(ms)));
  }

  void Finish() {
    std::lock_guard<std::mutex> lock(reply_mutex_);
    ClearLocked();
  }

  void ClearLocked() {
    waiting.store(false);
    pending_request_ = nullptr;
    pending_reply_ = nullptr;
    reply_ready_ = false;
  }

  Matcher matcher_;
  // Hand-over between the receive thread and the caller: the pending call's
  // request and reply, and whether the reply has been delivered.
  std::mutex reply_mutex_;
  std::condition_variable reply_cv_;
  const RequestType* pending_request_ = nullptr;
  ReplyType* pending_reply_ = nullptr;
  bool reply_ready_ = false;
};

}  // namespace middleware2
}  // namespace korvel
