#include <chrono>
#include <cstring>
#include <unordered_map>
#include <mutex>

#include "transport.hpp"
#include "vorn_ipc/rpc.hpp"

namespace vorn_ipc::rpc {

namespace detail {
// Requests that wait for their response, by request id; each is handed the
// response's text.
struct PendingMap {
  std::mutex mutex;
  std::unordered_map<std::string, rt::OneshotSender<std::string>> entries;

  // The senders are dropped after the lock is released: each drop wakes a
  // waiter, which is no business of this lock.
  void clear() {
    std::unordered_map<std::string, rt::OneshotSender<std::string>> taken;
    std::lock_guard lock(mutex);
    taken.swap(entries);
  }
  void remove(const std::string& id) {
    rt::OneshotSender<std::string> taken;
    std::lock_guard lock(mutex);
    auto it = entries.find(id);
    if (it == entries.end()) return;
    taken = std::move(it->second);
    entries.erase(it);
  }
};
// Whether a listener has been aborted. The cancellation takes effect only at
// the listener's next suspension, and frames already buffered are handled
// without one; so everything the listener reports or delivers happens under
// this lock after a look at the flag, and nothing at all once abort() has
// returned.
struct ListenerGate {
  std::mutex mutex;
  bool aborted = false;
  // Set once the listener has reported the end of its connection.
  bool reported = false;
};

// The listener's handle: the one abortable task of the client. It keeps no
// strand of the loop's runtime, which must not be destroyed after that
// runtime, because this handle sits in the writer slot, which outlives it.
// Aborting posts a terminal cancellation to the connection's strand, where
// the listener runs, through the stream, which knows whether that runtime
// still takes work.
class ListenerHandle {
 public:
  ListenerHandle(std::weak_ptr<IpcTransportStream> stream, std::shared_ptr<asio::cancellation_signal> signal,
                 std::shared_ptr<ListenerGate> gate)
      : stream_(std::move(stream)), signal_(std::move(signal)), gate_(std::move(gate)) {}
  // True when the listener had already reported the connection's end.
  bool abort() const {
    bool reported;
    {
      std::lock_guard lock(gate_->mutex);
      gate_->aborted = true;
      reported = gate_->reported;
    }
    auto stream = stream_.lock();
    if (!stream) return reported;  // both halves gone: the listener has ended
    stream->post([signal = signal_](const rt::Executor&) { signal->emit(asio::cancellation_type::terminal); });
    return reported;
  }

  // Aborts the listener and ends the stream's I/O.
  void end_io() const {
    (void)abort();
    IpcTransportStream::end_io(stream_);
  }

 private:
  std::weak_ptr<IpcTransportStream> stream_;
  std::shared_ptr<asio::cancellation_signal> signal_;
  std::shared_ptr<ListenerGate> gate_;
};

}  // namespace detail

namespace {

// The write half behind the lock that a whole frame holds. The strand alone
// would not do: it orders single steps, and a frame write is several of
// them, so two writers could interleave their pieces.
using WriterCell = rt::AsyncMutex<WriteHalf>;

struct Connection {
  std::shared_ptr<WriterCell> writer;
  std::optional<detail::ListenerHandle> listener;
};

struct WriteOutcome {
  std::optional<IoError> error;
};

// Where a frame write reports a stream it has torn: the client whose slot
// may still hold that connection. True when it closed the connection.
class TornStreamSink {
 public:
  virtual bool close_torn(const WriterCell* cell, IpcTransportStream& stream) = 0;

