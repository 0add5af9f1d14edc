#pragma once
// Display forms of launch input: what a log line, a dry run or an error message may show. A
// URL keeps its scheme, user, host, port, path and harmless query values; passwords,
// sensitive query values and peer one-time codes become "[REDACTED]", the fragment is dropped,
// and a JumpServer link is shown as "jms://[REDACTED]". None of these fail.
#include <optional>
#include <string>
#include <string_view>

#include "quarrin/base/secret.hpp"

namespace quarrin::launch {

inline constexpr std::string_view kRedacted = "[REDACTED]";

std::string redact_url_for_display(std::string_view url);
// "code:[REDACTED]" for an address naming a peer by one-time code, else the address with any
// password in it replaced (redact_proxy_password).
std::optional<SecretString> redact_proxy_addr_opt(const std::optional<SecretString>& address);
// A proxy address with its password shown as "[REDACTED]": "socks5://user:[REDACTED]@proxy:1080".
std::string redact_proxy_password(std::string_view address);
bool is_sensitive_launch_query_key(std::string_view key);
// A path or URL for an error message: URLs as redact_url_for_display shows them; otherwise
// each '/' segment is kept only when it is a word of the launch vocabulary or a device id.
std::string redact_untrusted_path_for_error(std::string_view text);

struct LaunchSocketWireRequest;
// Display names and badges as a person reads them: characters that draw nothing (zero-width,
// direction controls) written visibly as "<U+202E>", so a name cannot disguise what it names.
// The parsers' entry points call it; the display command quotes them itself.
void show_hidden_characters(LaunchSocketWireRequest& request);

}  // namespace quarrin::launch
