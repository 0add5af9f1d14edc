#pragma once
// A scripted peer backend for the peer-session tests: one remote terminal per open, whose output,
// exit notice and writer the test holds, and a saved peer host.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarrin/runtime/mpsc.hpp"
#include "quarrin/ssh/error.hpp"
#include "quarrin/ssh/external_session.hpp"

namespace quarrin::ssh::testing {

struct PeerWriter final : ExternalPtyWriter {
  std::mutex mu;
  std::string input;
  int closes = 0;
  // Answers each typed line that carries an AI command's markers as a shell would.
  std::function<void(const std::string&)> on_line;

  rt::awaitable<void> write_input(std::vector<std::uint8_t> bytes) override {
    std::string text(bytes.begin(), bytes.end());
    {
      std::lock_guard lock(mu);
      input += text;
    }
    if (on_line) on_line(text);
    co_return;
  }
  rt::awaitable<void> resize(std::uint16_t, std::uint16_t) override { co_return; }
  rt::awaitable<void> close() override {
    std::lock_guard lock(mu);
    ++closes;
    co_return;
  }
  std::string typed() {
    std::lock_guard lock(mu);
    return input;
  }
};

// One terminal per open; the test holds its output and exit senders. With `open_error` set, every
// open fails with it (a peer that cannot be reached, or refuses the login).
struct PeerBackend final : ExternalSessionBackend {
  std::mutex mu;
  std::optional<SshError> open_error;
  std::optional<rt::mpsc::Sender<std::vector<std::uint8_t>>> output;
  std::optional<rt::oneshot::Sender<std::optional<std::int32_t>>> exit;
  std::shared_ptr<PeerWriter> writer = std::make_shared<PeerWriter>();
  std::string shell = "bash";
  std::pair<std::uint16_t, std::uint16_t> opened_size{};  // the size the last terminal opened with

  rt::awaitable<ExternalPtyOpened> open_pty(protocol::Host, std::uint16_t cols, std::uint16_t rows,
                                            rt::CancellationToken, StageSink stage) override {
    {
      std::lock_guard lock(mu);
      if (open_error) throw SshException(*open_error);
      opened_size = {cols, rows};
    }
    if (stage) stage("opening_shell", std::nullopt);
    auto [out_tx, out_rx] = rt::mpsc::channel<std::vector<std::uint8_t>>(512);
    auto [exit_tx, exit_rx] = rt::oneshot::channel<std::optional<std::int32_t>>();
    {
      std::lock_guard lock(mu);
      output = out_tx;
      exit.emplace(std::move(exit_tx));
    }
    ExternalPtyOpened opened;
    opened.shell = shell;
    opened.os = "linux";
    opened.badge = "Brisle P2P \u00b7 LAN";
    opened.output = std::move(out_rx);
    opened.exit_status = std::move(exit_rx);
    opened.writer = writer;
    co_return opened;
  }
  rt::awaitable<bool> probe_host(protocol::Host) override { co_return true; }
  rt::awaitable<std::vector<protocol::SftpEntry>> fs_list(protocol::Host, std::string) override {
    co_return std::vector<protocol::SftpEntry>{};
  }
  rt::awaitable<protocol::SftpEntry> fs_stat(protocol::Host, std::string) override { co_return protocol::SftpEntry{}; }
  rt::awaitable<ExternalFileRead> fs_read_file(protocol::Host, std::string, std::uint64_t, std::uint64_t) override {
    co_return ExternalFileRead{};
  }
  rt::awaitable<protocol::SftpWriteResult> fs_write_bytes(protocol::Host, std::string,
                                                          std::vector<std::uint8_t>) override {
    co_return protocol::SftpWriteResult{};
  }
  rt::awaitable<std::uint64_t> fs_upload_file(protocol::Host, std::string, std::string, ExternalProgress) override {
    co_return 0;
  }
  rt::awaitable<std::uint64_t> fs_download_file(protocol::Host, std::string, std::string, ExternalProgress) override {
    co_return 0;
  }

  void say(std::string text) {
    std::lock_guard lock(mu);
    (void)output->try_send(std::vector<std::uint8_t>(text.begin(), text.end()));
  }
  void end_output() {
    std::lock_guard lock(mu);
    output.reset();
  }
  void send_exit(std::optional<std::int32_t> code) {
    std::lock_guard lock(mu);
    exit->send(code);
  }
  void drop_exit() {
    std::lock_guard lock(mu);
    exit.reset();
  }
};

inline protocol::Host peer_host() {
  protocol::Host h;
  h.id = "p1";
  h.name = "desk";
  h.hostname = "123 456 789";
  h.username = "ignored";
  h.port = 28418;
  h.protocol = protocol::HostProtocol::Brisle;
  h.extra = nlohmann::json{{"external_badge", " Saved badge "}};
  return h;
}

}  // namespace quarrin::ssh::testing
