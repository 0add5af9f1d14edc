// The reading tools: read_terminal, sftp_read_file and sftp_list. Nothing here writes to a
// session or a remote file system; text taken from a session is redacted before it leaves.
#include <algorithm>

#include "internal.hpp"
#include "quarrin/base/text.hpp"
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
// A folder comes whole and sorted up to these bounds. The answer carries its entries twice (the
// structured result and its JSON text, escaped), so 1 MiB of entries stays near 2.5 MiB: within
// the 4 MiB an HTTP body may hold and the 8 MiB of an mcp.sock line. A larger folder comes in
// pages of those bounds, each saying that more follow.
constexpr std::size_t kWholeListEntries = 5000;
constexpr std::size_t kWholeListBytes = 1024 * 1024;
// A caller that asks for pages of its own size ('limit') gets at most this many names and bytes.
constexpr std::uint64_t kMaxListEntries = 1000;
constexpr std::size_t kMaxListBytes = 256 * 1024;

std::uint64_t clamp_count(std::optional<std::uint64_t> given, std::uint64_t fallback, std::uint64_t most) {
  return std::clamp<std::uint64_t>(given.value_or(fallback), 1, most);
}

// A slice is masked as part of the whole file (up to this size) or, of a larger one, of this much
// on either side of it: a key read in pieces is never seen by the redactor a piece at a time.
constexpr std::uint64_t kWholeFileBytes = 1024 * 1024;
constexpr std::uint64_t kSliceMargin = 64 * 1024;
constexpr std::string_view kTag = "[REDACTED:";

