// The RPC client against a peer that the test drives byte by byte.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "rpc_test_support.hpp"

using namespace std::chrono_literals;
using namespace vorn_ipc;
using namespace vorn_ipc::testing;
using Kind = rpc::RpcError::Kind;

namespace {

using RequestResult = Result<rpc::RpcMessage, rpc::RpcError>;
using SendResult = Result<void, rpc::RpcError>;

std::string request_body(const std::string& id, const std::string& data) {
  return R"({"id":")" + id + R"(","action":"act","type":"request","data":")" + data + R"("})";
}

Event request_event(const std::string& id, const std::string& data) {
  return {"rpc-request", R"({"action":"act","data":")" + data + R"(","id":")" + id + R"(","type":"request"})"};
}

// A request body of exactly `size` bytes.
std::string request_body_of_size(const std::string& id, std::size_t size) {
  auto bare = request_body(id, "");
  return request_body(id, std::string(size - bare.size(), 'x'));
}

class Listener : public ConnectedClient {};

TEST_F(Listener, TakesAFrameOfExactlyOneMebibyteAndStopsAtOneByteMoreWithoutReadingIt) {
  connect();
  auto body = request_body_of_size("big", rpc::MAX_FRAME_LEN);
  ASSERT_EQ(body.size(), 1'048'576u);
  peer_->write(frame(body));
  // Only the length of the next frame: a listener that waited for its body
  // would never report.
  peer_->write(frame_header(rpc::MAX_FRAME_LEN + 1));

  auto events = emitter_->wait_for(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], CONNECTED);
  EXPECT_EQ(events[1], request_event("big", std::string(body.size() - request_body("big", "").size(), 'x')));
  EXPECT_EQ(events[2], DISCONNECTED);
  EXPECT_TRUE(client_->is_connected());
}

// Each of these ends the listener with one "rpc-disconnected"; the write
// half stays, so the next disconnect reports the connection once more.
TEST_F(Listener, EndsOnceOnWhatItCannotRead) {
  struct Case {
    const char* name;
    std::string bytes;
    bool close_after;
  };
  const std::vector<Case> cases = {
      {"empty body", frame_header(0), false},
      {"not JSON", frame("{nope"), false},
      {"not a message", frame(R"({"id":"1","action":"a","type":"request"})"), false},
      {"end of stream inside the length", std::string("\x05\x00", 2), true},
      {"end of stream inside the body", frame_header(10) + "{\"i", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emitter_ = std::make_shared<CapturingEmitter>();
    connect();
    peer_->write(c.bytes);
    if (c.close_after) peer_->close();
    EXPECT_EQ(emitter_->wait_for(2), (std::vector<Event>{CONNECTED, DISCONNECTED}));
    EXPECT_TRUE(client_->is_connected());
    run(runtime_, client_->disconnect());
    EXPECT_EQ(emitter_->events(), (std::vector<Event>{CONNECTED, DISCONNECTED, DISCONNECTED}));
  }
}

TEST_F(Listener, ReadsFramesThatShareASegmentOrArriveInPieces) {
  connect();
  peer_->set_nodelay();
  peer_->write(frame(request_body("1", "a")) + frame(request_body("2", "b")));
  EXPECT_EQ(emitter_->wait_for(3).size(), 3u);

  auto split = frame(request_body("3", "c"));
  for (std::size_t at = 0; at < split.size(); at += 7) {
    peer_->write(std::string_view(split).substr(at, 7));
    std::this_thread::sleep_for(2ms);  // separate segments
  }
  auto events = emitter_->wait_for(4);
  EXPECT_EQ(events, (std::vector<Event>{CONNECTED, request_event("1", "a"), request_event("2", "b"),
                                        request_event("3", "c")}));
}

TEST_F(Listener, DropsWhatItCannotUseAndReportsRequestsAsSortedObjects) {
  connect();
  peer_->write(frame(R"({"id":"nobody","action":"act","type":"response","data":1})"));
  peer_->write(frame(R"({"id":"1","action":"act","type":"Request","data":1})"));
  peer_->write(frame(R"({"id":"1","action":"act","type":"notice","data":1})"));
  peer_->write(frame(R"({"type":"request","id":"x","data":{"b":1,"a":[true,null]},"extra":[1],"action":"act"})"));
  auto events = emitter_->wait_for(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].name, "rpc-request");
  EXPECT_EQ(events[1].data, R"({"action":"act","data":{"a":[true,null],"b":1},"id":"x","type":"request"})");
  // Still reading.
  peer_->write(frame(request_body("y", "z")));
  EXPECT_EQ(emitter_->wait_for(3).back(), request_event("y", "z"));
}

