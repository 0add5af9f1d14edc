/*
 * Decides whether an external launch request counts as trusted, from a list of host entries held
 * in the launch settings, and converts those settings to and from JSON. The constructor loads the
 * stored record; adding or removing an entry edits a copy and passes it to set_settings, which
 * saves it and then notifies listeners. Entries and request hosts go through the same normalising
 * before they are compared. Stored entries are checked again at each match, so one that breaks the
 * rules has no effect even if it is in the record.
 */
#include "quarrin/app/launch/launch_policy.hpp"

#include <algorithm>
#include <array>

#include "quarrin/app/launch_input/launch_checks.hpp"
#include "quarrin/base/json.hpp"
#include "quarrin/base/text.hpp"

namespace quarrin::app {

namespace {

// Names under which anybody may register or publish a host, so that trusting one would trust
// strangers: 11 top-level domains; 7 special-use and infrastructure names; 1 mesh VPN's private
// zone; 18 country registration domains (United Kingdom, Australia, Japan, China, Hong Kong,
// Taiwan, Singapore, Brazil); 12 shared hosting, serverless and delivery platforms; 3 public
// tunnelling services; 3 wildcard-DNS services that resolve any name to an address inside it.
constexpr std::array<std::string_view, 55> kPublicSuffixes{
    // top-level domains
    "com", "net", "org", "io", "dev", "app", "co", "me", "ai", "cloud", "xyz",
    // special use
    "local", "localhost", "internal", "invalid", "example", "test", "arpa",
    // a mesh VPN's private zone
    "ts.net",
    // country registration domains
    "co.uk", "org.uk", "ac.uk", "gov.uk", "com.au", "net.au", "org.au", "co.jp", "ne.jp", "or.jp", "ac.jp", "com.cn",
    "net.cn", "org.cn", "com.hk", "com.tw", "com.sg", "com.br",
    // hosting, serverless and delivery platforms
    "github.io", "gitlab.io", "herokuapp.com", "vercel.app", "netlify.app", "pages.dev", "workers.dev",
    "azurewebsites.net", "cloudfront.net", "appspot.com", "firebaseapp.com", "web.app",
    // tunnelling services
    "ngrok.io", "ngrok-free.app", "trycloudflare.com",
    // wildcard DNS
    "nip.io", "sslip.io", "xip.io"};

std::string_view trim(std::string_view s) noexcept { return text::trim(s); }
// Absent, empty and all-blank values count alike. A false result also proves that the optional
// holds a value, which callers rely on before they dereference it.
bool blank(const std::optional<std::string>& s) { return !s || trim(*s).empty(); }

// Keeps empty pieces: "a..b" gives "a", "" and "b", and an empty text gives one empty piece. The
// callers need this to refuse doubled dots in a domain and empty hops in a jump list.
std::vector<std::string> split_keep_empty(std::string_view text, char separator) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const auto next = text.find(separator, at);
    out.emplace_back(text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return out;
    at = next + 1;
  }
}

// A proxy other than none or the product's own proxy at its default address.
bool has_custom_non_tovan_proxy(ProxyType type, const std::optional<std::string>& address) {
  // An address without a proxy type still counts as custom. A Tovan proxy is custom when a
  // non-blank address differs from the default, and other types are custom even with no address.
  const bool present = !blank(address);
  switch (type) {
    case ProxyType::None: return present;
    case ProxyType::Tovan: return present && trim(*address) != ExternalLaunchParser::kDefaultTovanProxyAddr;
    default: return true;
  }
}

// A host given with an optional port and user (a jump hop, a direct address): the normalised
// host, or none when it does not split or is empty.
std::optional<std::string> host_of(std::string_view given) {
  std::string_view piece = trim(given);
  // Cuts at the last '@', so a user part that itself contains '@' is dropped whole.
  if (const auto at = piece.rfind('@'); at != std::string_view::npos) piece = piece.substr(at + 1);
  try {
    const auto split = ExternalLaunchParser::split_host_and_optional_port(piece);
    std::string host = ExternalLaunchPolicyStore::normalize_candidate_host(split.host);
    if (host.empty()) return std::nullopt;
    return host;
  } catch (const ExternalLaunchError&) {
    // A host that cannot be split becomes none, which is_trusted treats as not trusted, so
    // malformed input leads to a question instead of an exception.
    return std::nullopt;
  }
}

}  // namespace

