#pragma once
// The JSON value rendering of the launch records (the result of the daemon's launch.parse): the
// same keys and values as the texts of records.hpp, in an object whose keys are sorted. It
// holds the record's secrets in plain strings: wipe it (json::wipe) once it has been sent.
#include <nlohmann/json.hpp>

#include "quarrin/launch/records.hpp"

namespace quarrin::launch {

nlohmann::json to_json_value(const LaunchSocketWireRequest& request);
nlohmann::json to_json_value(const LaunchSocketWireResponse& response);

}  // namespace quarrin::launch