class Requests : public ConnectedClient {};

TEST_F(Requests, GoOutAsFramesAndGetTheirResponses) {
  connect();
  auto data = json::parse(R"({"b":"é\n","a":1.5})").value();
  auto pending = start(runtime_, client_->send_request("do-it", data));
  auto body = peer_->read_frame();
  auto sent = json::parse(body).value();
  EXPECT_EQ(body, R"({"id":")" + sent["id"].get<std::string>() +
                      R"(","action":"do-it","type":"request","data":{"a":1.5,"b":"é\n"}})");
  EXPECT_EQ(client_->pending_count(), 1u);

  peer_->respond(sent, json::parse(R"({"status":"success"})").value());
  auto reply = await_result(pending);
  ASSERT_TRUE(reply.ok()) << reply.error().to_string();
  EXPECT_EQ(reply.value().id, sent["id"]);
  EXPECT_EQ(reply.value().type, "response");
  EXPECT_EQ(reply.value().data, json::parse(R"({"status":"success"})").value());
  EXPECT_EQ(client_->pending_count(), 0u);

  // A response goes out under any id, also one never seen.
  auto answered = run(runtime_, client_->send_response("never-seen", "act", json::Value(nullptr)));
  ASSERT_TRUE(answered.ok());
  EXPECT_EQ(peer_->read_frame(), R"({"id":"never-seen","action":"act","type":"response","data":null})");
}

// The waiting request is handed the response as its text, written as the
// message's value would be, whatever form and key order the peer used.
TEST_F(Requests, FramedRequestGetsTheResponsesCanonicalText) {
  connect();
  for (bool array_form : {false, true}) {
    auto built = rpc::RpcMessage::new_request("act", json::Value(nullptr));
    ASSERT_TRUE(built.ok());
    const std::string id = built.value().id;
    auto pending = start(runtime_, client_->send_request_frame(rpc::frame_message(built.value()).value()));
    peer_->read_frame();
    peer_->write(frame(array_form ? R"([")" + id + R"(","act","response",{"z":[1E2,-0],"y":"é","z":1}])"
                                  : R"({"data":{"z":[1E2,-0],"y":"é","z":1},"extra":{},"type":"response","id":")" +
                                        id + R"(","action":"act"})"));
    auto reply = await_result(pending);
    ASSERT_TRUE(reply.ok()) << reply.error().to_string();
    EXPECT_EQ(reply.value(), R"({"id":")" + id + R"(","action":"act","type":"response","data":{"y":"é","z":1}})")
        << array_form;
  }
}

// The peer answers as soon as it has the request's id and only then reads
// the rest of a body far larger than the socket buffers, so the response
// arrives while the request is still being written.
TEST_F(Requests, ResponseArrivingBeforeTheWriteEndsIsDelivered) {
  connect();
  auto pending = start(runtime_, client_->send_request("upload", json::Value(std::string(8u << 20, 'u'))));
  auto header = peer_->read_exact(4);
  std::uint32_t len = 0;
  for (int i = 3; i >= 0; --i) len = len << 8 | static_cast<unsigned char>(header[i]);
  auto prefix = peer_->read_exact(std::string_view(R"({"id":"")").size() + 36);
  json::Value request = json::Value::object();
  request["id"] = prefix.substr(7, 36);
  request["action"] = "upload";
  peer_->respond(request, "stored");
  peer_->read_exact(len - prefix.size());

  auto reply = await_result(pending, 30s);
  ASSERT_TRUE(reply.ok()) << reply.error().to_string();
  EXPECT_EQ(reply.value().data, "stored");
  EXPECT_EQ(client_->pending_count(), 0u);
}

TEST_F(Requests, TimeOutWithoutAnswerAndLeaveNoEntry) {
  Timing timing;
  timing.request_timeout = 200ms;
  connect(timing);
  auto began = std::chrono::steady_clock::now();
  auto pending = start(runtime_, client_->send_request("echo", "echo"));
  peer_->read_frame();
  auto reply = await_result(pending);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().kind(), Kind::RequestTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
  EXPECT_EQ(client_->pending_count(), 0u);
}