// The key strings are the stored format and must match those in decode_launch_settings. One
// renamed here alone would be missing on the next load, and its setting would fall back to the
// default.
std::string encode_launch_settings(const ExternalLaunchSettings& s) {
  json::Value v = json::Value::object();
  v["enable_external_url_launch"] = s.enable_external_url_launch;
  v["enable_jumpserver_direct"] = s.enable_jump_server_direct;
  v["enable_command_script_files"] = s.enable_command_script_files;
  v["auto_match_saved_hosts"] = s.auto_match_saved_hosts;
  v["use_tovan_proxy_by_default"] = s.use_tovan_proxy_by_default;
  v["hold_local_command_on_exit"] = s.hold_local_command_on_exit;
  v["trusted_domains"] = s.trusted_domains;
  return json::dump(v);
}

// A missing key keeps the default of its field, and unknown keys are ignored, so records with
// fewer or more keys still load. A json::Error at any point discards the whole record, so callers
// do not receive half-read settings.
std::optional<ExternalLaunchSettings> decode_launch_settings(std::string_view bytes) {
  try {
    const json::Value v = json::parse_strict(bytes);
    if (!v.is_object()) return std::nullopt;
    ExternalLaunchSettings s;
    auto flag = [&](const char* key, bool& into) {
      if (const auto it = v.find(key); it != v.end()) into = json::decode<bool>(*it);
    };
    flag("enable_external_url_launch", s.enable_external_url_launch);
    flag("enable_jumpserver_direct", s.enable_jump_server_direct);
    flag("enable_command_script_files", s.enable_command_script_files);
    flag("auto_match_saved_hosts", s.auto_match_saved_hosts);
    flag("use_tovan_proxy_by_default", s.use_tovan_proxy_by_default);
    flag("hold_local_command_on_exit", s.hold_local_command_on_exit);
    // Entries are taken as stored, without checking; matches_any_trusted_entry normalises them
    // when they are used.
    if (const auto it = v.find("trusted_domains"); it != v.end()) {
      s.trusted_domains = json::decode<std::vector<std::string>>(*it);
    }
    return s;
  } catch (const json::Error&) {
    return std::nullopt;
  }
}

ExternalLaunchPolicyStore::ExternalLaunchPolicyStore(std::shared_ptr<SettingsStore> defaults, std::string storage_key)
    : defaults_(std::move(defaults)), storage_key_(std::move(storage_key)) {
  // With no record, or one that cannot be decoded, settings_ keeps its defaults. Nothing is
  // written back here, so an unreadable record stays in the store until settings are next changed.
  if (const auto stored = defaults_->data(storage_key_)) {
    if (auto read = decode_launch_settings(*stored)) settings_ = std::move(*read);
  }
}

// Equal settings cause neither a write nor a notification. The member is assigned first because
// save encodes settings_, and listeners run last, after the new record has been handed to the
// store.
void ExternalLaunchPolicyStore::set_settings(ExternalLaunchSettings settings) {
  if (settings == settings_) return;
  settings_ = std::move(settings);
  save();
  changed_.notify(settings_);
}

void ExternalLaunchPolicyStore::save() { defaults_->set_data(storage_key_, encode_launch_settings(settings_)); }

