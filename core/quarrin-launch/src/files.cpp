// Connection files on disk: a bounded reader that cannot be stalled by a FIFO or a device, opens
// neither a device nor a symbolic link, and never holds more than 1 MiB, dispatch by extension,
// and the Xshell session-file reader.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "internal.hpp"
#include "quarrin/launch/validate.hpp"

namespace quarrin::launch {

using namespace detail;

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string os_error(int err) {
  // The system's own text, as strerror_r gives it.
  char buf[256];
  return std::string(::strerror_r(err, buf, sizeof buf));
}

// The daemon's wording of the shared reader's faults.
SecretString read_bounded(const std::string& raw_path, const std::string& shown_path) {
  BoundedFileRead read = read_bounded_connection_file(raw_path);
  using Fault = BoundedFileRead::Fault;
  switch (read.fault) {
    case Fault::None: return std::move(read.bytes);
    case Fault::NotRegular: throw Error::file_read(shown_path, "launch path must be a regular file");
    case Fault::Link: throw Error::file_read(shown_path, "launch path must not be a symbolic link");
    case Fault::TooLarge: throw Error::too_large(read.size);
    case Fault::Open:
    case Fault::Stat:
    case Fault::Read: break;
  }
  throw Error::file_read(shown_path, os_error(read.os_error));
}

// ---- Xshell session files ---------------------------------------------------------------------

using Section = std::map<std::string, SecretString, std::less<>>;

std::string host_port(const std::string& host, std::uint16_t port) {
  // An IPv6 proxy host needs brackets, or its port could not be told from the address.
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

BoundedFileRead read_bounded_connection_file(const std::string& path) {
  BoundedFileRead out;
  using Fault = BoundedFileRead::Fault;
  auto fail = [&out](Fault fault, int error) {
    out.fault = fault;
    out.os_error = error;
    out.bytes.clear();
    return std::move(out);
  };
  // First a handle on the name alone, the link itself when it is one: what it names is judged
  // before anything is opened for reading, so a device is never opened (some act when they are)
  // and a link cannot lead elsewhere (to a file the user did not choose).
  const Fd where(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (where.get() < 0) return fail(Fault::Open, errno);
  struct stat st {};
  if (::fstat(where.get(), &st) != 0) return fail(Fault::Stat, errno);
  if (S_ISLNK(st.st_mode)) return fail(Fault::Link, 0);
  if (!S_ISREG(st.st_mode)) return fail(Fault::NotRegular, 0);
  // Then that same file opened through its handle, never through the name again.
  const std::string handle = "/proc/self/fd/" + std::to_string(where.get());
  const Fd fd(::open(handle.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return fail(Fault::Open, errno);
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return fail(Fault::Stat, errno);
  if (!S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
    return fail(Fault::NotRegular, 0);
  st = opened;
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxConnectionFileBytes) {
    out.size = st.st_size < 0 ? 0 : static_cast<std::size_t>(st.st_size);
    return fail(Fault::TooLarge, 0);
  }
  char chunk[16384];
  struct WipeChunk {
    char* p;
    std::size_t n;
    ~WipeChunk() { secure_wipe(p, n); }
  } wipe_chunk{chunk, sizeof chunk};
  while (out.bytes.size() <= kMaxConnectionFileBytes) {
    const std::size_t want = std::min(sizeof chunk, kMaxConnectionFileBytes + 1 - out.bytes.size());
    const ssize_t n = ::read(fd.get(), chunk, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Fault::Read, errno);
    }
    if (n == 0) break;
    out.bytes.append(std::string_view(chunk, static_cast<std::size_t>(n)));
  }
  if (out.bytes.size() > kMaxConnectionFileBytes) {
    out.size = out.bytes.size();
    return fail(Fault::TooLarge, 0);
  }
  return out;
}

LaunchSshWireSpec parse_xsh_file_bytes_named(std::string_view bytes, std::optional<std::string_view> name) {
  const SecretString decoded = session_file_text(bytes);
  std::map<std::string, Section, std::less<>> sections;
  std::string current;
  for_each_setting_line(decoded.view(), [&](std::string_view line) {
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      current = textkit::ascii_upper(text::trim(line.substr(1, line.size() - 2)));
      sections[current];
      return;
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return;
    std::string key = text::ascii_lower(text::trim(line.substr(0, eq)));
    SecretString value(text::trim(line.substr(eq + 1)));
    if (textkit::has_control(value.view())) throw Error::malformed("control characters are forbidden in " + key);
    sections[current].insert_or_assign(std::move(key), std::move(value));
  });

  const auto connection_it = sections.find("CONNECTION");
  if (connection_it == sections.end()) throw Error::malformed("Xshell .xsh file missing [CONNECTION] section");
  const Section& connection = connection_it->second;
  static const Section kNone;
  const auto section = [&](std::string_view n) -> const Section& {
    const auto it = sections.find(n);
    return it == sections.end() ? kNone : it->second;
  };

  std::string protocol = textkit::ascii_upper(str(setting(connection, "protocol")));
  if (protocol.empty()) protocol = "SSH";
  if (!one_of(protocol, {"SSH", "SSH2", "SFTP"})) {
    throw Error::unsupported("unsupported Xshell protocol '" + protocol + "'");
  }
  const SecretString* host_value = setting(connection, "host");
  if (empty(host_value)) throw Error::malformed("Xshell .xsh file missing Host");
  const std::string host = validate_safe_host(host_value->view());
  std::uint16_t port = kSshPort;
  if (const SecretString* p = setting(connection, "port"); !empty(p)) port = parse_port_str(p->view());

  const Section& auth = section("CONNECTION:AUTHENTICATION");
  const SecretString* user_value = setting(auth, "username");
  const std::string user = validate_safe_username(empty(user_value) ? default_local_username() : str(user_value));

  LaunchSshWireSpec spec;
  const SecretString* key = setting(auth, "userkey");
  if (!key) key = setting(auth, "publickeyfile");
  if (key && !text::is_blank(key->view())) {
    spec.private_key_path = Text(validate_safe_path_arg(text::trim(key->view())));
  }

  if (const auto proxy_it = sections.find("CONNECTION:PROXY"); proxy_it != sections.end()) {
    const Section& proxy = proxy_it->second;
    const SecretString* kind_value = setting(proxy, "proxytype");
    if (!kind_value) kind_value = setting(proxy, "type");
    const SecretString* host_v = setting(proxy, "host");
    if (!host_v) host_v = setting(proxy, "proxyhost");
    const SecretString* port_v = setting(proxy, "port");
    if (!port_v) port_v = setting(proxy, "proxyport");
    const std::string kind = text::ascii_lower(str(kind_value));
    const std::string proxy_host(text::trim(str(host_v)));
    std::optional<std::uint16_t> proxy_port;
    if (port_v) {
      try {
        proxy_port = parse_port_str(port_v->view());
      } catch (const LaunchParseError&) {
      }
    }
    if (kind.find("tovan") != std::string::npos ||
        (proxy_host == "127.0.0.1" && proxy_port == 18080 && !kind.empty() && kind != "none")) {
      spec.proxy_type = Text("tovan");
      spec.proxy_addr = Text(kTovanProxyAddr);
    } else if (kind.find("socks") != std::string::npos && !proxy_host.empty()) {
      spec.proxy_type = Text("socks5");
      spec.proxy_addr = Text(host_port(validate_safe_host(proxy_host), proxy_port.value_or(1080)));
    } else if (kind.find("http") != std::string::npos && !proxy_host.empty()) {
      spec.proxy_type = Text("http");
      spec.proxy_addr = Text(host_port(validate_safe_host(proxy_host), proxy_port.value_or(8080)));
    }
  }

  const std::string_view trimmed_name = name ? text::trim(*name) : std::string_view();
  spec.display_name = Text(trimmed_name.empty() ? user_at_host(user, host) : std::string(trimmed_name));
  spec.hostname = Text(host);
  spec.port = port;
  spec.username = Text(user);
  spec.open_sftp_panel = protocol == "SFTP";
  spec.badge_label = Text("Xshell");
  return spec;
}

static LaunchSocketWireRequest parse_launch_file_with_origin_unshown(std::string_view path, std::string_view origin,
                                                                     std::string_view dialect) {
  const std::string shown = textkit::utf8_lossy(path);
  if (textkit::has_control(shown)) throw Error::unsafe_path(shown);
  const SecretString bytes = read_bounded(std::string(path), shown);

  const std::string_view file_name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  const auto dot = file_name.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot != 0;
  const std::string_view stem = has_extension ? file_name.substr(0, dot) : file_name;
  std::optional<std::string_view> name;
  if (!textkit::find_utf8_fault(stem) && !text::is_blank(stem) && !textkit::has_control(stem)) {
    name = text::trim(stem);
  }
  std::string extension;
  if (has_extension && !textkit::find_utf8_fault(file_name.substr(dot + 1))) {
    extension = text::ascii_lower(file_name.substr(dot + 1));
  }

  LaunchSocketWireRequest request;
  if (extension == "rdp") {
    request = make_request(origin, dialect, "rdp");
    request.rdp = parse_rdp_file_bytes_named(bytes.view(), name);
  } else if (extension == "xsh") {
    request = make_request(origin, dialect, "ssh");
    request.ssh = parse_xsh_file_bytes_named(bytes.view(), name);
  } else if (one_of(extension, {"command", "inetloc", "webloc"})) {
    request = make_request(origin, dialect, "file");
  } else {
    throw Error::unsupported("unsupported connection file extension '." + extension + "'");
  }
  request.file_path = Text(shown);
  return request;
}

LaunchSocketWireRequest parse_launch_file_with_origin(std::string_view path, std::string_view origin,
                                                      std::string_view dialect) {
  LaunchSocketWireRequest request = parse_launch_file_with_origin_unshown(path, origin, dialect);
  show_hidden_characters(request);
  return request;
}

LaunchSocketWireRequest parse_launch_file(std::string_view path) {
  return parse_launch_file_with_origin(path, "document_file", "url_or_file");
}

}  // namespace quarrin::launch
