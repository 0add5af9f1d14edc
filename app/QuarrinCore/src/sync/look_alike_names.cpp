// Look-alike host names from sync, by ICU's confusable skeletons.
#include "look_alike_names.hpp"

#include <unicode/uchar.h>
#include <unicode/uspoof.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <map>
#include <memory>

namespace quarrin::app {

namespace {

struct SpoofCheckerDeleter {
  void operator()(USpoofChecker* c) const noexcept { uspoof_close(c); }
};

// Made once and never changed after, which ICU allows every thread to share.
const USpoofChecker* checker() {
  static const std::unique_ptr<USpoofChecker, SpoofCheckerDeleter> shared = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<USpoofChecker, SpoofCheckerDeleter> c(uspoof_open(&status));
    if (U_FAILURE(status)) c.reset();
    return c;
  }();
  return shared.get();
}

// The name as it shows: what draws nothing left out, and blanks (a space, a no-break or wide
// space, a blank braille cell) read as one space between words and none at the ends, where a
// row shows nothing of them.
std::string visible_form(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool blank = false;
  const auto* s = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto n = static_cast<std::int32_t>(name.size());
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    if (c >= 0 && u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) continue;
    if (c >= 0 && (u_isUWhiteSpace(c) || c == 0x2800)) {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.append(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

}  // namespace

std::string look_alike_key(std::string_view name) {
  std::string visible = visible_form(name);
  const USpoofChecker* c = checker();
  if (!c) return visible;
  std::string skeleton(visible.size() * 4 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t len =
        uspoof_getSkeletonUTF8(c, 0, visible.data(), static_cast<std::int32_t>(visible.size()), skeleton.data(),
                               static_cast<std::int32_t>(skeleton.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      skeleton.assign(static_cast<std::size_t>(len) + 1, '\0');
      continue;
    }
    // A name ICU cannot read (broken UTF-8) is compared as it is.
    if (U_FAILURE(status)) return visible;
    skeleton.resize(static_cast<std::size_t>(len));
    return skeleton;
  }
  return visible;
}

std::vector<NamedHost> named_hosts(const std::vector<HostItem>& hosts) {
  std::vector<NamedHost> out;
  out.reserve(hosts.size());
  for (const HostItem& h : hosts) out.push_back({h.id, h.name});
  return out;
}

std::vector<SyncRefusedHost> drop_look_alike_hosts(SyncSnapshot& snapshot, std::vector<NamedHost>& here) {
  std::map<std::string, NamedHost> seen;         // look-alike key -> the first host with it
  std::map<std::string, std::string> name_here;  // id -> name
  for (const NamedHost& h : here) {
    seen.try_emplace(look_alike_key(h.name), h);
    name_here.emplace(h.id, h.name);
  }
  std::vector<SyncRefusedHost> refused;
  std::erase_if(snapshot.hosts, [&](const HostItem& h) {
    const auto own = name_here.find(h.id);
    if (own != name_here.end() && own->second == h.name) return false;
    const auto [it, fresh] = seen.try_emplace(look_alike_key(h.name), NamedHost{h.id, h.name});
    if (!fresh && it->second.name != h.name && it->second.id != h.id) {
      refused.push_back({h.name, "Looks like the name of another host (\u201C" + it->second.name + "\u201D)"});
      return true;
    }
    here.push_back({h.id, h.name});
    return false;
  });
  return refused;
}

}  // namespace quarrin::app