// Gives the one spelling used for comparing: " DB.Corp.Example. " becomes "db.corp.example" and
// "[FE80::1]" becomes "fe80::1". Input such as "..." ends up empty, so callers must test for that.
std::string ExternalLaunchPolicyStore::normalize_candidate_host(std::string_view text_in) {
  std::string host = text::ascii_lower(trim(text_in));
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

// Compares the whole name, so "com" is found but "corp.com" is not. The table is lower case, and
// the argument must already be normalised.
bool ExternalLaunchPolicyStore::is_public_suffix(std::string_view normalized) {
  return std::find(kPublicSuffixes.begin(), kPublicSuffixes.end(), normalized) != kPublicSuffixes.end();
}

bool ExternalLaunchPolicyStore::is_ipv4_literal(std::string_view text_in) {
  const auto pieces = split_keep_empty(text_in, '.');
  if (pieces.size() != 4) return false;
  return std::all_of(pieces.begin(), pieces.end(), [](const std::string& p) {
    const auto n = text::parse_decimal(p, 255);
    return !p.empty() && p.front() != '+' && n.has_value();
  });
}

// Returns the form in which an entry is stored and compared, or none if it would be too broad or
// malformed. "*.Corp.Example." becomes "*.corp.example". The result keeps its "*." prefix, by
// which matches_any_trusted_entry tells the two kinds apart.
std::optional<std::string> ExternalLaunchPolicyStore::normalize_trusted_entry(std::string_view text_in) {
  const std::string host = normalize_candidate_host(text_in);
  if (host.empty() || host == "*") return std::nullopt;
  if (host.starts_with("*.")) {
    const std::string suffix = host.substr(2);
    if (suffix.empty() || suffix.find('*') != std::string::npos || suffix.starts_with('.') ||
        suffix.find(':') != std::string::npos || is_ipv4_literal(suffix) || is_public_suffix(suffix))
      return std::nullopt;
    const auto labels = split_keep_empty(suffix, '.');
    // At least two labels are required, so "*.lan" is refused even though "lan" is not in the
    // suffix table. Empty labels, as in "*.a..b", are refused too.
    if (labels.size() < 2 || std::any_of(labels.begin(), labels.end(), [](const std::string& l) { return l.empty(); }))
      return std::nullopt;
    return "*." + suffix;
  }
  // An exact entry may be an address or a single label such as "buildbox", but a name from the
  // suffix table, "localhost" among them, is refused here as well.
  if (host.find('*') != std::string::npos || host.starts_with('.') || is_public_suffix(host)) return std::nullopt;
  return host;
}

bool ExternalLaunchPolicyStore::matches_any_trusted_entry(std::string_view host_in) const {
  if (settings_.trusted_domains.empty()) return false;
  const std::string host = normalize_candidate_host(host_in);
  if (host.empty()) return false;
  for (const auto& stored : settings_.trusted_domains) {
    const auto entry = normalize_trusted_entry(stored);
    if (!entry) continue;
    if (entry->starts_with("*.")) {
      // Keeping the leading dot ties the match to a label boundary: "db.corp.example" matches,
      // while "corp.example" itself and "mycorp.example" do not.
      const std::string_view suffix = std::string_view(*entry).substr(1);  // ".corp.example"
      // Addresses are kept out of wildcard matching, since their parts are not domain labels; they
      // can match an exact entry.
      if (!is_ipv4_literal(host) && host.find(':') == std::string::npos && host.ends_with(suffix)) return true;
    } else if (*entry == host) {
      return true;
    }
  }
  return false;
}

// Works from refusal: a request must pass the tests for its payload kind, and one that fits no
// kind handled below is not trusted.
bool ExternalLaunchPolicyStore::is_trusted(const ExternalLaunchRequest& request) const {
  if (request.risk != ExternalLaunchRisk::Low && request.risk != ExternalLaunchRisk::Medium) return false;
  // Low risk requests from the CLI socket are judged by their payload fields alone. Each branch
  // returns for them before the host, jump and gateway lookups, so the trusted list plays no part.
  const bool low_from_launcher =
      request.risk == ExternalLaunchRisk::Low && request.origin == ExternalLaunchOrigin::CliSocket;

  // The connection host, and the trust target when it names another host.
  const auto hosts_trusted = [&](std::string_view hostname) {
    // When the request names a separate trust target, both names must be on the list; trusting one
    // does not vouch for the other. A blank target, or one equal to the host, adds no condition.
    const std::string host = normalize_candidate_host(hostname);
    if (host.empty() || !matches_any_trusted_entry(host)) return false;
    if (request.target_host_for_trust) {
      const std::string target = normalize_candidate_host(*request.target_host_for_trust);
      if (!target.empty() && target != host && !matches_any_trusted_entry(target)) return false;
    }
    return true;
  };

  if (const auto* ssh = std::get_if<EphemeralSshLaunchSpec>(&request.payload)) {
    const bool risky = !blank(ssh->private_key_path);
    const bool custom = has_custom_non_tovan_proxy(ssh->proxy_type, ssh->proxy_addr);
    if (low_from_launcher) return !risky && !custom;
    if (risky || custom || !hosts_trusted(ssh->hostname)) return false;
    // "none" is how ssh spells no jump host, so it is accepted like an absent value.
    if (blank(ssh->jump_spec) || text::iequals_ascii(trim(*ssh->jump_spec), "none")) return true;
    for (const auto& piece : split_keep_empty(trim(*ssh->jump_spec), ',')) {
      const std::string_view hop = trim(piece);
      if (hop.empty() || hop.starts_with('-')) return false;
      const auto host = host_of(hop);
      if (!host || !matches_any_trusted_entry(*host)) return false;
    }
    return true;
  }
  if (const auto* rdp = std::get_if<EphemeralRdpLaunchSpec>(&request.payload)) {
    const RdpConfig& c = rdp->rdp_config;
    const bool risky = !blank(c.shared_folder_path) || !blank(c.alternate_shell);
    const bool custom = has_custom_non_tovan_proxy(rdp->proxy_type, rdp->proxy_addr);
    if (low_from_launcher) return !risky && !custom;
    if (risky || custom || !hosts_trusted(rdp->hostname)) return false;
    // Usage methods 0 and 4 skip the gateway check. An absent method does not, so a named gateway
    // without one must be on the list.
    if (blank(c.gateway_hostname) ||
        (c.gateway_usage_method && (*c.gateway_usage_method == 0 || *c.gateway_usage_method == 4)))
      return true;
    const std::string gateway = normalize_candidate_host(trim(*c.gateway_hostname));
    return !gateway.empty() && matches_any_trusted_entry(gateway);
  }
  if (const auto* peer = std::get_if<EphemeralBrisleLaunchSpec>(&request.payload)) {
    // This test and the passcode test come before the launcher shortcut, so one-time codes and
    // requests carrying a passcode are refused whatever their origin.
    if (peer->target_kind == BrisleTargetKind::EphemeralCode) return false;
    if (peer->passcode && !trim(peer->passcode->view()).empty()) return false;
    if (low_from_launcher) return true;
    if (peer->target_kind == BrisleTargetKind::DeviceId) {
      // Device ids share the list with host names and follow the same normalising and matching
      // rules.
      return peer->device_id && matches_any_trusted_entry(*peer->device_id);
    }
    if (!peer->direct_addr) return false;
    try {
      const auto split = ExternalLaunchParser::split_host_and_optional_port(*peer->direct_addr);
      const std::string host = normalize_candidate_host(split.host);
      return !host.empty() && matches_any_trusted_entry(host);
    } catch (const ExternalLaunchError&) {
      return false;
    }
  }
  return false;  // local commands and JumpServer tokens always ask
}

// Returns the normalised entry both when it is added and when it was there already, and none when
// the text is refused. Duplicates are found by normalised form, so "DB.corp.example." is not added
// beside "db.corp.example".
std::optional<std::string> ExternalLaunchPolicyStore::add_trusted_domain(std::string_view text_in) {
  auto entry = normalize_trusted_entry(text_in);
  if (!entry) return std::nullopt;
  for (const auto& stored : settings_.trusted_domains) {
    if (normalize_trusted_entry(stored) == entry) return entry;
  }
  // The edit is made on a copy because set_settings compares its argument with settings_. Changed
  // in place, the two would be equal and nothing would be saved.
  ExternalLaunchSettings next = settings_;
  next.trusted_domains.push_back(*entry);
  set_settings(std::move(next));
  return entry;
}

void ExternalLaunchPolicyStore::remove_trusted_domain(std::string_view text_in) {
  const auto normalized = normalize_trusted_entry(text_in);
  const std::string_view trimmed = trim(text_in);
  ExternalLaunchSettings next = settings_;
  // The raw and trimmed comparisons allow an entry that the rules refuse, such as a stored
  // "*.com", to be removed by its own text. The check on normalized matters: two empty optionals
  // compare equal, so without it one refused text would erase all refused entries.
  std::erase_if(next.trusted_domains, [&](const std::string& stored) {
    return stored == text_in || stored == trimmed || (normalized && normalize_trusted_entry(stored) == normalized);
  });
  if (next.trusted_domains.size() != settings_.trusted_domains.size()) set_settings(std::move(next));
}

}  // namespace quarrin::app