 protected:
  ~TornStreamSink() = default;
};

// How a send fails once the connection's runtime, or what stands for it,
// has ended its I/O.
IoError runtime_shut_down() { return IoError::other("the connection's runtime has shut down"); }

// Everything one frame write owns. The guard is declared after the cell so
// that it lets go before the cell can go.
struct FrameJob {
  std::shared_ptr<WriterCell> cell;
  WriterCell::Guard guard;
  // The 4 length bytes, then the body.
  std::string frame;
  rt::OneshotSender<WriteOutcome> done;
  rt::Clock::duration limit;
  std::weak_ptr<TornStreamSink> owner;
};

// Runs on the connection's strand, detached from the sender: a sender that
// gives up (its caller cancelled it) leaves the frame to finish, so no frame
// is ever cut off by a sender's cancellation. Only the end of the
// connection's I/O cancels it.
rt::Task<void> write_frame(FrameJob job) {
  WriteHalf& half = *job.guard;
  IpcTransportStream& stream = half.stream();
  WriteOutcome outcome;
  std::error_code ec;
  if (half.broken) {
    outcome.error = half.broken;
  } else if (stream.io_ended()) {
    outcome.error = runtime_shut_down();
  } else {
    std::string_view frame = job.frame;
    auto write = stream.write_frame(frame.substr(0, 4), frame.substr(4), job.limit);
    ec = co_await std::move(write);
    if (ec) outcome.error = half.broken = IoError::from(ec);
  }
  job.guard.unlock();
  // Cut off by its time limit, the frame may have left in part while the
  // peer still listens: whatever followed would be read as garbage. The
  // connection is closed before the sender hears of it, so that its next
  // send already finds none.
  bool closed = false;
  if (ec == asio::error::timed_out) {
    if (auto owner = job.owner.lock()) closed = owner->close_torn(job.cell.get(), stream);
  }
  // A write that the end of the connection's I/O cut off, or whose end is
  // handled only after it (the deadline may have passed meanwhile), reports
  // that end: it is what stopped the write for the host.
  if (ec && !closed && stream.io_ended()) outcome.error = runtime_shut_down();
  job.done.send(std::move(outcome));
}

// A request's entry in the pending map, removed again however the request
// ends: answered, failed, timed out, or abandoned by its caller.
class PendingEntry {
 public:
  PendingEntry(std::shared_ptr<detail::PendingMap> pending, std::string id, rt::OneshotSender<std::string> sender)
      : pending_(std::move(pending)), id_(std::move(id)) {
    std::lock_guard lock(pending_->mutex);
    pending_->entries.insert_or_assign(id_, std::move(sender));
  }
  ~PendingEntry() { pending_->remove(id_); }
  PendingEntry(const PendingEntry&) = delete;
  PendingEntry& operator=(const PendingEntry&) = delete;

