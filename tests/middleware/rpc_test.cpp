// Request/reply client and server: replies matched to their requests, time
// budgets, and a server that delays, drops or duplicates replies. Both pairs
// of the robot (operations: procedure_id; data requests: request_id) run
// through the same tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "middleware2/fastdds_rpc_client.h"
#include "middleware2/fastdds_rpc_server.h"
#include "middleware2/participant_nodes.h"
#include "msgs/korvel_hyb_msgs/msg/RPCReplyPubSubTypes.h"
#include "msgs/korvel_hyb_msgs/msg/RPCRequestPubSubTypes.h"
#include "msgs/std_msgs/msg/BoolPubSubTypes.h"
#include "msgs/zum_msgs/msg/RPCReplyPubSubTypes.h"
#include "msgs/zum_msgs/msg/RPCRequestPubSubTypes.h"
#include "mw_test_common.h"

namespace mw = korvel::middleware2;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

// The robot's operations pair: the id is procedure_id (uint16 out, uint32 back).
struct ZumPair {
  using ReqT = zum_msgs::msg::RPCRequestPubSubType;
  using RepT = zum_msgs::msg::RPCReplyPubSubType;
  using Request = zum_msgs::msg::RPCRequest;
  using Reply = zum_msgs::msg::RPCReply;
  static void SetId(Request& r, uint16_t id) { r.procedure_id(id); }
  static uint32_t IdOf(const Request& r) { return r.procedure_id(); }
  static uint32_t IdOf(const Reply& r) { return r.procedure_id(); }
  static void Answer(const Request& req, Reply& rep) {
    rep.procedure_id(req.procedure_id());
    rep.success(true);
    rep.int_container() = {static_cast<int32_t>(req.procedure_id()) * 10};
  }
  static int Marker(const Reply& r) { return r.int_container().empty() ? -1 : r.int_container()[0]; }
};

// The robot's data-request pair: the id is request_id.
struct HybPair {
  using ReqT = korvel_hyb_msgs::msg::RPCRequestPubSubType;
  using RepT = korvel_hyb_msgs::msg::RPCReplyPubSubType;
  using Request = korvel_hyb_msgs::msg::RPCRequest;
  using Reply = korvel_hyb_msgs::msg::RPCReply;
  static void SetId(Request& r, uint16_t id) { r.request_id(id); }
  static uint32_t IdOf(const Request& r) { return r.request_id(); }
  static uint32_t IdOf(const Reply& r) { return r.request_id(); }
  static void Answer(const Request& req, Reply& rep) {
    rep.request_id(req.request_id());
    rep.success(true);
    rep.float_container() = {static_cast<float>(req.request_id()) * 10.0f};
  }
  static int Marker(const Reply& r) {
    return r.float_container().empty() ? -1 : static_cast<int>(r.float_container()[0]);
  }
};

// A server whose answer to each request id the test scripts. Every request
// and every reply sent is logged in order.
template <typename P>
class ScriptedServer {
 public:
  using Server = mw::FastDDSRpcServer<typename P::ReqT, typename P::RepT>;
  using Request = typename P::Request;
  // Runs on the receive thread for each request; returns whether the server
  // writes its normal answer right away.
  using Script = std::function<bool(ScriptedServer& self, const Request& request)>;

  ScriptedServer(eprosima::fastdds::dds::DomainParticipant* participant, const std::string& name,
                 Script script)
      : script_(std::move(script)) {
    server_ = std::make_shared<Server>(participant, name, [this](const Request& request, typename P::Reply& reply) {
      Log("req", P::IdOf(request));
      if (!script_(*this, request)) return false;
      P::Answer(request, reply);
      Log("rep", P::IdOf(request));
      return true;
    });
  }

  ~ScriptedServer() {
    server_.reset();
    for (auto& t : threads_) t.join();
  }

  // Writes the normal answer to a request with this id.
  void Answer(uint16_t id) {
    auto request = std::make_unique<Request>();
    P::SetId(*request, id);
    auto reply = std::make_unique<typename P::Reply>();
    P::Answer(*request, *reply);
    Log("rep", id);
    server_->SendReply(*reply);
  }