// Requests that wait side by side share one deadline timer: the first is
// answered, the second runs into its limit, and one sent after that is
// answered as usual.
TEST_F(Requests, ShareOneDeadlineTimerTheFirstAnsweredALaterOneTimingOut) {
  Timing timing;
  timing.request_timeout = 1s;  // long enough that the first is answered on a loaded machine
  connect(timing);
  auto first = start(runtime_, client_->send_request("a", 1));
  auto a = peer_->read_message();
  auto second = start(runtime_, client_->send_request("b", 2));
  peer_->read_message();
  peer_->respond(a, "one");
  auto answered = await_result(first);
  ASSERT_TRUE(answered.ok()) << answered.error().to_string();
  EXPECT_EQ(answered.value().data, "one");

  auto timed_out = await_result(second);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().kind(), Kind::RequestTimeout);
  EXPECT_EQ(client_->pending_count(), 0u);

  auto third = start(runtime_, client_->send_request("c", 3));
  peer_->respond(peer_->read_message(), "three");
  auto after = await_result(third);
  ASSERT_TRUE(after.ok()) << after.error().to_string();
  EXPECT_EQ(after.value().data, "three");
}

// Answers that arrive around the moment the limit runs out: each request
// ends once, answered or timed out, and neither leaves an entry behind or
// upsets the listener.
TEST_F(Requests, AnAnswerArrivingAsTheLimitRunsOutSettlesTheRequestOnce) {
  Timing timing;
  timing.request_timeout = 20ms;
  connect(timing);
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    auto pending = start(runtime_, client_->send_request("race", i));
    auto request = peer_->read_message();
    std::this_thread::sleep_for(std::chrono::milliseconds(12 + i));
    peer_->respond(request, i);
    auto reply = await_result(pending);
    if (reply.ok()) EXPECT_EQ(reply.value().data, i);
    else EXPECT_EQ(reply.error().kind(), Kind::RequestTimeout);
    EXPECT_EQ(client_->pending_count(), 0u);
  }
  EXPECT_EQ(emitter_->events().size(), 1u) << "only rpc-connected";
}

rt::Task<bool> finished_within(rpc::RPCClient* client, std::chrono::milliseconds limit) {
  auto request = client->send_request("echo", "echo");
  auto limited = rt::with_timeout(std::move(request), limit);
  auto outcome = co_await std::move(limited);
  co_return outcome.has_value();
}

TEST_F(Requests, AbandonedRequestLeavesNoEntryAndAWholeFrame) {
  connect();
  EXPECT_FALSE(run(runtime_, finished_within(client_.get(), 100ms)));
  EXPECT_EQ(client_->pending_count(), 0u);
  auto abandoned = peer_->read_message();
  EXPECT_EQ(abandoned["action"], "echo");
  // Its late answer is dropped; the stream still carries whole frames.
  peer_->respond(abandoned, "late");
  auto next = start(runtime_, client_->send_request("again", 1));
  auto request = peer_->read_message();
  EXPECT_EQ(request["action"], "again");
  peer_->respond(request, 2);
  auto reply = await_result(next);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.value().data, 2);
}

rt::Task<SendResult> outcome_of(rt::Task<RequestResult> request) {
  auto reply = co_await std::move(request);
  if (!reply) co_return err(std::move(reply).error());
  co_return SendResult();
}

