// Host names from another device that imitate the name of a different host here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quarrin/app/records/records.hpp"
#include "quarrin/app/sync/sync_records.hpp"
#include "quarrin/app/sync/sync_settings.hpp"

namespace quarrin::app {

// What a name looks like: its confusable skeleton (Unicode's table of characters that look alike,
// such as Cyrillic "о" for Latin "o" or a non-breaking hyphen for "-"), with the characters that
// draw nothing (zero-width spaces, joiners, soft hyphens) left out and blanks read as one space
// between words and none at the ends ("prod-db " shows as "prod-db"). Two names with the same
// key cannot be told apart on screen.
std::string look_alike_key(std::string_view name);

struct NamedHost {
  std::string id, name;
};

std::vector<NamedHost> named_hosts(const std::vector<HostItem>& hosts);

// Leaves out of a snapshot every host whose name looks like, but is not, the name of another host
// here or of a host before it in the snapshot, with the name it imitates as the reason, and adds
// the hosts it keeps to `here` (the next envelope of a pass is checked against them too). A host
// keeping its own name (same id, same name) stays, and so do names written the same: two hosts
// called "web" in two folders are the user's own choice, visible as such.
std::vector<SyncRefusedHost> drop_look_alike_hosts(SyncSnapshot& snapshot, std::vector<NamedHost>& here);

}  // namespace quarrin::app