  // Replies later, on a thread of the server's own.
  void ReplyAfter(uint16_t id, milliseconds delay) {
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.emplace_back([this, id, delay] {
      std::this_thread::sleep_for(delay);
      Answer(id);
    });
  }

  std::vector<std::string> Log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }

  size_t Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& e : log_) n += e.rfind("req", 0) == 0;
    return n;
  }

  Server& server() { return *server_; }

 private:
  void Log(const char* what, uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back(std::string(what) + std::to_string(id));
  }

  Script script_;
  mutable std::mutex mutex_;
  std::vector<std::string> log_;
  std::vector<std::thread> threads_;
  std::shared_ptr<Server> server_;
};

template <typename P>
class RpcTest : public ::testing::Test {
 protected:
  using Client = mw::FastDDSRpcClient<typename P::ReqT, typename P::RepT>;
  using Request = typename P::Request;
  using Reply = typename P::Reply;

  void SetUp() override {
    name_ = mw_test::Topic("rpc");
    client_node_ = std::make_unique<mw::DefaultNode>("rpc_client_" + korvel_test::UniqueToken(), 0,
                                                     mw_test::Domain(), mw_test::Whitelist());
    server_node_ = std::make_unique<mw::DefaultNode>("rpc_server_" + korvel_test::UniqueToken(), 0,
                                                     mw_test::Domain(), mw_test::Whitelist());
    client_ = std::make_shared<Client>(client_node_->participant, name_);
    request_ = std::make_unique<Request>();
    reply_ = std::make_unique<Reply>();
  }

  void TearDown() override {
    client_.reset();
    server_.reset();
    server_node_.reset();
    client_node_.reset();
  }

  // Starts the server and waits until both sides see each other.
  void StartServer(typename ScriptedServer<P>::Script script) {
    server_ = std::make_unique<ScriptedServer<P>>(server_node_->participant, name_, std::move(script));
    ASSERT_TRUE(server_->server().WaitForMatch(10.0));
    ASSERT_TRUE(client_->WaitForMatch(10.0));
  }

  static bool AnswerAll(ScriptedServer<P>&, const Request&) { return true; }

  bool Call(uint16_t id, double timeout_sec) {
    P::SetId(*request_, id);
    return client_->SendRequestAndGetReply(*request_, *reply_, timeout_sec);
  }

  std::string name_;
  std::unique_ptr<mw::DefaultNode> client_node_;
  std::unique_ptr<mw::DefaultNode> server_node_;
  std::shared_ptr<Client> client_;
  std::unique_ptr<ScriptedServer<P>> server_;
  std::unique_ptr<Request> request_;
  std::unique_ptr<Reply> reply_;
};

using Pairs = ::testing::Types<ZumPair, HybPair>;
TYPED_TEST_SUITE(RpcTest, Pairs);

}  // namespace

TYPED_TEST(RpcTest, ServerAnswersWithinTheBudget) {
  using P = TypeParam;
  this->StartServer(&RpcTest<P>::AnswerAll);
  for (uint16_t id : {5, 6, 5}) {
    ASSERT_TRUE(this->Call(id, 5.0)) << id;
    EXPECT_EQ(P::IdOf(*this->reply_), id);
    EXPECT_EQ(P::Marker(*this->reply_), id * 10);
    EXPECT_FALSE(this->client_->waiting.load());
  }
  EXPECT_EQ(this->server_->Requests(), 3u);
}

TYPED_TEST(RpcTest, NonPositiveTimeoutsThrowAndSendNothing) {
  this->StartServer(&RpcTest<TypeParam>::AnswerAll);
  for (double t : {0.0, -1.0, 1e-17, std::nan("")}) {
    try {
      this->Call(1, t);
      ADD_FAILURE() << "no exception for " << t;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "timeout_sec must be greater than 0");
    }
    EXPECT_FALSE(this->client_->waiting.load());
  }
  ASSERT_TRUE(this->Call(2, 5.0));
  EXPECT_EQ(this->server_->Log(), (std::vector<std::string>{"req2", "rep2"}));
}

