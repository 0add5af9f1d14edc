/*
 * Holds a tab's pane layout as an immutable binary tree and supplies the UUIDs that name its panes
 * and splits. Nodes are shared and const: an edit walks down from the root, makes new nodes along
 * the changed path and reuses the other subtrees. When nothing matched, the same node comes back,
 * and same_node() lets callers see that cheaply. The JSON form has one object per node, keyed
 * "leaf" or "split", and reading it back rebuilds the tree from the children up.
 */
#include "quarrin/app/records/split_tree.hpp"

#include <cmath>
#include <cstring>
#include <functional>
#include <variant>

#include "quarrin/base/uuid.hpp"
#include "quarrin/protocol/models/record_io.hpp"

namespace quarrin::app {

// ---- UUIDs -----------------------------------------------------------------------------

Uuid Uuid::random() {
  Uuid id;
  random_bytes(id.bytes.data(), id.bytes.size());
  // Sets the version 4 and variant bits of a random UUID. A random 0xFF becomes 0x4F in byte 6 and
  // 0xBF in byte 8; the other bits stay random.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

std::optional<Uuid> Uuid::parse(std::string_view text) noexcept {
  // The fixed length makes the later indexing valid. The groups between dashes have 8, 4, 4, 4 and
  // 12 digits, all even, so reading two at a time stops exactly at each dash and at the end, and
  // fills exactly 16 bytes.
  if (text.size() != 36) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Uuid id;
  std::size_t at = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    // A dash in a wrong place fails here as a non-digit. Upper case is accepted, but text() writes
    // lower case, so a parsed id may not print as it was typed.
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.bytes[at++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return id;
}

std::string Uuid::text() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Counted in bytes, not characters: dashes before bytes 4, 6, 8 and 10 land at text positions
    // 8, 13, 18 and 23, where parse() expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

std::size_t UuidHash::operator()(const Uuid& id) const noexcept {
  std::uint64_t a = 0, b = 0;
  std::memcpy(&a, id.bytes.data(), 8);
  std::memcpy(&b, id.bytes.data() + 8, 8);
  // One half is multiplied before the XOR; otherwise every id with two equal halves would hash
  // alike.
  return std::hash<std::uint64_t>{}(a ^ (b * 0x9e3779b97f4a7c15ULL));
}

// ---- the tree --------------------------------------------------------------------------

struct SplitNode::Node {
  // A node is one or the other, so once leaf() has returned null, split() may be dereferenced
  // without a check. The methods below rely on this.
  std::variant<Leaf, Split> kind;
};

double SplitNode::clamp_ratio(double ratio) noexcept {
  // NaN and both infinities go to the middle, not to a limit. NaN would otherwise pass both
  // comparisons below and be returned.
  if (!std::isfinite(ratio)) return 0.5;
  if (ratio < kMinRatio) return kMinRatio;
  if (ratio >= kMaxRatio) return kMaxRatio;
  return ratio;
}

SplitNode SplitNode::single(Uuid pane_id, std::optional<std::uint32_t> session_id) {
  return SplitNode(std::make_shared<const Node>(Node{Leaf{pane_id, session_id}}));
}

// Stores the ratio as given; split() and update_ratio() clamp it before calling.
SplitNode SplitNode::make_split(Uuid id, SplitAxis axis, double ratio, SplitNode first, SplitNode second) {
  return SplitNode(std::make_shared<const Node>(Node{Split{id, axis, ratio, std::move(first), std::move(second)}}));
}

const SplitNode::Leaf* SplitNode::leaf() const noexcept { return std::get_if<Leaf>(&node_->kind); }
const SplitNode::Split* SplitNode::split() const noexcept { return std::get_if<Split>(&node_->kind); }

namespace {

// Visits the first child before the second, so all_session_ids() and all_pane_ids() list panes in
// the same order.
template <class Visit>
void each_leaf(const SplitNode& node, const Visit& visit) {
  if (const auto* leaf = node.leaf()) {
    visit(*leaf);
    return;
  }
  each_leaf(node.split()->first, visit);
  each_leaf(node.split()->second, visit);
}

// The split with new children, or the split itself when neither changed.
SplitNode rebuilt(const SplitNode& node, SplitNode first, SplitNode second) {
  const auto& s = *node.split();
  // Compares identity, not content, which costs the same for a tree of any size. Returning the old
  // node keeps it shared and carries "nothing changed" up to the root.
  if (first.same_node(s.first) && second.same_node(s.second)) return node;
  return SplitNode::make_split(s.id, s.axis, s.ratio, std::move(first), std::move(second));
}

}  // namespace

// An empty result has two meanings: the pane has no session, or no such pane exists. contains()
// tells them apart.
std::optional<std::uint32_t> SplitNode::session_id(const Uuid& pane_id) const {
  if (const auto* l = leaf()) return l->pane_id == pane_id ? l->session_id : std::nullopt;
  if (auto found = split()->first.session_id(pane_id)) return found;
  return split()->second.session_id(pane_id);
}

std::vector<std::uint32_t> SplitNode::all_session_ids() const {
  std::vector<std::uint32_t> out;
  each_leaf(*this, [&](const Leaf& l) {
    // Panes without a session are skipped, so this list can be shorter than all_pane_ids() and
    // must not be matched to it by index.
    if (l.session_id) out.push_back(*l.session_id);
  });
  return out;
}

std::vector<Uuid> SplitNode::all_pane_ids() const {
  std::vector<Uuid> out;
  each_leaf(*this, [&](const Leaf& l) { out.push_back(l.pane_id); });
  return out;
}

std::size_t SplitNode::pane_count() const {
  if (leaf()) return 1;
  return split()->first.pane_count() + split()->second.pane_count();
}

bool SplitNode::contains(const Uuid& pane_id) const {
  if (const auto* l = leaf()) return l->pane_id == pane_id;
  return split()->first.contains(pane_id) || split()->second.contains(pane_id);
}

std::optional<Uuid> SplitNode::pane_id(std::uint32_t session_id) const {
  // An empty pane holds no value and so matches no number. If several panes show the session, the
  // first in tree order wins.
  if (const auto* l = leaf()) return l->session_id == session_id ? std::optional<Uuid>(l->pane_id) : std::nullopt;
  if (auto found = split()->first.pane_id(session_id)) return found;
  return split()->second.pane_id(session_id);
}

SplitNode SplitNode::assign_session(const Uuid& pane_id, std::optional<std::uint32_t> session_id) const {
  // A matching pane gets a new leaf even when the session is the same, so the path above it is
  // rebuilt too. An empty session_id clears the pane.
  if (const auto* l = leaf()) return l->pane_id == pane_id ? single(pane_id, session_id) : *this;
  return rebuilt(*this, split()->first.assign_session(pane_id, session_id),
                 split()->second.assign_session(pane_id, session_id));
}

SplitNode SplitNode::split(const Uuid& pane_id, SplitAxis axis, std::optional<std::uint32_t> new_session_id,
                           Uuid new_pane_id, Uuid split_id, double ratio) const {
  if (const auto* l = leaf()) {
    if (l->pane_id != pane_id) return *this;
    // The divided pane stays as the first child, with its node reused, and the new pane becomes
    // the second. The ratio is clamped here, at the one place it enters the tree during a split.
    return make_split(split_id, axis, clamp_ratio(ratio), *this, single(new_pane_id, new_session_id));
  }
  // Exactly one pane is divided: the second child is not visited once the first changed.
  const auto& s = *split();
  SplitNode first = s.first.split(pane_id, axis, new_session_id, new_pane_id, split_id, ratio);
  // A changed first child means the pane was found there, since dividing it always makes a new
  // node.
  if (!first.same_node(s.first)) return rebuilt(*this, std::move(first), s.second);
  return rebuilt(*this, s.first, s.second.split(pane_id, axis, new_session_id, new_pane_id, split_id, ratio));
}

// An empty result means this whole subtree is gone. The parent then puts the sibling in its own
// place: closing B in (A, (B, C)) gives (A, C). At the root it means the last pane was closed,
// while an unknown id returns the same tree.
std::optional<SplitNode> SplitNode::close(const Uuid& pane_id) const {
  if (const auto* l = leaf()) {
    if (l->pane_id == pane_id) return std::nullopt;
    return *this;
  }
  const auto& s = *split();
  if (s.first.contains(pane_id)) {
    auto first = s.first.close(pane_id);
    if (!first) return s.second;
    return rebuilt(*this, std::move(*first), s.second);
  }
  if (s.second.contains(pane_id)) {
    auto second = s.second.close(pane_id);
    if (!second) return s.first;
    return rebuilt(*this, s.first, std::move(*second));
  }
  return *this;
}

SplitNode SplitNode::update_ratio(const Uuid& split_id, double ratio) const {
  if (leaf()) return *this;
  const auto& s = *split();
  // Stops at the matching split and leaves its children as they are; otherwise both sides are
  // searched.
  if (s.id == split_id) return make_split(s.id, s.axis, clamp_ratio(ratio), s.first, s.second);
  return rebuilt(*this, s.first.update_ratio(split_id, ratio), s.second.update_ratio(split_id, ratio));
}

SplitNode SplitNode::replace_session_id(std::uint32_t old_id, std::optional<std::uint32_t> new_id) const {
  // Every pane showing old_id is changed, not just the first, and an empty new_id clears them all.
  if (const auto* l = leaf()) return l->session_id == old_id ? single(l->pane_id, new_id) : *this;
  return rebuilt(*this, split()->first.replace_session_id(old_id, new_id),
                 split()->second.replace_session_id(old_id, new_id));
}

bool operator==(const SplitNode& a, const SplitNode& b) noexcept {
  // Trees that share a node are equal without looking inside. Otherwise the contents are compared,
  // so trees built separately can be equal too.
  return a.same_node(b) || a.node_->kind == b.node_->kind;
}

std::size_t SplitNode::hash() const noexcept {
  auto mix = [](std::size_t seed, std::size_t h) {
    return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
  };
  if (const auto* l = leaf()) {
    // An empty pane hashes with a fixed 7. A session that happens to hash to the same number only
    // causes a collision, which equality then resolves.
    return mix(mix(1, UuidHash{}(l->pane_id)), l->session_id ? std::hash<std::uint32_t>{}(*l->session_id) : 7);
  }
  const auto& s = *split();
  // -0.0 and 0.0 compare equal, so both must feed the same bits into the hash.
  double ratio = s.ratio == 0.0 ? 0.0 : s.ratio;
  std::size_t h = mix(mix(2, UuidHash{}(s.id)), static_cast<std::size_t>(s.axis));
  h = mix(h, std::hash<double>{}(ratio));
  return mix(mix(h, s.first.hash()), s.second.hash());
}

// ---- JSON ------------------------------------------------------------------------------

JsonValue encode(const SplitNode& node, const protocol::Profile& profile) {
  JsonValue out = JsonValue::object();
  if (const auto* l = node.leaf()) {
    JsonValue leaf = JsonValue::object();
    leaf["paneId"] = l->pane_id.text();
    // An empty pane leaves the key out whatever the profile says; the profile is only passed down
    // to the children.
    if (l->session_id) leaf["sessionId"] = *l->session_id;
    out["leaf"] = std::move(leaf);
    return out;
  }
  const auto& s = *node.split();
  JsonValue split = JsonValue::object();
  split["id"] = s.id.text();
  split["axis"] = std::string(wire_name(s.axis));
  split["ratio"] = s.ratio;
  split["first"] = encode(s.first, profile);
  split["second"] = encode(s.second, profile);
  out["split"] = std::move(split);
  return out;
}

}  // namespace quarrin::app

namespace quarrin::protocol {
namespace {

using app::SplitNode;
using app::Uuid;

// A member that must be there; a null counts as missing where the profile says so.
const json::Value& required(const json::ObjectReader& obj, std::string_view key, const Profile& profile) {
  const json::Value* v = obj.find(key);
  // Under a profile that does not treat null as missing, the null is passed on and the field's own
  // decoder has to deal with it, as read_uuid() does by rejecting it as a wrong type.
  if (!v || (v->is_null() && profile.null_as_missing)) json::throw_missing_field(key);
  return *v;
}

Uuid read_uuid(const json::Value& v) {
  if (!v.is_string()) json::throw_invalid_type(v, "a UUID string");
  const auto& text = v.get_ref<const std::string&>();
  auto id = Uuid::parse(text);
  if (!id) throw json::Error("Attempted to decode UUID from invalid UUID string.");
  return *id;
}

SplitNode read_node(const json::Value& v, const Profile& profile) {
  json::ObjectReader obj(v, "enum SplitNode");
  const json::Value* leaf = obj.find("leaf");
  const json::Value* split = obj.find("split");
  // True when both keys are present or both are absent; either way the node's kind would be
  // unclear.
  if ((leaf == nullptr) == (split == nullptr)) throw json::Error("Invalid number of keys found, expected one.");
  if (leaf) {
    json::ObjectReader l(*leaf, "struct Leaf");
    Uuid pane = read_uuid(required(l, "paneId", profile));
    // The session is optional, matching encode(), which omits it for an empty pane.
    return SplitNode::single(pane, l.opt<std::uint32_t>("sessionId"));
  }
  json::ObjectReader s(*split, "struct Split");
  Uuid id = read_uuid(required(s, "id", profile));
  auto axis = decode_enum<app::SplitAxis>(required(s, "axis", profile));
  double ratio = json::decode<double>(required(s, "ratio", profile));
  // Children are read before their parent is made, because a finished node cannot be changed. An
  // error at any depth throws out of the whole read, so no partial tree is returned.
  SplitNode first = read_node(required(s, "first", profile), profile);
  SplitNode second = read_node(required(s, "second", profile), profile);
  return SplitNode::make_split(id, axis, ratio, std::move(first), std::move(second));
}

}  // namespace

template <>
SplitNode decode<SplitNode>(const nlohmann::json& value, const Profile& profile) {
  return read_node(value, profile);
}

}  // namespace quarrin::protocol
