// The product's own quarrin: links: ssh, sftp and rdp rewritten for their URL parsers, a
// local program (exec), described for the application to confirm and never run here, and a
// peer desktop (brisle).
#include "internal.hpp"
#include "quarrin/base/json.hpp"
#include "quarrin/launch/redact.hpp"
#include "quarrin/launch/validate.hpp"

namespace quarrin::launch {

using namespace detail;

namespace {

// Dialect tag shared by the builders and parsers below, so requests from any of these links carry
// the same one.
constexpr std::string_view kNative = "native";

// Strings of a JSON array given as "args"; anything else adds nothing.
void append_json_args(std::string_view text, std::vector<Text>& out) {
  json::Value v;
  try {
    v = json::parse_strict(text);
  } catch (const json::Error&) {
    // A parse failure leaves out untouched, and the link goes on without these arguments.
    return;
  }
  // Gathered apart from out so the array counts as a whole: ["a", 1] adds nothing, not even "a".
  std::vector<Text> strings;
  bool all_strings = v.is_array();
  if (all_strings) {
    for (const auto& e : v) {
      if (!e.is_string()) {
        all_strings = false;
        break;
      }
      strings.emplace_back(e.get_ref<const std::string&>());
    }
  }
  // Comes before the early return so that a rejected array is wiped as well.
  json::wipe(v);
  if (!all_strings) return;
  for (auto& s : strings) out.push_back(std::move(s));
}

// Builds a local command from the link. The executable comes from the path, else executable or
// program, else the first word of cmd or command; whichever source wins goes through the same
// checks before a request is built.
LaunchSocketWireRequest parse_exec(std::string_view url, std::string_view path, std::string_view query_text,
                                   std::string_view origin) {
  std::vector<Text> arguments;
  QueryMap map;
  // Each repeated arg adds one argument, while for other keys a later value replaces an earlier
  // one. Values from args follow those of arg, wherever args stands in the link.
  for (auto& [key, value] : parse_query_pairs(query_text)) {
    if (key == "arg") {
      arguments.push_back(std::move(value));
    } else {
      map.insert_or_assign(std::move(key), std::move(value));
    }
  }
  if (const SecretString* args = query_get(map, "args")) append_json_args(args->view(), arguments);

  std::string executable;
  std::string_view trimmed = path;
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  // Slashes were trimmed before decoding, so an encoded leading slash survives:
  // exec/%2Fusr%2Fbin%2Ftop gives /usr/bin/top.
  if (std::string decoded = percent_decode(trimmed); !decoded.empty()) {
    executable = std::move(decoded);
  } else if (const SecretString* exe = query_first(map, {"executable", "program"})) {
    executable = str(exe);
  } else if (const SecretString* cmd = query_first(map, {"cmd", "command"})) {
    std::vector<std::string> words = split_simple_command_line(cmd->view());
    if (words.empty()) throw Error::malformed("quarrin://exec requires a non-empty command");
    executable = words.front();
    // With cmd "top -d 5" the executable is top and the arguments are -d and 5. The words after
    // the first are used only if neither arg nor args supplied an argument.
    if (arguments.empty()) {
      for (std::size_t i = 1; i < words.size(); ++i) arguments.emplace_back(words[i]);
    }
  } else {
    throw Error::malformed("quarrin://exec requires executable or cmd parameter");
  }
  validate_executable(executable);
  for (const auto& a : arguments) {
    if (textkit::has_control(a.view())) throw Error::malformed("control characters are forbidden in exec argument");
  }
  // A link is never the user's own command line.
  refuse_local_code_in_command(executable, views_of(arguments));

  LaunchLocalCommandWireSpec command;
  if (const SecretString* cwd = query_get(map, "cwd"); !empty(cwd)) {
    command.working_directory = Text(validate_safe_path_arg(cwd->view()));
  }
  command.hold_on_exit = is_yes(query_get(map, "hold"));
  // Formatted from the very arguments being handed over, so it must come before they are moved out
  // below.
  command.display_command = Text(textkit::format_display_command(executable, arguments));
  const SecretString* name = query_get(map, "name");
  // A blank name falls back to the last part of the executable, such as top for /usr/bin/top.
  command.display_name = blank(name) ? Text(program_basename(executable)) : *name;
  if (const SecretString* badge = query_get(map, "badge"); !blank(badge)) command.badge_label = *badge;
  command.executable = Text(executable);
  command.arguments = std::move(arguments);

  LaunchSocketWireRequest request = make_request(origin, kNative, "local_command");
  request.url = Text(url);
  request.local_command = std::move(command);
  return request;
}

// Accepts a mode, a mode followed by a target, or a target alone as the path; the target and other
// settings may also come from the query.
LaunchSocketWireRequest parse_peer(std::string_view url, std::string_view path, std::string_view query_text,
                                   std::string_view origin) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto unsupported_path = [&] {
    return Error::unsupported("quarrin://brisle/" + redact_untrusted_path_for_error(path));
  };
  // Stays in force when the path is empty or holds just a target.
  std::string mode = "pty";
  // The segment may be a one-time code: decoded into wiping storage.
  std::optional<SecretString> segment;
  if (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view first = text::trim(path.substr(0, slash));
    std::string_view remainder = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    while (!remainder.empty() && remainder.front() == '/') remainder.remove_prefix(1);
    while (!remainder.empty() && remainder.back() == '/') remainder.remove_suffix(1);
    const std::string word = text::ascii_lower(first);
    if (one_of(word, {"pty", "terminal", "ssh", "rdp", "sftp", "forward"})) {
      // terminal is another word for pty, so terminal/abc gives mode pty and segment abc. A
      // further literal slash in the remainder is refused.
      mode = word == "terminal" ? "pty" : word;
      if (remainder.find('/') != std::string_view::npos) throw unsupported_path();
      if (!remainder.empty()) segment = percent_decode_secret(remainder);
    } else {
      if (!remainder.empty()) throw unsupported_path();
      SecretString decoded = percent_decode_secret(first);
      // Without a mode word the single segment must pass as a device id or as a one-time code;
      // either is enough.
      const bool target = accepts([&] { return validate_brisle_device_id(decoded.view()); }) ||
                          accepts([&] { return validate_brisle_ephemeral_code(decoded.view()); });
      if (!target) {
        // The segment may be a mistyped one-time code: never quoted.
        if (decoded.view().starts_with('-') || textkit::has_control(decoded.view())) {
          throw Error::unsafe_host(kRedacted);
        }
        throw Error::unsupported("quarrin://brisle/" + redact_untrusted_path_for_error(first));
      }
      segment = std::move(decoded);
    }
  }
  const QueryMap query = parse_query_map(query_text);
  // Without a path segment nullopt is passed, which leaves the query to name the peer.
  const BrislePeerTarget peer =
      extract_brisle_peer_from_query(query, segment ? std::optional<std::string_view>(segment->view()) : std::nullopt);
  return build_brisle_wire_request_with_peer(url, origin, kNative, mode, peer, query);
}

}  // namespace