TYPED_TEST(RpcTest, LateReplyIsDiscardedAndTheNextCallGetsItsOwn) {
  using P = TypeParam;
  // Request 1 is held; when request 2 comes, the server answers 1 (now
  // late) and then 2, in this order on the same reliable writer, so the late
  // reply reaches the client while call 2 waits.
  this->StartServer([](ScriptedServer<P>& self, const typename P::Request& req) {
    if (P::IdOf(req) == 1) return false;
    if (P::IdOf(req) == 2) self.Answer(1);
    return true;
  });
  const auto untouched = *this->reply_;
  EXPECT_FALSE(this->Call(1, 0.3));
  EXPECT_EQ(*this->reply_, untouched);
  ASSERT_TRUE(this->Call(2, 10.0));
  EXPECT_EQ(P::IdOf(*this->reply_), 2u);
  EXPECT_EQ(P::Marker(*this->reply_), 20);
  EXPECT_EQ(this->server_->Log(), (std::vector<std::string>{"req1", "req2", "rep1", "rep2"}));
}

TYPED_TEST(RpcTest, DroppedReplyTimesOutAndDoesNotDisturbTheNextCall) {
  using P = TypeParam;
  this->StartServer([](ScriptedServer<P>&, const typename P::Request& req) { return P::IdOf(req) != 1; });
  const auto start = Clock::now();
  EXPECT_FALSE(this->Call(1, 0.3));
  EXPECT_GE(Clock::now() - start, milliseconds(300));
  EXPECT_FALSE(this->client_->waiting.load());
  ASSERT_TRUE(this->Call(2, 10.0));
  EXPECT_EQ(P::IdOf(*this->reply_), 2u);
}

TYPED_TEST(RpcTest, ForeignRepliesDoNotExtendTheBudget) {
  using P = TypeParam;
  // Request 1 is never answered. Its arrival starts a stream of replies to
  // id 99: the first written at once from the server's receive thread, then
  // one every 20 ms for up to 30 s. Each of them wakes the waiting call and
  // is dropped; the call must still end when its own 1 s is up, long before
  // the stream does. The stream starts from the request, so foreign replies
  // are written while the call waits however late a busy host runs it.
  std::atomic<bool> stop{false};
  std::atomic<bool> stream_over{false};
  std::atomic<bool> stream_started{false};
  std::thread stream;
  this->StartServer([&](ScriptedServer<P>& self, const typename P::Request& req) {
    if (P::IdOf(req) != 1) return true;
    self.Answer(99);
    stream = std::thread([&] {
      const auto end = Clock::now() + milliseconds(30000);
      while (!stop.load() && Clock::now() < end) {
        std::this_thread::sleep_for(milliseconds(20));
        self.Answer(99);
      }
      stream_over.store(true);
    });
    stream_started.store(true);
    return false;
  });
  const auto foreign_replies = [this] {
    const auto log = this->server_->Log();
    return std::count(log.begin(), log.end(), std::string("rep99"));
  };
  const auto t0 = Clock::now();
  EXPECT_FALSE(this->Call(1, 1.0));
  const double waited = std::chrono::duration<double>(Clock::now() - t0).count();
  const bool over_at_return = stream_over.load();
  const auto sent_during = foreign_replies();
  stop.store(true);
  ASSERT_TRUE(korvel_test::WaitFor([&] { return stream_started.load(); }, milliseconds(10000)));
  stream.join();
  EXPECT_FALSE(over_at_return);
  EXPECT_GE(waited, 0.99);  // its own budget, to the millisecond
  EXPECT_LT(waited, 20.0);  // not the stream's 30 s: a bound against a hang only
  EXPECT_GT(sent_during, 0);  // foreign replies were sent while the call waited
  ASSERT_TRUE(this->Call(2, 10.0));
  EXPECT_EQ(P::IdOf(*this->reply_), 2u);
  EXPECT_EQ(P::Marker(*this->reply_), 20);
}

TYPED_TEST(RpcTest, DuplicatedRepliesAreIgnored) {
  using P = TypeParam;
  // Each request after the first is preceded by a duplicate of the previous
  // reply, which therefore arrives while the new call waits.
  this->StartServer([](ScriptedServer<P>& self, const typename P::Request& req) {
    const auto id = static_cast<uint16_t>(P::IdOf(req));
    if (id > 1) self.Answer(static_cast<uint16_t>(id - 1));
    self.Answer(id);  // the answer below then makes it twice
    return true;
  });
  for (uint16_t id = 1; id <= 4; ++id) {
    ASSERT_TRUE(this->Call(id, 10.0)) << id;
    EXPECT_EQ(P::IdOf(*this->reply_), id);
  }
}

