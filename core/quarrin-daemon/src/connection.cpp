// The daemon's side of gui.sock: the accept loop, and per application connection the frame
// loop, the request tasks, the writer and the orderly clean-up.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quarrin/base/log.hpp"
#include "quarrin/base/person_text.hpp"
#include "quarrin/base/own_socket.hpp"
#include "quarrin/base/secret.hpp"
#include "quarrin/daemon/dispatch.hpp"
#include "quarrin/daemon/gui_hub.hpp"
#include "quarrin/daemon/pty_workers.hpp"
#include "quarrin/daemon/server.hpp"
#include "quarrin/protocol/frame_io.hpp"
#include "quarrin/protocol/methods.hpp"
#include "quarrin/runtime/sync.hpp"
#include "quarrin/runtime/time.hpp"
#include "quarrin/runtime/race.hpp"
#include "shutdown_flag.hpp"
#include "loggers.hpp"
#include "memory.hpp"

namespace quarrin::daemon {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;
using protocol::Frame;
using protocol::FrameError;
using protocol::FrameType;
using protocol::RpcResponse;

namespace {

constexpr auto kWorkerStopLimit = std::chrono::milliseconds(150);
constexpr auto kWriterDrainLimit = std::chrono::milliseconds(250);
// How long core.shutdown's stop waits for its answer to be written.
constexpr auto kShutdownAnswerWait = std::chrono::seconds(2);
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(50);

bool survives_disconnect(std::string_view method) {
  return std::find(kDisconnectSurvivingMethods.begin(), kDisconnectSurvivingMethods.end(), method) !=
         kDisconnectSurvivingMethods.end();
}

void tune_gui_unix_stream(int fd) {
  const int size = kGuiSocketBufferBytes;
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// Refuses a peer whose uid is not ours (or cannot be told): the socket's mode is the first
// barrier, this the second.
bool peer_allowed(int fd, std::string_view socket_name) {
  const auto uid = peer_uid(fd);
  if (uid && *uid == ::geteuid()) return true;
  detail::server_log()->warn("refusing {} client running as another user peer_uid={} daemon_uid={}", socket_name,
                             uid ? std::to_string(*uid) : std::string("unknown"), ::geteuid());
  return false;
}

// Keeps the client registered until the connection lets go of it, however it ends.
class Registration {
 public:
  Registration(GuiHub& hub, std::uint64_t id) : hub_(&hub), id_(id) {}
  ~Registration() { release(); }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  void release() {
    if (hub_) std::exchange(hub_, nullptr)->unregister_client(id_);
  }

 private:
  GuiHub* hub_;
  std::uint64_t id_;
};

// Requests of one connection that are not done: running, answered with a response the writer
// has not taken yet, or written to a client not seen reading since. The reader takes no further
// frame while the limit is reached, so a sender that never reads its answers costs a bounded
// amount of work and memory, and is held back by its own socket buffer. Counting an answer only
// until it is written would not do: the socket takes hundreds of kilobytes of answers nobody
// reads, thousands of requests' work per connection.
struct InFlight {
  explicit InFlight(std::shared_ptr<ReadWatch> w) : watch(std::move(w)) {}

  void release(std::size_t n = 1, std::size_t answer_bytes = 0) {
    bytes.fetch_sub(answer_bytes);
    count.fetch_sub(n);
    finished.notify_one();
  }
  // The writer put `answers` answers of `answer_bytes` into the socket just now (and the meter
  // holds them).
  void written(std::size_t answers, std::size_t answer_bytes) {
    handed.fetch_sub(answers);
    std::lock_guard lock(mu);
    look();
    unread += answers;
    unread_bytes += answer_bytes;
  }
  // Whether the client has read since the last look; its answers written until then are done.
  void look_now() {
    std::lock_guard lock(mu);
    look();
  }
  std::size_t unread_answers() {
    std::lock_guard lock(mu);
    return unread;
  }
  ReadWatch::Clock::time_point last_read() { return watch ? watch->last_read() : ReadWatch::Clock::now(); }

  std::atomic<std::size_t> count{0};
  // Bytes of the open requests' answers: expected while a request runs, then the answer's own
  // until the client is seen reading after it went out.
  std::atomic<std::size_t> bytes{0};
  // Answers handed to the writer and not yet in the socket: a client that does not read stops
  // the writer part-way through an answer larger than its socket's buffer.
  std::atomic<std::size_t> handed{0};
  rt::Notify finished;

 private:
  void look() {
    if ((!watch || watch->look()) && unread > 0) release(std::exchange(unread, 0), std::exchange(unread_bytes, 0));
  }

  std::mutex mu;
  std::shared_ptr<ReadWatch> watch;  // none: every answer is done once written
  std::size_t unread = 0;            // answers written since the client was last seen reading
  std::size_t unread_bytes = 0;      // and their bytes
};

// What each method answered lately, for telling what a request about to start will cost: the
// largest answer seen, shrinking by an eighth with every smaller one. Methods outside the
// protocol's list (answered with a short error) are expected to cost nothing.
class AnswerSizes {
 public:
  static AnswerSizes& instance() {
    static AnswerSizes sizes;
    return sizes;
  }
  std::size_t expected(std::string_view method) const {
    const auto i = index(method);
    if (!i) return 0;
    const std::size_t seen = sizes_[*i].load(std::memory_order_relaxed);
    return seen == kUnseen ? kUnknownAnswerEstimate : seen;
  }
  void answered(std::string_view method, std::size_t size) {
    const auto i = index(method);
    if (!i) return;
    std::size_t seen = sizes_[*i].load(std::memory_order_relaxed);
    std::size_t next = 0;
    do {
      next = seen == kUnseen || size >= seen ? size : seen - (seen - size) / 8;
    } while (!sizes_[*i].compare_exchange_weak(seen, next, std::memory_order_relaxed));
  }

 private:
  static constexpr std::size_t kUnseen = static_cast<std::size_t>(-1);
  AnswerSizes() {
    for (auto& s : sizes_) s.store(kUnseen);
  }
  static std::optional<std::size_t> index(std::string_view method) {
    const auto& all = protocol::methods::kAll;
    const auto it = std::find(all.begin(), all.end(), method);
    if (it == all.end()) return std::nullopt;
    return static_cast<std::size_t>(it - all.begin());
  }
  std::array<std::atomic<std::size_t>, protocol::methods::kAll.size()> sizes_;
};

// A place taken by the reader when it starts a request (before the task runs, so that frames
// already in the read buffer count at once); held by the request task, handed to the writer with
// the response (the place is released once the client is seen reading after the answer was
// written), released here however else the task ends. A task aborted before it ran belongs to a connection that is
// going away, whose count no longer matters.
class InFlightSlot {
 public:
  // `expected`: the bytes the reader counted for the request's answer when it started it.
  InFlightSlot(std::shared_ptr<InFlight> f, std::size_t expected) : f_(std::move(f)), bytes_(expected) {}
  ~InFlightSlot() {
    if (f_) f_->release(1, bytes_);
  }
  // The answer is made: from now on its own size counts, not the expected one.
  void answer_is(std::size_t size) {
    if (!f_) return;
    f_->bytes.fetch_add(size);
    f_->bytes.fetch_sub(std::exchange(bytes_, size));
  }
  // Counted as handed before it is queued (the writer may take it at once), and uncounted when
  // it could not be queued.
  void handing() {
    if (f_) f_->handed.fetch_add(1);
  }
  void hand_to_writer() { f_.reset(); }
  void not_handed() {
    if (f_) f_->handed.fetch_sub(1);
  }
  InFlightSlot(const InFlightSlot&) = delete;
  InFlightSlot& operator=(const InFlightSlot&) = delete;

 private:
  std::shared_ptr<InFlight> f_;
  std::size_t bytes_;
};

// The running request tasks of one connection. Destroyed without disconnect() (the connection
// was cancelled), it still cancels what must not outlive the connection. Finished tasks are
// swept once the list has doubled since the last sweep, so adding one costs constant time on
// average.
class RequestList {
 public:
  ~RequestList() { disconnect(); }
  void add(bool survives, rt::JoinHandle<void> task) {
    if (tasks_.size() >= sweep_at_) {
      std::erase_if(tasks_, [](const auto& t) { return t.second.is_finished(); });
      sweep_at_ = std::max<std::size_t>(kMinSweep, 2 * tasks_.size());
    }
    tasks_.emplace_back(survives, std::move(task));
  }
  void disconnect() {
    for (auto& [survives, task] : tasks_) {
      if (!survives) task.abort();  // survivors finish on their own; their answers find no client
    }
    tasks_.clear();
  }

 private:
  static constexpr std::size_t kMinSweep = 64;
  std::vector<std::pair<bool, rt::JoinHandle<void>>> tasks_;
  std::size_t sweep_at_ = kMinSweep;
};

struct Connection {
  std::shared_ptr<DaemonState> state;
  std::uint64_t client_id = 0;
  pid_t peer_pid = 0;  // the process at the other end, when the kernel tells
  rt::any_executor ex;
  std::shared_ptr<InFlight> in_flight;
  PtyWorkerTable workers;
  RequestList requests;
  std::uint64_t refused_input = 0;  // keystrokes and resizes dropped: not the application's
};

// ---- request tasks -------------------------------------------------------------------------

// The process behind a gui.sock connection, for naming it to the person: its id as the kernel
// gave it with the connection (SO_PEERCRED) and the path of its executable as the kernel keeps it
// (/proc/<pid>/exe), never a name the process gives itself. Either may be unknown (a process
// that has gone, or one that does not let its user read it).
GuiHub::ClientProcess client_process(std::uint64_t client_id, pid_t pid) {
  return GuiHub::ClientProcess{client_id, pid, pid > 0 ? process_executable(pid) : std::nullopt};
}

json::Value describe_peer(std::uint64_t client_id, pid_t pid) {
  json::Value who = client_process(client_id, pid).to_json();
  who["program"] = nullptr;  // older windows showed the name a process sets for itself; no more
  return who;
}

json::Value tenures_json(const std::vector<GuiHub::Tenure>& tenures) {
  json::Value list = json::Value::array();
  for (const auto& t : tenures) list.push_back(t.to_json());
  return list;
}

// What an attach tells the connection to do besides answering.
struct AttachFollowUp {
  std::optional<std::uint64_t> refused_for;       // the application, to be told this client was refused
  std::optional<GuiHub::ClientProcess> attached;  // this client is the application now: the others are told
};

// core.attach_application: {"key": text}; the params are wiped once read.
MethodOutcome attach_application(const DaemonState& state, std::uint64_t client_id, pid_t peer_pid,
                                 std::optional<json::Value> params, AttachFollowUp& follow_up) {
  struct Wipe {
    std::optional<json::Value>& p;
    ~Wipe() {
      if (p) json::wipe(*p);
    }
  } wipe{params};
  using protocol::TovanErrorCode;
  if (!params || !params->is_object() || !params->contains("key") || !(*params)["key"].is_string()) {
    return protocol::RpcError::from_code(TovanErrorCode::InvalidParams,
                                         "invalid params: core.attach_application needs a text member 'key'");
  }
  using Kind = GuiHub::AttachOutcome::Kind;
  auto outcome = state.hub->attach_application(client_id, (*params)["key"].get_ref<const std::string&>(),
                                               client_process(client_id, peer_pid));
  switch (outcome.kind) {
    case Kind::Attached: break;
    case Kind::AnotherApplication: {
      follow_up.refused_for = outcome.application;
      protocol::RpcError error = protocol::RpcError::from_code(
          TovanErrorCode::Unauthorized,
          "another client is attached as the application (Quarrin's window): approvals stay with it, whatever key "
          "this client offers");
      if (!error.data || !error.data->is_object()) error.data = json::Value::object();
      (*error.data)["application_attached"] = true;
      // Who holds the place, for a window that finds it taken to name.
      (*error.data)["application"] = outcome.tenures.empty() ? json::Value(nullptr) : outcome.tenures.front().to_json();
      return error;
    }
    case Kind::NoKey:
      return protocol::RpcError::from_code(
          TovanErrorCode::Unauthorized,
          "this quarrin-core was started without an application key: no client can answer approvals");
    case Kind::ReadsOnly: {
      protocol::RpcError error = protocol::RpcError::from_code(
          TovanErrorCode::Unauthorized, "this quarrin-core serves only reads (" + state.hub->reads_only_reason() +
                                            "): no client can be its application or act through it");
      if (!error.data || !error.data->is_object()) error.data = json::Value::object();
      (*error.data)["reads_only"] = true;
      return error;
    }
    case Kind::WrongKey:
    case Kind::Gone:
      return protocol::RpcError::from_code(TovanErrorCode::Unauthorized,
                                           "the application key does not match: this client is not the application");
  }
  follow_up.attached = client_process(client_id, peer_pid);
  json::Value result = json::Value::object();
  result["application"] = true;
  // The other processes that held this place since this one last did, newest first.
  result["earlier_applications"] = tenures_json(outcome.tenures);
  return result;
}

// keychain.asking_person: {"request_id": text}, from the client a keychain.fetch went to.
MethodOutcome keychain_asking_person(const DaemonState& state, std::uint64_t client_id,
                                     const std::optional<json::Value>& params) {
  using protocol::TovanErrorCode;
  if (!params || !params->is_object() || !params->contains("request_id") || !(*params)["request_id"].is_string()) {
    return protocol::RpcError::from_code(TovanErrorCode::InvalidParams,
                                         "invalid params: keychain.asking_person needs a text member 'request_id'");
  }
  json::Value result = json::Value::object();
  result["waiting"] = state.hub->person_asked((*params)["request_id"].get_ref<const std::string&>(), client_id);
  return result;
}

// The answer to a client that may not act, in the daemon's own terms.
protocol::RpcError refuse_acting(const GuiHub& hub, std::uint64_t client_id, const std::string& method) {
  const bool reads_only = hub.acting() == GuiHub::Acting::Nobody;
  detail::server_log()->warn("gui.sock request refused: {} client_id={} method={}",
                             reads_only ? "this daemon serves only reads" : "only the application may call it",
                             client_id, method);
  protocol::RpcError error = protocol::RpcError::from_code(
      protocol::TovanErrorCode::Unauthorized,
      reads_only ? "'" + method + "' is not served: this background service serves only reads (" +
                       hub.reads_only_reason() + ")"
                 : "'" + method +
                       "' is served only to the application attached to this background service (the Quarrin window "
                       "that started it); other clients may only read");
  if (!error.data || !error.data->is_object()) error.data = json::Value::object();
  (*error.data)[reads_only ? "reads_only" : "application_only"] = true;
  return error;
}

rt::awaitable<void> run_request(protocol::RequestVerdict verdict, std::shared_ptr<DaemonState> state,
                                std::uint64_t client_id, pid_t peer_pid, std::shared_ptr<InFlight> in_flight,
                                std::size_t expected) {
  const std::shared_ptr<InFlight> written_watch = in_flight;
  InFlightSlot slot(std::move(in_flight), expected);
  std::string method;
  std::optional<RpcResponse> response = std::move(verdict.immediate);
  // Answers that carry the caller's secrets back (a launch request with its password) leave no
  // copy in the daemon once sent.
  bool secret_answer = false;
  // core.shutdown raises the flag once its answer is queued, whatever the load: the writer drains
  // what is queued before the connection closes, so the caller always hears "ok" first.
  bool stop_after_answer = false;
  struct WipeAnswer {
    std::optional<RpcResponse>& r;
    const bool& secret;
    ~WipeAnswer() {
      if (secret && r && r->result) json::wipe(*r->result);
    }
  } wipe_answer{response, secret_answer};
  if (!response) {
    if (!verdict.request) co_return;  // wrong version without id: no answer
    protocol::RpcRequest request = std::move(*verdict.request);
    method = request.method;
    secret_answer = request.method == protocol::methods::kLaunchParse;
    stop_after_answer = request.method == protocol::methods::kCoreShutdown;
    MethodOutcome outcome;
    try {
      if (request.method == protocol::methods::kCoreAttachApplication) {
        // Only the connection knows which client asks.
        AttachFollowUp follow_up;
        outcome = attach_application(*state, client_id, peer_pid, std::move(request.params), follow_up);
        // The window learns that something tried to take its place, as it learns of any event:
        // a window that does not read just now holds up neither this answer nor anyone else.
        if (follow_up.refused_for) {
          co_await state->hub->send_event_reliable(*follow_up.refused_for,
                                                   std::string(protocol::events::kCoreApplicationRefused),
                                                   describe_peer(client_id, peer_pid));
        }
        // A window connected but not yet (or no longer) the application learns at once that
        // another client took the place.
        if (follow_up.attached) {
          co_await state->hub->broadcast_event(std::string(protocol::events::kCoreApplicationAttached), 0,
                                               follow_up.attached->to_json(), client_id);
        }
      } else if (request.method == protocol::methods::kKeychainAskingPerson) {
        outcome = keychain_asking_person(*state, client_id, request.params);
      } else if (!state->hub->may_act(client_id) && !open_to_every_client(request.method)) {
        // Another program of the user reaches gui.sock too: on a daemon the window started, what
        // acts for the operator (commands, files, sessions, forwards, hosts, what agents may
        // reach) comes from the window alone, whether or not it is attached at this moment, so
        // nothing runs unseen and unaudited.
        if (request.params) json::wipe(*request.params);
        outcome = refuse_acting(*state->hub, client_id, request.method);
      } else {
        // Moved, not copied: the router wipes the params once the method is done with them.
        outcome = co_await route_method(state, request.method, std::move(request.params));
      }
    } catch (const std::exception& e) {
      // A method that throws instead of answering is a fault of its handler; the application
      // still gets an answer rather than waiting for one forever.
      detail::server_log()->error("RPC method failed without an answer client_id={} method={} error={}", client_id,
                                  request.method, e.what());
      outcome = protocol::RpcError::from_code(protocol::TovanErrorCode::InternalError,
                                              std::string("internal error: ") + e.what());
    }
    if (!request.id) co_return;  // a notification is carried out, never answered
    if (auto* result = std::get_if<json::Value>(&outcome)) {
      response = RpcResponse::ok(std::move(request.id), std::move(*result));
    } else {
      response = RpcResponse::err(std::move(request.id), std::move(std::get<protocol::RpcError>(outcome)));
    }
  }
  std::optional<protocol::Bytes> payload = encode_response_payload(*response, client_id, secret_answer);
  if (!payload) co_return;
  slot.answer_is(payload->size());
  if (!method.empty()) AnswerSizes::instance().answered(method, payload->size());
  // The answer is in the payload now; the value it was made from goes before the wait for room.
  const bool answered_ok = response->result.has_value();
  if (secret_answer && response->result) json::wipe(*response->result);
  response.reset();
  Frame frame = Frame::make(FrameType::RpcResp, 0, std::move(*payload));
  slot.handing();
  if (co_await state->hub->send_to_client(client_id, std::move(frame))) {
    slot.hand_to_writer();
  } else {
    slot.not_handed();
  }
  if (stop_after_answer && answered_ok && state->shutdown_tx.valid() && state->shutdown_tx.receiver_count() > 0) {
    // The stop gives the writer only a short drain; on a loaded machine it may not have run by
    // then. So the flag waits (bounded) until the answer is in the socket: a client that does not
    // read holds the stop back by no more than the limit.
    const auto deadline = std::chrono::steady_clock::now() + kShutdownAnswerWait;
    while (written_watch->handed.load() > 0 && std::chrono::steady_clock::now() < deadline)
      co_await rt::sleep(std::chrono::milliseconds(5));
    state->shutdown_tx.send(true);
  }
}

// Wipes a payload that may have carried a secret. The buffer is ours alone and was filled by the
// reader, so it can be wiped in place.
void wipe_payload(Frame& frame) {
  if (frame.payload.use_count() == 1 && !frame.payload.empty()) {
    secure_wipe(const_cast<std::uint8_t*>(frame.payload.data()), frame.payload.size());
  }
}

void start_request(Connection& c, protocol::RequestVerdict verdict, std::size_t expected) {
  bool survives = false;
  if (verdict.request) {
    const protocol::RpcRequest& request = *verdict.request;
    // Parameters may carry secrets; the method alone tells what an application asked for.
    detail::server_log()->debug("gui.sock request client_id={} method={}", c.client_id, request.method);
    // Keystrokes queued before the close still reach the session; later ones go to a fresh
    // worker. The old worker's handle stays in the table so that the fresh one waits for it:
    // actions of one session never overtake each other.
    if (request.method == protocol::methods::kSessionsClose && request.params && request.params->is_object()) {
      auto it = request.params->find("session_id");
      if (it != request.params->end() && it->is_number_unsigned() && it->get<std::uint64_t>() <= 0xffffffffu) {
        auto entry = c.workers.find(static_cast<std::uint32_t>(it->get<std::uint64_t>()));
        if (entry != c.workers.end()) entry->second.queue.reset();
      }
    }
    survives = survives_disconnect(request.method);
  }
  c.in_flight->count.fetch_add(1);
  c.in_flight->bytes.fetch_add(expected);
  c.requests.add(survives, rt::spawn(c.ex, run_request(std::move(verdict), c.state, c.client_id, c.peer_pid,
                                                       c.in_flight, expected)));
}

// What a decoded request's answer is expected to cost (an immediate error answer: little).
std::size_t expected_answer_bytes(const protocol::RequestVerdict& verdict) {
  if (!verdict.request) return 0;
  return AnswerSizes::instance().expected(verdict.request->method);
}

// ---- frames --------------------------------------------------------------------------------

void take_reverse_response(Connection& c, Frame& frame) {
  try {
    RpcResponse response = protocol::read_response(frame.payload.span());
    c.state->hub->complete_reverse_rpc(std::move(response), c.client_id);
  } catch (const std::exception& e) {
    detail::server_log()->warn("received malformed reverse RpcResponse client_id={} error={}", c.client_id, e.what());
  }
  // The answer may have carried a secret (keychain.fetch).
  wipe_payload(frame);
}

// Keystrokes and resizes act on a session as a command does: only a client that may act (see
// GuiHub::Acting) reaches one. The first one dropped is logged, the rest counted and told when
// the connection ends.
bool may_type(Connection& c, std::uint32_t session_id) {
  if (c.state->hub->may_act(c.client_id)) return true;
  if (c.refused_input++ == 0) {
    detail::server_log()->warn(
        "gui.sock terminal input refused: only the application may type into sessions client_id={} session_id={}",
        c.client_id, session_id);
  }
  return false;
}

void handle_frame(Connection& c, Frame frame) {
  switch (frame.frame_type) {
    case FrameType::RpcReq: return;  // started by the frame loop, which may wait for room first
    case FrameType::RpcResp: take_reverse_response(c, frame); return;
    case FrameType::PtyInput:
      if (!may_type(c, frame.session_id)) {
        wipe_payload(frame);
        return;
      }
      if (!c.state->sessions) {
        detail::server_log()->debug("dropping PTY input without a session engine client_id={} session_id={}",
                                    c.client_id, frame.session_id);
        return;
      }
      dispatch_pty_action(c.workers, c.ex, c.state->sessions, frame.session_id, std::move(frame.payload));
      return;
    case FrameType::PtyResize:
      if (!may_type(c, frame.session_id)) return;
      try {
        auto [cols, rows] = protocol::decode_pty_resize(frame.payload.span());
        if (c.state->sessions) {
          dispatch_pty_action(c.workers, c.ex, c.state->sessions, frame.session_id, PtyResize{cols, rows});
        }
      } catch (const FrameError& e) {
        detail::server_log()->warn("ignoring invalid PTY_RESIZE frame client_id={} session_id={} error={}", c.client_id,
                                   frame.session_id, e.what());
      }
      return;
    case FrameType::RpcEvent:
    case FrameType::PtyOutput:
      detail::server_log()->debug("ignoring core-originated frame type sent by GUI client client_id={} frame_type={}",
                                  c.client_id, protocol::to_string(frame.frame_type));
      return;
  }
}

// Whether another request (whose answer is expected to cost `expected` bytes) may start: the
// connection has fewer than the most requests open, and its answers' bytes stay within their
// bound or nothing else of it is open (so every connection can always go on, one at a time).
bool has_room(const InFlight& f, std::size_t expected) {
  const std::size_t open = f.count.load();
  if (open >= kMaxRequestsInFlight) return false;
  return open == 0 || f.bytes.load() + expected <= kMaxAnswerBytesInFlight;
}

// Waits while the connection has no room for a request expected to answer `expected` bytes.
// False: the client is closed, for it took nothing out of its socket for the limit while
// answers to it lay unread.
rt::awaitable<bool> wait_for_room(Connection& c, std::size_t expected) {
  InFlight& f = *c.in_flight;
  if (has_room(f, expected)) co_return true;
  detail::server_log()->debug(
      "gui.sock client has the most requests or answer bytes in flight; reading paused client_id={}", c.client_id);
  const auto paused_at = ReadWatch::Clock::now();
  auto poll = std::chrono::milliseconds(1);
  for (;;) {
    f.look_now();
    if (has_room(f, expected)) break;
    const std::size_t unread = f.unread_answers() + f.handed.load();
    // The application is held back, never dropped: its answers in flight are bounded, and
    // dropped it would leave its place empty.
    if (unread > 0 && !c.state->hub->is_application(c.client_id)) {
      const auto idle = ReadWatch::Clock::now() - std::max(paused_at, f.last_read());
      if (idle >= kUnreadAnswersLimit) {
        detail::server_log()->warn(
            "GUI client does not read its answers; disconnecting it client_id={} unread_answers={} idle_ms={}",
            c.client_id, unread, std::chrono::duration_cast<std::chrono::milliseconds>(idle).count());
        c.state->hub->disconnect_client(c.client_id);
        co_return false;
      }
    }
    // Answers are noticed read by looking (the client tells nothing), so the looks thin out
    // while it keeps them waiting; a running request's end wakes this at once.
    (void)co_await rt::timeout(poll, f.finished.notified());
    poll = std::min<std::chrono::milliseconds>(poll * 2, std::chrono::milliseconds(100));
  }
  co_return true;
}

// A keystroke still in the read buffer: handed to its session from there, copied only when it
// must wait. Its session's id, nothing for every other frame.
std::optional<std::uint32_t> took_pty_input(Connection& c, protocol::FrameReader<Socket>& reader) {
  const auto peeked = reader.peek_buffered();
  if (!peeked || peeked->header.frame_type != FrameType::PtyInput || !c.state->sessions) return std::nullopt;
  const std::uint32_t session_id = peeked->header.session_id;
  if (!peeked->payload.empty() && may_type(c, session_id)) {
    const std::string_view bytes(reinterpret_cast<const char*>(peeked->payload.data()), peeked->payload.size());
    dispatch_pty_input(c.workers, c.ex, c.state->sessions, session_id, bytes);
  }
  reader.drop_peeked();
  return session_id;
}

// The session's server does not take its input as fast as it comes: nothing more is read of this
// client until the session's worker is back within its bounds (the client keeps the rest: a paste
// waits in the window), and a server that takes none of it for kStalledInput has its session
// ended with the reason. Other sessions of the client wait meanwhile, as its keystrokes always
// wait their turn behind earlier frames.
rt::awaitable<void> hold_input(Connection& c, std::uint32_t session_id) {
  detail::server_log()->debug("terminal input waits for its server; reading paused client_id={} session_id={}",
                              c.client_id, session_id);
  PtyBacklog last = pty_backlog(c.workers, session_id);
  std::optional<std::uint64_t> taken = c.state->sessions->pty_input_taken(session_id);
  auto progress_at = rt::Clock::now();
  for (;;) {
    co_await rt::sleep(std::chrono::milliseconds(20));
    const PtyBacklog now = pty_backlog(c.workers, session_id);
    if (!now.held()) co_return;
    // The server reads when its channel takes input, however little: a frame leaves the worker
    // only once everything before it went, which at a slow reader's pace takes longer than the
    // stall (a window adjust comes for each 64 KiB or so the program read).
    const std::optional<std::uint64_t> taken_now = c.state->sessions->pty_input_taken(session_id);
    if (now.bytes < last.bytes || now.actions < last.actions || taken_now != taken) progress_at = rt::Clock::now();
    last = now;
    taken = taken_now;
    if (rt::Clock::now() - progress_at < kStalledInput) continue;
    const std::size_t mib = std::max<std::size_t>(1, (now.bytes + (1 << 20) - 1) >> 20);
    detail::server_log()->warn("SSH server stopped reading terminal input; ending its session session_id={} waiting={}",
                               session_id, now.bytes);
    c.state->sessions->end_stalled_input(session_id,
                                         text::both(fmt::format("the server stopped reading: {} MiB waited", mib),
                                                    fmt::format("服务器停止读取：已有 {} MiB 等待发送", mib)));
    co_return;
  }
}

rt::awaitable<void> frame_loop(Connection& c, protocol::FrameReader<Socket>& reader) {
  for (;;) {
    // Looked at here first: with room (nearly always) no coroutine is entered for it.
    if (!has_room(*c.in_flight, 0) && !co_await wait_for_room(c, 0)) co_return;
    std::optional<Frame> frame;
    std::optional<std::string> error;
    try {
      if (const std::optional<std::uint32_t> typed = took_pty_input(c, reader)) {
        if (pty_backlog(c.workers, *typed).held()) co_await hold_input(c, *typed);
        continue;
      }
      if (!reader.holds_frame_start()) {
        // Nothing whole in the buffer: the one wait of a keystroke is the socket's read itself.
        boost::system::error_code ec;
        const std::size_t n = co_await reader.wait_for_more(ec);
        if (!reader.more(n, ec)) co_return;  // the stream ended between frames
        continue;
      }
      frame = co_await reader.read_frame();
    } catch (const FrameError& e) {
      error = e.what();
    }
    if (error) {
      // A read cut short by our own cancellation is no fault of the client.
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() == asio::cancellation_type::none) {
        detail::server_log()->warn("gui.sock frame read error; closing client client_id={} error={}", c.client_id,
                                   *error);
      }
      co_return;
    }
    if (!frame) co_return;  // the stream ended between frames
    if (frame->frame_type == FrameType::RpcReq) {
      protocol::RequestVerdict verdict = protocol::check_request(frame->payload.span());
      // The request is decoded: its message, a password or key among it, is not kept.
      wipe_payload(*frame);
      frame.reset();
      const std::size_t expected = expected_answer_bytes(verdict);
      if (!co_await wait_for_room(c, expected)) co_return;
      start_request(c, std::move(verdict), expected);
      continue;
    }
    const bool input = frame->frame_type == FrameType::PtyInput;
    const std::uint32_t session_id = frame->session_id;
    handle_frame(c, std::move(*frame));
    if (input && pty_backlog(c.workers, session_id).held()) co_await hold_input(c, session_id);
  }
}

// A sender that stops part-way through a frame holds its connection (and the frame's buffer)
// only this long without sending another byte. Between frames nothing is timed: the watch
// sleeps until the reader says it waits for the rest of a frame, so an idle client wakes no one.
rt::awaitable<void> partial_frame_watch(const protocol::FrameReader<Socket>& reader, rt::Notify& part_way,
                                        const GuiHub& hub, std::uint64_t client_id) {
  for (;;) {
    if (!reader.in_frame()) {
      co_await part_way.notified();
      continue;
    }
    std::uint64_t last = reader.received();
    auto since = rt::Clock::now();
    while (reader.in_frame()) {
      co_await rt::sleep(kPartialFrameIdleLimit / 5);
      const auto now = rt::Clock::now();
      if (reader.received() != last) {
        last = reader.received();
        since = now;
        continue;
      }
      // A window stopped part-way through a frame is held, not dropped (its place would go empty).
      if (reader.in_frame() && now - since >= kPartialFrameIdleLimit && !hub.is_application(client_id)) {
        detail::server_log()->warn(
            "gui.sock client stopped part-way through a frame; closing it client_id={} idle_ms={}", client_id,
            std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
        co_return;
      }
    }
  }
}

// ---- writer --------------------------------------------------------------------------------

// Frames that are already queued leave together in one gathered write (in queue order, control
// first), so heavy output costs one system call per batch rather than per frame. A batch is
// kept small enough that a response arriving meanwhile is not held up for long.
constexpr std::size_t kWriteBatchFrames = 64;
constexpr std::size_t kWriteBatchBytes = 256 * 1024;

struct WriteBatch {
  std::size_t answers = 0;       // responses among the frames
  std::size_t answer_bytes = 0;  // and their payloads' bytes
  std::string unsent;
  std::vector<Frame> frames;
  std::vector<std::array<std::uint8_t, protocol::FRAME_HEADER_LEN>> headers;
  std::vector<asio::const_buffer> buffers;
};

// Takes what is queued now (after `unsent`, the rest of a frame written through in part); frames
// too big for the wire are dropped here with the error line, and the connection stays.
void fill_batch(WriteBatch& batch, std::string unsent, ClientOutboundRx& outbound, std::uint64_t client_id,
                InFlight& in_flight) {
  batch.frames.clear();
  secure_wipe(batch.unsent);  // the rest of a frame, an answer with a secret perhaps
  batch.unsent = std::move(unsent);
  batch.answers = 0;
  batch.answer_bytes = 0;
  std::size_t bytes = batch.unsent.size();
  while (batch.frames.size() < kWriteBatchFrames && bytes < kWriteBatchBytes) {
    std::optional<Frame> next = outbound.try_recv();
    if (!next) break;
    // Every response in the queue is one of this connection's requests, still counted until the
    // client is seen reading after it went out.
    if (next->frame_type == FrameType::RpcResp) {
      if (next->payload.size() > protocol::MAX_FRAME_PAYLOAD) {
        in_flight.handed.fetch_sub(1);
        in_flight.release(1, next->payload.size());
      } else {
        ++batch.answers;
        batch.answer_bytes += next->payload.size();
      }
    }
    if (next->payload.size() > protocol::MAX_FRAME_PAYLOAD) {
      detail::server_log()->error(
          "dropping oversized outbound gui.sock frame; keeping connection alive client_id={} "
          "frame_type={} session_id={} payload_bytes={} max_bytes={}",
          client_id, protocol::to_string(next->frame_type), next->session_id, next->payload.size(),
          protocol::MAX_FRAME_PAYLOAD);
      continue;
    }
    bytes += protocol::FRAME_HEADER_LEN + next->payload.size();
    batch.frames.push_back(std::move(*next));
  }
  batch.headers.resize(batch.frames.size());
  batch.buffers.clear();
  if (!batch.unsent.empty()) batch.buffers.push_back(asio::buffer(batch.unsent));
  for (std::size_t i = 0; i < batch.frames.size(); ++i) {
    const Frame& f = batch.frames[i];
    batch.headers[i] = f.header().encode();
    batch.buffers.push_back(asio::buffer(batch.headers[i]));
    if (!f.payload.empty()) batch.buffers.push_back(asio::buffer(f.payload.data(), f.payload.size()));
  }
}

// Write-through stays on only while the socket is ours: it is turned off before the socket goes.
struct DirectWritesOn {
  ClientOutboundRx& outbound;
  ~DirectWritesOn() { outbound.stop_direct_writes(); }
};

// The writer's own descriptor of the client's socket. It stays out of the reactor while the
// socket takes what is written, and is registered only for a wait while the socket is full:
// two descriptors of one socket share its readiness, so with both registered every frame the
// client sent woke the reactor for both, now and then in two wake-ups.
class WriteHalf {
 public:
  explicit WriteHalf(int fd) noexcept : fd_(fd) {}
  WriteHalf(WriteHalf&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  WriteHalf& operator=(WriteHalf&&) = delete;
  ~WriteHalf() {
    if (fd_ >= 0) ::close(fd_);
  }

  int fd() const noexcept { return fd_; }

  // All of `buffers`, waiting while the socket is full; the bytes written, `ec` on failure.
  rt::awaitable<std::size_t> write_all(const std::vector<asio::const_buffer>& buffers, boost::system::error_code& ec) {
    const std::size_t total = asio::buffer_size(buffers);
    std::size_t done = 0;
    while (done < total) {
      const ssize_t n = send_some(buffers, done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        break;
      }
      co_await wait_writable(ec);
      if (ec) break;
    }
    co_return done;
  }

 private:
  // What it can of `buffers` past their first `skip` bytes, without waiting; -1 with errno.
  ssize_t send_some(const std::vector<asio::const_buffer>& buffers, std::size_t skip) const {
    std::array<iovec, 2 * kWriteBatchFrames + 1> iov;
    std::size_t count = 0;
    for (const auto& b : buffers) {
      if (skip >= b.size()) {
        skip -= b.size();
        continue;
      }
      iov[count++] = {const_cast<char*>(static_cast<const char*>(b.data())) + skip, b.size() - skip};
      skip = 0;
      if (count == iov.size()) break;
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    ssize_t n;
    do {
      n = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  rt::awaitable<void> wait_writable(boost::system::error_code& ec) const {
    asio::posix::stream_descriptor waiter(co_await asio::this_coro::executor);
    waiter.assign(fd_, ec);
    if (ec) co_return;
    // Handed back unclosed however the wait ends, a cancelled one included.
    struct Release {
      asio::posix::stream_descriptor& waiter;
      ~Release() {
        if (waiter.is_open()) (void)waiter.release();
      }
    } release{waiter};
    co_await waiter.async_wait(asio::posix::descriptor_base::wait_write, asio::redirect_error(asio::use_awaitable, ec));
  }

  int fd_;
};

rt::awaitable<void> writer_loop(WriteHalf socket, ClientOutboundRx outbound, std::uint64_t client_id,
                                std::shared_ptr<InFlight> in_flight) {
  outbound.start_direct_writes(socket.fd());
  DirectWritesOn direct{outbound};
  const std::shared_ptr<WriteMeter> meter = outbound.write_meter();
  WriteBatch batch;
  for (;;) {
    const bool more = co_await outbound.wait_for_output();
    if (!more) co_return;
    fill_batch(batch, outbound.take_unsent(), outbound, client_id, *in_flight);
    if (batch.buffers.empty()) continue;
    meter->busy.fetch_add(1);
    boost::system::error_code ec;
    const std::size_t sent = co_await socket.write_all(batch.buffers, ec);
    meter->bytes.fetch_add(sent);
    meter->busy.fetch_sub(1);
    in_flight->written(batch.answers, batch.answer_bytes);
    if (ec) {
      detail::server_log()->debug("gui.sock write error; closing writer client_id={} error={}", client_id,
                                  ec.message());
      co_return;
    }
    batch.frames.clear();  // the payloads go back to their owners now, not at the next batch
  }
}

rt::awaitable<void> wait_task(const rt::ScopedTask<void>* task) {
  try {
    (void)co_await task->join();
  } catch (const std::exception&) {
  }
}

rt::awaitable<void> stop_signal(const rt::ScopedTask<void>* writer, ShutdownReceiver shutdown) {
  auto writer_end = wait_task(writer);
  auto flag = detail::until_shutdown(std::move(shutdown));
  co_await rt::first_of(std::move(writer_end), std::move(flag));
}

// ---- one connection ------------------------------------------------------------------------

rt::awaitable<void> handle_gui_stream(Socket socket, std::shared_ptr<DaemonState> state, ShutdownReceiver shutdown) {
  auto ex = co_await asio::this_coro::executor;
  GuiHub& hub = *state->hub;
  auto registered = hub.register_client(socket.native_handle());
  const std::uint64_t client_id = registered.first;
  Registration registration(hub, client_id);

  // Two descriptors of one socket: the reader stays in this task, the writer in its own.
  const int write_fd = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (write_fd < 0) {
    detail::server_log()->error("gui.sock connection setup failed client_id={} error={}", client_id,
                                std::strerror(errno));
    co_return;
  }
  pid_t peer_pid = 0;
  {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) peer_pid = cred.pid;
  }
  Connection conn{state, client_id, peer_pid, ex, std::make_shared<InFlight>(registered.second.read_watch()), {}, {}};
  rt::ScopedTask<void> writer(
      rt::spawn(ex, writer_loop(WriteHalf(write_fd), std::move(registered.second), client_id, conn.in_flight)));

  rt::Notify part_way;
  protocol::FrameReader<Socket> reader(socket);
  reader.on_part_way([&part_way] { part_way.notify_one(); });
  auto frames = frame_loop(conn, reader);
  auto stop = stop_signal(&writer, shutdown);
  auto idle = partial_frame_watch(reader, part_way, hub, client_id);
  co_await rt::first_of(std::move(frames), std::move(stop), std::move(idle));

  const bool writer_ended = writer.is_finished();
  if (writer_ended) detail::server_log()->debug("gui.sock writer task exited; closing client client_id={}", client_id);
  if (conn.refused_input > 1) {
    detail::server_log()->warn("gui.sock terminal input refused before the client left client_id={} frames={}",
                               client_id, conn.refused_input);
  }

  // Clean-up, in this order.
  const bool was_application = hub.is_application(client_id);
  registration.release();
  conn.requests.disconnect();
  for (auto& [session_id, entry] : conn.workers) entry.queue.reset();  // workers drain and end
  for (auto& [session_id, entry] : conn.workers) {
    try {
      (void)co_await entry.worker.join_for(kWorkerStopLimit);
    } catch (const std::exception&) {
    }
  }
  conn.workers.clear();
  if (!writer_ended) {
    try {
      (void)co_await writer.join_for(kWriterDrainLimit);
    } catch (const std::exception&) {
    }
  }
  // The place is free: a window that found it taken (or was cut off) takes it back at once.
  if (was_application) {
    co_await hub.broadcast_event(std::string(protocol::events::kCoreApplicationLeft), 0,
                                 describe_peer(client_id, peer_pid));
  }
}

rt::awaitable<void> handle_gui_connection(Socket socket, std::shared_ptr<DaemonState> state,
                                          ShutdownReceiver shutdown) {
  tune_gui_unix_stream(socket.native_handle());
  co_await handle_gui_stream(std::move(socket), std::move(state), std::move(shutdown));
  // After a flood of clients the daemon would otherwise stay at its peak.
  give_memory_back(co_await asio::this_coro::executor);
}

rt::awaitable<void> accept_gui_connections(Acceptor& acceptor, std::shared_ptr<DaemonState> state,
                                           ShutdownReceiver shutdown, rt::TaskSet& connections) {
  for (;;) {
    boost::system::error_code ec;
    Socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      detail::server_log()->error("gui.sock accept failed error={}", ec.message());
      co_await rt::sleep(kAcceptRetryDelay);
      continue;
    }
    if (!peer_allowed(socket.native_handle(), "gui.sock")) continue;  // closed when `socket` goes
    connections.spawn(handle_gui_connection(std::move(socket), state, shutdown));
  }
}

rt::awaitable<void> gui_accept_loop(UnixListener listener, std::shared_ptr<DaemonState> state,
                                    ShutdownReceiver shutdown) {
  auto ex = co_await asio::this_coro::executor;
  Acceptor acceptor(ex);
  const SocketFileRemoval removal(listener.file());
  boost::system::error_code ec;
  const int fd = listener.native_handle();
  acceptor.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    detail::server_log()->error("gui.sock accept failed error={}", ec.message());
    co_return;
  }
  listener.release();
  rt::TaskSet connections(ex);
  auto accepting = accept_gui_connections(acceptor, state, shutdown, connections);
  auto stop = detail::until_shutdown(shutdown);
  co_await rt::first_of(std::move(accepting), std::move(stop));
  connections.abort_all();
}

}  // namespace

std::optional<protocol::Bytes> encode_response_payload(const RpcResponse& response, std::uint64_t client_id,
                                                       bool secret) {
  std::string text;
  // A growing string leaves its earlier buffers behind: a secret answer is written into one
  // that holds any answer the frame can carry.
  text.reserve(secret ? protocol::MAX_FRAME_PAYLOAD + 1024 : 128);
  try {
    protocol::write_response(response, text);
  } catch (const std::exception& e) {
    if (secret) secure_wipe(text);
    detail::server_log()->error("failed serializing RpcResponse client_id={} error={}", client_id, e.what());
    return std::nullopt;
  }
  if (text.size() > protocol::MAX_FRAME_PAYLOAD) {
    detail::server_log()->error(
        "RPC response exceeds 4 MiB frame limit; sending compact error client_id={} payload_bytes={} "
        "max_bytes={}",
        client_id, text.size(), protocol::MAX_FRAME_PAYLOAD);
    if (secret) secure_wipe(text);
    RpcResponse compact =
        RpcResponse::err(response.id, protocol::RpcError::from_code(protocol::TovanErrorCode::InternalError,
                                                                    "RPC response exceeds 4 MiB frame limit"));
    text.clear();
    text.shrink_to_fit();
    try {
      protocol::write_response(compact, text);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return secret ? protocol::Bytes::from_secret_string(std::move(text)) : protocol::Bytes::from_string(std::move(text));
}

rt::JoinHandle<void> spawn_gui_accept_loop(const rt::any_executor& ex, UnixListener listener,
                                           std::shared_ptr<DaemonState> state, ShutdownReceiver shutdown) {
  return rt::spawn(ex, gui_accept_loop(std::move(listener), std::move(state), std::move(shutdown)));
}

}  // namespace quarrin::daemon
