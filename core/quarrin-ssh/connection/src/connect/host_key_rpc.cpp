/*
 * Builds the JSON parameters that put a host key question to a person and reads the JSON answer,
 * in which anything but a boolean true counts as no.
 */
#include "quarrin/ssh/host_key_rpc.hpp"

namespace quarrin::ssh {

nlohmann::json host_key_confirm_params(const HostKeyQuestion& q) {
  // Both previous_ members are present on a first connection too, as null.
  nlohmann::json p = {
      {"host", q.host},
      {"port", q.port},
      {"key_type", q.algorithm},
      {"fingerprint", q.fingerprint},
      {"changed", q.changed()},
      {"previous_key_type", nullptr},
      {"previous_fingerprint", nullptr},
      {"message", q.message()},
  };
  if (q.recorded) {
    p["previous_key_type"] = q.recorded->algorithm;
    p["previous_fingerprint"] = q.recorded->fingerprint;
  }
  return p;
}

bool host_key_confirm_accepted(const nlohmann::json& result) noexcept {
  // The type tests keep find and get from throwing, which noexcept would turn into termination.
  if (!result.is_object()) return false;
  auto it = result.find("accept");
  return it != result.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace quarrin::ssh