TYPED_TEST(RpcTest, ReplyWhileNoCallWaitsCompletesNothing) {
  using P = TypeParam;
  this->StartServer([](ScriptedServer<P>&, const typename P::Request& req) { return P::IdOf(req) != 9; });
  // An unsolicited reply with the id of the next call.
  this->server_->Answer(9);
  ASSERT_EQ(this->server_->server().reply_publisher->writer->wait_for_acknowledgments(
                eprosima::fastrtps::Duration_t(10, 0)),
            eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK);
  ASSERT_TRUE(korvel_test::WaitFor(
      [&] { return this->client_->reply_subscriber->reader->get_unread_count() == 0; }, milliseconds(5000)));
  EXPECT_FALSE(this->Call(9, 0.3));  // the server does not answer 9
  ASSERT_TRUE(this->Call(10, 10.0));
  EXPECT_EQ(P::IdOf(*this->reply_), 10u);
}

TYPED_TEST(RpcTest, ConcurrentCallsFollowOneAnother) {
  using P = TypeParam;
  this->StartServer([](ScriptedServer<P>& self, const typename P::Request& req) {
    if (P::IdOf(req) != 1) return true;
    self.ReplyAfter(1, milliseconds(300));
    return false;
  });
  auto request2 = std::make_unique<typename P::Request>();
  auto reply2 = std::make_unique<typename P::Reply>();
  P::SetId(*request2, 2);
  bool ok1 = false;
  bool ok2 = false;
  std::thread first([&] { ok1 = this->Call(1, 10.0); });
  ASSERT_TRUE(korvel_test::WaitFor([&] { return this->server_->Requests() == 1; }, milliseconds(10000)));
  std::thread second([&] { ok2 = this->client_->SendRequestAndGetReply(*request2, *reply2, 10.0); });
  first.join();
  second.join();
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
  EXPECT_EQ(P::IdOf(*this->reply_), 1u);
  EXPECT_EQ(P::IdOf(*reply2), 2u);
  // Request 2 was written only after call 1 had its reply.
  EXPECT_EQ(this->server_->Log(), (std::vector<std::string>{"req1", "rep1", "req2", "rep2"}));
}

TYPED_TEST(RpcTest, InfiniteTimeoutWaitsForTheReply) {
  using P = TypeParam;
  this->StartServer([](ScriptedServer<P>& self, const typename P::Request& req) {
    self.ReplyAfter(static_cast<uint16_t>(P::IdOf(req)), milliseconds(200));
    return false;
  });
  ASSERT_TRUE(this->Call(3, std::numeric_limits<double>::infinity()));
  EXPECT_EQ(P::IdOf(*this->reply_), 3u);
}

TEST(RpcClient, WithoutServerTheCallTimesOutAndLeavesTheReply) {
  mw::DefaultNode node("rpc_lonely_" + korvel_test::UniqueToken(), 0, mw_test::Domain(), mw_test::Whitelist());
  using Client = mw::FastDDSRpcClient<zum_msgs::msg::RPCRequestPubSubType, zum_msgs::msg::RPCReplyPubSubType>;
  const auto built = Clock::now();
  auto client = std::make_shared<Client>(node.participant, mw_test::Topic("lonely"));
  EXPECT_GE(Clock::now() - built, milliseconds(200));
  EXPECT_EQ(client->request_publisher->topic_name.substr(client->request_publisher->topic_name.size() - 8),
            "_request");
  EXPECT_EQ(client->reply_subscriber->topic_name.substr(client->reply_subscriber->topic_name.size() - 6), "_reply");
  EXPECT_FALSE(client->WaitForMatch(0.1));

  auto request = std::make_unique<zum_msgs::msg::RPCRequest>();
  auto reply = std::make_unique<zum_msgs::msg::RPCReply>();
  request->procedure_id(4);
  reply->procedure_id(77);
  reply->string_container() = {"untouched"};
  const auto before = *reply;
  const auto sent = *request;

  const auto start = Clock::now();
  EXPECT_FALSE(client->SendRequestAndGetReply(*request, *reply, 0.3));
  EXPECT_GE(Clock::now() - start, milliseconds(300));
  // The smallest accepted time-out waits 0 ms.
  EXPECT_FALSE(client->SendRequestAndGetReply(*request, *reply, std::numeric_limits<double>::epsilon()));
  EXPECT_EQ(*reply, before);
  EXPECT_EQ(*request, sent);
  EXPECT_FALSE(client->waiting.load());
}