// Splits the link into action, path and query and picks the parser by action. For
// //ssh/alice@host:22?x=1 the action is ssh, and the SSH parser gets //alice@host:22?x=1 along
// with the untouched url.
LaunchSocketWireRequest parse_quarrin_url(std::string_view url, std::string_view rest, std::string_view origin) {
  if (rest.starts_with("//")) rest.remove_prefix(2);
  const auto q = rest.find('?');
  const std::string_view head = rest.substr(0, q);
  // Kept optional so that a link ending in a bare question mark differs from one without a query.
  const std::optional<std::string_view> query =
      q == std::string_view::npos ? std::nullopt : std::optional(rest.substr(q + 1));
  // Searched in head, not rest, so a slash in the query cannot split the action: exec?cwd=/tmp has
  // action exec and an empty path.
  const auto slash = head.find('/');
  const std::string_view action_text = head.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : head.substr(slash + 1);
  const std::string action = text::ascii_lower(action_text);

  if (one_of(action, {"ssh", "sftp", "rdp"})) {
    // The rewritten link may carry a password: it is wiping storage too.
    SecretString remainder;
    if (!path.empty()) {
      remainder.append("//");
      remainder.append(path);
    }
    if (query) {
      remainder.push_back('?');
      remainder.append(*query);
    }
    // The view points into remainder, which lives until this function returns.
    if (action == "rdp") return parse_rdp_url(url, remainder.view(), origin, kNative);
    return parse_ssh_family_url(url, remainder.view(), origin, kNative, action == "sftp", std::nullopt);
  }
  if (action == "exec") return parse_exec(url, path, query.value_or(""), origin);
  if (action == "brisle") return parse_peer(url, path, query.value_or(""), origin);
  // The unknown word comes straight from the link, so it is redacted before it enters the message.
  throw Error::unsupported("quarrin://" + redact_untrusted_path_for_error(action_text));
}

}  // namespace quarrin::launch
