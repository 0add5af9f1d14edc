#pragma once
// The fixed texts of the hub exchanges that more than one source file raises, in both forms: the
// window reads its language, an agent and the audit log English.
#include <string>

#include "quarrin/base/person_text.hpp"
#include "quarrin/lanthe/peer_error.hpp"

namespace quarrin::lanthe::hub_texts {

// The error `make` builds of the English form, with the Chinese beside it.
inline LantheError in_both(LantheError (*make)(std::string), const text::PersonText& text) {
  return make(text.english()).in_chinese(text.chinese());
}

inline text::PersonText builtin_needs_key() {
  return text::both("Built-in Sorvane requires a valid 32-byte Ed25519 server public key for 0x02 signaling",
                    "内置 Sorvane 的 0x02 信令需要有效的 32 字节 Ed25519 服务器公钥");
}
// A self-hosted hub without an access key is spoken to in version 2 only, so it needs its key.
inline text::PersonText self_hosted_needs_key() {
  return text::both(
      "self-hosted Sorvane without an access key requires a valid 32-byte Ed25519 server public key for 0x02 signaling",
      "没有 Access Key 的自建 Sorvane 需要有效的 32 字节 Ed25519 服务器公钥才能使用 0x02 信令");
}

// The built-in hub chosen, but this build knows no key for it: no dial can go through it.
inline text::PersonText builtin_not_configured() {
  return text::both(
      "the built-in Sorvane hub is not configured in this build (it has no server key): import a self-hosted "
      "Sorvane node in Settings > Sorvane (a sorvane://node/import link), or connect by a direct address",
      "此版本未配置内置 Sorvane 中枢（没有服务器公钥）：请在「设置 > Sorvane」中导入自建 Sorvane 节点"
      "（sorvane://node/import 链接），或通过直连地址连接");
}

// Something answered at the hub's address but could not open what was sealed to the node's key
// (it hung up on the request, or its reply does not open): another key is there, which may be
// another machine in the hub's place. `hub` is "Sorvane「name」(address)".
inline text::PersonText answered_with_another_key(const std::string& hub, bool access_key) {
  if (access_key)
    return text::both(hub +
                          " answered, but not with the server key and access key set for this node: it holds a "
                          "different key or access key, or another machine answers at its address. Check the node's "
                          "server key and access key in Settings > Sorvane.",
                      hub +
                          " 有应答，但与此节点设置的服务器公钥和 Access Key 不符：它持有不同的公钥或 Access Key，"
                          "或有另一台机器在此地址应答。请在「设置 > Sorvane」中核对节点的服务器公钥和 Access Key。");
  return text::both(hub +
                        " answered, but not with the server key set for this node: it holds a different key, or "
                        "another machine answers at its address (an older hub may also need the node's access key). "
                        "Check the node's server key in Settings > Sorvane.",
                    hub +
                        " 有应答，但与此节点设置的服务器公钥不符：它持有不同的公钥，或有另一台机器在此地址应答"
                        "（旧版中枢可能还需要节点的 Access Key）。请在「设置 > Sorvane」中核对节点的服务器公钥。");
}

}  // namespace quarrin::lanthe::hub_texts
