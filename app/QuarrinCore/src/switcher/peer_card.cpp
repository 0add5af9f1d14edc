#include "quarrin/app/switcher/peer_card.hpp"

#include "quarrin/app/peer/target_classifier.hpp"
#include "quarrin/app/shell/language.hpp"

namespace quarrin::app::switcher {

using namespace peer;

std::optional<std::string> peer_target_signature(std::string_view text) {
  const auto t = BrisleTargetClassifier().classify(text, false);
  if (!t) return std::nullopt;
  if (auto* c = std::get_if<EphemeralCodeTarget>(&*t)) return "code:" + c->code;
  if (auto* d = std::get_if<DeviceIdTarget>(&*t)) return "device:" + d->compact;
  if (auto* s = std::get_if<SshOverDeviceTarget>(&*t))
    return "ssh:" + s->username + "@" + s->device_id + ":" + std::to_string(s->port);
  return "direct:" + std::get<DirectTarget>(*t).addr;
}

std::optional<PeerCard> peer_card(const LanguageStore& l, std::string_view text) {
  const auto t = BrisleTargetClassifier().classify(text, false);
  if (!t) return std::nullopt;
  if (auto* c = std::get_if<EphemeralCodeTarget>(&*t))
    return PeerCard{l.t("One-time code", "一次性快速码"), c->formatted,
                    l.t("Open a remote terminal with this code", "用此快速码打开远程终端"), true};
  if (auto* d = std::get_if<DeviceIdTarget>(&*t))
    return PeerCard{l.t("Device ID", "设备 ID"), d->formatted,
                    l.t("Open a remote terminal on this device", "在此设备上打开远程终端"), true};
  if (auto* s = std::get_if<SshOverDeviceTarget>(&*t)) {
    std::string value = s->username + "@" + s->formatted_device_id;
    if (s->port != 22) value += ":" + std::to_string(s->port);
    return PeerCard{l.t("SSH through a device", "经设备 SSH"), value,
                    l.t("Log in over SSH through the device", "经此设备以 SSH 登录"), true};
  }
  return PeerCard{l.t("Direct address", "直连地址"), std::get<DirectTarget>(*t).addr,
                  l.t("Connect directly without the hub", "不经中转直接连接"), true};
}

}  // namespace quarrin::app::switcher