// A send finds out whether there is a connection before whether its message
// can be written: without one, every send fails as not connected whatever
// it carries; with one, a message that cannot be written fails as such.
// Either way no request is left waiting and nothing reaches the peer.
TEST_F(Requests, FailWithoutConnectionBeforeTheirTextIsJudgedAndLeaveNoEntry) {
  const std::string not_utf8 = "a\xC3";
  struct Case {
    const char* name;
    std::function<rt::Task<SendResult>(rpc::RPCClient&)> send;
    bool writable;
  };
  auto request = [](std::string action, json::Value data) {
    return [action, data](rpc::RPCClient& client) { return outcome_of(client.send_request(action, data)); };
  };
  auto response = [](std::string id, std::string action, json::Value data) {
    return [id, action, data](rpc::RPCClient& client) { return client.send_response(id, action, data); };
  };
  auto message = [](std::string type) {
    return [type](rpc::RPCClient& client) { return client.send_message({"1", "a", type, 1}); };
  };
  const Case cases[] = {
      {"request", request("echo", "echo"), true},
      {"request, action not UTF-8", request(not_utf8, 1), false},
      {"request, data not UTF-8", request("echo", json::Value::array({not_utf8})), false},
      {"response", response("1", "a", 1), true},
      {"response, id not UTF-8", response(not_utf8, "a", 1), false},
      {"response, action not UTF-8", response("1", not_utf8, 1), false},
      {"message, type not UTF-8", message(not_utf8), false},
  };
  client_ = std::make_unique<rpc::RPCClient>(emitter_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = run(runtime_, c.send(*client_));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().kind(), Kind::NotConnected);
    EXPECT_EQ(sent.error().to_string(), "Not connected");
    EXPECT_EQ(client_->pending_count(), 0u);
  }
  run(runtime_, client_->disconnect());
  EXPECT_TRUE(emitter_->events().empty());

  connect();
  for (const auto& c : cases) {
    if (c.writable) continue;
    SCOPED_TRACE(c.name);
    auto sent = run(runtime_, c.send(*client_));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().to_string(), "Serialization error: invalid UTF-8 in string");
    EXPECT_EQ(client_->pending_count(), 0u);
  }
  // The stream still starts with a whole frame: none of them was written.
  auto after = start(runtime_, client_->send_response("2", "after", 1));
  EXPECT_EQ(peer_->read_message()["action"], "after");
  EXPECT_TRUE(await_result(after).ok());
}

// A write that the peer never takes is bounded. The frame may have left in
// part, so the connection is closed as if the peer had closed it: reported
// once, and later sends find no connection.
TEST_F(Requests, StalledWriteClosesTheConnection) {
  Timing timing;
  timing.request_timeout = 300ms;
  connect(timing);
  auto stalled = run(runtime_, client_->send_response("1", "a", std::string(8u << 20, 's')));
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error().kind(), Kind::Network);
  EXPECT_EQ(stalled.error().to_string(), "Network error: Connection timed out (os error 110)");
  EXPECT_FALSE(client_->is_connected());

  auto next = run(runtime_, client_->send_response("2", "a", 1));
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error().to_string(), "Not connected");
  EXPECT_TRUE(peer_->sees_end_of_stream());
  run(runtime_, client_->disconnect());
  EXPECT_EQ(emitter_->events(), (std::vector<Event>{CONNECTED, DISCONNECTED}));
}

// Writing to a connection the peer has reset fails as an error value; a
// SIGPIPE would end this test process.
TEST_F(Requests, WriteAfterThePeerResetIsAnErrorNotASignal) {
  connect();
  peer_->reset();
  EXPECT_EQ(emitter_->wait_for(2), (std::vector<Event>{CONNECTED, DISCONNECTED}));
  auto sent = run(runtime_, client_->send_response("1", "a", 1));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().kind(), Kind::Network);
  EXPECT_EQ(sent.error().to_string(), "Network error: Broken pipe (os error 32)");
}

class Disconnect : public ConnectedClient {};

TEST_F(Disconnect, FailsWaitingRequestsAtOnceAndReportsOnce) {
  connect();
  auto first = start(runtime_, client_->send_request("one", 1));
  auto second = start(runtime_, client_->send_request("two", 2));
  peer_->read_frame();
  peer_->read_frame();
  ASSERT_EQ(client_->pending_count(), 2u);

  run(runtime_, client_->disconnect());
  // Well before the requests' own 10 s limit, with room for a loaded machine.
  for (auto* f : {&first, &second}) {
    auto reply = await_result(*f, 5s);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().to_string(), "Response channel closed");
  }
  EXPECT_FALSE(client_->is_connected());
  EXPECT_EQ(client_->pending_count(), 0u);
  EXPECT_TRUE(peer_->sees_end_of_stream());

  run(runtime_, client_->disconnect());
  EXPECT_EQ(emitter_->events(), (std::vector<Event>{CONNECTED, DISCONNECTED}));
}

