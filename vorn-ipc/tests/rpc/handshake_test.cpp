// The application handshake: what goes out and how the answer is judged.
#include <gtest/gtest.h>

#include "rpc_test_support.hpp"

using namespace vorn_ipc;
using namespace vorn_ipc::testing;

namespace {

class Handshake : public ConnectedClient {};

TEST_F(Handshake, SendsSortedDataAndJudgesTheAnswer) {
  struct Case {
    const char* answer;  // the response's "data"
    std::optional<std::vector<std::string>> accepted;
    std::string failure;  // the display text when not accepted
  };
  using V = std::vector<std::string>;
  // Status must be exactly "success", including its case. Features keeps only the string elements
  // of data.features, in their order, and is empty when features or data has any other shape. An
  // error takes its text from data.errorMessage when that is a string, even an empty one, and
  // otherwise uses "Unknown error".
  const std::vector<Case> cases = {
      {R"("success")", {}, "Handshake error: Response data is not an object"},
      {R"([{"status":"success"}])", {}, "Handshake error: Response data is not an object"},
      {R"({})", {}, "Handshake error: Missing status field in response"},
      {R"({"status":1})", {}, "Handshake error: Missing status field in response"},
      {R"({"status":"success"})", V{}, ""},
      {R"({"status":"success","data":{"features":["b",1,{"c":2},"a",null]}})", V{"b", "a"}, ""},
      {R"({"status":"success","data":{"features":"a"}})", V{}, ""},
      {R"({"status":"success","data":["a"]})", V{}, ""},
      {R"({"status":"Success","data":{"features":["a"]}})", {}, "Handshake error: Unknown error"},
      {R"({"status":"error","data":{"errorMessage":"version too old"}})", {}, "Handshake error: version too old"},
      {R"({"status":"error","data":{"errorMessage":""}})", {}, "Handshake error: "},
      {R"({"status":"error","data":{"errorMessage":5}})", {}, "Handshake error: Unknown error"},
      {R"({"status":"error","errorMessage":"outside data"})", {}, "Handshake error: Unknown error"},
  };
  // One connection serves every case. Each round reads the request and answers it before the next
  // handshake starts.
  connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto pending = start(runtime_, client_->perform_handshake("1.2", "app-7", "3.4.5", {"zeta", "alpha"}));
    auto body = peer_->read_frame();
    auto request = json::parse(body).value();
    // The fields keep the fixed message order and the data keys are sorted, but the features list
    // keeps the order in which it was passed.
    EXPECT_EQ(body, R"({"id":")" + request["id"].get<std::string>() +
                        R"(","action":"handshake","type":"request","data":{"client":"app-7",)"
                        R"("features":["zeta","alpha"],"protocolVersion":"1.2","version":"3.4.5"}})");
    peer_->respond(request, json::parse(c.answer).value());
    auto judged = await_result(pending);
    if (c.accepted) {
      ASSERT_TRUE(judged.ok()) << judged.error().to_string();
      EXPECT_EQ(judged.value(), *c.accepted);
    } else {
      ASSERT_FALSE(judged.ok());
      EXPECT_EQ(judged.error().kind(), rpc::RpcError::Kind::Handshake);
      EXPECT_EQ(judged.error().to_string(), c.failure);
    }
  }
}

TEST_F(Handshake, FailsWithTheRequestsOwnError) {
  // A fresh client built only from the emitter has no connection, so the handshake fails with
  // NotConnected rather than with a Handshake error.
  client_ = std::make_unique<rpc::RPCClient>(emitter_);
  auto judged = run(runtime_, client_->perform_handshake("1", "app", "1", {}));
  ASSERT_FALSE(judged.ok());
  EXPECT_EQ(judged.error().kind(), rpc::RpcError::Kind::NotConnected);
}

}  // namespace
