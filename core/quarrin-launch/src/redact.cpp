/*
 * Produces display copies of launch links, proxy addresses, paths and records, with passwords,
 * tokens and one-time codes replaced by fixed marks. A link is cut into scheme, user information,
 * authority, path and query, and the helpers decide for each piece what may be seen; query keys
 * are judged by one shared test. The cutting works on plain text and tolerates bad escapes, so a
 * link the parsers refuse can still be displayed. Records are copied first and then overwritten
 * field by field, which leaves the source intact. Hidden characters in display names and badges
 * are instead made visible in place, in the request itself.
 */
#include "quarrin/launch/redact.hpp"

#include <array>
#include <vector>

#include "quarrin/base/text.hpp"
#include "quarrin/launch/error.hpp"
#include "quarrin/launch/records.hpp"
#include "quarrin/launch/textkit.hpp"
#include "quarrin/launch/url.hpp"
#include "quarrin/launch/validate.hpp"
#include "internal.hpp"

namespace quarrin::launch {

namespace {

constexpr std::string_view kRdpRedacted = "<redacted>";

// Uses the validator as a yes/no test. Only its parse error means no; other exceptions pass
// through.
bool is_device_id(std::string_view text) {
  try {
    (void)validate_brisle_device_id(text);
    return true;
  } catch (const LaunchParseError&) {
    return false;
  }
}

// A malformed escape does not stop the display: the text is then judged in its raw form.
std::string decode_or_raw(std::string_view text) {
  try {
    return percent_decode(text);
  } catch (const LaunchParseError&) {
    return std::string(text);
  }
}

// Empty pieces are kept, so "a//b" gives three, and empty text gives one empty piece. shown_path
// depends on this when it reads segments[0] without a check.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const auto next = text.find(sep, start);
    out.push_back(text.substr(start, next == std::string_view::npos ? text.npos : next - start));
    if (next == std::string_view::npos) return out;
    start = next + 1;
  }
}

// A user information reduced to its user, with ":[REDACTED]" when it carried a password.
std::string shown_user_info(std::string_view info) {
  const auto cut = info.find_first_of(";:");
  std::string shown(info.substr(0, cut));
  const auto colon = info.find(':');
  if (colon == std::string_view::npos) return shown;
  const auto semi = info.find(';');
  // A colon before any ';' starts the password, so "bob:pw" becomes "bob:[REDACTED]". After a ';'
  // the colon may belong to the options, so the WinSCP splitter decides. The options themselves
  // are left out of the result in either case.
  if (semi == std::string_view::npos || semi > colon) return shown + ":" + std::string(kRedacted);
  if (split_winscp_options_and_optional_password(info.substr(semi + 1)).second) {
    return shown + ":" + std::string(kRedacted);
  }
  return shown;
}

std::string shown_authority(std::string_view authority) {
  // The last '@' separates the host, so one inside the password stays hidden: "bob:p@ss@pc"
  // becomes "bob:[REDACTED]@pc".
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(authority);
  const std::string_view host = authority.substr(at + 1);
  return shown_user_info(authority.substr(0, at)) + "@" + std::string(host.substr(0, host.find('#')));
}

// A peer target in a link path is a one-time code unless it is a device id.
bool hide_target(std::string_view segment) {
  // Judged in decoded form, so an encoded device id is still recognised. An empty segment is not
  // hidden, since there is nothing in it.
  const std::string decoded = decode_or_raw(segment);
  return !decoded.empty() && !is_device_id(decoded);
}

std::string join(const std::vector<std::string>& segments, char sep) {
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) out += sep;
    out += segments[i];
  }
  return out;
}