TEST_F(Disconnect, AfterTheServerClosedReportsAgain) {
  Timing timing;
  timing.request_timeout = 300ms;
  connect(timing);
  peer_->close();
  EXPECT_EQ(emitter_->wait_for(2), (std::vector<Event>{CONNECTED, DISCONNECTED}));
  EXPECT_TRUE(client_->is_connected());

  auto reply = run(runtime_, client_->send_request("echo", "echo"));
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(reply.error().kind() == Kind::Network || reply.error().kind() == Kind::RequestTimeout)
      << reply.error().to_string();
  EXPECT_EQ(client_->pending_count(), 0u);

  run(runtime_, client_->disconnect());
  EXPECT_EQ(emitter_->events(), (std::vector<Event>{CONNECTED, DISCONNECTED, DISCONNECTED}));
}

class Connect : public ConnectedClient {};

// Whatever connect then meets, requests of the earlier connection fail at
// once and its listener goes without a word.
TEST_F(Connect, ClearsWaitingRequestsAndReplacesTheConnectionSilently) {
  for (bool reachable : {true, false}) {
    SCOPED_TRACE(reachable ? "next server reachable" : "next server refused");
    emitter_ = std::make_shared<CapturingEmitter>();
    connect();
    auto waiting = start(runtime_, client_->send_request("echo", "echo"));
    peer_->read_frame();
    ASSERT_EQ(client_->pending_count(), 1u);

    auto address = reachable ? server_.address() : "127.0.0.1:" + std::to_string(closed_port());
    auto connected = run(runtime_, client_->connect(address, std::nullopt, runtime_.executor()));
    // Well before the request's own 10 s limit.
    auto reply = await_result(waiting, 5s);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().kind(), Kind::ResponseChannelClosed);
    EXPECT_EQ(client_->pending_count(), 0u);
    EXPECT_TRUE(peer_->sees_end_of_stream());
    if (reachable) {
      ASSERT_TRUE(connected.ok());
      auto next_peer = server_.accept();
      EXPECT_EQ(emitter_->events(), (std::vector<Event>{CONNECTED, CONNECTED}));
    } else {
      ASSERT_FALSE(connected.ok());
      EXPECT_EQ(connected.error().kind(), Kind::Network);
      EXPECT_FALSE(client_->is_connected());
      EXPECT_EQ(emitter_->events(), (std::vector<Event>{CONNECTED}));
    }
  }
}

// Runs `task` on a runtime that only this thread drives, when it needs no
// more of it than what is queued there: its result may come back from a
// thread of use_future's own, so this thread cannot wait in the runtime.
template <class T>
T finish(rt::Runtime& io, rt::Task<T> task) {
  auto done = start(io, std::move(task));
  io.context().poll();
  return await_result(done);
}

void finish(rt::Runtime& io, rt::Task<void> task) {
  auto done = asio::co_spawn(asio::make_strand(io.executor()), std::move(task), asio::use_future);
  io.context().poll();
  if (done.wait_for(10s) != std::future_status::ready) throw std::runtime_error("task did not finish in time");
  done.get();
}

// The end of a connection's I/O, which the connection loop's end brings,
// while a frame write that the peer does not take waits with its deadline
// already passed. The test's thread alone drives the connection's runtime,
// so it decides which of the two is handled first. Either way the write
// reports the loop's end, never a time-out, and nothing of the connection
// reaches the emitter after the end.
TEST(ConnectionEnd, AWriteInFlightReportsTheEndWhicheverOfItAndTheDeadlineComesFirst) {
  enum class First { End, Expiry };
  struct Case {
    const char* what;
    First first;
  } cases[] = {
      {"the end is handled before the deadline's expiry", First::End},
      {"the deadline's expiry is handled before the end", First::Expiry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Timing timing;
    timing.request_timeout = 500ms;  // the frame write's limit
    auto emitter = std::make_shared<CapturingEmitter>();
    PeerServer server;
    rt::Runtime io(0);
    rpc::RPCClient client(emitter, timing);
    ASSERT_TRUE(io.run(client.connect(server.address(), std::nullopt, io.executor())).ok());
    auto peer = server.accept();

    auto sent = start(io, client.send_response("1", "a", std::string(8u << 20, 's')));
    io.context().poll();
    const auto deadline = std::chrono::steady_clock::now() + timing.request_timeout;
    ASSERT_EQ(sent.wait_for(0s), std::future_status::timeout) << "the write should wait for the peer";
    auto end = client.connection_end();
    ASSERT_TRUE(end);

    // Nothing runs the connection meanwhile: its deadline passes unhandled.
    std::this_thread::sleep_until(deadline);
    if (c.first == First::Expiry) io.context().run_one();  // the deadline's timer
    (*end)();
    io.context().poll();

    ASSERT_EQ(sent.wait_for(0s), std::future_status::ready);
    auto outcome = *sent.get();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().to_string(), "Network error: the connection's runtime has shut down");
    EXPECT_TRUE(client.is_connected());
    EXPECT_EQ(emitter->events(), (std::vector<Event>{CONNECTED}));
    // The frame broke off, but the socket stays until the write half goes.
    EXPECT_TRUE(peer.still_open());
    finish(io, client.disconnect());
    EXPECT_TRUE(peer.sees_end_of_stream());
  }
}

