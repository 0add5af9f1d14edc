// The reading tools: read_terminal, sftp_read_file and sftp_list. Nothing here writes to a
// session or a remote file system; text taken from a session is redacted before it leaves.
#include <algorithm>

#include "internal.hpp"
#include "quarrin/base/utf8.hpp"
#include "tool_call.hpp"

namespace quarrin::mcp {

using detail::ToolCall;
using json::Value;

namespace {

constexpr std::uint64_t kDefaultLines = 120;
constexpr std::uint64_t kMaxLines = 5000;
constexpr std::uint64_t kDefaultReadBytes = 64 * 1024;
constexpr std::uint64_t kMaxReadBytes = 256 * 1024;
// A listing comes a page at a time: a few hundred names, never more than a read's bytes.
constexpr std::uint64_t kDefaultListEntries = 200;
constexpr std::uint64_t kMaxListEntries = 1000;
constexpr std::size_t kMaxListBytes = 256 * 1024;

std::uint64_t clamp_count(std::optional<std::uint64_t> given, std::uint64_t fallback, std::uint64_t most) {
  return std::clamp<std::uint64_t>(given.value_or(fallback), 1, most);
}

// Lines separated by line feeds (a CR before one belongs to it); a last line feed opens no line.
std::uint64_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  const auto feeds = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  return text.back() == '\n' ? feeds : feeds + 1;
}

}  // namespace

rt::awaitable<Value> McpGateway::tool_read_terminal(Value arguments, McpCaller caller) {
  const ToolCall call = ToolCall::of(std::move(caller), "read_terminal");
  auto [session, host] = co_await resolve_authorized_session(arguments);
  const std::uint32_t id = session.session_id;
  const std::uint64_t lines = clamp_count(optional_u64(arguments, "lines"), kDefaultLines, kMaxLines);
  const std::string description = "read_terminal session_id=" + std::to_string(id) + " lines=" + std::to_string(lines);
  const SessionMasker masker = masker_for(id);
  const StrictApprovalOutcome approval =
      co_await ensure_strict_session_approval(host, id, call, description, description);

  std::string screen;
  try {
    screen = services_.sessions->read_terminal(id, static_cast<std::size_t>(lines));
  } catch (const ssh::SshException& e) {
    detail::fail_ssh(e);
  }
  Redaction redacted = masker.redact(screen);

  protocol::NewAuditLogEntry row =
      call.row(description, detail::risk_of(approval), detail::decision_of(approval), host, id);
  row.output_preview = detail::preview(redacted.text);
  row.redacted_count = static_cast<std::int64_t>(redacted.count);
  co_await record_audit(std::move(row));

  Value result = Value::object();
  result["lines"] = count_lines(redacted.text);
  result["redacted_count"] = redacted.count;
  result["text"] = std::move(redacted.text);
  co_return result;
}

rt::awaitable<Value> McpGateway::tool_sftp_read_file(Value arguments, McpCaller caller) {
  const ToolCall call = ToolCall::of(std::move(caller), "sftp_read_file");
  auto [session, host] = co_await resolve_authorized_session(arguments);
  const std::uint32_t id = session.session_id;
  std::string path = required_str(arguments, "path");
  const std::uint64_t offset = optional_u64(arguments, "offset").value_or(0);
  const std::uint64_t limit = clamp_count(optional_u64(arguments, "limit_bytes"), kDefaultReadBytes, kMaxReadBytes);
  const SessionMasker masker = masker_for(id);
  const std::string description = masker
                                      .redact("sftp_read_file " + path + " offset=" + std::to_string(offset) +
                                              " limit_bytes=" + std::to_string(limit))
                                      .text;
  const StrictApprovalOutcome approval =
      co_await ensure_strict_session_approval(host, id, call, description, description);

  RemoteFileSlice slice;
  try {
    slice = co_await services_.sessions->sftp_read_file(id, path, offset, limit);
  } catch (const ssh::SshException& e) {
    detail::fail_ssh(e);
  }
  // Files are not sorted into text and binary: what is not UTF-8 comes back with replacements.
  Redaction content = masker.redact(text::utf8_lossy(slice.bytes));

  protocol::NewAuditLogEntry row =
      call.row(description, detail::risk_of(approval), detail::decision_of(approval), host, id);
  row.output_preview = detail::preview(content.text);
  row.redacted_count = static_cast<std::int64_t>(content.count);
  co_await record_audit(std::move(row));

  protocol::SftpReadResult result;
  result.path = std::move(path);
  result.content = std::move(content.text);
  result.offset = offset;
  result.total_size = slice.total_size;
  result.truncated = slice.truncated;
  result.redacted_count = content.count;
  co_return protocol::encode(result);
}

rt::awaitable<Value> McpGateway::tool_sftp_list(Value arguments, McpCaller caller) {
  const ToolCall call = ToolCall::of(std::move(caller), "sftp_list");
  auto [session, host] = co_await resolve_authorized_session(arguments);
  const std::uint32_t id = session.session_id;
  std::string path = required_str(arguments, "path");
  std::optional<std::string> cursor = optional_str(arguments, "cursor");
  if (cursor && cursor->empty()) cursor.reset();
  const std::uint64_t limit = clamp_count(optional_u64(arguments, "limit"), kDefaultListEntries, kMaxListEntries);
  const SessionMasker masker = masker_for(id);
  const std::string description = masker.redact("sftp_list " + path + (cursor ? " (next page)" : "")).text;
  const StrictApprovalOutcome approval =
      co_await ensure_strict_session_approval(host, id, call, description, description);

  ListingPage page;
  try {
    page = co_await services_.sessions->sftp_list_page(id, path, std::move(cursor), static_cast<std::size_t>(limit),
                                                       kMaxListBytes);
  } catch (const ssh::SshException& e) {
    detail::fail_ssh(e);
  }

  protocol::NewAuditLogEntry row =
      call.row(description, detail::risk_of(approval), detail::decision_of(approval), host, id);
  // The audit log is read by people who never saw the call: a path carrying a secret is masked
  // in the preview as it is in the raw input.
  row.output_preview =
      detail::preview(masker.redact("listed " + std::to_string(page.entries.size()) + " entries in " + path).text);
  co_await record_audit(std::move(row));

  Value list = Value::array();
  for (const auto& e : page.entries) list.push_back(protocol::encode(e));
  Value result = Value::object();
  result["count"] = page.entries.size();
  result["cursor"] = page.cursor ? Value(std::move(*page.cursor)) : Value(nullptr);
  result["entries"] = std::move(list);
  result["path"] = std::move(path);
  co_return result;
}

}  // namespace quarrin::mcp
