// One connect attempt: the chain, the PTY channel with a shell, and its installation as the
// session's live connection if the attempt's generation is still current.
#include <algorithm>
#include <functional>
#include <fmt/format.h>

#include "quarrin/protocol/credential_provider.hpp"
#include "quarrin/runtime/race.hpp"
#include "quarrin/runtime/time.hpp"
#include "quarrin/ssh/hop_call.hpp"
#include "quarrin/ssh/session.hpp"
#include "session/pty_channel.hpp"
#include "session/session_internal.hpp"

namespace quarrin::ssh {
namespace {

// How one request of the attempt ended, and what the user (in both forms) and the server are told.
struct StepTexts {
  text::PersonText label;          // for ConnectOptions::remaining
  text::PersonText cancelled;      // Cancelled text
  text::PersonText timed_out;      // Timeout text
  text::PersonText failed_prefix;  // ConnectFailed "<prefix><error>"
  const char* timeout_reason;
  const char* failed_reason;
};

// "<step> cancelled", "<step> timed out" and the failure's prefix, each in both forms.
StepTexts step_texts(std::string_view step, std::string_view chinese, text::PersonText failed_prefix,
                     const char* timeout_reason, const char* failed_reason) {
  return {text::both(step, chinese),
          text::both(std::string(step) + " cancelled", std::string(chinese) + "已取消"),
          text::both(std::string(step) + " timed out", std::string(chinese) + "超时"),
          std::move(failed_prefix),
          timeout_reason,
          failed_reason};
}

const StepTexts& open_texts() {
  static const StepTexts t = step_texts("opening PTY channel", "打开终端通道",
                                        text::both("failed opening PTY channel: ", "打开终端通道失败："),
                                        "pty open timeout", "pty open failed");
  return t;
}
const StepTexts& pty_texts() {
  static const StepTexts t = step_texts("PTY request", "终端请求", text::both("PTY request failed: ", "终端请求失败："),
                                        "pty request timeout", "pty request failed");
  return t;
}
const StepTexts& shell_texts() {
  static const StepTexts t =
      step_texts("shell request", "shell 请求", text::both("shell request failed: ", "shell 请求失败："),
                 "shell request timeout", "shell request failed");
  return t;
}

struct StepFailure {
  SshError error;
  std::string reason;  // the disconnect description sent to the chain
};

// Runs one hop-side step of opening the channel against the time left and the attempt token;
// cancellation wins over an answer that arrives at the same moment.
template <class F>
rt::awaitable<std::optional<StepFailure>> run_step(const ConnectOptions& options, HopThread& hop,
                                                   std::shared_ptr<detail::PtyChannel> ch, F step,
                                                   const StepTexts& texts) {
  try {
    options.remaining(texts.label);
  } catch (const SshException& e) {
    co_return StepFailure{e.error(), "cancelled"};
  }
  auto abandon = [ch] { ch->release(); };
  auto work = hop_drive(hop, std::move(step), std::move(abandon));
  rt::Raced<detail::PtyStepResult> raced;
  std::optional<text::PersonText> hop_error;
  try {
    raced = co_await rt::race(std::move(work), options.deadline, options.cancel);
  } catch (const SshException& e) {
    hop_error = e.error().reason();
  }
  if (options.cancel.is_cancelled()) co_return StepFailure{SshError::cancelled(texts.cancelled), "cancelled"};
  if (hop_error) co_return StepFailure{SshError::connect_failed(texts.failed_prefix + *hop_error), texts.failed_reason};
  if (raced.end == rt::RaceEnd::Cancelled) co_return StepFailure{SshError::cancelled(texts.cancelled), "cancelled"};
  if (raced.end == rt::RaceEnd::TimedOut) {
    co_return StepFailure{SshError::timeout(texts.timed_out), texts.timeout_reason};
  }
  if (!raced.value->ok) {
    co_return StepFailure{SshError::connect_failed(texts.failed_prefix + raced.value->error), texts.failed_reason};
  }
  co_return std::nullopt;
}

}  // namespace

namespace {

constexpr std::size_t kMaxLoginSecrets = 16;

class RecordingCredentials final : public CredentialProvider {
 public:
  RecordingCredentials(std::shared_ptr<CredentialProvider> inner, std::weak_ptr<SshSession> session,
                       std::function<void(SshSession&, const protocol::CredentialSecret&)> note)
      : inner_(std::move(inner)), session_(std::move(session)), note_(std::move(note)) {}
  rt::awaitable<protocol::CredentialSecret> fetch_credential(std::string reference) override {
    protocol::CredentialSecret secret = co_await inner_->fetch_credential(std::move(reference));
    if (auto s = session_.lock()) note_(*s, secret);
    co_return secret;
  }
  rt::awaitable<protocol::CredentialSecret> ask_credential(protocol::CredentialQuestion question) override {
    protocol::CredentialSecret secret = co_await inner_->ask_credential(std::move(question));
    if (auto s = session_.lock()) note_(*s, secret);
    co_return secret;
  }

