#pragma once
// What the workspace's store strip says of what quarrin-core found another program changed in
// its store: what its start found against the record kept of the store (a new store, another
// store, a broken log, hosts held, audit rows gone, a record missing or unreadable), the file put
// back (or why it could not be), the hosts kept at safer values with each field's change, and
// where the audit log was changed. Host names and paths come from the
// daemon as another program left them: shown as plain text.
#include <optional>
#include <string>

#include "quarrin/app/records/store_changes.hpp"

namespace quarrin::app {
class LanguageStore;
}

namespace quarrin::app::oversight {

// None while nothing was found.
std::optional<std::string> store_notice_text(const StoreChangedOutside& changes, const LanguageStore& l);

}  // namespace quarrin::app::oversight
