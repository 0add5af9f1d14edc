// The feed's manifest from arbitrary bytes: decoded, judged, re-encoded and decoded again equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quarrin/app/update/errors.hpp"
#include "quarrin/app/update/evaluator.hpp"
#include "quarrin/app/update/manifest.hpp"
#include "quarrin/app/update/security.hpp"

using namespace quarrin::app::update;

// Nothing but UpdateFailure is caught, so a different exception escaping the decoder or evaluator
// ends the run as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The view carries its own length because the fuzzer's bytes have no terminating zero.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)SemanticVersion::parse(text);
  (void)SemanticVersion::parse_os_version(text);
  (void)parse_url(text);
  try {
    const UpdateManifest m = decode_manifest(text);
    // The manifests are compared, not the texts, since the input may space or order its JSON
    // differently from the encoder.
    if (!(decode_manifest(encode_manifest(m)) == m)) std::abort();
    for (const auto& [key, asset] : m.platforms) {
      (void)asset.inferred_format();
      (void)asset.sha256_short_prefix();
    }
    EvaluationInput in;
    in.current_version = "1.0.0";
    in.current_os_version = "2.36.0";
    in.preferred_platform_keys = {"linux-x86_64"};
    // The optional is dereferenced unchecked because the URL is a constant.
    in.feed_url = *parse_url("https://downloads.quarrin.dev/quarrin/latest.json");
    (void)evaluate(m, in);
  } catch (const UpdateFailure&) {
  }
  return 0;
}
