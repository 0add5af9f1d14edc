// A stand-in for quarrin-rdp in the RDP session manager's tests: it speaks the helper's frames on
// its standard streams and behaves as the connect request's "username" asks (the manager passes
// the helper nothing else a test could choose):
//   ok         connecting, connected, a 320x240 surface painted 0x11223344, pongs; DISCONNECT or the
//              end of input: disconnected, file removed, exit 0
//   exit1      "fatal: " and "no route to desktop" on standard error in two writes, exit 1
//   badmagic   garbage on standard output
//   stubborn   connected, then ignores SIGTERM and its input's end (only SIGKILL ends it)
//   silent     connected, answers no ping in its first 2 s, then every one
//   cert       two certificate prompts (1, 2); each decision comes back as a connecting state whose
//              message is "decision <req> <accept> <remember>"
//   files      connected; clipboard files and cancels come back on standard error ("files <json>",
//              "cancel <offer>"); a fetch writes "entry<top>.txt" into its folder and reports it,
//              except for offer 7 (never answered, "fetch 7 <top>" on standard error) and offer 8
//              (the helper ends at once)
//   order      connected; each clipboard text and key event comes back on standard error in the
//              order it came ("text <bytes>", "key <scancode in hex>")
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "quarrin/rdp/frame_io.hpp"
#include "quarrin/rdp/messages.hpp"
#include "quarrin/rdp/requests.hpp"
#include "quarrin/rdp/shm.hpp"

using namespace quarrin::rdp;

namespace {

std::string member(const std::string& json, const std::string& key) {
  const std::string needle = "\"" + key + "\":\"";
  const auto at = json.find(needle);
  if (at == std::string::npos) return {};
  const auto end = json.find('"', at + needle.size());
  return json.substr(at + needle.size(), end - at - needle.size());
}

void write_err(const char* text) { (void)!::write(2, text, std::strlen(text)); }

}  // namespace

int main() {
  FrameReader reader(0);
  FrameWriter writer(1);
  Frame frame;
  if (!reader.read(frame).has_frame() || frame.type() != static_cast<std::uint8_t>(RdpFrameType::connect)) return 3;
  const std::string request(frame.text());
  frame.clear();
  const std::string scenario = member(request, "username");
  const std::string shm_dir = member(request, "shm_dir");

  if (scenario == "exit1") {
    write_err("fatal: ");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    write_err("no route to desktop\n");
    return 1;
  }
  if (scenario == "badmagic") {
    (void)!::write(1, "XXXXXXXXXXXXXXXX", 16);
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 0;
  }
  if (scenario == "stubborn") ::signal(SIGTERM, SIG_IGN);

  send_state_changed(writer, "connecting", "connect", "Connecting", nullptr);
  send_state_changed(writer, "connected", "connected", nullptr, nullptr);
  SharedFrameBuffer shm;
  bool have_shm = false;
  if (scenario == "ok" && !shm.create(shm_dir.c_str(), 1, 320, 240)) {
    have_shm = true;
    std::vector<std::uint8_t> pixels(320 * 240 * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
      pixels[i] = 0x44;
      pixels[i + 1] = 0x33;
      pixels[i + 2] = 0x22;
      pixels[i + 3] = 0x11;
    }
    rdp_frame_ready ready;
    send_surface_ready(writer, 1, 320, 240, shm.stride(), shm.slot_size(), shm.path());
    shm.publish(pixels.data(), 320 * 4, {0, 0, 320, 240}, &ready);
    send_frame_ready(writer, ready);
  }
  if (scenario == "cert") {
    send_cert_prompt(writer, 1, "server.test", 3389, "server.test", "CN=server.test", "CN=ca", "AA:BB", false, nullptr,
                     false);
    send_cert_prompt(writer, 2, "gw.test", 443, "gw.test", "CN=gw.test", "CN=ca", "CC:DD", false, nullptr, true);
  }
  const auto quiet_until = std::chrono::steady_clock::now() + std::chrono::seconds(scenario == "silent" ? 2 : 0);
  for (;;) {
    if (!reader.read(frame).has_frame()) break;
    const auto type = static_cast<RdpFrameType>(frame.type());
    const std::string body(frame.text());
    if (type == RdpFrameType::ping && std::chrono::steady_clock::now() >= quiet_until && frame.length() == 8) {
      std::uint64_t token = 0;
      for (int i = 0; i < 8; ++i) token = (token << 8) | frame.data()[i];
      send_pong(writer, token);
    } else if (type == RdpFrameType::certDecision) {
      const auto num = [&](const char* key) {
        const auto at = body.find(std::string("\"") + key + "\":");
        return at == std::string::npos
                   ? std::string("?")
                   : body.substr(at + std::strlen(key) + 3, body.find_first_of(",}", at) - at - std::strlen(key) - 3);
      };
      const std::string text = "decision " + num("req_id") + " " + num("accept") + " " + num("remember");
      send_state_changed(writer, "connecting", "cert", text.c_str(), nullptr);
    } else if (scenario == "order" && type == RdpFrameType::clipboardText) {
      write_err(("text " + std::to_string(frame.length()) + "\n").c_str());
    } else if (scenario == "order" && type == RdpFrameType::keyEvent) {
      rdp_key_event key{};
      if (rdp_decode_key_event(reinterpret_cast<const std::uint8_t*>(body.data()), body.size(), &key)) {
        char line[32];
        std::snprintf(line, sizeof line, "key %x\n", unsigned(key.scancode));
        write_err(line);
      }
    } else if (scenario == "files" && type == RdpFrameType::clipboardFiles) {
      write_err(("files " + body + "\n").c_str());
    } else if (scenario == "files" && type == RdpFrameType::clipboardFileCancel) {
      const std::uint64_t offer = parse_clipboard_file_cancel(frame.payload()).value_or(0);
      write_err(("cancel " + std::to_string(offer) + "\n").c_str());
    } else if (scenario == "files" && type == RdpFrameType::clipboardFileFetch) {
      if (const auto fetch = parse_clipboard_file_fetch(frame.payload())) {
        if (fetch->offer_id == 8) return 0;
        if (fetch->offer_id == 7) write_err(("fetch 7 " + std::to_string(fetch->top_index) + "\n").c_str());
        if (fetch->offer_id != 7) {
          const std::string path = fetch->dest_dir + "/entry" + std::to_string(fetch->top_index) + ".txt";
          if (std::FILE* f = std::fopen(path.c_str(), "w")) {
            std::fputs("fetched\n", f);
            std::fclose(f);
          }
          send_clipboard_file_ready(writer, fetch->offer_id, fetch->top_index, true, path.c_str(), "");
        }
      }
    } else if (type == RdpFrameType::disconnect) {
      break;
    }
  }
  if (scenario == "stubborn") {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (have_shm) shm.close();
  send_state_changed(writer, "disconnected", "disconnected", "Session ended", nullptr);
  return 0;
}
