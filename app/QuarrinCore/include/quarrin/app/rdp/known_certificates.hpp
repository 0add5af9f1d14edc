#pragma once
// The certificates a person trusted and remembered for RDP targets that are no saved host: a
// saved host keeps its pins in its own record, an unsaved one (a link, `quarrin rdp user@host`)
// has none, so its pins are kept here by the target's name and port, as OpenSSH keeps host keys.
// One file, known_rdp_certificates.json in the data directory (mode 0600, written whole through
// a temporary file), read on first use. A file that cannot be read counts as empty, one that
// cannot be written leaves the pin for this run only. Main thread only.
//
//   RdpKnownCertificates known(data_dir / RdpKnownCertificates::kFileName);
//   known.remember({"win1.lab", 3389}, "AB:CD...", false);
//   std::optional<std::string> pin = known.pin({"WIN1.lab", 3389}, false);  // "AB:CD..."
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quarrin::app {

class RdpKnownCertificates {
 public:
  static constexpr std::string_view kFileName = "known_rdp_certificates.json";

  struct Target {
    std::string hostname;
    std::uint16_t port = 0;
  };

  explicit RdpKnownCertificates(std::filesystem::path file);

  // The fingerprint remembered for a server (or an RD Gateway) of that name and port; names are
  // compared without regard to ASCII case, as DNS compares them.
  std::optional<std::string> pin(const Target& target, bool gateway) const;
  // Remembers (or replaces) the fingerprint and writes the file. An empty name or fingerprint is
  // not kept.
  void remember(const Target& target, std::string_view sha256, bool gateway);

  // "host:port", the host in brackets when it holds a colon (an IPv6 address).
  static std::string key(const Target& target);

 private:
  void load() const;

  std::filesystem::path file_;
  mutable bool loaded_ = false;
  mutable std::map<std::string, std::string> servers_, gateways_;
};

}  // namespace quarrin::app