// Where the target sits depends on scheme and authority, so each link form names the segment to
// hide. The other segments are copied as they are, which keeps the slashes in place.
std::string shown_path(std::string_view scheme, std::string_view authority, std::string_view path) {
  std::vector<std::string> segments;
  for (std::string_view s : split(path, '/')) segments.emplace_back(s);
  const std::string auth = text::ascii_lower(authority);
  // The bounds check lets the cases below ask for a segment the link may not have.
  const auto hide_at = [&](std::size_t i) {
    if (i < segments.size() && hide_target(segments[i])) segments[i] = std::string(kRedacted);
  };
  if (scheme == "brisle" && detail::one_of(auth, {"assist", "connect", "forward"})) {
    hide_at(0);
  } else if (scheme == "quarrin" && auth == "brisle") {
    const std::string first = text::ascii_lower(segments[0]);
    // With an action word first, the target is the second segment. After "node", "direct" or
    // "server" nothing is hidden, and with any other first word that word itself is treated as the
    // target.
    if (segments.size() > 1) {
      if (detail::one_of(first, {"pty", "ssh", "rdp", "sftp", "assist", "forward", "connect", "terminal"})) {
        hide_at(1);
      } else if (!detail::one_of(first, {"node", "direct", "server"})) {
        hide_at(0);
      }
    } else if (!detail::one_of(
                   text::ascii_lower(decode_or_raw(segments[0])),
                   {"pty", "ssh", "rdp", "sftp", "assist", "direct", "server", "forward", "connect", "terminal"})) {
      hide_at(0);
    }
  } else if ((scheme == "quarrin" && detail::one_of(auth, {"ssh", "sftp", "rdp"})) ||
             (scheme == "mobaxterm" && auth == "rdp")) {
    // These links carry the target's own authority as their first path segment.
    segments[0] = shown_authority(segments[0]);
  }
  return join(segments, '/');
}

// `separators` are '&', and for RDP settings ';' as well (their parser splits at both).
std::string shown_query(std::string_view query, std::string_view separators) {
  // Pieces and their separators are copied in order, so the query keeps its layout:
  // "user=bob&password=x" becomes "user=bob&password=[REDACTED]". The key is printed as written,
  // still encoded.
  std::string out;
  std::size_t start = 0;
  while (true) {
    const auto next = query.find_first_of(separators, start);
    const std::string_view piece = query.substr(start, next == std::string_view::npos ? query.npos : next - start);
    // The first '=' ends the key, so a value may contain more of them. A piece without '=' is
    // copied unchanged.
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out += piece;
    } else {
      const std::string_view key = piece.substr(0, eq);
      std::string key_text(key);
      for (char& c : key_text) {
        if (c == '+') c = ' ';
      }
      const std::string decoded_key = text::ascii_lower(text::trim(decode_or_raw(key_text)));
      // A peer may also be named by one-time code through "target" or a "code:" address. A
      // sensitive value is not even decoded: that copy would outlive the display.
      bool hidden = is_sensitive_launch_query_key(key);
      if (!hidden) {
        std::string value = decode_or_raw(piece.substr(eq + 1));
        const std::string_view v = text::trim(value);
        // The piece after '=' is passed on still encoded, because hide_target does its own
        // decoding; handing it `value` would decode twice.
        hidden = (v.size() >= 5 && text::iequals_ascii(v.substr(0, 5), "code:")) ||
                 (decoded_key == "target" && hide_target(piece.substr(eq + 1)));
        secure_wipe(value);
      }
      out += hidden ? std::string(key) + "=" + std::string(kRedacted) : std::string(piece);
    }
    if (next == std::string_view::npos) return out;
    out += query[next];
    start = next + 1;
  }
}

}  // namespace

// The key is decoded, trimmed and lowered before the tests, so "Pass%77ord" is recognised as
// "password".
bool is_sensitive_launch_query_key(std::string_view key) {
  std::string plus(key);
  for (char& c : plus) {
    if (c == '+') c = ' ';
  }
  std::string decoded;
  try {
    decoded = percent_decode(plus);
  } catch (const LaunchParseError&) {
    decoded = std::string(key);
  }
  const std::string k = text::ascii_lower(text::trim(decoded));
  // Long words match anywhere in the key, which covers names such as "gatewaypassword". The short
  // ones below must match exactly, because "ak" also occurs in "speaker" and "pass" in "bypass".
  for (std::string_view part :
       {"password", "passwd", "passcode", "passphrase", "secret", "token", "access_key", "accesskey"}) {
    if (k.find(part) != std::string::npos) return true;
  }
  return detail::one_of(k,
                        {"ak", "pwd", "pcb", "pass", "code", "ephemeral_code", "loadbalanceinfo", "load_balance_info",
                         "alternate_shell", "alternate shell", "brisle_passcode", "sorvane_access_key"});
}

