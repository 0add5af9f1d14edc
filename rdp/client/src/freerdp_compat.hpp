#pragma once
// Every difference between the FreeRDP the helper was designed against (3.x) and the one it builds
// on (Debian's 2.11), in one place, checked against /usr/include/freerdp2:
//
// - Connect control takes the instance: abort and shall-disconnect by context are wrapped here.
// - There is no AuthenticateEx: `Authenticate` and `GatewayAuthenticate` both decline.
// - There are no smartcard-choice or retry dialogs, and no GetAccessToken callback: the helper's
//   token callback is built and tested but has nothing to register with.
// - Settings keys 2.11 lacks (common stdio callbacks, PEM preference, synchronous dynamic
//   channels, the user-specified server name) are skipped: the setters below compile to nothing
//   when 2.11 does not define the key.
// - There is no freerdp_certificate type: a PEM certificate's fingerprint comes from OpenSSL.
// - The settings' byte blobs are public fields, set and wiped directly; the proxy port is 16-bit.
// - Clipboard PDUs carry their message flags as a plain field.
// - A file-contents request always arrives with a clip data id (2.11 writes and reads the field
//   whatever the sender meant): an id of 0 that no lock holds stands for a request without one.
#include <freerdp/client.h>
#include <freerdp/freerdp.h>
#include <freerdp/settings.h>
#include <freerdp/channels/cliprdr.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quarrin::rdp::compat {

inline BOOL abort_connect_context(rdpContext* context) {
  return context != nullptr && context->instance != nullptr ? freerdp_abort_connect(context->instance) : FALSE;
}

inline BOOL shall_disconnect_context(rdpContext* context) {
  return context != nullptr && context->instance != nullptr ? freerdp_shall_disconnect(context->instance) : TRUE;
}

// FreeRDP's access-token type of an RD Gateway (the only one the helper answers).
inline constexpr std::uint32_t kAccessTokenTypeGateway = 1;

// The byte blobs among the secret settings.
enum class Blob { LoadBalanceInfo, RedirectionPassword, RedirectionTsvUrl };

inline BYTE** blob_data(rdpSettings* s, Blob b) {
  switch (b) {
    case Blob::LoadBalanceInfo: return &s->LoadBalanceInfo;
    case Blob::RedirectionPassword: return &s->RedirectionPassword;
    case Blob::RedirectionTsvUrl: return &s->RedirectionTsvUrl;
  }
  return nullptr;
}

inline UINT32* blob_length(rdpSettings* s, Blob b) {
  switch (b) {
    case Blob::LoadBalanceInfo: return &s->LoadBalanceInfoLength;
    case Blob::RedirectionPassword: return &s->RedirectionPasswordLength;
    case Blob::RedirectionTsvUrl: return &s->RedirectionTsvUrlLength;
  }
  return nullptr;
}

// Overwrites a blob over its recorded length, frees it and leaves none with length 0.
void blob_wipe_and_clear(rdpSettings* settings, Blob blob);
// Replaces a blob with a copy of `length` bytes (no terminating zero); false when it cannot.
bool blob_set(rdpSettings* settings, Blob blob, const std::uint8_t* bytes, std::size_t length);

// SHA-256 of a PEM certificate's DER encoding as 64 hexadecimal digits; false when the text is not
// a certificate.
bool pem_sha256_hex(const char* pem, char out[65]);

// The proxy port is a 16-bit setting in 2.11.
inline BOOL set_proxy_port(rdpSettings* settings, std::uint16_t port) {
  return freerdp_settings_set_uint16(settings, FreeRDP_ProxyPort, port);
}

// The message flags of a clipboard PDU.
template <typename Pdu>
inline UINT16 cliprdr_msg_flags(const Pdu& pdu) {
  return pdu.msgFlags;
}

// The clip data id a server's file-contents request names, when it names one: 2.11 sets
// haveClipDataId for every request of 28 bytes, so an id of 0 counts as one only when a lock holds it.
inline bool file_contents_lock_id(const CLIPRDR_FILE_CONTENTS_REQUEST& request, bool zero_is_locked, UINT32* id) {
  if (!request.haveClipDataId || (request.clipDataId == 0 && !zero_is_locked)) return false;
  *id = request.clipDataId;
  return true;
}

// Keys present in one version and not the other.
#ifdef FreeRDP_UseCommonStdioCallbacks
inline constexpr bool kHasUseCommonStdioCallbacks = true;
#else
inline constexpr bool kHasUseCommonStdioCallbacks = false;
#endif
#ifdef FreeRDP_CertificateCallbackPreferPEM
inline constexpr bool kHasCertificateCallbackPreferPEM = true;
#else
inline constexpr bool kHasCertificateCallbackPreferPEM = false;
#endif
#ifdef FreeRDP_SynchronousDynamicChannels
inline constexpr bool kHasSynchronousDynamicChannels = true;
#else
inline constexpr bool kHasSynchronousDynamicChannels = false;
#endif
#ifdef FreeRDP_UserSpecifiedServerName
inline constexpr bool kHasUserSpecifiedServerName = true;
#else
inline constexpr bool kHasUserSpecifiedServerName = false;
#endif

// The choices 2.11 cannot take, made where it can.
inline void set_optional_fixed_choices(rdpSettings* settings) {
#ifdef FreeRDP_UseCommonStdioCallbacks
  freerdp_settings_set_bool(settings, FreeRDP_UseCommonStdioCallbacks, FALSE);
#endif
#ifdef FreeRDP_CertificateCallbackPreferPEM
  freerdp_settings_set_bool(settings, FreeRDP_CertificateCallbackPreferPEM, FALSE);
#endif
#ifdef FreeRDP_SynchronousDynamicChannels
  freerdp_settings_set_bool(settings, FreeRDP_SynchronousDynamicChannels, TRUE);
#endif
  (void)settings;
}

// What the two keys 2.11 lacks hold; with 2.11 the values the helper would have set.
inline bool synchronous_dynamic_channels_on(rdpSettings* settings) {
#ifdef FreeRDP_SynchronousDynamicChannels
  return freerdp_settings_get_bool(settings, FreeRDP_SynchronousDynamicChannels) != FALSE;
#else
  (void)settings;
  return true;
#endif
}

inline bool user_specified_server_name_is(rdpSettings* settings, const char* name) {
#ifdef FreeRDP_UserSpecifiedServerName
  const char* value = freerdp_settings_get_string(settings, FreeRDP_UserSpecifiedServerName);
  return value != nullptr && std::strcmp(value, name) == 0;
#else
  (void)settings;
  (void)name;
  return true;
#endif
}

inline void set_user_specified_server_name(rdpSettings* settings, const char* name) {
#ifdef FreeRDP_UserSpecifiedServerName
  freerdp_settings_set_string(settings, FreeRDP_UserSpecifiedServerName, name);
#endif
  (void)settings;
  (void)name;
}

}  // namespace quarrin::rdp::compat
