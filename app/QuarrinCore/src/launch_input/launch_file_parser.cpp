/*
 * Turns connection files into launch requests; nothing here starts a connection or a command.
 * parse_file picks a reader by extension: command scripts are only inspected on disk, while the
 * other kinds are read whole into wiping storage and go through parse_connection_file_bytes. The
 * .rdp and .xsh readers decode the text, gather its keys into a map, build a spec from them, then
 * validate it and assess its risk. Bookmarks yield a link that goes to the URL parser. Failures
 * are thrown as ExternalLaunchError, and several settings that are read but not applied come back
 * as notes in the request.
 */
#include "quarrin/app/launch_input/launch_file_parser.hpp"

#include <fcntl.h>
#include <iconv.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "quarrin/app/launch_input/launch_checks.hpp"
#include "quarrin/app/launch_input/launch_url_parser.hpp"
#include "quarrin/base/secret.hpp"
#include "quarrin/base/text.hpp"
#include "quarrin/launch/parse.hpp"
#include "quarrin/launch/textkit.hpp"

namespace quarrin::app::ExternalLaunchParser {

namespace {

using Error = ExternalLaunchError;
// A file's settings by lower-cased key. The values may hold passwords and tokens: they live in
// wiping storage, and only those of keys that hold no secret are copied out as plain text.
using KeyMap = std::map<std::string, SecretString, std::less<>>;

// Used on section names and the protocol so that they compare without regard to case. The lambda
// takes unsigned char because toupper is undefined for negative values, which bytes above 127
// would give where char is signed.
std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

// The result points into the caller's storage and must not outlive it. Text of blanks only becomes
// an empty view.
std::string_view trim_view(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Gives the message and the number together, such as "No such file or directory (2)".
std::string errno_text(int error) { return std::string(std::strerror(error)) + " (" + std::to_string(error) + ")"; }

// Decimal with an optional sign.
std::optional<std::int64_t> integer(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A lone sign leaves nothing here and is refused. Eighteen digits reach at most
  // 999999999999999999, below the 64-bit limit of about 9.2e18, so the loop cannot overflow.
  // Longer text is refused even when it is only leading zeros.
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

std::optional<std::uint32_t> unsigned32(std::string_view s) {
  // With digits only and at most ten of them, the value is at most 9999999999, so stoull can
  // neither throw nor overflow. The check after it then refuses what exceeds 32 bits, such as
  // 4294967296.
  if (s.empty() || s.size() > 10 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const auto v = std::stoull(std::string(s));
  if (v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// Strict decoding without a byte order mark: an odd length or an unpaired surrogate fails the
// whole text, which lets the caller throw or try another encoding.
std::optional<SecretString> decode_utf16(std::span<const std::uint8_t> bytes, bool little) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  SecretString out;
  auto unit = [&](std::size_t i) -> char16_t {
    // Bytes 41 00 give 0x0041 in little-endian order, and 00 41 give the same in big-endian order.
    return little ? static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8))
                  : static_cast<char16_t>((bytes[i] << 8) | bytes[i + 1]);
  };
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    char32_t c = unit(i);
    if (c >= 0xD800 && c <= 0xDBFF) {
      // The second half of the pair takes bytes i + 2 and i + 3, so both must exist before unit
      // reads them.
      if (i + 3 >= bytes.size()) return std::nullopt;
      const char32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // For the pair D83D DE00: 0x3D shifted left by 10 is 0xF400, the low part is 0x200, and with
      // 0x10000 the result is U+1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      // Skips the low surrogate; the loop's own step skips the high one. Without this the low half
      // would be met next and refused as unpaired.
      i += 2;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    textkit::append_code_point(out, c);
  }
  return out;
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The whole input is checked before the copy, so a failure leaves no partial text behind.
std::optional<SecretString> decode_utf8(std::span<const std::uint8_t> bytes) {
  if (!text::is_valid_utf8(as_text(bytes))) return std::nullopt;
  return SecretString(as_text(bytes));
}

std::optional<SecretString> decode_gb18030(std::span<const std::uint8_t> bytes) {
  iconv_t cd = ::iconv_open("UTF-8", "GB18030");
  // iconv_open reports failure with this cast value, not with null. A system without the converter
  // just makes this attempt fail.
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // iconv reads the input in place; the output buffer is sized once (never moved) and wiped.
  char* src = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
  std::size_t src_left = bytes.size();
  // Four output bytes per input byte are enough: GB18030 uses one, two or four bytes for a
  // character and UTF-8 at most four. A conversion therefore does not stop for lack of room.
  std::string out(bytes.size() * 4 + 16, '\0');
  char* dst = out.data();
  std::size_t dst_left = out.size();
  const std::size_t rc = ::iconv(cd, &src, &src_left, &dst, &dst_left);
  ::iconv_close(cd);
  std::optional<SecretString> text;
  // An invalid or cut-off sequence makes iconv return -1. Only a conversion that used up the whole
  // input counts, and only the part of the buffer actually written is copied.
  if (rc != static_cast<std::size_t>(-1) && src_left == 0)
    text = SecretString(std::string_view(out.data(), out.size() - dst_left));
  // Runs on failure too, since a conversion that stopped midway has already written some of the
  // text here.
  secure_wipe(out);
  return text;
}

// Each byte value is its own code point, so 0xE9 becomes U+00E9. This cannot reject any input.
SecretString decode_latin1(std::span<const std::uint8_t> bytes) {
  SecretString out;
  for (const std::uint8_t b : bytes) textkit::append_code_point(out, b);
  return out;
}

// Lines at every line end (LF, CR, VT, FF, NEL, LS, PS), trimmed; empty lines dropped. Views
// into `content`.
std::vector<std::string_view> lines_of(std::string_view content) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // Takes the text from start up to, but not including, the line end. The views stay valid only as
  // long as the content does.
  auto flush = [&](std::size_t end) {
    const std::string_view line = trim_view(content.substr(start, end - start));
    if (!line.empty()) lines.push_back(line);
  };
  for (std::size_t i = 0; i < content.size();) {
    // The skip is a byte count because some line ends take several bytes in UTF-8: LS and PS take
    // three each. Zero means that no line ends here.
    if (const std::size_t skip = text::line_break_at(content, i)) {
      flush(i);
      i += skip;
      start = i;
    } else {
      ++i;
    }
  }
  // The last line often has no line end after it and would be lost without this call.
  flush(content.size());
  return lines;
}

// The value as stored (a view into the map), for the keys that hold no secret.
std::optional<std::string_view> value_of(const KeyMap& map, std::string_view key) {
  // An entry that is present but blank is still returned, unlike in text_of. Callers use that
  // difference to let a blank key stop a search.
  if (auto it = map.find(key); it != map.end()) return it->second.view();
  return std::nullopt;
}

// Present and not blank: its trimmed text.
std::optional<std::string> text_of(const KeyMap& map, std::string_view key) {
  auto v = value_of(map, key);
  if (!v) return std::nullopt;
  const std::string_view t = trim_view(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The default display name: "office.rdp" gives "office".
std::string stem_of(std::string_view file_name) {
  const std::filesystem::path p{std::string(file_name)};
  return p.stem().string();
}

// A secret's trimmed value, copied from wiping storage to wiping storage only.
std::optional<SecretString> secret_of(const KeyMap& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  const std::string_view t = trim_view(it->second.view());
  // A blank secret counts as none given, so the spec's field stays unset instead of holding empty
  // text.
  if (t.empty()) return std::nullopt;
  return SecretString(t);
}

// The proxy keys only, as the query reader takes them.
std::map<std::string, std::string, std::less<>> proxy_keys(const KeyMap& map) {
  std::map<std::string, std::string, std::less<>> out;
  // The result holds ordinary strings, so the wanted keys are named one by one; copying the whole
  // map would put passwords into storage that is not wiped.
  for (const char* key : {"proxy", "proxy_type", "proxy_addr"})
    if (auto v = value_of(map, key)) out.emplace(key, std::string(*v));
  return out;
}

// Takes the link out of a property list and hands it to parse_url. Links that run a local command
// are refused twice: by spelling before parsing, and by the parsed payload after it.
ExternalLaunchRequest parse_bookmark(std::string_view file_name, std::string_view extension,
                                     std::span<const std::uint8_t> bytes, bool tovan) {
  plist_t root = nullptr;
  // Empty input skips the library call and leaves root null, so it ends in the same error as data
  // that is not a property list.
  if (!bytes.empty())
    plist_from_memory(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()), &root);
  if (!root)
    throw Error::file_read_failed("Invalid " + std::string(extension) +
                                  " property list: the data is not a property list");
  // Frees the tree on every way out, the throws included. The string pointer read below belongs to
  // this tree, which is why the link is copied into url.
  std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
  std::optional<std::string> url;
  if (plist_get_node_type(root) == PLIST_DICT) {
    // An entry that is missing or not a string lets the next spelling be tried. The first string
    // entry ends the search, even when it is blank.
    for (const char* key : {"URL", "url"}) {
      plist_t node = plist_dict_get_item(root, key);
      if (!node || plist_get_node_type(node) != PLIST_STRING) continue;
      // Read by pointer and length: the library's copying reader aborts the process on a string
      // holding a NUL, which a crafted file can carry. Such a string is no link.
      std::uint64_t length = 0;
      const char* value = plist_get_string_ptr(node, &length);
      if (value) {
        const std::string_view text(value, static_cast<std::size_t>(length));
        if (text.find('\0') != std::string_view::npos)
          throw Error::malformed_url("Invalid 'URL' entry in " + std::string(file_name) + ": it holds a NUL byte");
        url = std::string(text);
      }
      break;
    }
  }
  if (url) url = trimmed(*url);
  if (!url || url->empty()) throw Error::malformed_url("Missing 'URL' entry in " + std::string(file_name));
  const std::string blocked = "Local command execution via ." + std::string(extension) + " bookmark files is forbidden";
  if (text::ascii_lower(*url).starts_with("quarrin://exec")) throw Error::blocked(blocked);
  ExternalLaunchRequest request = parse_url(*url, ExternalLaunchOrigin::UrlScheme, tovan);
  // The link as parsed decides, not its spelling: an escaped action name or another client's
  // nested link can name the same local command.
  if (std::holds_alternative<LocalCommandLaunchSpec>(request.payload)) throw Error::blocked(blocked);
  return request;
}

// Builds a request that runs the script, without reading its contents. The path must name a
// regular file itself; the request is then marked high risk regardless of what the script holds.
ExternalLaunchRequest parse_command_script(const std::filesystem::path& path) {
  const std::string file_path = path.string();
  const std::string name = path.filename().string();
  ensure_no_control_characters(file_path, "file_path");
  // The name's own file is judged without opening it for reading: a device is never opened, and a
  // symbolic link is refused rather than followed to a script the user did not choose.
  const int fd = ::open(file_path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Saved first because building the message strings may allocate and change errno.
    const int e = errno;
    throw Error::file_read_failed("Script file cannot be opened (" + std::string(std::strerror(e)) + "): " + name);
  }
  struct stat st {};
  const int rc = ::fstat(fd, &st);
  ::close(fd);
  if (rc != 0) throw Error::file_read_failed("fstat failed on script file: " + name);
  // O_PATH together with O_NOFOLLOW opens the link itself instead of failing, so a symbolic link
  // reaches this point and has to be recognised by its mode.
  if (S_ISLNK(st.st_mode)) throw Error::file_read_failed("Refusing to execute symbolic link script file: " + name);
  if (!S_ISREG(st.st_mode)) throw Error::file_read_failed("Refusing to execute non-regular script file: " + name);

  LocalCommandLaunchSpec spec;
  // A script with execute permission runs directly. Otherwise the shell gets it as its one
  // argument: "/home/u/run.command" becomes "/bin/sh" with that path, so a missing execute bit
  // does not prevent the launch.
  if (::access(file_path.c_str(), X_OK) == 0) {
    spec.executable = file_path;
  } else {
    spec.executable = "/bin/sh";
    spec.arguments = {file_path};
  }
  std::string display = path.stem().string();
  if (display.empty()) display = name;
  ensure_no_control_characters(display, "displayName");
  // A name made of blanks only would show as nothing, so the program's own file name stands in,
  // for instance "sh".
  if (trimmed(display).empty()) display = std::filesystem::path(spec.executable).filename().string();
  spec.display_name = display;
  spec.display_command = canonical_display_command(spec.executable, spec.arguments);
  // A path without a directory part gives an empty working directory here.
  spec.working_directory = path.parent_path().string();
  spec.hold_on_exit = true;
  spec.badge_label = ".command";
  ExternalLaunchRequest request;
  request.origin = ExternalLaunchOrigin::DocumentFile;
  request.raw_summary = name;
  request.risk = ExternalLaunchRisk::High;
  request.risk_reasons = {"Executes a local .command shell script with your user account"};
  request.payload = std::move(spec);
  return request;
}

}  // namespace

// Reads through the bounded reader and turns each kind of fault into a launch error. The bytes are
// moved out, so they stay in wiping storage.
SecretString read_bounded_file_data(const std::filesystem::path& path) {
  const std::string file_path = path.string();
  ensure_no_control_characters(file_path, "file_path");
  const std::string name = path.filename().string();
  launch::BoundedFileRead read = launch::read_bounded_connection_file(file_path);
  using Fault = launch::BoundedFileRead::Fault;
  // Each case but Read returns or throws on its own; Read falls out of the switch to the throw at
  // the end.
  switch (read.fault) {
    case Fault::None: return std::move(read.bytes);
    case Fault::Open: throw Error::file_read_failed(errno_text(read.os_error));
    case Fault::Stat: throw Error::file_read_failed("fstat failed: " + errno_text(read.os_error));
    case Fault::NotRegular: throw Error::file_read_failed("Refusing to read non-regular file '" + name + "'");
    case Fault::Link: throw Error::file_read_failed("Refusing to follow symbolic link '" + name + "'");
    case Fault::TooLarge: throw Error::response_too_large(read.size);
    case Fault::Read: break;
  }
  throw Error::file_read_failed("read failed: " + errno_text(read.os_error));
}

// Tries encodings from the strictest evidence to the loosest: byte order marks, the zero-byte
// pattern of UTF-16, UTF-8, GB18030, then Latin-1. The order matters: much UTF-8 text also decodes
// as GB18030 but to wrong characters, and Latin-1 accepts everything. Empty input gives empty
// text, which the readers later reject for lack of a host.
SecretString decode_text_with_bom_detection(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  // A UTF-16 mark settles the encoding: text that then fails to decode is an error and no other
  // encoding is tried.
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    if (auto text = decode_utf16(bytes.subspan(2), true)) return std::move(*text);
    throw Error::file_read_failed("Malformed UTF-16LE text");
  }
  if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
    if (auto text = decode_utf16(bytes.subspan(2), false)) return std::move(*text);
    throw Error::file_read_failed("Malformed UTF-16BE text");
  }
  // The mark is dropped so that it does not become part of the first key. Unlike with the UTF-16
  // marks, a failure here goes on to the attempts below.
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    if (auto text = decode_utf8(bytes.subspan(3))) return std::move(*text);
  }
  // UTF-16LE without a mark: "fu" is stored as 66 00 75 00. This comes before the UTF-8 attempt
  // because a zero byte is valid UTF-8, and such text would otherwise pass with a NUL after each
  // letter.
  if (bytes.size() >= 4 && bytes.size() % 2 == 0 && bytes[0] != 0 && bytes[1] == 0 && bytes[2] != 0 && bytes[3] == 0) {
    if (auto text = decode_utf16(bytes, true)) return std::move(*text);
  }
  if (auto text = decode_utf8(bytes)) return std::move(*text);
  if (auto text = decode_gb18030(bytes)) return std::move(*text);
  // Every byte is a Latin-1 character.
  return decode_latin1(bytes);
}

// "<what> = <value> (<why>)", the value cut to 80 characters: a note of a setting not applied.
std::string ignored_note(std::string_view what, std::string_view value, std::string_view why) {
  std::string shown(value);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if ((static_cast<unsigned char>(shown[i]) & 0xC0) == 0x80) continue;  // inside a character
    // The cut falls before the 80th character, leaving 79 and the ellipsis. A value of 79
    // characters is shown whole. Since i is at the start of a character, the cut cannot split a
    // UTF-8 sequence.
    if (++chars == 80) {
      shown = shown.substr(0, i) + "\u2026";
      break;
    }
  }
  return std::string(what) + " = " + shown + " (" + std::string(why) + ")";
}

