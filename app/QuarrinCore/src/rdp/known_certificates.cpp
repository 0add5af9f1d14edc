#include "quarrin/app/rdp/known_certificates.hpp"

#include <fstream>
#include <sstream>

#include "quarrin/app/support/local_files.hpp"
#include "quarrin/app/records/rpc.hpp"
#include "quarrin/base/log.hpp"

namespace quarrin::app {

namespace {

constexpr std::size_t kMaxFileBytes = 1024 * 1024;

std::string trim_blanks_and_line_ends(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(first, last - first + 1));
}

void read_table(const JsonValue& root, const char* name, std::map<std::string, std::string>& into) {
  const auto it = root.find(name);
  if (it == root.end() || !it->is_object()) return;
  for (const auto& [key, value] : it->items()) {
    if (value.is_string() && !value.get_ref<const std::string&>().empty()) into[key] = value.get<std::string>();
  }
}

}  // namespace

RdpKnownCertificates::RdpKnownCertificates(std::filesystem::path file) : file_(std::move(file)) {}

std::string RdpKnownCertificates::key(const Target& target) {
  std::string host = trim_blanks_and_line_ends(target.hostname);
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
  return host + ":" + std::to_string(target.port);
}

void RdpKnownCertificates::load() const {
  if (loaded_) return;
  loaded_ = true;
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string text = bytes.str();
  if (text.size() > kMaxFileBytes) return;
  const JsonValue root = JsonValue::parse(text, nullptr, false);
  if (!root.is_object()) {
    log::get("quarrin_app::rdp")->warn("{} is not a JSON object; no remembered RDP certificates", file_.string());
    return;
  }
  read_table(root, "servers", servers_);
  read_table(root, "gateways", gateways_);
}

std::optional<std::string> RdpKnownCertificates::pin(const Target& target, bool gateway) const {
  load();
  const auto& table = gateway ? gateways_ : servers_;
  const auto it = table.find(key(target));
  if (it == table.end()) return std::nullopt;
  return it->second;
}

void RdpKnownCertificates::remember(const Target& target, std::string_view sha256, bool gateway) {
  const std::string fingerprint = trim_blanks_and_line_ends(sha256);
  if (trim_blanks_and_line_ends(target.hostname).empty() || fingerprint.empty()) return;
  load();
  (gateway ? gateways_ : servers_)[key(target)] = fingerprint;
  JsonValue root = JsonValue::object();
  root["servers"] = servers_;
  root["gateways"] = gateways_;
  if (auto error = local_files::write_private_file(file_.string(), root.dump(2) + "\n"))
    log::get("quarrin_app::rdp")->warn("remembered RDP certificate kept for this run only: {}", *error);
}

}  // namespace quarrin::app