 private:
  std::shared_ptr<detail::PendingMap> pending_;
  std::string id_;
};

json::Value empty_object() { return json::Value::object(); }

std::uint64_t whole_seconds(std::chrono::milliseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

struct RPCClient::Shared : TornStreamSink {
  Shared(event_emitter::SharedEmitter e, Timing t) : emitter(std::move(e)), timing(std::move(t)) {}

  event_emitter::SharedEmitter emitter;
  const Timing timing;
  // The writer slot. Never held across a wait; "connected" means that it
  // holds a connection. Taken before `pending`, never after it.
  mutable std::mutex writer_mutex;
  std::optional<Connection> writer;
  const std::shared_ptr<detail::PendingMap> pending = std::make_shared<detail::PendingMap>();

  // With `writer_mutex` held: empties the slot and aborts the listener of
  // what it held, which then ends without an event.
  // `listener_reported`, when given, tells whether the listener had
  // already reported the connection's end.
  std::optional<Connection> take_connection_locked(bool* listener_reported = nullptr) {
    std::optional<Connection> taken;
    taken.swap(writer);
    if (taken) {
      bool reported = taken->listener->abort();
      if (listener_reported != nullptr) *listener_reported = reported;
      taken->listener.reset();
    }
    return taken;
  }

  // Closes the connection whose frame broke off, as if the peer had closed
  // it: one "rpc-disconnected" (none more if the listener reported the end
  // already), and later sends find no connection. A connection replaced or
  // taken down meanwhile is left alone, and so is one whose I/O has ended:
  // its loop's end came first, and nothing of it reaches the host after
  // that.
  bool close_torn(const WriterCell* cell, IpcTransportStream& stream) override {
    std::lock_guard lock(writer_mutex);
    if (!writer || writer->writer.get() != cell || stream.io_ended()) return false;
    bool reported = false;
    auto torn = take_connection_locked(&reported);
    if (!reported) {
      const auto data = empty_object();
      (void)emitter->emit(event_emitter::RPC_DISCONNECTED, data);
    }
    torn.reset();
    pending->clear();
    return true;
  }
};

struct ConnectionEnd::Target {
  std::weak_ptr<RPCClient::Shared> owner;
  detail::ListenerHandle listener;
};

// Under the writer slot's lock, which a torn frame's close reports under:
// that close has either reported before the end or finds it.
void ConnectionEnd::operator()() const {
  std::unique_lock<std::mutex> lock;
  if (auto owner = target_->owner.lock()) lock = std::unique_lock(owner->writer_mutex);
  target_->listener.end_io();
}

RPCClient::RPCClient(event_emitter::SharedEmitter emitter, Timing timing)
    : shared_(std::make_shared<Shared>(std::move(emitter), std::move(timing))) {}

// A connection still in the slot is released without aborting its listener,
// which then ends with its stream or its runtime.
RPCClient::~RPCClient() = default;

std::optional<ConnectionEnd> RPCClient::connection_end() const {
  std::lock_guard lock(shared_->writer_mutex);
  if (!shared_->writer) return std::nullopt;
  return ConnectionEnd(std::make_shared<const ConnectionEnd::Target>(
      ConnectionEnd::Target{shared_, *shared_->writer->listener}));
}

bool RPCClient::is_connected() const {
  std::lock_guard lock(shared_->writer_mutex);
  return shared_->writer.has_value();
}

std::size_t RPCClient::pending_count() const {
  std::lock_guard lock(shared_->pending->mutex);
  return shared_->pending->entries.size();
}

RpcError RPCClient::unframed(RpcError failure) const {
  if (!is_connected()) return RpcError::not_connected();
  return failure;
}

rt::Task<Result<void, RpcError>> RPCClient::connect(std::string address, std::optional<bootstrap::TlsState> tls,
                                                   rt::Executor io) {
  auto shared = shared_;
  {
    std::optional<Connection> old;
    {
      std::lock_guard lock(shared->writer_mutex);
      old = shared->take_connection_locked();
    }
    // The old write half goes here, outside the slot.
  }
  shared->pending->clear();

  auto open = IpcTransportStream::connect(std::move(address), std::move(tls), shared->timing, std::move(io));
  auto stream = co_await std::move(open);
  if (!stream) co_return err(std::move(stream).error());

  auto halves = split(std::move(stream).value());
  auto listener = start_listener(std::move(halves.first), shared->pending, shared->emitter);
  auto writer = std::make_shared<WriterCell>(std::in_place, std::move(halves.second));

  std::lock_guard lock(shared->writer_mutex);
  shared->writer = Connection{std::move(writer), std::move(listener)};
  const auto data = empty_object();
  (void)shared->emitter->emit(event_emitter::RPC_CONNECTED, data);
  co_return Result<void, RpcError>();
}

Result<OutgoingFrame, RpcError> frame_message(const RpcMessage& message) {
  // The body is written behind room for its length, which is filled in
  // last: no second copy of it.
  OutgoingFrame frame{message.id, std::string(4, '\0')};
  frame.bytes.reserve(128);
  auto written = append_rpc_message(message, frame.bytes);
  if (!written) return err(RpcError::serialization(std::move(written).error()));
  auto sealed = seal_frame(frame);
  if (!sealed) return err(std::move(sealed).error());
  return frame;
}

Result<void, RpcError> seal_frame(OutgoingFrame& frame) {
  auto header = frame_header(frame.bytes.size() - 4);
  if (!header) return err(RpcError::message_too_large());
  frame.bytes.replace(0, 4, *header);
  return {};
}

rt::Task<Result<void, RpcError>> RPCClient::send_message(RpcMessage message) {
  auto framed = frame_message(message);
  if (!framed) co_return err(unframed(std::move(framed).error()));
  auto send = send_frame(std::move(framed).value());
  co_return co_await std::move(send);
}

rt::Task<Result<void, RpcError>> RPCClient::send_frame(OutgoingFrame frame) {
  auto shared = shared_;
  std::shared_ptr<WriterCell> cell;
  {
    std::lock_guard lock(shared->writer_mutex);
    if (!shared->writer) co_return err(RpcError::not_connected());
    cell = shared->writer->writer;
  }

  auto take = cell->lock();
  auto guard = co_await std::move(take);
  // A frame that the server takes nothing of for as long as a request may
  // wait for its answer is bounded by that limit: the writer lock must not
  // be held for ever by a peer that stopped reading.
  auto channel = rt::oneshot<WriteOutcome>();
  IpcTransportStream& stream = guard->stream();
  FrameJob job{cell, std::move(guard), std::move(frame.bytes), std::move(channel.first),
               shared->timing.request_timeout, shared};
  auto write = write_frame(std::move(job));
  if (!stream.spawn_on_strand(std::move(write))) co_return err(RpcError::network(runtime_shut_down()));

  auto wait = channel.second.recv();
  auto outcome = co_await std::move(wait);
  if (!outcome) co_return err(RpcError::network(runtime_shut_down()));
  if (outcome->error) co_return err(RpcError::network(std::move(*outcome->error)));
  co_return Result<void, RpcError>();
}

rt::Task<Result<RpcMessage, RpcError>> RPCClient::send_request(std::string action, json::Value data) {
  auto built = RpcMessage::new_request(std::move(action), std::move(data));
  if (!built) co_return err(RpcError::serialization(std::move(built).error()));
  auto framed = frame_message(built.value());
  if (!framed) co_return err(unframed(std::move(framed).error()));
  auto request = send_request_frame(std::move(framed).value());
  auto answer = co_await std::move(request);
  co_return response_message(std::move(answer));
}

Result<RpcMessage, RpcError> response_message(Result<std::string, RpcError> answer) {
  if (!answer) return err(std::move(answer).error());
  // The listener wrote this text from a message it read: it reads back.
  auto message = parse_rpc_message(answer.value());
  if (!message) return err(RpcError::serialization(std::move(message).error()));
  return std::move(message).value();
}

rt::Task<Result<std::string, RpcError>> RPCClient::send_request_frame(OutgoingFrame frame) {
  auto shared = shared_;
  // In place before a byte is written, so that an answer that comes back at
  // once finds it.
  auto channel = rt::oneshot<std::string>();
  PendingEntry entry(shared->pending, frame.id, std::move(channel.first));

  auto send = send_frame(std::move(frame));
  auto sent = co_await std::move(send);
  if (!sent) co_return err(std::move(sent).error());

  auto wait = channel.second.recv_for(shared->timing.request_timeout);
  auto reply = co_await std::move(wait);
  if (!reply) co_return err(RpcError::request_timeout(whole_seconds(shared->timing.request_timeout)));
  if (!*reply) co_return err(RpcError::response_channel_closed());
  co_return std::move(**reply);
}

rt::Task<Result<void, RpcError>> RPCClient::send_response(std::string id, std::string action, json::Value data) {
  RpcMessage message{std::move(id), std::move(action), "response", std::move(data)};
  auto send = send_message(std::move(message));
  co_return co_await std::move(send);
}

rt::Task<void> RPCClient::disconnect() {
  auto shared = shared_;
  std::lock_guard lock(shared->writer_mutex);
  auto old = shared->take_connection_locked();
  if (old) {
    const auto data = empty_object();
    (void)shared->emitter->emit(event_emitter::RPC_DISCONNECTED, data);
    old.reset();
  }
  shared->pending->clear();
  co_return;
}

detail::ListenerHandle RPCClient::start_listener(ReadHalf reader, std::shared_ptr<detail::PendingMap> pending,
                                                 event_emitter::SharedEmitter emitter) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto gate = std::make_shared<detail::ListenerGate>();
  auto watch = reader.watch();
  IpcTransportStream& stream = reader.stream();
  auto task = listen(std::move(reader), std::move(pending), std::move(emitter), gate);
  // The completion handler keeps the signal for as long as the task runs.
  stream.post([signal, task = std::move(task)](const rt::Executor& strand) mutable {
    auto bound = asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {});
    asio::co_spawn(strand, std::move(task), std::move(bound));
  });
  return detail::ListenerHandle(std::move(watch), std::move(signal), std::move(gate));
}

void RPCClient::handle_response(detail::PendingMap& pending, const std::string& id, std::string text) {
  std::lock_guard lock(pending.mutex);
  auto it = pending.entries.find(id);
  if (it == pending.entries.end()) return;
  auto sender = std::move(it->second);
  pending.entries.erase(it);
  sender.send(std::move(text));
}

RPCClient::FrameTaken RPCClient::take_frame(std::string_view body, detail::PendingMap& pending,
                                            event_emitter::EventEmitter& emitter, detail::ListenerGate& gate) {
  auto message = read_received_message(body);
  if (!message) return FrameTaken::Broken;

  std::lock_guard lock(gate.mutex);
  if (gate.aborted) return FrameTaken::Aborted;
  auto& m = message.value();
  if (m.type == "response") {
    handle_response(pending, m.id, std::move(m.text));
  } else if (m.type == "request") {
    (void)emitter.emit_text(event_emitter::RPC_REQUEST, std::move(m.text));
  }
  return FrameTaken::Next;
}

// Reads frames until the stream fails or a frame cannot be taken; then
// reports "rpc-disconnected", unless it was aborted. Waiting for the next
// frame has no time limit: an idle connection is a sound one, and
// disconnect and connect end the wait by aborting the task.
rt::Task<void> RPCClient::listen(ReadHalf reader, std::shared_ptr<detail::PendingMap> pending,
                                 event_emitter::SharedEmitter emitter, std::shared_ptr<detail::ListenerGate> gate) {
  for (;;) {
    // Every frame that one read brought is taken before the next
    // suspension.
    std::string_view body;
    if (!reader.next_buffered(body)) {
      auto read = reader.read_frame(body);
      if (!co_await std::move(read)) break;
    }
    const auto taken = take_frame(body, *pending, *emitter, *gate);
    if (taken == FrameTaken::Aborted) co_return;
    if (taken == FrameTaken::Broken) break;
  }
  auto aborted = rt::cancelled();
  if (co_await std::move(aborted)) co_return;
  std::lock_guard lock(gate->mutex);
  if (gate->aborted) co_return;
  const auto data = empty_object();
  (void)emitter->emit(event_emitter::RPC_DISCONNECTED, data);
  gate->reported = true;
}

rt::Task<Result<std::vector<std::string>, RpcError>> RPCClient::perform_handshake(std::string protocol_version,
                                                                                  std::string client_id,
                                                                                  std::string client_version,
                                                                                  std::vector<std::string> features) {
  json::Value data = json::Value::object();
  data["client"] = std::move(client_id);
  data["features"] = json::Value::array();
  for (auto& feature : features) data["features"].push_back(std::move(feature));
  data["protocolVersion"] = std::move(protocol_version);
  data["version"] = std::move(client_version);

  auto request = send_request("handshake", std::move(data));
  auto response = co_await std::move(request);
  if (!response) co_return err(std::move(response).error());

  const json::Value& reply = response.value().data;
  if (!reply.is_object()) co_return err(RpcError::handshake("Response data is not an object"));
  auto status = reply.find("status");
  if (status == reply.end() || !status->is_string())
    co_return err(RpcError::handshake("Missing status field in response"));
  auto inner_it = reply.find("data");
  const json::Value* inner = inner_it != reply.end() && inner_it->is_object() ? &*inner_it : nullptr;

  if (status->get_ref<const std::string&>() == "success") {
    std::vector<std::string> accepted;
    if (inner) {
      auto list = inner->find("features");
      if (list != inner->end() && list->is_array())
        for (const auto& item : *list)
          if (item.is_string()) accepted.push_back(item.get<std::string>());
    }
    co_return accepted;
  }
  if (inner) {
    auto message = inner->find("errorMessage");
    if (message != inner->end() && message->is_string())
      co_return err(RpcError::handshake(message->get<std::string>()));
  }
  co_return err(RpcError::handshake("Unknown error"));
}

}  // namespace vorn_ipc::rpc