// Text without a colon has no scheme and is returned unchanged. A jms link is replaced as a whole,
// without looking into its payload.
std::string redact_url_for_display(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  const std::string_view scheme_text = url.substr(0, colon);
  const std::string scheme = text::ascii_lower(scheme_text);
  if (scheme == "jms") return "jms://[REDACTED]";
  std::string_view rest = url.substr(colon + 1);
  std::string out = std::string(scheme_text) + ":";
  const bool rdp_like = scheme == "rdp" || scheme == "ms-rd";
  const std::string_view separators = rdp_like ? "&;" : "&";

  // Settings without a '?' have no authority or path, so the whole body is treated as a query.
  // Cutting "full%20address=s:pc;password=s:x" as a host would show the password. The leading
  // slashes are put back from the difference in length.
  if (rdp_like) {
    const std::string_view body = rest.substr(std::min(rest.find_first_not_of('/'), rest.size()));
    if (body.find('?') == std::string_view::npos && looks_like_rdp_kv_payload(body)) {
      return out + std::string(rest.substr(0, rest.size() - body.size())) + shown_query(body, separators);
    }
  }
  if (rest.starts_with("//")) {
    out += "//";
    rest.remove_prefix(2);
    // A password holding '/', '?' or '#' unencoded would show in part as a host, port or path:
    // the user information then runs to the last '@'. The product's links carry it after their
    // action word.
    std::string_view lead;
    if (scheme == "quarrin" || scheme == "mobaxterm") {
      const auto slash = rest.find('/');
      const std::string action = text::ascii_lower(rest.substr(0, slash));
      if (slash != std::string_view::npos && detail::one_of(action, {"ssh", "sftp", "rdp"}))
        lead = rest.substr(0, slash + 1);
    }
    if (const auto at = find_split_user_info(rest.substr(lead.size()))) {
      const std::string_view info = rest.substr(lead.size(), *at);
      out += std::string(lead) + std::string(info.substr(0, info.find_first_of(";:/?#"))) + ":" +
             std::string(kRedacted) + "@";
      rest.remove_prefix(lead.size() + *at + 1);
    }
  }
  // '?' is searched for before '/', so a slash inside the query does not start a path. A '#' ends
  // the piece it occurs in, and the remainder of that piece is dropped.
  const auto q = rest.find('?');
  const std::string_view before = rest.substr(0, q);
  std::optional<std::string_view> query;
  if (q != std::string_view::npos) {
    const std::string_view after = rest.substr(q + 1);
    query = after.substr(0, after.find('#'));
  }
  std::string_view authority = before;
  // Optional rather than merely empty, so that "pc/" keeps its slash and "pc" does not gain one.
  std::optional<std::string_view> path;
  if (const auto slash = before.find('/'); slash != std::string_view::npos) {
    authority = before.substr(0, slash);
    const std::string_view p = before.substr(slash + 1);
    path = p.substr(0, p.find('#'));
  } else {
    authority = before.substr(0, before.find('#'));
  }
  const std::string shown = shown_authority(authority);
  out += shown;
  // Appended piece by piece: GCC 12 warns (-Wrestrict) about "literal" + std::string inlined here.
  if (path) {
    out += '/';
    out += shown_path(scheme, shown, *path);
  }
  if (query) {
    out += '?';
    out += shown_query(*query, separators);
  }
  return out;
}

// A "code:" address is itself the secret and is replaced whole, in any letter case. Trimming
// serves this test alone; other addresses keep their blanks. An absent address stays absent.
std::optional<SecretString> redact_proxy_addr_opt(const std::optional<SecretString>& address) {
  if (!address) return std::nullopt;
  const std::string_view t = text::trim(address->view());
  if (t.size() >= 5 && text::iequals_ascii(t.substr(0, 5), "code:")) return SecretString("code:[REDACTED]");
  return SecretString(redact_proxy_password(address->view()));
}

std::string redact_proxy_password(std::string_view address) {
  const auto scheme = address.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const auto at = address.rfind('@');
  // An '@' that lies before the end of "://" is not user information, and at - start would wrap
  // around to a huge length.
  if (at == std::string_view::npos || at < start) return std::string(address);
  const std::string_view info = address.substr(start, at - start);
  const auto colon = info.find(':');
  if (colon == std::string_view::npos) return std::string(address);
  return std::string(address.substr(0, start)) + std::string(info.substr(0, colon)) + ":" + std::string(kRedacted) +
         std::string(address.substr(at));
}

