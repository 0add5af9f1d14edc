// launch.parse: an outside URL, connection file or command line turned into a launch request
// by the launch library, for the application's own use (secrets included). Reading a file runs
// on the blocking pool; the rest is quick enough to run inline.
#include <spdlog/spdlog.h>

#include "internal.hpp"
#include "quarrin/base/log.hpp"
#include "quarrin/base/text.hpp"
#include "quarrin/launch/json_value.hpp"
#include "quarrin/launch/parse.hpp"
#include "quarrin/policy/redactor.hpp"
#include "quarrin/base/person_text.hpp"
#include "../loggers.hpp"

namespace quarrin::daemon::rpc {

namespace {

using protocol::TovanErrorCode;

// The params may carry a password (in a URL or a command line): wiped whatever the outcome.
struct WipedParams {
  LaunchParseParams p;
  ~WipedParams() {
    if (p.url) secure_wipe(*p.url);
    if (p.file_path) secure_wipe(*p.file_path);
    if (p.args) {
      for (auto& a : *p.args) secure_wipe(a);
    }
  }
};

bool names_connection_file(const LaunchParseParams& p) {
  if (p.file_path && !text::is_blank(*p.file_path)) return true;
  if (!p.args) return false;
  for (const auto& a : *p.args) {
    if (launch::looks_like_connection_file(a)) return true;
  }
  return false;
}

bool names_input(const LaunchParseParams& p) {
  return (p.url && !text::is_blank(*p.url)) || (p.file_path && !text::is_blank(*p.file_path)) || p.args;
}

launch::LaunchSocketWireRequest handle_launch_parse(const LaunchParseParams& p) {
  if (p.url && !text::is_blank(*p.url)) return launch::parse_launch_url(text::trim(*p.url));
  if (p.file_path && !text::is_blank(*p.file_path)) return launch::parse_launch_file(text::trim(*p.file_path));
  const std::optional<std::string_view> cwd = p.cwd ? std::optional<std::string_view>(*p.cwd) : std::nullopt;
  return launch::parse_cli_invocation(p.program.value_or("quarrin"), *p.args, cwd, std::nullopt);
}

// Every text launch.parse answers with or logs passes the secret redactor, whatever the parsers
// already left out.
std::string redacted(std::string_view text) { return policy::SecretRedactor().redact(text).text; }

}  // namespace

rt::awaitable<json::Value> launch_parse(std::shared_ptr<DaemonState>, RawParams raw) {
  struct WipeRaw {
    RawParams& raw;
    ~WipeRaw() {
      if (raw) json::wipe(*raw);
    }
  } wipe_raw{raw};
  auto params = std::make_shared<WipedParams>();
  params->p = parse_required_params<LaunchParseParams>(raw);
  if (!names_input(params->p)) {
    throw RpcFailure(TovanErrorCode::InvalidParams, text::pt("launch.parse requires 'url', 'file_path', or 'args'",
                                                             "launch.parse 需要 'url'、'file_path' 或 'args'"));
  }
  std::optional<launch::LaunchSocketWireRequest> request;
  std::optional<protocol::RpcError> failure;
  try {
    if (names_connection_file(params->p)) {
      auto job = [params] { return handle_launch_parse(params->p); };
      request = co_await rt::spawn_blocking(std::move(job));
    } else {
      request = handle_launch_parse(params->p);
    }
  } catch (const launch::LaunchParseError& e) {
    // The parsers quote hosts, users and paths, never a password, and a link whose password
    // would split is refused without quoting it.
    failure = protocol::RpcError::from_code(TovanErrorCode::InvalidParams, redacted(e.what()));
  } catch (const std::exception& e) {
    failure = protocol::RpcError::from_code(TovanErrorCode::InternalError,
                                            redacted(std::string("launch.parse worker task panicked: ") + e.what()));
  }
  if (failure) throw RpcFailure(std::move(*failure));
  if (detail::rpc_router_log()->should_log(spdlog::level::debug)) {
    // The display copy (secrets replaced, the URL redacted, never the raw one).
    const SecretString shown = launch::to_compact_json(request->redacted_clone());
    std::string line = redacted(shown.view());
    detail::rpc_router_log()->debug("launch.parse succeeded request={}", line);
    secure_wipe(line);
  }
  co_return launch::to_json_value(*request);
}

}  // namespace quarrin::daemon::rpc