// The part [from, to) of `text` as `masked`, its redaction, shows it: a secret that either end
// cuts is shown whole as its tag. The text between tags is the text's own, which places them.
std::string masked_part(std::string_view text, std::string_view masked, std::size_t from, std::size_t to) {
  constexpr std::size_t npos = std::string_view::npos;
  std::size_t start = npos, end = npos, i = 0, j = 0;
  while (i < text.size() && j < masked.size()) {
    if (start == npos && i == from) start = j;
    if (end == npos && i == to) end = j;
    if (masked.substr(j).starts_with(kTag) && !text.substr(i).starts_with(kTag)) {
      std::size_t tag_end = masked.find(']', j);
      tag_end = tag_end == npos ? masked.size() : tag_end + 1;
      // The text resumes where what follows the tag (up to the next one) is found again.
      const std::size_t next = masked.find(kTag, tag_end);
      const std::string_view anchor = masked.substr(tag_end, std::min<std::size_t>(next, tag_end + 32) - tag_end);
      std::size_t k = anchor.empty() ? (next == npos ? text.size() : i) : text.find(anchor, i);
      if (k == npos) k = text.size();
      if (start == npos && from < k) start = j;
      if (end == npos && to <= k && to > i) end = tag_end;
      i = k;
      j = tag_end;
      continue;
    }
    ++i;
    ++j;
  }
  // Past the last tag the two go on alike.
  if (start == npos) start = std::min(masked.size(), from >= i ? j + (from - i) : j);
  if (end == npos) end = to >= i ? j + (to - i) : masked.size();
  end = std::clamp(end, start, masked.size());
  return std::string(masked.substr(start, end - start));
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

  // The slice with what lies around it (the whole file when it is small enough), masked as one.
  std::uint64_t window_start = offset > kSliceMargin ? offset - kSliceMargin : 0;
  RemoteFileSlice window;
  try {
    window = co_await services_.sessions->sftp_read_file(id, path, window_start,
                                                         offset - window_start + limit + kSliceMargin);
    if ((window_start > 0 || window.truncated) && window.total_size <= kWholeFileBytes) {
      window_start = 0;
      window = co_await services_.sessions->sftp_read_file(id, path, 0, kWholeFileBytes);
    }
  } catch (const ssh::SshException& e) {
    detail::fail_ssh(e);
  }
  const std::size_t from =
      static_cast<std::size_t>(std::min<std::uint64_t>(offset - window_start, window.bytes.size()));
  const std::size_t to = static_cast<std::size_t>(std::min<std::uint64_t>(from + limit, window.bytes.size()));
  RemoteFileSlice slice{window.bytes.substr(from, to - from), window.total_size,
                        to < window.bytes.size() || window.truncated};
  // Files are not sorted into text and binary: what is not UTF-8 comes back with replacements.
  const bool exact = text::is_valid_utf8(window.bytes);
  std::string whole = text::utf8_lossy(window.bytes);
  // Where the slice's ends fall in the text with replacements.
  const std::string_view bytes(window.bytes);
  const std::size_t text_from = exact ? from : text::utf8_lossy(bytes.substr(0, from)).size();
  const std::size_t text_to = exact ? to : text::utf8_lossy(bytes.substr(0, to)).size();
  secure_wipe(window.bytes);
  Redaction around = masker.redact(whole);
  Redaction content;
  if (around.count == 0) {
    content = masker.redact(text::utf8_lossy(slice.bytes));
  } else {
    // The slice as the masked whole shows it, a secret it cuts shown whole as its tag.
    std::string part = text::utf8_lossy(masked_part(whole, around.text, text_from, text_to));
    const auto tags = [](std::string_view t) {
      std::uint64_t n = 0;
      for (std::size_t at = t.find(kTag); at != std::string_view::npos; at = t.find(kTag, at + 1)) ++n;
      return n;
    };
    const std::uint64_t own = tags(std::string_view(whole).substr(text_from, text_to - text_from));
    content = masker.redact(part);
    const std::uint64_t shown = tags(content.text);
    content.count = shown > own ? shown - own : 0;
    content.kinds = around.kinds;
    secure_wipe(part);
  }
  secure_wipe(whole);
  secure_wipe(around.text);
  secure_wipe(slice.bytes);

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
  const std::optional<std::uint64_t> asked = optional_u64(arguments, "limit");
  const std::size_t limit =
      asked ? static_cast<std::size_t>(clamp_count(asked, kMaxListEntries, kMaxListEntries)) : kWholeListEntries;
  const std::size_t max_bytes = asked ? kMaxListBytes : kWholeListBytes;
  const SessionMasker masker = masker_for(id);
  const std::string description = masker.redact("sftp_list " + path + (cursor ? " (next page)" : "")).text;
  const StrictApprovalOutcome approval =
      co_await ensure_strict_session_approval(host, id, call, description, description);

  ListingPage page;
  try {
    page = co_await services_.sessions->sftp_list_page(id, path, std::move(cursor), limit, max_bytes);
  } catch (const ssh::SshException& e) {
    detail::fail_ssh(e);
  }
  const bool more = page.cursor.has_value();

  protocol::NewAuditLogEntry row =
      call.row(description, detail::risk_of(approval), detail::decision_of(approval), host, id);
  // The audit log is read by people who never saw the call: a path carrying a secret is masked
  // in the preview as it is in the raw input.
  row.output_preview = detail::preview(masker
                                           .redact("listed " + std::to_string(page.entries.size()) + " entries in " +
                                                   path + (more ? " (more follow)" : ""))
                                           .text);
  co_await record_audit(std::move(row));

  const std::size_t count = page.entries.size();
  Value list = Value::array();
  for (const auto& e : page.entries) list.push_back(protocol::encode(e));
  Value result = Value::object();
  result["count"] = count;
  result["cursor"] = page.cursor ? Value(std::move(*page.cursor)) : Value(nullptr);
  result["entries"] = std::move(list);
  // A caller that reads only the entries is told in words too that these are not all of them.
  result["more"] = more;
  if (more)
    result["note"] = "These " + std::to_string(count) + " entries are not the whole folder, and are sorted among " +
                     "themselves only: more follow. Call sftp_list again with the same path and this 'cursor' for " +
                     "the next ones.";
  result["path"] = std::move(path);
  co_return result;
}

}  // namespace quarrin::mcp
