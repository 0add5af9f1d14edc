#pragma once
// The JSON bodies of the helper's frames that the application writes (certificate decision,
// special key, clipboard files, file fetch and cancel) and reads (state change, surface ready,
// clipboard file list and file ready), and the check of remote clipboard file names.
//
// Each record is one compact JSON object with snake_case keys. Reading ignores unknown keys and
// fails the whole payload (RdpPayloadError) on a required key that is missing or null, a value of
// another type, or a number its field cannot hold exactly; an optional key that is missing or null
// gives no value. 64-bit numbers are read and written exactly. Asio- and Qt-free.
//
//   auto state = read_rdp_payload<RdpStateChangedPayload>(frame.payload);
//   std::string body = to_json(RdpCertDecisionPayload{.req_id = 3, .accept = true, .remember = false});
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quarrin::app {

class RdpPayloadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- written by the application ----

struct RdpCertDecisionPayload {
  std::uint64_t req_id = 0;
  bool accept = false;
  bool remember = false;
  friend bool operator==(const RdpCertDecisionPayload&, const RdpCertDecisionPayload&) = default;
};

enum class RdpSpecialKeyAction : std::uint8_t { CtrlAltDel, WinKey, AltTab, CtrlShiftEsc, PrintScreen };
// "ctrl_alt_del", "win_key", "alt_tab", "ctrl_shift_esc", "print_screen".
std::string_view wire_name(RdpSpecialKeyAction action) noexcept;
// Exactly one of the names above (letter case counts).
std::optional<RdpSpecialKeyAction> rdp_special_key_action(std::string_view name) noexcept;

struct RdpSpecialKeyPayload {
  RdpSpecialKeyAction action = RdpSpecialKeyAction::CtrlAltDel;
  friend bool operator==(const RdpSpecialKeyPayload&, const RdpSpecialKeyPayload&) = default;
};

struct RdpClipboardFilesPayload {
  std::vector<std::string> paths{};
  friend bool operator==(const RdpClipboardFilesPayload&, const RdpClipboardFilesPayload&) = default;
};

struct RdpClipboardFileFetchPayload {
  std::uint64_t offer_id = 0;
  std::uint32_t top_index = 0;
  std::string dest_dir{};
  friend bool operator==(const RdpClipboardFileFetchPayload&, const RdpClipboardFileFetchPayload&) = default;
};

struct RdpClipboardFileCancelPayload {
  std::uint64_t offer_id = 0;
  friend bool operator==(const RdpClipboardFileCancelPayload&, const RdpClipboardFileCancelPayload&) = default;
};

// ---- read by the application ----

// The helper sends all four as strings, "" where it has none; "" reads as present and empty.
struct RdpStateChangedPayload {
  std::string state{};
  std::optional<std::string> stage{};
  std::optional<std::string> message{};
  std::optional<std::string> error_code{};
  friend bool operator==(const RdpStateChangedPayload&, const RdpStateChangedPayload&) = default;
};

struct RdpSurfaceReadyPayload {
  std::uint32_t generation = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  std::optional<std::string> pixel_format{};
  std::uint64_t slot_size = 0;
  std::string shm_path{};
  std::optional<std::uint32_t> slot_count{};
  friend bool operator==(const RdpSurfaceReadyPayload&, const RdpSurfaceReadyPayload&) = default;
};

struct RdpClipboardFileEntry {
  std::uint32_t index = 0;
  std::string name{};
  bool is_dir = false;
  std::uint64_t size = 0;

  // The name unchanged, or none when it is empty, "." or "..", is not UTF-8, or holds '/', ':',
  // '\', a control character (C0, DEL, C1), a bidirectional embedding, override or isolate, or a
  // character that draws nothing (the helper writes those out as "<U+200B>"; a name that still
  // holds one did not come from it). Nothing is repaired, trimmed or normalised.
  static std::optional<std::string> sanitize_remote_clipboard_filename(std::string_view name);

  friend bool operator==(const RdpClipboardFileEntry&, const RdpClipboardFileEntry&) = default;
};

struct RdpClipboardFileListPayload {
  std::uint64_t offer_id = 0;
  std::vector<RdpClipboardFileEntry> entries{};
  // Said when the offer holds fewer of the server's descriptors than the server listed (0 both
  // when it holds them all): how many it listed and how many the entries stand for.
  std::uint64_t listed = 0;
  std::uint64_t offered = 0;

  // The same offer with only the entries whose names pass the check, in order, unchanged.
  RdpClipboardFileListPayload sanitized() const;

  friend bool operator==(const RdpClipboardFileListPayload&, const RdpClipboardFileListPayload&) = default;
};

struct RdpClipboardFileReadyPayload {
  std::uint64_t offer_id = 0;
  std::uint32_t top_index = 0;
  bool ok = false;
  std::string local_path{};  // "" when missing or null
  std::string error{};       // "" when missing or null
  friend bool operator==(const RdpClipboardFileReadyPayload&, const RdpClipboardFileReadyPayload&) = default;
};

std::string to_json(const RdpCertDecisionPayload& p);
std::string to_json(const RdpSpecialKeyPayload& p);
std::string to_json(const RdpClipboardFilesPayload& p);
std::string to_json(const RdpClipboardFileFetchPayload& p);
std::string to_json(const RdpClipboardFileCancelPayload& p);
std::string to_json(const RdpStateChangedPayload& p);
std::string to_json(const RdpSurfaceReadyPayload& p);
std::string to_json(const RdpClipboardFileListPayload& p);
std::string to_json(const RdpClipboardFileReadyPayload& p);

// One of the records above from a whole frame payload; throws RdpPayloadError.
template <class T>
T read_rdp_payload(std::span<const std::uint8_t> payload);

template <>
RdpCertDecisionPayload read_rdp_payload<RdpCertDecisionPayload>(std::span<const std::uint8_t> payload);
template <>
RdpSpecialKeyPayload read_rdp_payload<RdpSpecialKeyPayload>(std::span<const std::uint8_t> payload);
template <>
RdpClipboardFilesPayload read_rdp_payload<RdpClipboardFilesPayload>(std::span<const std::uint8_t> payload);
template <>
RdpClipboardFileFetchPayload read_rdp_payload<RdpClipboardFileFetchPayload>(std::span<const std::uint8_t> payload);
template <>
RdpClipboardFileCancelPayload read_rdp_payload<RdpClipboardFileCancelPayload>(std::span<const std::uint8_t> payload);
template <>
RdpStateChangedPayload read_rdp_payload<RdpStateChangedPayload>(std::span<const std::uint8_t> payload);
template <>
RdpSurfaceReadyPayload read_rdp_payload<RdpSurfaceReadyPayload>(std::span<const std::uint8_t> payload);
template <>
RdpClipboardFileListPayload read_rdp_payload<RdpClipboardFileListPayload>(std::span<const std::uint8_t> payload);
template <>
RdpClipboardFileReadyPayload read_rdp_payload<RdpClipboardFileReadyPayload>(std::span<const std::uint8_t> payload);

inline std::span<const std::uint8_t> as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace quarrin::app
