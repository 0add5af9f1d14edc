#pragma once
// Exporting the audit log: the daemon's own `audit.export` text while connected and no search
// narrows the list, otherwise the application's CSV or JSON of exactly the entries shown.
//
// Local CSV: the header line, then one line per entry (16 columns); a text field holding a comma,
// a quote, a line feed or a carriage return is quoted with quotes doubled; a text field beginning
// with '=', '+', '-', '@', a tab or a carriage return gets a leading "'" first, so that a
// spreadsheet never runs what an AI client wrote as a formula. Lines are joined by "\n", none
// after the last.
// Local JSON: an array of the entries' objects, members in sorted order, absent optional members
// left out, pretty-printed (two spaces per level, " : " between name and value), slashes written
// "\/".
#include <span>
#include <string>
#include <string_view>

#include "quarrin/app/records/records.hpp"

namespace quarrin::app {
class LanguageStore;
}

namespace quarrin::app::oversight {

std::string audit_csv(std::span<const McpAuditLogItem> items);
std::string audit_json(std::span<const McpAuditLogItem> items);
std::string serialize_audit(std::span<const McpAuditLogItem> items, AuditExportFormat format);

// One CSV text cell as the local form writes it.
std::string csv_text_field(std::string_view text);

// The daemon's export is used only while connected and without an active search.
bool use_daemon_export(bool connected, bool search_active) noexcept;

// "Export MCP Audit Logs (JSON)", "quarrin-audit.csv", ...
std::string export_dialog_title(AuditExportFormat format, const LanguageStore& language);
std::string export_file_name(AuditExportFormat format);
std::string exported_toast(const std::string& file_name);
std::string export_failed_toast(const std::string& error);

}  // namespace quarrin::app::oversight
