#pragma once
// The audit log's export texts. There is one layout whoever writes it: the daemon's
// `audit.export` and the application's export of the entries it shows (while a search narrows
// the list) write the same file, so what reads one reads the other.
//
// CSV: the header line, then one line per row, the nineteen fields in record order separated by
// commas; every line, the last included, ends with a carriage return and a line feed. Numbers are
// written bare (absent ones as empty fields); a text field holding a comma, a double quote, a line
// feed or a carriage return is quoted with its quotes doubled, and one a spreadsheet would run as
// a formula (leading '=', '+', '-', '@', tab or carriage return) gets a leading "'" first: these
// texts come from AI clients. An absent text is an empty field.
// JSON: an array of the rows' objects, keys in record order, absent values null, two spaces of
// indentation per level; no rows is "[]".
// `chain` is what the log's seals said of the row when it was read ("intact", "changed",
// "removed_after"): an export of a log changed outside Quarrin says where. The last two fields
// name the quarrin-core that wrote the row: its pid, and whether an application that proved its
// key was attached ("true", "false"; both empty for rows of older versions).
#include <span>
#include <string>
#include <string_view>

#include "quarrin/protocol/models/oversight.hpp"

namespace quarrin::protocol {

inline constexpr std::string_view kAuditCsvHeader =
    "id,timestamp_ms,client_name,transport,tool_name,host_id,host_name,host_env,session_id,raw_input,risk_level,"
    "decision,exit_code,duration_ms,output_preview,redacted_count,chain,daemon_pid,daemon_keyed,time_runs_back\r\n";

// One CSV text field as the export writes it.
std::string audit_csv_field(std::string_view text);
// One row's line, its line end included.
std::string audit_csv_line(const McpAuditLog& row);
std::string audit_csv(std::span<const McpAuditLog> rows);
std::string audit_json(std::span<const McpAuditLog> rows);
std::string audit_export_text(std::span<const McpAuditLog> rows, AuditExportFormat format);

}  // namespace quarrin::protocol