// Works in three stages: lines into the key map, keys into the spec, then validation and risk on
// the finished spec. Host, port and user errors throw, while an unreadable optional number mostly
// just leaves its setting alone.
ExternalLaunchRequest parse_rdp_content(std::string_view content, std::string_view display_name_fallback,
                                        ExternalLaunchOrigin origin, std::string_view raw_summary, bool tovan,
                                        const std::optional<std::string>& badge_override) {
  KeyMap map;
  for (const std::string_view line : lines_of(content)) {
    if (line.starts_with('#') || line.starts_with(';')) continue;
    std::string key;
    std::string_view value;
    // The colon is looked for first, so the "key=value" form applies only to lines that hold no
    // colon at all.
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      key = text::ascii_lower(trim_view(line.substr(0, colon)));
      std::string_view rest = line.substr(colon + 1);
      // Drops the type tag: in "server port:i:3390" the rest is "i:3390" and the value becomes
      // "3390". Only this one tag is removed, so "full address:s:pc1:3390" keeps its own colon and
      // yields "pc1:3390". A line without a tag keeps its whole rest.
      if (rest.size() > 1 && rest[1] == ':' &&
          std::string_view("sib").find(static_cast<char>(std::tolower(static_cast<unsigned char>(rest[0])))) !=
              std::string_view::npos)
        rest.remove_prefix(2);
      value = trim_view(rest);
    } else if (const auto eq = line.find('='); eq != std::string_view::npos) {
      key = text::ascii_lower(trim_view(line.substr(0, eq)));
      value = trim_view(line.substr(eq + 1));
    } else {
      continue;
    }
    ensure_no_control_characters(value, key);
    // When a key is repeated, the last line wins.
    map.insert_or_assign(std::move(key), SecretString(value));
  }

  std::optional<std::string> host_text;
  // The first key present decides, even if it is blank; the later names are alternatives for a
  // missing key, not for an empty one.
  for (const char* key : {"full address", "server", "hostname"})
    if (auto v = value_of(map, key)) {
      host_text = std::string(trim_view(*v));
      break;
    }
  if (!host_text || host_text->empty()) throw Error::missing_host("Missing 'full address' in RDP configuration");
  const HostAndPort split = split_host_and_optional_port(*host_text);
  EphemeralRdpLaunchSpec spec;
  spec.hostname = validate_hostname(split.host);
  // A port written in the address wins over "server port". With neither, the spec keeps its
  // default port.
  if (split.port) {
    spec.port = *split.port;
  } else if (auto port = text_of(map, "server port")) {
    const auto n = integer(*port);
    if (!n) throw Error::invalid_port(*port);
    spec.port = validate_port(*n);
  }
  const WindowsUser user =
      normalize_windows_username_and_domain(trim_view(value_of(map, "username").value_or("")), text_of(map, "domain"));
  spec.username = validate_rdp_username(user.username);
  // Tested on the trimmed text, so blanks in front do not hide the dash.
  if (user.domain && trimmed(*user.domain).starts_with('-'))
    throw Error::unsafe_parameter("domain", "Leading '-' in domain is blocked");
  spec.domain = user.domain;

  RdpConfig& config = spec.rdp_config;
  config.domain = user.domain;
  // Missing, blank and non-numeric values all come back as nothing, so the settings below keep
  // their defaults. The port above differs: bad text there is an error.
  auto int_of = [&](std::string_view key) -> std::optional<std::int64_t> {
    auto v = text_of(map, key);
    return v ? integer(*v) : std::nullopt;
  };
  // Only an explicit 0 changes the security mode; any other value leaves the default.
  if (auto v = int_of("enablecredsspsupport"); v && *v == 0) config.security_mode = RdpSecurityMode::Tls;
  // A fixed size needs both numbers, each above zero. One alone is not applied, and the pair is
  // clamped to the supported range.
  if (auto w = int_of("desktopwidth"), h = int_of("desktopheight"); w && h && *w > 0 && *h > 0) {
    config.width = RdpConfig::clamp_width(*w);
    config.height = RdpConfig::clamp_height(*h);
    config.resolution_mode = RdpResolutionMode::Fixed;
  }
  if (auto v = int_of("session bpp")) config.color_depth = RdpConfig::normalize_color_depth(*v);
  if (auto v = int_of("redirectclipboard")) config.enable_clipboard = *v != 0;
  if (auto v = int_of("audiomode")) config.enable_audio = *v == 0;
  if (auto v = text_of(map, "loadbalanceinfo")) config.load_balance_info = *v;
  if (auto v = text_of(map, "pcb")) config.pcb = *v;
  if (auto v = text_of(map, "preconnection id")) config.preconnection_id = unsigned32(*v);
  std::vector<std::string> ignored;
  const auto program = text_of(map, "remoteapplicationprogram");
  // The alternate shell takes precedence over a RemoteApp program. The program that loses is noted
  // instead of dropped silently.
  if (auto v = text_of(map, "alternate shell")) {
    config.alternate_shell = *v;
    if (program)
      ignored.push_back(ignored_note("remoteapplicationprogram", *program, "the file's alternate shell is used"));
  } else if (program) {
    const auto mode = int_of("remoteapplicationmode");
    // Only an explicit 0 turns the program off. A missing or unreadable mode still lets it be
    // used.
    if (!(mode && *mode == 0)) {
      config.alternate_shell = *program;
    } else {
      ignored.push_back(ignored_note("remoteapplicationprogram", *program, "the file turns RemoteApp mode off"));
    }
  }
  // Local resources a file may ask to hand to the server: never shared from a connection file.
  for (const char* key : {"drivestoredirect", "devicestoredirect", "usbdevicestoredirect", "camerastoredirect"})
    if (auto v = text_of(map, key))
      ignored.push_back(ignored_note(key, *v, "local drives and devices are not shared from a connection file"));
  // These are number flags, so 0 asks for nothing and gets no note; the keys above hold text, and
  // any text that is not blank is noted.
  for (const char* key : {"redirectdrives", "redirectprinters", "redirectsmartcards", "redirectcomports"})
    if (auto v = int_of(key); v && *v != 0)
      ignored.push_back(ignored_note(key, std::to_string(*v), "local devices are not shared from a connection file"));
  // Presence is tested, not content: a blank first key ends the search and leaves the directory
  // unset instead of falling back to the next key.
  for (const char* key :
       {"shell working directory", "remoteapplicationworkingdir", "remoteapplicationexpandworkingdir"})
    if (value_of(map, key)) {
      config.shell_working_directory = text_of(map, key);
      break;
    }
  // The profile's method is consulted only when the direct one is missing or is not an unsigned
  // number.
  if (auto v = text_of(map, "gatewayusagemethod"); v && unsigned32(*v)) {
    config.gateway_usage_method = unsigned32(*v);
  } else if (auto p = text_of(map, "gatewayprofileusagemethod")) {
    config.gateway_usage_method = unsigned32(*p);
  }
  const auto usage = config.gateway_usage_method;
  // Methods 0 and 4 leave the gateway unset even when the file names one. With no method known, a
  // named gateway is used. This is why the method must be settled first.
  if (auto gateway = text_of(map, "gatewayhostname"); gateway && !(usage && (*usage == 0 || *usage == 4))) {
    const HostAndPort g = split_host_and_optional_port(*gateway);
    config.gateway_hostname = validate_hostname(g.host);
    config.gateway_port = g.port;
  }
  // A gateway domain without a user name is kept as it stands; with a user name the two are
  // normalized together.
  if (auto gateway_user = text_of(map, "gatewayusername")) {
    const WindowsUser gw = normalize_windows_username_and_domain(*gateway_user, text_of(map, "gatewaydomain"));
    config.gateway_username = gw.username;
    config.gateway_domain = gw.domain;
  } else if (auto gateway_domain = text_of(map, "gatewaydomain")) {
    config.gateway_domain = *gateway_domain;
  }
  config.gateway_access_token = secret_of(map, "gatewayaccesstoken");

  const ProxyChoice proxy = resolve_proxy_from_query(proxy_keys(map), tovan);
  spec.proxy_type = proxy.type;
  spec.proxy_addr = proxy.address;
  spec.badge_label = resolve_network_badge(spec.hostname, spec.port, 3389, badge_override.value_or(".rdp"));
  // Passwords and the access token go through secret_of and not text_of, which would leave a plain
  // copy in memory.
  spec.password = secret_of(map, "password");
  spec.gateway_password = secret_of(map, "gatewaypassword");
  spec.display_name = trimmed(display_name_fallback);
  // The name is settled first so that validation sees the spec in its final form, and risk is
  // judged only on a spec that passed.
  settle_display_name(spec);
  validate_rdp_spec(spec);
  RiskAssessment risk = evaluate_rdp_risk(spec, proxy.custom);
  ExternalLaunchRequest request;
  request.origin = origin;
  request.raw_summary = std::string(raw_summary);
  // Copied before the spec is moved into the payload below; afterwards its hostname could no
  // longer be relied on.
  request.target_host_for_trust = spec.hostname;
  request.risk = risk.risk;
  request.risk_reasons = std::move(risk.reasons);
  request.ignored_settings = std::move(ignored);
  request.payload = std::move(spec);
  return request;
}

