// quarrin-test-rdp-server <port> <dir>: a small RDP server for the helper's tests (never shipped),
// on libfreerdp's server side. One client at a time over TLS with a certificate it makes itself.
// It logs every input event to <dir>/input.log as a line:
//   key flags=4000 code=1e | unicode flags=0000 code=00e9 | mouse flags=0800 x=10 y=20 |
//   extmouse flags=8001 x=10 y=20 | sync flags=2
// and takes commands on its standard input, one a line:
//   color RRGGBB      paint the whole desktop in that colour
//   resize W H        resize the client's desktop
//   pointer           a 32 x 32 colour pointer with its hotspot at (3, 4)
//   pointer-null      hide the pointer
//   pointer-default   the system's default pointer
// It ends when its standard input closes.
#include <fcntl.h>
#include <freerdp/freerdp.h>
#include <freerdp/listener.h>
#include <freerdp/peer.h>
#include <freerdp/pointer.h>
#include <freerdp/settings.h>
#include <freerdp/update.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <poll.h>
#include <unistd.h>
#include <winpr/ssl.h>
#include <winpr/synch.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::FILE* g_log = nullptr;
freerdp_peer* g_peer = nullptr;
bool g_active = false;
std::uint32_t g_color = 0x336699;
std::string g_cert, g_key;

void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(g_log, format, args);
  va_end(args);
  std::fputc('\n', g_log);
  std::fflush(g_log);
}

BOOL on_sync(rdpInput*, UINT32 flags) {
  log_line("sync flags=%x", flags);
  return TRUE;
}
BOOL on_key(rdpInput*, UINT16 flags, UINT16 code) {
  log_line("key flags=%04x code=%02x", flags, code);
  return TRUE;
}
BOOL on_unicode(rdpInput*, UINT16 flags, UINT16 code) {
  log_line("unicode flags=%04x code=%04x", flags, code);
  return TRUE;
}
BOOL on_mouse(rdpInput*, UINT16 flags, UINT16 x, UINT16 y) {
  log_line("mouse flags=%04x x=%u y=%u", flags, x, y);
  return TRUE;
}
BOOL on_extended_mouse(rdpInput*, UINT16 flags, UINT16 x, UINT16 y) {
  log_line("extmouse flags=%04x x=%u y=%u", flags, x, y);
  return TRUE;
}

// The whole desktop in one colour, in 64 x 64 tiles of uncompressed surface bits.
void paint() {
  if (g_peer == nullptr || !g_active) return;
  rdpSettings* s = g_peer->settings;
  const UINT32 width = freerdp_settings_get_uint32(s, FreeRDP_DesktopWidth);
  const UINT32 height = freerdp_settings_get_uint32(s, FreeRDP_DesktopHeight);
  constexpr UINT32 kTile = 64;
  std::vector<BYTE> tile(kTile * kTile * 4);
  for (std::size_t i = 0; i < tile.size(); i += 4) {
    tile[i] = static_cast<BYTE>(g_color);
    tile[i + 1] = static_cast<BYTE>(g_color >> 8);
    tile[i + 2] = static_cast<BYTE>(g_color >> 16);
    tile[i + 3] = 0xFF;
  }
  rdpUpdate* update = g_peer->update;
  SURFACE_FRAME_MARKER marker{};
  marker.frameAction = SURFACECMD_FRAMEACTION_BEGIN;
  marker.frameId = 1;
  update->SurfaceFrameMarker(update->context, &marker);
  for (UINT32 y = 0; y < height; y += kTile) {
    for (UINT32 x = 0; x < width; x += kTile) {
      const UINT32 w = std::min(kTile, width - x), h = std::min(kTile, height - y);
      SURFACE_BITS_COMMAND cmd{};
      cmd.cmdType = CMDTYPE_SET_SURFACE_BITS;
      cmd.destLeft = x;
      cmd.destTop = y;
      cmd.destRight = x + w;
      cmd.destBottom = y + h;
      cmd.bmp.bpp = 32;
      cmd.bmp.codecID = RDP_CODEC_ID_NONE;
      cmd.bmp.width = static_cast<UINT16>(w);
      cmd.bmp.height = static_cast<UINT16>(h);
      cmd.bmp.bitmapDataLength = w * h * 4;
      cmd.bmp.bitmapData = tile.data();
      update->SurfaceBits(update->context, &cmd);
    }
  }
  marker.frameAction = SURFACECMD_FRAMEACTION_END;
  update->SurfaceFrameMarker(update->context, &marker);
}

void send_pointer() {
  constexpr UINT32 kSide = 32;
  std::vector<BYTE> xor_mask(kSide * kSide * 4, 0x80);
  std::vector<BYTE> and_mask(kSide / 8 * kSide, 0x00);
  POINTER_NEW_UPDATE p{};
  p.xorBpp = 32;
  p.colorPtrAttr.cacheIndex = 0;
  p.colorPtrAttr.xPos = 3;
  p.colorPtrAttr.yPos = 4;
  p.colorPtrAttr.width = kSide;
  p.colorPtrAttr.height = kSide;
  p.colorPtrAttr.lengthXorMask = static_cast<UINT32>(xor_mask.size());
  p.colorPtrAttr.lengthAndMask = static_cast<UINT32>(and_mask.size());
  p.colorPtrAttr.xorMaskData = xor_mask.data();
  p.colorPtrAttr.andMaskData = and_mask.data();
  g_peer->update->pointer->PointerNew(g_peer->update->context, &p);
}

void system_pointer(UINT32 type) {
  POINTER_SYSTEM_UPDATE p{};
  p.type = type;
  g_peer->update->pointer->PointerSystem(g_peer->update->context, &p);
}

