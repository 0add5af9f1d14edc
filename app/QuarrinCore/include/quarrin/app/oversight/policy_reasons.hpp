#pragma once
// The safety policy's reasons as an approval card shows them: the policy and the agents read them
// in English, and the card words them in the interface language. A reason that quotes the
// command's own words (a command name, a path, a device) keeps those words as the policy quoted
// them. A reason this table does not know is shown as the policy wrote it.
#include <optional>
#include <string>
#include <string_view>

namespace quarrin::app::oversight {

// The Chinese form of a policy reason, or nothing when it has none.
std::optional<std::string> policy_reason_in_chinese(std::string_view reason);

}  // namespace quarrin::app::oversight