// Follows the same stages as the .rdp reader, but keys are kept per section. No password key is
// looked up, so one stored in the file stays in the map and is wiped with it.
ExternalLaunchRequest parse_xsh_content(std::string_view content, std::string_view display_name_fallback,
                                        ExternalLaunchOrigin origin, std::string_view raw_summary, bool tovan) {
  // Keyed by upper-case section name. Lines before the first header go under the empty name, and a
  // section that appears twice is merged, later values replacing earlier ones.
  std::map<std::string, KeyMap, std::less<>> sections;
  std::string section;
  for (const std::string_view line : lines_of(content)) {
    if (line.starts_with(';') || line.starts_with('#')) continue;
    // "[ Connection ]" becomes "CONNECTION". The brackets are cut first and the blanks inside them
    // after.
    if (line.size() > 1 && line.front() == '[' && line.back() == ']') {
      section = upper(trim_view(line.substr(1, line.size() - 2)));
      continue;
    }
    // Splits at the first '=', so a value may itself contain that sign.
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = text::ascii_lower(trim_view(line.substr(0, eq)));
    const std::string_view value = trim_view(line.substr(eq + 1));
    ensure_no_control_characters(value, key);
    sections[section].insert_or_assign(std::move(key), SecretString(value));
  }
  // A missing section reads as an empty map. It is static so that the reference returned by part
  // stays valid, and sections itself gains no entries from lookups.
  static const KeyMap kEmpty;
  auto part = [&](std::string_view name) -> const KeyMap& {
    auto it = sections.find(name);
    return it == sections.end() ? kEmpty : it->second;
  };
  const KeyMap& connection = part("CONNECTION");
  // A missing or blank protocol is treated as SSH. Others are refused by name: "Telnet" ends in an
  // error carrying "telnet".
  const std::string protocol = upper(value_of(connection, "protocol").value_or("SSH"));
  if (protocol != "SSH" && protocol != "SSH2" && protocol != "SFTP" && !trimmed(protocol).empty())
    throw Error::unsupported_scheme(text::ascii_lower(protocol));
  std::optional<std::string_view> host = value_of(connection, "host");
  // Falls back to a Host line placed before any section header.
  if (!host) host = value_of(part(""), "host");
  if (!host || trimmed(*host).empty()) throw Error::missing_host("Missing [CONNECTION] Host in .xsh file");
  EphemeralSshLaunchSpec spec;
  spec.hostname = validate_hostname(*host);
  if (auto port = text_of(connection, "port")) {
    const auto n = integer(*port);
    if (!n) throw Error::invalid_port(*port);
    spec.port = validate_port(*n);
  }
  const KeyMap& auth = part("CONNECTION:AUTHENTICATION");
  // A user name in the authentication section wins by being present, even when blank.
  std::optional<std::string_view> user = value_of(auth, "username");
  if (!user) user = value_of(connection, "username");
  spec.username = validate_username(user.value_or(""));
  std::vector<std::string> ignored;
  if (auto key = text_of(auth, "userkey")) {
    // "~/.ssh/id_rsa" is taken as a path and validated; a bare key name such as "id_rsa" is only
    // noted, and the connection goes on without it.
    if (key->starts_with('/') || key->starts_with("~/")) {
      spec.private_key_path = validate_private_key_path(key);
    } else {
      ignored.push_back(ignored_note("[CONNECTION:AUTHENTICATION] UserKey", *key,
                                     "a key is read only as a file path beginning with / or ~/"));
    }
  }
  if (auto file = text_of(auth, "userkeyfile"))
    ignored.push_back(ignored_note("[CONNECTION:AUTHENTICATION] UserKeyFile", *file,
                                   "a key is read only from UserKey, as a file path beginning with / or ~/"));

  bool custom = false;
  // The caller's default, which a complete proxy in the file replaces further down.
  if (tovan) {
    spec.proxy_type = ProxyType::Tovan;
    spec.proxy_addr = std::string(kDefaultTovanProxyAddr);
  }
  const KeyMap& proxy = part("CONNECTION:PROXY");
  // Each proxy setting may go by two names. The first one present is used, even if blank; the
  // views point into sections.
  auto first_present = [&](std::string_view a, std::string_view b) {
    auto v = value_of(proxy, a);
    return v ? v : value_of(proxy, b);
  };
  const auto proxy_host = first_present("host", "proxyhost");
  const auto proxy_port = first_present("port", "proxyport");
  // Host and port are needed together; with either one missing or blank, the choice made above
  // stands.
  if (proxy_host && !trimmed(*proxy_host).empty() && proxy_port && !trimmed(*proxy_port).empty()) {
    // Digits only: a sign as in "+8080" is refused here, though the connection's own port accepts
    // one.
    const auto n = unsigned32(trimmed(*proxy_port));
    if (n && *n > 0 && *n <= 65535) {
      const std::string validated = validate_hostname(*proxy_host);
      const std::string type = text::ascii_lower(first_present("type", "proxytype").value_or("socks5"));
      // Any type containing "http" selects the HTTP proxy; other text, or no type at all, gives
      // SOCKS5.
      spec.proxy_type = type.find("http") != std::string::npos ? ProxyType::Http : ProxyType::Socks5;
      spec.proxy_addr = validated + ":" + std::to_string(*n);
      // Tells the risk assessment that the proxy came from the file, and suppresses the note about
      // unread profiles.
      custom = true;
    } else {
      ignored.push_back(ignored_note("[CONNECTION:PROXY] Port", trimmed(*proxy_port), "not a port: no proxy is used"));
    }
  }
  if (auto profile = text_of(proxy, "proxy"); profile && !custom)
    ignored.push_back(ignored_note("[CONNECTION:PROXY] Proxy", *profile,
                                   "proxy profiles are not read: a proxy needs its Host and Port in the file"));
  spec.open_sftp_panel = protocol == "SFTP";
  spec.badge_label = resolve_network_badge(spec.hostname, spec.port, 22, std::string("Xshell"));
  spec.display_name = trimmed(display_name_fallback);
  // The file's description is used only when the caller's name is blank.
  if (spec.display_name.empty()) spec.display_name = trimmed(value_of(connection, "description").value_or(""));
  settle_display_name(spec);
  validate_ssh_spec(spec);
  RiskAssessment risk = evaluate_ssh_risk(spec, custom);
  ExternalLaunchRequest request;
  request.origin = origin;
  request.raw_summary = std::string(raw_summary);
  request.target_host_for_trust = spec.hostname;
  request.risk = risk.risk;
  request.risk_reasons = std::move(risk.reasons);
  request.ignored_settings = std::move(ignored);
  request.payload = std::move(spec);
  return request;
}

