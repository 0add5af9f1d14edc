// The readers of what other devices leave in the sync folder, on arbitrary text: an envelope, a
// theme payload, a sealed credential record and a merge report. Each either refuses with
// SyncRecordError or gives a record whose written form reads back to the same written form (so a
// pass never rewrites an envelope it merely read), and whose content hash input is stable across
// that round trip. The Base64 fields of sealed records decode to at most one text each, and the
// hosts the launch path's checks keep pass them again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "quarrin/app/sync/sync_crypto.hpp"
#include "quarrin/app/sync/sync_records.hpp"

namespace {

using namespace quarrin::app;

template <class Read, class Write>
auto round_trip(std::string_view text, Read read, Write write) -> std::optional<decltype(read(text))> {
  std::optional<decltype(read(text))> first;
  try {
    first = read(text);
  } catch (const SyncRecordError&) {
    return std::nullopt;
  }
  const std::string once = write(*first);
  decltype(read(text)) again;
  try {
    again = read(once);
  } catch (const SyncRecordError&) {
    std::abort();  // a text this program wrote must read back
  }
  if (write(again) != once) std::abort();
  return first;
}

void check_base64(const std::string& text) {
  if (const auto bytes = sync_base64_decode(text); bytes && sync_base64_encode(*bytes) != text) std::abort();
}

void check_credentials(const std::vector<SyncEncryptedCredentialRecord>& records) {
  for (const auto& r : records) {
    check_base64(r.salt_base64);
    check_base64(r.nonce_base64);
    check_base64(r.ciphertext_base64);
    check_base64(r.tag_base64);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto envelope =
          round_trip(text, read_envelope_json, [](const RemoteSyncEnvelope& e) { return write_envelope_json(e); })) {
    const std::string input = content_hash_input(envelope->snapshot, envelope->themes, envelope->encrypted_credentials);
    const RemoteSyncEnvelope again = read_envelope_json(write_envelope_json(*envelope));
    if (content_hash_input(again.snapshot, again.themes, again.encrypted_credentials) != input) std::abort();
    check_credentials(envelope->encrypted_credentials);
    // The hosts the launch path's checks keep (numeric addresses made canonical) pass them again
    // as they are.
    SyncSnapshot checked = envelope->snapshot;
    (void)drop_unsafe_hosts(checked);
    SyncSnapshot twice = checked;
    if (!drop_unsafe_hosts(twice).empty() || twice.hosts != checked.hosts) std::abort();
  }
  round_trip(text, read_theme_payload_json, write_theme_payload_json);
  if (const auto record = round_trip(text, read_credential_record_json, write_credential_record_json))
    check_credentials({*record});
  round_trip(text, read_merge_report_json, write_merge_report_json);
  check_base64(std::string(text));
  return 0;
}
