/*
 * Plays the engine's part without any network, so a test can look at the store's side of an open.
 * An open is written to opens before it waits or fails, and its id joins live once it succeeds.
 * Closing takes ids out of live again, so live shows what the store has left running. No lock
 * guards these members, so the test and the store must use them from one thread.
 */
#pragma once
// An RDP manager for the store's tests that records each open (its credentials and overrides),
// can hold or fail the next one, and records certificate answers.
#include <set>
#include <vector>

#include "quarrin/app/async/once_wait.hpp"
#include "quarrin/app/store/engines.hpp"

namespace quarrin::app::testing {

class RecordingRdpManager final : public RdpSessionEngine {
 public:
  std::shared_ptr<RdpMetricsStore> metrics_store() const override { return metrics_; }
  bool uses_custom_tunnel_opener() const override { return true; }
  // An id passed in for reuse comes back unchanged and leaves the counter alone, which lets a
  // reconnect keep its session id.
  std::uint32_t allocate_session_id(std::optional<std::uint32_t> reusing) override {
    if (reusing) return *reusing;
    return next_id_++;
  }
  boost::asio::awaitable<std::uint32_t> open_session(RdpOpenRequest request) override {
    // Read before the request is moved into opens; the caller must have set the id.
    const std::uint32_t id = *request.session_id;
    opens.push_back(std::move(request));
    // The exchange empties gate_ before the wait, so a hold covers one open and later ones pass
    // straight through.
    if (auto gate = std::exchange(gate_, nullptr)) co_await gate->wait();
    // Looked at after the wait, so a held open can still be made to fail. The flag is cleared
    // before the throw, so the retry succeeds.
    if (fail_next) {
      fail_next = false;
      throw RdpSessionError::rdp_port_refused("connection refused");
    }
    live.insert(id);
    co_return id;
  }
  boost::asio::awaitable<void> close_session(std::uint32_t id, std::optional<Uuid>, bool) override {
    live.erase(id);
    co_return;
  }
  boost::asio::awaitable<void> close_all_sessions() override {
    live.clear();
    co_return;
  }
  void close_all_sessions_now() override { live.clear(); }
  bool has_active_session(std::uint32_t id) const override { return live.contains(id); }
  std::vector<std::uint32_t> session_ids_for_host(std::string_view) const override { return {}; }
  void remap_host_id(std::uint32_t, std::string) override {}
  const std::vector<RdpCertPrompt>& pending_cert_prompts() const override { return prompts_.get(); }
  Subscription observe_cert_prompts(std::function<void(const std::vector<RdpCertPrompt>&)> observer) override {
    return prompts_.observe(std::move(observer));
  }
  std::optional<RdpCertPrompt> current_cert_prompt() const override { return std::nullopt; }
  void respond_to_cert_prompt(std::uint32_t session_id, std::uint64_t req_id, bool accept, bool remember) override {
    answers.push_back({session_id, req_id, accept, remember});
  }
  void purge_cert_prompts(const std::set<std::uint32_t>&) override {}
  void set_on_state_changed(OnStateChanged) override {}
  void set_on_trust_cert(OnTrustCert) override {}
  void wrap_on_stderr_line(const std::function<OnStderrLine(OnStderrLine)>&) override {}

  // The next open waits until the returned resumer lets it go.
  OnceWait<void>::Resumer hold() {
    gate_ = std::make_shared<OnceWait<void>>();
    return gate_->resumer();
  }

  struct Answer {
    std::uint32_t session_id;
    std::uint64_t req_id;
    bool accept, remember;
  };
  std::vector<Answer> answers;
  std::vector<RdpOpenRequest> opens;
  std::set<std::uint32_t> live;
  bool fail_next = false;

 private:
  std::shared_ptr<RdpMetricsStore> metrics_ = std::make_shared<RdpMetricsStore>();
  Published<std::vector<RdpCertPrompt>> prompts_;
  std::shared_ptr<OnceWait<void>> gate_;
  std::uint32_t next_id_ = 0x40000001;
};

}  // namespace quarrin::app::testing