// Works on bytes already in memory and does not touch the disk. Command scripts are an unsupported
// type here; they are accepted only through parse_file.
ExternalLaunchRequest parse_connection_file_bytes(std::string_view file_name, std::span<const std::uint8_t> bytes,
                                                  bool tovan) {
  const std::filesystem::path path{std::string(file_name)};
  std::string extension = path.extension().string();
  // The extension comes with its dot. A file named just ".rdp" has no extension by the filesystem
  // library's rules, so it is refused and reported by its full name.
  if (!extension.empty()) extension.erase(0, 1);
  const std::string kind = text::ascii_lower(extension);
  const std::string name = path.filename().string();
  // The decoded text is a temporary that lives until the whole return expression is done, so the
  // view passed on stays valid while the parser runs.
  if (kind == "rdp")
    return parse_rdp_content(decode_text_with_bom_detection(bytes).view(), stem_of(name),
                             ExternalLaunchOrigin::DocumentFile, name, tovan, std::string(".rdp"));
  if (kind == "xsh")
    return parse_xsh_content(decode_text_with_bom_detection(bytes).view(), stem_of(name),
                             ExternalLaunchOrigin::DocumentFile, name, tovan);
  // Bookmarks get the raw bytes, since a property list may be binary and must not pass through
  // text decoding.
  if (kind == "inetloc" || kind == "webloc") return parse_bookmark(name, extension, bytes, tovan);
  throw Error::unsupported_file_type(extension.empty() ? name : "." + extension);
}

// The entry point for a path on disk. The type is settled from the name alone, before any file is
// opened.
ExternalLaunchRequest parse_file(const std::filesystem::path& path, bool allow_command_scripts, bool tovan) {
  std::string extension = path.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  const std::string kind = text::ascii_lower(extension);
  if (kind == "command") {
    // Scripts need the caller's explicit permission, checked before the path is even looked at on
    // disk.
    if (!allow_command_scripts) throw Error::command_scripts_disabled();
    return parse_command_script(path);
  }
  // Repeats the type check of parse_connection_file_bytes so that an unsupported file is never
  // read. A new file type has to be added in both places.
  if (kind != "rdp" && kind != "xsh" && kind != "inetloc" && kind != "webloc")
    throw Error::unsupported_file_type(extension.empty() ? path.filename().string() : "." + extension);
  // Has to stay alive until the parser returns, because the span below points into it.
  const SecretString bytes = read_bounded_file_data(path);
  const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.view().data()), bytes.size());
  return parse_connection_file_bytes(path.filename().string(), view, tovan);
}

}  // namespace quarrin::app::ExternalLaunchParser