 private:
  std::shared_ptr<CredentialProvider> inner_;
  std::weak_ptr<SshSession> session_;
  std::function<void(SshSession&, const protocol::CredentialSecret&)> note_;
};

}  // namespace

std::vector<SecretString> SshSession::login_secrets() const {
  std::lock_guard lock(login_secrets_mu_);
  return login_secrets_;
}

std::shared_ptr<CredentialProvider> SshSession::recording(std::shared_ptr<CredentialProvider> inner) {
  if (!inner) return inner;
  auto note = [](SshSession& s, const protocol::CredentialSecret& secret) {
    std::lock_guard lock(s.login_secrets_mu_);
    for (const auto* field : {&secret.password, &secret.passphrase}) {
      if (!*field || (*field)->empty() || s.login_secrets_.size() >= kMaxLoginSecrets) continue;
      if (std::find(s.login_secrets_.begin(), s.login_secrets_.end(), **field) == s.login_secrets_.end()) {
        s.login_secrets_.push_back(**field);
      }
    }
  };
  return std::make_shared<RecordingCredentials>(std::move(inner), weak_from_this(), std::move(note));
}

rt::awaitable<protocol::SessionStateChangedEvent> SshSession::establish_transport_for_attempt(
    std::shared_ptr<SshSession> session, std::optional<text::PersonText> connected_message, AttemptSettings attempt,
    std::uint64_t generation, rt::CancellationToken token) {
  // 1. The chain as it is now; a later change is for the next attempt.
  std::vector<protocol::Host> chain;
  {
    std::shared_lock lock(session->host_config_mu_);
    chain = session->host_config_.jump_chain;
  }

  // 2. Options. The sink holds the session weakly: copies of it may end up anywhere in the chain.
  ConnectOptions options;
  options.deadline = rt::Clock::now() + attempt.budget;
  options.cancel = token;
  options.stream_connector = session->stream_connector_;
  std::weak_ptr<SshSession> weak = session;
  options.on_stage = [weak, generation](std::string_view stage, std::optional<std::string_view> detail) {
    if (auto s = weak.lock()) s->update_stage(generation, stage, detail);
  };

  // 3. Chain connect; its failure is the attempt's.
  ConnectOptions chain_options = options;
  EstablishedConnection conn = co_await connect_jump_chain_with_options(
      std::move(chain), std::move(chain_options), session->recording(std::move(attempt.credentials)),
      std::move(attempt.verifier), session->session_id_);
  // The time the login waited for the person was not the connect's to spend.
  std::chrono::nanoseconds waited = conn.target->time_waiting_for_person();
  for (const auto& hop : conn.jump_connections) waited += hop->time_waiting_for_person();
  options.deadline += std::chrono::duration_cast<rt::Clock::duration>(waited);

  // 4. Terminal size.
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  {
    std::shared_lock lock(session->runtime_mu_);
    cols = session->runtime_.cols;
    rows = session->runtime_.rows;
  }

  // 5.
  options.emit_stage("opening_shell", std::nullopt);

  // 6-8. Session channel, PTY, shell.
  auto [channel, rx] = detail::PtyChannel::create(conn.target);
  // Where the input is goes out as an event: what a paste is paced by. The bus is the session's
  // (a copy of its senders: nothing of the session is held on the hop's thread).
  channel->set_progress_hook([bus = session->event_bus_, id = session->session_id_](const PtyInputProgress& p) {
    bus.send_control(SessionEvent::InputProgress{id, p});
  });
  HopThread& hop = conn.target->hop();
  std::optional<StepFailure> failure;
  {
    auto open = [ch = channel] { return ch->step_open_session(); };
    failure = co_await run_step(options, hop, channel, std::move(open), open_texts());
  }
  if (!failure) {
    auto pty = [ch = channel, cols, rows] { return ch->step_request_pty(cols, rows); };
    failure = co_await run_step(options, hop, channel, std::move(pty), pty_texts());
  }
  if (!failure) {
    auto shell = [ch = channel] { return ch->step_request_shell(); };
    failure = co_await run_step(options, hop, channel, std::move(shell), shell_texts());
  }
  if (failure) {
    session->adopt_background(
        spawn_detached_disconnect(std::move(conn.target), std::move(conn.jump_connections), failure->reason));
    throw SshException(failure->error);
  }

  // 9. The two halves.
  PtyReadHalf read_half(channel, std::move(rx));
  auto writer = std::make_shared<PtyWriter>(channel);
  channel.reset();

  // 10. Install, if this attempt is still the current one.
  std::optional<ActiveConnection> replaced;
  std::optional<protocol::SessionStateChangedEvent> event;
  {
    std::unique_lock active_lock(session->active_mu_);
    std::unique_lock lock(session->runtime_mu_);
    const bool current =
        !session->closed_.load() && generation == session->connect_generation_.load() && !token.is_cancelled();
    if (current) {
      ActiveConnection ac;
      ac.reader_task = rt::ScopedTask<void>(spawn_pty_reader(session, generation, std::move(read_half)));
      ac.monitor_task = rt::ScopedTask<void>(
          spawn_disconnect_monitor(session, generation, std::move(conn.target_disconnect), std::move(conn.jump_hops)));
      ac.jump_handles = std::move(conn.jump_connections);
      ac.handle = std::move(conn.target);
      ac.pty_writer = std::move(writer);
      ac.generation = generation;
      ac.first_hop_pump = std::move(conn.first_hop_pump);
      if (session->active_) replaced = std::move(session->active_);
      session->active_ = std::move(ac);
      auto& r = session->runtime_;
      r.state = SessionState::Connected;
      r.stage.reset();
      r.stage_detail.reset();
      r.error_code.reset();
      r.error_message.reset();
      r.bump_seq();
      event = session->build_state_event_locked(r, std::move(connected_message));
    }
  }
  if (!event) {
    writer.reset();
    auto gone = disconnect_handles_bounded(std::move(conn.target), std::move(conn.jump_connections),
                                           detail::kDetachedBound, "superseded");
    co_await std::move(gone);
    throw SshException(SshError::cancelled("connection attempt superseded"));
  }
  if (replaced) session->adopt_background(spawn_detached_active_disconnect(std::move(*replaced), "superseded"));
  co_return std::move(*event);
}

}  // namespace quarrin::ssh
