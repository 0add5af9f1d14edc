#pragma once
// The fixed texts of the hub exchanges that more than one source file raises, in the language of
// the daemon's texts for a person.
#include <string>

#include "quarrin/base/person_text.hpp"

namespace quarrin::lanthe::hub_texts {

inline std::string builtin_needs_key() {
  return text::pt("Built-in Sorvane requires a valid 32-byte Ed25519 server public key for 0x02 signaling",
                  "内置 Sorvane 的 0x02 信令需要有效的 32 字节 Ed25519 服务器公钥");
}
// A self-hosted hub without an access key is spoken to in version 2 only, so it needs its key.
inline std::string self_hosted_needs_key() {
  return text::pt(
      "self-hosted Sorvane without an access key requires a valid 32-byte Ed25519 server public key for 0x02 signaling",
      "没有 Access Key 的自建 Sorvane 需要有效的 32 字节 Ed25519 服务器公钥才能使用 0x02 信令");
}

// The built-in hub chosen, but this build knows no key for it: no dial can go through it.
inline std::string builtin_not_configured() {
  return text::pt(
      "the built-in Sorvane hub is not configured in this build (it has no server key): import a self-hosted "
      "Sorvane node in Settings > Sorvane (a sorvane://node/import link), or connect by a direct address",
      "此版本未配置内置 Sorvane 中枢（没有服务器公钥）：请在「设置 > Sorvane」中导入自建 Sorvane 节点"
      "（sorvane://node/import 链接），或通过直连地址连接");
}

}  // namespace quarrin::lanthe::hub_texts
