#pragma once
// The reverse request through which the daemon core asks the application about a server host
// key (HostKeyApprover, host_key.hpp). Only the daemon core includes this header (it brings in
// nlohmann).
//
// Request "host_key.confirm", params:
//   {"host": "db.example", "port": 22, "key_type": "ssh-ed25519",
//    "fingerprint": "SHA256:...", "changed": false,
//    "previous_key_type": null, "previous_fingerprint": null,   // set when changed
//    "message": "<the sentence to show>"}
// Answer (the result member): {"accept": true} accepts; anything else refuses.
#include <chrono>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quarrin/ssh/host_key.hpp"

namespace quarrin::ssh {

inline constexpr std::string_view kHostKeyConfirmMethod = "host_key.confirm";
// How long the application may take to answer; the connect's own deadline may end it sooner.
inline constexpr std::chrono::seconds kHostKeyConfirmTimeLimit{120};

nlohmann::json host_key_confirm_params(const HostKeyQuestion& question);
// True only for an object whose "accept" member is the boolean true.
bool host_key_confirm_accepted(const nlohmann::json& result) noexcept;

}  // namespace quarrin::ssh
