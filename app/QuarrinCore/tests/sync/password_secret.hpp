#pragma once
// A credential that holds only a password, as the sync tests store and seal them.
#include <string_view>

#include "quarrin/app/sync/sync_records.hpp"

namespace quarrin::app::sync_secrets {

inline CredentialSecret secret(std::string_view password) {
  CredentialSecret s;
  s.password = SecretString(password);
  return s;
}

}  // namespace quarrin::app::sync_secrets
