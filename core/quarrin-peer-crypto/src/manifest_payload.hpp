#pragma once
// Reading a manifest payload and its dates. The JSON reading sits behind this seam so that it
// can move to the peer protocol's strict reader without touching the check.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quarrin/peer/crypto/manifest.hpp"

namespace quarrin::peer::crypto::detail {

// A payload that is not a manifest; the text is the reader's ("missing field `nodes`", …).
class PayloadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

HubBootstrapManifest read_manifest_payload(std::string_view json);

// An RFC 3339 date-time as whole Unix seconds in UTC (the fraction dropped, the offset applied);
// nothing, with `reason` set, for any other text.
std::optional<std::int64_t> parse_rfc3339_unix_seconds(std::string_view text, std::string& reason);

}  // namespace quarrin::peer::crypto::detail
