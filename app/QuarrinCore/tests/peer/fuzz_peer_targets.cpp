// Typed and pasted peer targets: classification, device ids, codes, endpoints and import links.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quarrin/app/launch_input/handoff_links.hpp"
#include "quarrin/app/launch_input/import_links.hpp"
#include "quarrin/app/launch_input/target_classifier.hpp"

using namespace quarrin::app::peer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const BrisleTargetClassifier classifier;
  (void)classifier.classify(text, false);
  (void)classifier.classify(text, true);
  (void)classifier.format_device_id(text);
  (void)classifier.format_ephemeral_code(text);
  (void)split_brisle_proxy_prefix(text);
  (void)make_direct_handoff_url(text, BrisleHandoffMode::Terminal, quarrin::app::BrisleShellKind::Zsh);
  (void)strip_access_key_from_import_uri(text);
  try {
    const auto parsed = parse_server_import_uri(text, 0);
    const auto again = parse_server_import_uri(build_sanitized_server_import_uri(parsed.node), 0);
    // A rebuilt link reads back as the same node, without an access key.
    if (again.access_key || again.node.server_pubkey_hex != parsed.node.server_pubkey_hex) __builtin_trap();
  } catch (const BrisleConfigError&) {
  }
  return 0;
}
