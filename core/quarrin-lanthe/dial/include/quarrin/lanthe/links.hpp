#pragma once
// The two link schemes of the peer stack: brisle:// for peer desktops (connect, direct, assist,
// and hub-node imports) and sorvane:// for hub nodes, plus the display label of an import link.
// Pure functions of the text; no Asio (fuzzed).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarrin/peer/enums.hpp"
#include "quarrin/peer/error.hpp"
#include "quarrin/peer/ids.hpp"

namespace quarrin::lanthe {

struct BrisleUri {
  struct Connect {
    peer::DeviceId device_id;
    peer::SessionMode mode = peer::SessionMode::Control;
    std::optional<std::string> target, shell;
    bool operator==(const Connect&) const = default;
  };
  struct Direct {
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> fp;
    peer::SessionMode mode = peer::SessionMode::Control;
    std::optional<std::string> target, shell;
    bool operator==(const Direct&) const = default;
  };
  struct Assist {
    peer::DeviceId device_id;
    std::string token;
    bool operator==(const Assist&) const = default;
  };
  struct ServerImport {
    std::string host;
    std::string key;
    std::optional<std::string> relay, wss, access_key;
    bool operator==(const ServerImport&) const = default;
  };
  std::variant<Connect, Direct, Assist, ServerImport> value;

  // InvalidUri ("invalid brisle:// URI: …") for every fault but a bad device id, which is
  // DeviceId::parse's own error.
  static peer::Result<BrisleUri> parse(std::string_view text);
  bool operator==(const BrisleUri&) const = default;
};

// The first "name" or "label" query value (any case) that is not blank, trimmed.
std::optional<std::string> extract_import_uri_label(std::string_view text);

// Form decoding of one query piece: "+" is a space, "%" and two hex digits the byte they give,
// any other "%" stays.
std::string form_decode(std::string_view text);

}  // namespace quarrin::lanthe