// Touches display names and badge labels alone; hosts, users and other fields that are used to
// connect stay exactly as received. A text without hidden characters is not rewritten.
void show_hidden_characters(LaunchSocketWireRequest& request) {
  const auto show = [](Text& t) {
    if (textkit::any_code_point(t.view(), textkit::is_hidden_format)) t = Text(textkit::show_hidden_format(t.view()));
  };
  const auto show_opt = [&](OptText& t) {
    if (t) show(*t);
  };
  if (request.ssh) {
    show(request.ssh->display_name);
    show_opt(request.ssh->badge_label);
  }
  if (request.rdp) {
    show(request.rdp->display_name);
    show_opt(request.rdp->badge_label);
  }
  if (request.brisle) {
    show(request.brisle->display_name);
    show_opt(request.brisle->badge_label);
  }
  if (request.local_command) {
    show(request.local_command->display_name);
    show_opt(request.local_command->badge_label);
  }
}

// Works by permission: known words and valid device ids are shown and any other segment is hidden.
// Text containing "://" follows the rules for links instead.
std::string redact_untrusted_path_for_error(std::string_view text) {
  const std::string_view t = text::trim(text);
  if (t.empty()) return {};
  if (t.find("://") != std::string_view::npos) return redact_url_for_display(t);
  std::vector<std::string> out;
  for (std::string_view raw : split(t, '/')) {
    const std::string_view segment = text::trim(raw);
    if (segment.empty()) {
      // Empty segments are kept, so leading and doubled slashes survive the join. Nothing has been
      // decoded at this point, so skipping the wipe below is fine.
      out.emplace_back();
      continue;
    }
    // A segment may be a one-time code or a password: its decoded copies are wiped.
    std::string decoded = decode_or_raw(segment);
    std::string lower = text::ascii_lower(decoded);
    if (detail::one_of(lower, {"pty", "ssh", "rdp", "sftp", "node", "open", "exec", "assist", "direct", "server",
                               "import", "forward", "connect", "sorvane", "terminal", "brisle", "quarrin"})) {
      out.push_back(lower);
    } else if (is_device_id(decoded)) {
      // Shows the form returned by the validator, not the text as typed.
      out.push_back(validate_brisle_device_id(decoded));
    } else {
      out.emplace_back(kRedacted);
    }
    secure_wipe(decoded);
    secure_wipe(lower);
  }
  return join(out, '/');
}

// ---- display copies of the records ------------------------------------------------------------

namespace {
// An absent field stays absent, so the display copy still tells whether a secret was given.
void replace(OptText& field, std::string_view with) {
  if (field) field = Text(with);
}
}  // namespace

LaunchSshWireSpec LaunchSshWireSpec::redacted_clone() const {
  LaunchSshWireSpec copy = *this;
  replace(copy.password, kRedacted);
  replace(copy.passphrase, kRedacted);
  copy.proxy_addr = redact_proxy_addr_opt(proxy_addr);
  return copy;
}

// The copy first holds the real values and each secret is then overwritten. A new secret field has
// to be added here too, or it will appear in display output.
LaunchRdpWireSpec LaunchRdpWireSpec::redacted_clone() const {
  LaunchRdpWireSpec copy = *this;
  replace(copy.password, kRedacted);
  replace(copy.gateway_password, kRedacted);
  replace(copy.gateway_access_token, kRdpRedacted);
  replace(copy.load_balance_info, kRdpRedacted);
  replace(copy.pcb, kRdpRedacted);
  replace(copy.alternate_shell, kRdpRedacted);
  copy.proxy_addr = redact_proxy_addr_opt(proxy_addr);
  return copy;
}

LaunchBrisleWireSpec LaunchBrisleWireSpec::redacted_clone() const {
  LaunchBrisleWireSpec copy = *this;
  replace(copy.code, kRedacted);
  replace(copy.passcode, kRedacted);
  return copy;
}

LaunchSocketWireRequest LaunchSocketWireRequest::redacted_clone() const {
  LaunchSocketWireRequest copy = *this;
  // The link repeats what the specs hold, password included, so it needs its own redaction besides
  // that of the nested records.
  if (url) copy.url = Text(redact_url_for_display(url->view()));
  if (ssh) copy.ssh = ssh->redacted_clone();
  if (rdp) copy.rdp = rdp->redacted_clone();
  if (brisle) copy.brisle = brisle->redacted_clone();
  return copy;
}

}  // namespace quarrin::launch