// The end of a connection's I/O leaves its socket open: the peer sees the
// close only when the write half goes, or the runtime that does its I/O.
TEST(ConnectionEnd, StopsTheIOAndTheSocketClosesWhenTheWriteHalfOrTheRuntimeGoes) {
  enum class Drop { Disconnect, Client, Runtime };
  struct Case {
    const char* what;
    Drop drop;
    std::vector<Event> events;
  } cases[] = {
      {"the next disconnect", Drop::Disconnect, {CONNECTED, DISCONNECTED}},
      {"the client's end", Drop::Client, {CONNECTED}},
      {"the end of the runtime", Drop::Runtime, {CONNECTED}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto emitter = std::make_shared<CapturingEmitter>();
    PeerServer server;
    auto io = std::make_unique<rt::Runtime>(0);
    auto client = std::make_unique<rpc::RPCClient>(emitter);
    ASSERT_TRUE(io->run(client->connect(server.address(), std::nullopt, io->executor())).ok());
    auto peer = server.accept();

    (*client->connection_end())();
    peer.write(frame(request_body("late", "x")));
    io->context().poll();  // all that the end posted has run
    EXPECT_TRUE(peer.still_open());
    auto sent = finish(*io, client->send_response("1", "a", 1));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().to_string(), "Network error: the connection's runtime has shut down");
    EXPECT_TRUE(client->is_connected());
    EXPECT_EQ(emitter->events(), (std::vector<Event>{CONNECTED}));

    if (c.drop == Drop::Disconnect) finish(*io, client->disconnect());
    if (c.drop == Drop::Client) client.reset();
    if (c.drop == Drop::Runtime) io.reset();
    EXPECT_TRUE(peer.sees_end_of_stream());
    EXPECT_EQ(emitter->events(), c.events);
  }
}

}  // namespace

namespace {

// Stopping the client ends the connection loop's runtime but leaves the
// connection in the client. What is left of it then fails as a value, and
// replacing it, taking it down or destroying the client stays safe.
TEST(Lifetime, ConnectionOutlivesTheRuntimeThatOpenedIt) {
  auto emitter = std::make_shared<CapturingEmitter>();
  PeerServer server;
  rpc::RPCClient client(emitter);
  auto dropped = std::make_unique<rpc::RPCClient>(std::make_shared<CapturingEmitter>());
  {
    rt::Runtime loop(2);
    ASSERT_TRUE(run(loop, client.connect(server.address(), std::nullopt, loop.executor())).ok());
    ASSERT_TRUE(run(loop, dropped->connect(server.address(), std::nullopt, loop.executor())).ok());
  }
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(server.accept().sees_end_of_stream());
  dropped.reset();

  rt::Runtime binding(2);
  auto sent = run(binding, client.send_response("1", "a", 1));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().kind(), Kind::Network);
  EXPECT_TRUE(client.is_connected());

  ASSERT_TRUE(run(binding, client.connect(server.address(), std::nullopt, binding.executor())).ok());
  auto peer = server.accept();
  ASSERT_TRUE(run(binding, client.send_response("2", "a", 2)).ok());
  EXPECT_EQ(json::parse(peer.read_frame()).value()["id"], "2");
  run(binding, client.disconnect());
  EXPECT_EQ(emitter->events(), (std::vector<Event>{CONNECTED, CONNECTED, DISCONNECTED}));
}

}  // namespace