TEST(RpcClient, DefaultMatcherComparesTheIdsOfEachPair) {
  zum_msgs::msg::RPCRequest zreq;
  zum_msgs::msg::RPCReply zrep;
  mw::DefaultRpcReplyMatcher<zum_msgs::msg::RPCRequest, zum_msgs::msg::RPCReply> zum;
  korvel_hyb_msgs::msg::RPCRequest hreq;
  korvel_hyb_msgs::msg::RPCReply hrep;
  mw::DefaultRpcReplyMatcher<korvel_hyb_msgs::msg::RPCRequest, korvel_hyb_msgs::msg::RPCReply> hyb;
  struct Case {
    uint16_t request;
    uint32_t reply;
    bool match;
  };
  for (const Case& c : {Case{7, 7, true}, Case{7, 8, false}, Case{0, 0, true}, Case{65535, 65535, true},
                        Case{7, 65536u + 7u, false}}) {
    SCOPED_TRACE(c.reply);
    zreq.procedure_id(c.request);
    zrep.procedure_id(c.reply);
    EXPECT_EQ(zum(zreq, zrep), c.match);
    if (c.reply <= 65535) {
      hreq.request_id(c.request);
      hrep.request_id(static_cast<uint16_t>(c.reply));
      EXPECT_EQ(hyb(hreq, hrep), c.match);
    }
  }
  // A pair without ids: every reply answers.
  mw::DefaultRpcReplyMatcher<std_msgs::msg::Bool, std_msgs::msg::Bool> plain;
  EXPECT_TRUE(plain(std_msgs::msg::Bool(), std_msgs::msg::Bool()));
}

TEST(RpcServer, HandlerThatThrowsLeavesTheRequestUnansweredAndTheServerWorking) {
  mw::DefaultNode client_node("rpc_c_" + korvel_test::UniqueToken(), 0, mw_test::Domain(), mw_test::Whitelist());
  mw::DefaultNode server_node("rpc_s_" + korvel_test::UniqueToken(), 0, mw_test::Domain(), mw_test::Whitelist());
  const std::string name = mw_test::Topic("throwing");
  using Server = mw::FastDDSRpcServer<korvel_hyb_msgs::msg::RPCRequestPubSubType,
                                      korvel_hyb_msgs::msg::RPCReplyPubSubType>;
  using Client = mw::FastDDSRpcClient<korvel_hyb_msgs::msg::RPCRequestPubSubType,
                                      korvel_hyb_msgs::msg::RPCReplyPubSubType>;
  std::atomic<int> calls{0};
  auto server = std::make_shared<Server>(
      server_node.participant, name,
      [&](const korvel_hyb_msgs::msg::RPCRequest& req, korvel_hyb_msgs::msg::RPCReply& rep) {
        ++calls;
        // The reply starts from its default every time.
        if (rep.success() || !rep.float_container().empty()) return false;
        if (req.request_id() == 3) throw std::runtime_error("handler failure");
        rep.request_id(req.request_id());
        rep.success(true);
        rep.float_container() = {1.0f};
        return true;
      });
  auto client = std::make_shared<Client>(client_node.participant, name);
  ASSERT_TRUE(server->WaitForMatch(10.0));
  ASSERT_TRUE(client->WaitForMatch(10.0));

  korvel_hyb_msgs::msg::RPCRequest req;
  korvel_hyb_msgs::msg::RPCReply rep;
  req.request_id(3);
  EXPECT_FALSE(client->SendRequestAndGetReply(req, rep, 0.3));
  for (uint16_t id : {4, 5}) {
    req.request_id(id);
    ASSERT_TRUE(client->SendRequestAndGetReply(req, rep, 10.0));
    EXPECT_EQ(rep.request_id(), id);
  }
  EXPECT_EQ(calls.load(), 3);
  client.reset();
  server.reset();
}
