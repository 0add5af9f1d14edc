#pragma once
// The application's JSON requests, read by a small strict reader of the helper's own: it accepts
// what the application writes and refuses whatever could smuggle bytes into the RDP connection
// (raw control characters, NUL in any form, over-long values, trailing bytes).
//
//   rdp_connect_params p;
//   if (rdp_parse_connect_json(payload, length, &p)) { use(p); }
//   rdp_connect_params_wipe(&p);          // the record holds passwords and tokens
//
// Parsers answer true or false and leave their output zeroed on failure. No I/O, no allocation
// except the path list of a clipboard-files request.
#include <cstddef>
#include <cstdint>

namespace quarrin::rdp {

// Text fields hold at most capacity - 1 bytes of decoded UTF-8 and a terminating zero.
struct rdp_connect_params {
  char host[512];
  std::uint16_t port;
  char original_host[512];
  std::uint16_t original_port;
  char username[512];
  char password[2048];
  char domain[256];
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t scale_percent;
  std::uint32_t color_depth;
  char security_mode[16];
  bool ignore_cert;
  char trusted_cert_sha256[128];
  bool enable_gfx;
  bool enable_clipboard;
  bool enable_audio;
  char shared_folder_path[1024];
  char load_balance_info[2048];
  char pcb[2048];
  std::uint32_t preconnection_id;
  bool preconnection_id_present;
  char alternate_shell[1024];
  char shell_working_directory[1024];
  char gateway_hostname[512];
  std::uint16_t gateway_port;
  char original_gateway_hostname[512];
  std::uint16_t original_gateway_port;
  char gateway_proxy_host[512];
  std::uint16_t gateway_proxy_port;
  char gateway_username[256];
  char gateway_password[2048];
  char gateway_domain[256];
  std::uint32_t gateway_usage_method;
  bool gateway_usage_method_present;
  char gateway_access_token[16384];
  char trusted_gateway_cert_sha256[128];
  char shm_dir[1024];
  std::int64_t parent_pid;
};

struct rdp_cert_decision {
  std::uint64_t req_id;
  bool accept;
  bool remember;
};

inline constexpr std::size_t kClipboardFilesMax = 1024;
inline constexpr std::size_t kClipboardPathCapacity = 4096;

struct rdp_clipboard_files {
  char** paths = nullptr;
  std::size_t count = 0;
  std::size_t capacity = 0;
};

struct rdp_clipboard_file_fetch {
  std::uint64_t offer_id;
  std::uint32_t top_index;
  char dest_dir[1024];
};

bool rdp_parse_connect_json(const std::uint8_t* payload, std::size_t length, rdp_connect_params* out);
void rdp_connect_params_wipe(rdp_connect_params* params);
bool rdp_parse_cert_decision_json(const std::uint8_t* payload, std::size_t length, rdp_cert_decision* out);
bool rdp_parse_special_key_json(const std::uint8_t* payload, std::size_t length, std::uint32_t* action);
bool rdp_parse_clipboard_files_json(const std::uint8_t* payload, std::size_t length, rdp_clipboard_files* list);
void rdp_clipboard_files_free(rdp_clipboard_files* list);
bool rdp_parse_clipboard_file_fetch_json(const std::uint8_t* payload, std::size_t length,
                                         rdp_clipboard_file_fetch* out);
bool rdp_parse_clipboard_file_cancel_json(const std::uint8_t* payload, std::size_t length, std::uint64_t* offer_id);

// ---- The strict reader ----------------------------------------------------------------------
// Each reader skips leading whitespace (space, tab, LF, CR), consumes exactly its value and leaves
// the cursor behind it.

struct json_cursor {
  const char* p;
  const char* end;
};

// Keys of every object: longer ones become the empty key and match nothing.
inline constexpr std::size_t kJsonKeyCapacity = 64;
inline constexpr int kJsonMaxSkipDepth = 17;

// `output` may be null (capacity 0) to check and skip. With `truncate` a value that does not fit
// gives the empty text; without it the string fails.
bool json_parse_string_ex(json_cursor* c, char* output, std::size_t capacity, bool truncate);
bool json_parse_hex4(json_cursor* c, std::uint32_t* value);
bool json_parse_string_or_null(json_cursor* c, char* output, std::size_t capacity);
bool json_parse_uint64(json_cursor* c, std::uint64_t* value);
bool json_parse_int64(json_cursor* c, std::int64_t* value);
bool json_parse_bool(json_cursor* c, bool* value);
bool json_parse_null(json_cursor* c);
bool json_skip_value(json_cursor* c, int depth);

}  // namespace quarrin::rdp
