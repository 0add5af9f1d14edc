// The audit log's local export forms.
#include "quarrin/app/oversight/audit_export.hpp"

#include <functional>
#include <utility>
#include <vector>

#include "quarrin/app/support/language.hpp"
#include "quarrin/base/json_string.hpp"

namespace quarrin::app::oversight {

namespace {

constexpr std::string_view kCsvHeader =
    "id,timestamp_ms,client_name,transport,tool_name,host_id,host_name,host_env,session_id,risk_level,decision,"
    "exit_code,duration_ms,redacted_count,raw_input,output_preview";

// The export has always escaped "/" too.
constexpr json::StringStyle kExportStrings{.escape_solidus = true};

template <class N>
std::string number(const std::optional<N>& n) {
  return n ? std::to_string(*n) : std::string();
}

}  // namespace

std::string csv_text_field(std::string_view text) {
  std::string out;
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) out += '\'';
  out += text;
  if (out.find_first_of(",\"\n\r") == std::string::npos) return out;
  std::string quoted = "\"";
  for (char c : out) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string audit_csv(std::span<const McpAuditLogItem> items) {
  std::string out(kCsvHeader);
  auto text = [](const std::optional<std::string>& s) { return s ? csv_text_field(*s) : std::string(); };
  for (const auto& i : items) {
    out += '\n';
    out += std::to_string(i.id) + ',' + std::to_string(i.timestamp_ms) + ',';
    out += csv_text_field(i.client_name) + ',' + csv_text_field(i.transport) + ',' + csv_text_field(i.tool_name) + ',';
    out += text(i.host_id) + ',' + text(i.host_name) + ',' + text(i.host_env) + ',' + text(i.session_id) + ',';
    out += std::string(wire_name(i.risk_level)) + ',' + std::string(wire_name(i.decision)) + ',';
    out += number(i.exit_code) + ',' + number(i.duration_ms) + ',' + std::to_string(i.redacted_count) + ',';
    out += csv_text_field(i.raw_input) + ',' + text(i.output_preview);
  }
  return out;
}

std::string audit_json(std::span<const McpAuditLogItem> items) {
  if (items.empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t n = 0; n < items.size(); ++n) {
    const McpAuditLogItem& i = items[n];
    // Sorted by name; absent optional members are left out.
    std::vector<std::pair<std::string_view, std::function<void(std::string&)>>> members;
    auto text = [](std::string_view s) { return [s](std::string& o) { json::write_string(o, s, kExportStrings); }; };
    auto integer = [](std::int64_t v) { return [v](std::string& o) { o += std::to_string(v); }; };
    members.emplace_back("client_name", text(i.client_name));
    members.emplace_back("decision", text(wire_name(i.decision)));
    if (i.duration_ms) members.emplace_back("duration_ms", integer(*i.duration_ms));
    if (i.exit_code) members.emplace_back("exit_code", integer(*i.exit_code));
    if (i.host_env) members.emplace_back("host_env", text(*i.host_env));
    if (i.host_id) members.emplace_back("host_id", text(*i.host_id));
    if (i.host_name) members.emplace_back("host_name", text(*i.host_name));
    members.emplace_back("id", integer(i.id));
    if (i.output_preview) members.emplace_back("output_preview", text(*i.output_preview));
    members.emplace_back("raw_input", text(i.raw_input));
    members.emplace_back("redacted_count", integer(i.redacted_count));
    members.emplace_back("risk_level", text(wire_name(i.risk_level)));
    if (i.session_id) members.emplace_back("session_id", text(*i.session_id));
    members.emplace_back("timestamp_ms", integer(i.timestamp_ms));
    members.emplace_back("tool_name", text(i.tool_name));
    members.emplace_back("transport", text(i.transport));
    out += "  {\n";
    for (std::size_t m = 0; m < members.size(); ++m) {
      out += "    ";
      json::write_string(out, members[m].first, kExportStrings);
      out += " : ";
      members[m].second(out);
      out += m + 1 < members.size() ? ",\n" : "\n";
    }
    out += n + 1 < items.size() ? "  },\n" : "  }\n";
  }
  out += "]";
  return out;
}

std::string serialize_audit(std::span<const McpAuditLogItem> items, AuditExportFormat format) {
  return format == AuditExportFormat::Csv ? audit_csv(items) : audit_json(items);
}

bool use_daemon_export(bool connected, bool search_active) noexcept { return connected && !search_active; }

std::string export_dialog_title(AuditExportFormat format, const LanguageStore& l) {
  return l.t("Export MCP Audit Logs (", "导出 MCP 审计日志 (") +
         std::string(format == AuditExportFormat::Csv ? "CSV" : "JSON") + ")";
}

std::string export_file_name(AuditExportFormat format) { return "quarrin-audit." + std::string(wire_name(format)); }

std::string exported_toast(const std::string& file_name) {
  return TL("Exported audit logs to ", "审计日志已导出到 ") + file_name;
}

std::string export_failed_toast(const std::string& error) { return TL("Export failed: ", "导出失败：") + error; }

}  // namespace quarrin::app::oversight
