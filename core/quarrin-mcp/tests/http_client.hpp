#pragma once
// A plain HTTP/1.1 client over a blocking socket, written against the wire directly, for the
// transport's tests: what is sent is exactly what the test wrote.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarrin::mcp::test {

struct HttpAnswer {
  int status = 0;                                   // 0: no answer (connection refused or closed first)
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;

  std::optional<std::string> header(const std::string& name) const;
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

// Sends `raw` on a new connection to 127.0.0.1:`port` (or [::1] when `v6`) and reads one answer.
HttpAnswer http_exchange(std::uint16_t port, const std::string& raw, bool v6 = false);

// A POST of `body` to /mcp with a loopback Host, the bearer token when given, and `extra`
// header lines ("Name: value").
HttpAnswer post_mcp(std::uint16_t port, const std::string& body, const std::optional<std::string>& token,
                    const std::vector<std::string>& extra = {});
HttpAnswer delete_mcp(std::uint16_t port, const std::optional<std::string>& token,
                      const std::vector<std::string>& extra = {});

// A connection the test keeps open: what it sends and reads is up to the test.
class HeldConnection {
 public:
  explicit HeldConnection(std::uint16_t port);
  ~HeldConnection();
  HeldConnection(const HeldConnection&) = delete;
  HeldConnection& operator=(const HeldConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  void send(const std::string& bytes);
  // Whether the server has closed its end, without waiting.
  bool closed_by_server();
  // What arrives until the bytes hold `needle`, the server closes, or 60 s pass.
  std::string read_until(const std::string& needle);

 private:
  int fd_ = -1;
};

// True when nothing accepts a connection on the port.
bool connection_refused(std::uint16_t port);

}  // namespace quarrin::mcp::test