void run_command(const std::string& line) {
  std::istringstream in(line);
  std::string what;
  in >> what;
  if (g_peer == nullptr || !g_active) return;
  if (what == "color") {
    std::string hex;
    in >> hex;
    g_color = static_cast<std::uint32_t>(std::strtoul(hex.c_str(), nullptr, 16));
    paint();
  } else if (what == "resize") {
    UINT32 w = 0, h = 0;
    in >> w >> h;
    freerdp_settings_set_uint32(g_peer->settings, FreeRDP_DesktopWidth, w);
    freerdp_settings_set_uint32(g_peer->settings, FreeRDP_DesktopHeight, h);
    g_active = false;
    g_peer->update->DesktopResize(g_peer->update->context);
  } else if (what == "pointer") {
    send_pointer();
  } else if (what == "pointer-null") {
    system_pointer(SYSPTR_NULL);
  } else if (what == "pointer-default") {
    system_pointer(SYSPTR_DEFAULT);
  }
}

BOOL on_post_connect(freerdp_peer*) { return TRUE; }

BOOL on_activate(freerdp_peer*) {
  g_active = true;
  paint();
  return TRUE;
}

BOOL on_accept(freerdp_listener*, freerdp_peer* client) {
  if (g_peer != nullptr) return FALSE;  // one client at a time
  if (!freerdp_peer_context_new(client)) return FALSE;
  rdpSettings* s = client->settings;
  freerdp_settings_set_string(s, FreeRDP_CertificateFile, g_cert.c_str());
  freerdp_settings_set_string(s, FreeRDP_PrivateKeyFile, g_key.c_str());
  freerdp_settings_set_string(s, FreeRDP_RdpKeyFile, g_key.c_str());
  freerdp_settings_set_bool(s, FreeRDP_RdpSecurity, FALSE);
  freerdp_settings_set_bool(s, FreeRDP_TlsSecurity, TRUE);
  freerdp_settings_set_bool(s, FreeRDP_NlaSecurity, FALSE);
  freerdp_settings_set_uint32(s, FreeRDP_ColorDepth, 32);
  freerdp_settings_set_bool(s, FreeRDP_SurfaceCommandsEnabled, TRUE);
  freerdp_settings_set_bool(s, FreeRDP_FrameMarkerCommandEnabled, TRUE);
  freerdp_settings_set_bool(s, FreeRDP_SuppressOutput, TRUE);
  freerdp_settings_set_bool(s, FreeRDP_RefreshRect, TRUE);
  // Announced in the input capabilities, as Windows servers do: without them FreeRDP's client
  // sends no Unicode keys, extended buttons or horizontal wheel.
  freerdp_settings_set_bool(s, FreeRDP_UnicodeInput, TRUE);
  freerdp_settings_set_bool(s, FreeRDP_HasExtendedMouseEvent, TRUE);
  freerdp_settings_set_bool(s, FreeRDP_HasHorizontalWheel, TRUE);
  client->PostConnect = on_post_connect;
  client->Activate = on_activate;
  client->input->SynchronizeEvent = on_sync;
  client->input->KeyboardEvent = on_key;
  client->input->UnicodeKeyboardEvent = on_unicode;
  client->input->MouseEvent = on_mouse;
  client->input->ExtendedMouseEvent = on_extended_mouse;
  if (!client->Initialize(client)) {
    freerdp_peer_context_free(client);
    return FALSE;
  }
  g_peer = client;
  g_active = false;
  return TRUE;
}

void drop_peer() {
  if (g_peer == nullptr) return;
  g_peer->Disconnect(g_peer);
  freerdp_peer_context_free(g_peer);
  freerdp_peer_free(g_peer);
  g_peer = nullptr;
  g_active = false;
}

bool make_certificate(const std::string& dir) {
  g_cert = dir + "/test-server.crt";
  g_key = dir + "/test-server.key";
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) return false;
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("quarrin-test-rdp-server"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  std::FILE* c = std::fopen(g_cert.c_str(), "w");
  std::FILE* k = std::fopen(g_key.c_str(), "w");
  const bool ok = c != nullptr && k != nullptr && PEM_write_X509(c, cert) == 1 &&
                  PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (c != nullptr) std::fclose(c);
  if (k != nullptr) std::fclose(k);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: quarrin-test-rdp-server <port> <dir>\n");
    return 2;
  }
  const std::string dir = argv[2];
  g_log = std::fopen((dir + "/input.log").c_str(), "w");
  if (g_log == nullptr || !make_certificate(dir)) return 1;
  winpr_InitializeSSL(WINPR_SSL_INIT_DEFAULT);
  freerdp_listener* listener = freerdp_listener_new();
  listener->PeerAccepted = on_accept;
  if (!listener->Open(listener, "127.0.0.1", static_cast<UINT16>(std::atoi(argv[1])))) {
    std::fprintf(stderr, "cannot listen on port %s\n", argv[1]);
    return 1;
  }
  fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
  std::string pending;
  while (true) {
    HANDLE handles[64];
    DWORD count = listener->GetEventHandles(listener, handles, 32);
    if (g_peer != nullptr) count += g_peer->GetEventHandles(g_peer, handles + count, 64 - count);
    WaitForMultipleObjects(count, handles, FALSE, 20);
    if (!listener->CheckFileDescriptor(listener)) break;
    if (g_peer != nullptr && !g_peer->CheckFileDescriptor(g_peer)) drop_peer();
    char buf[256];
    const ssize_t n = read(0, buf, sizeof buf);
    if (n == 0) break;
    if (n > 0) pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      run_command(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  drop_peer();
  listener->Close(listener);
  freerdp_listener_free(listener);
  std::fclose(g_log);
  return 0;
}
