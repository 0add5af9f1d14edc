#pragma once
// What SSH hop tests share: a direct TCP connect to a fixture sshd, a credential provider and a
// host-key approver for tests, and a host record for the fixture.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quarrin/protocol/models/hosts.hpp"
#include "quarrin/ssh/credential_provider.hpp"
#include "quarrin/ssh/error.hpp"
#include "quarrin/ssh/host_key.hpp"
#include "sshd_fixture.hpp"

namespace quarrin::ssh::testing {

// A connected TCP socket (TCP_NODELAY on) to address:port, for the caller to own.
rt::awaitable<int> tcp_connect(std::string address, std::uint16_t port);

// A host record for the fixture, logging in as Sshd::kUser with the keyring reference "ref".
protocol::Host fixture_host(const Sshd& sshd, protocol::AuthType auth = protocol::AuthType::Password);

// Answers from a fixed table of references; counts its fetches.
class TestCredentials final : public CredentialProvider {
 public:
  std::map<std::string, protocol::CredentialSecret> records;
  std::optional<SshError> error;  // thrown by every fetch when set
  bool hang = false;              // never answers
  std::atomic<int> fetches{0};

  static std::shared_ptr<TestCredentials> with_password(std::string_view password, std::string ref = "ref");
  rt::awaitable<protocol::CredentialSecret> fetch_credential(std::string reference) override;

  // The person's answers to password questions, in turn (none: refused; past the end: nobody to
  // ask), each after `think` of waiting (a fetch waits as long: a person at the keyring's unlock
  // prompt or the window's sheet); the questions asked.
  std::vector<std::optional<std::string>> answers;
  std::chrono::milliseconds think{0};
  std::vector<protocol::CredentialQuestion> asked() {
    std::lock_guard lock(mu_);
    return questions_;
  }
  rt::awaitable<protocol::CredentialSecret> ask_credential(protocol::CredentialQuestion question) override;

 private:
  std::mutex mu_;
  std::vector<protocol::CredentialQuestion> questions_;
};

// Accepts or refuses every question (or fails like an absent application); records them.
class TestApprover final : public HostKeyApprover {
 public:
  enum class Answer { Accept, Refuse, NoApplication };
  explicit TestApprover(Answer a = Answer::Accept) : answer(a) {}
  std::atomic<Answer> answer;
  std::mutex mu;
  std::vector<HostKeyQuestion> questions;

  std::size_t asked() {
    std::lock_guard lock(mu);
    return questions.size();
  }
  rt::awaitable<bool> approve_host_key(HostKeyQuestion question) override;
};

// Threads of this process that run a hop's loop (named "hop <host>"), counted from /proc.
std::size_t running_hop_threads();

// "SHA256:..." of a public key file, as ssh-keygen prints it.
std::string keygen_fingerprint(const std::string& public_key_path);

}  // namespace quarrin::ssh::testing
