#pragma once
// The layout of a tab: a tree whose leaves are panes (each showing one session, or nothing
// yet) and whose inner nodes divide their area in two along an axis at a ratio.
//
// A tree is an immutable value: every operation returns a new tree and leaves the one it was
// applied to untouched. Subtrees an operation does not change are shared, not copied, so a
// change rebuilds only the splits on the path to what changed. Every ratio an operation
// makes or changes lies in [0.1, 0.9]; only decoding can bring another value in. Pane ids,
// and split ids, are unique within a tree by the callers' care (fresh random UUIDs); the
// operations do not check it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/app/records/records.hpp"

namespace quarrin::app {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // A random (version 4) UUID.
  static Uuid random();
  // The 8-4-4-4-12 hexadecimal form, either letter case; none for anything else.
  static std::optional<Uuid> parse(std::string_view text) noexcept;
  // The 8-4-4-4-12 form in lower case.
  std::string text() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

struct UuidHash {
  std::size_t operator()(const Uuid& id) const noexcept;
};

// How a split lays out its children: side by side (first on the left) or one above the
// other (first on top).
enum class SplitAxis : std::uint8_t { Horizontal, Vertical };

class SplitNode {
 public:
  struct Leaf {
    Uuid pane_id{};
    std::optional<std::uint32_t> session_id{};  // none: an empty pane

    friend bool operator==(const Leaf&, const Leaf&) = default;
  };
  struct Split;

  static constexpr double kMinRatio = 0.1;
  static constexpr double kMaxRatio = 0.9;
  // Not finite gives 0.5; below 0.1 gives 0.1; 0.9 or more gives 0.9.
  static double clamp_ratio(double ratio) noexcept;

  static SplitNode single(Uuid pane_id, std::optional<std::uint32_t> session_id = std::nullopt);
  // A split exactly as given, the ratio included (as decoding builds it).
  static SplitNode make_split(Uuid id, SplitAxis axis, double ratio, SplitNode first, SplitNode second);

  // Exactly one of the two is set.
  const Leaf* leaf() const noexcept;
  const Split* split() const noexcept;

  // Queries. Walks visit the first child before the second, depth first.
  std::optional<std::uint32_t> session_id(const Uuid& pane_id) const;
  std::vector<std::uint32_t> all_session_ids() const;  // empty panes give nothing
  std::vector<Uuid> all_pane_ids() const;
  std::size_t pane_count() const;
  bool contains(const Uuid& pane_id) const;
  std::optional<Uuid> pane_id(std::uint32_t session_id) const;  // the first such pane

  // Operations; each gives the tree itself back when nothing matches.
  // The pane's session set (none empties it; the pane stays).
  SplitNode assign_session(const Uuid& pane_id, std::optional<std::uint32_t> session_id) const;
  // The pane divided in two: a split with `split_id`, `axis` and the clamped ratio, the old
  // pane first and a new pane second.
  SplitNode split(const Uuid& pane_id, SplitAxis axis, std::optional<std::uint32_t> new_session_id, Uuid new_pane_id,
                  Uuid split_id, double ratio) const;
  // The tree without the pane: its sibling takes its parent's place. None when the pane was
  // the whole tree.
  std::optional<SplitNode> close(const Uuid& pane_id) const;
  // The split's ratio set to the clamped value.
  SplitNode update_ratio(const Uuid& split_id, double ratio) const;
  // Every pane holding `old_id` given `new_id` (none empties them).
  SplitNode replace_session_id(std::uint32_t old_id, std::optional<std::uint32_t> new_id) const;

  // Structural, recursively; ratios compare exactly.
  friend bool operator==(const SplitNode& a, const SplitNode& b) noexcept;
  std::size_t hash() const noexcept;
  // Whether both are the very same subtree (shared, not merely equal).
  bool same_node(const SplitNode& other) const noexcept { return node_ == other.node_; }

 private:
  struct Node;
  explicit SplitNode(std::shared_ptr<const Node> node) noexcept : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

struct SplitNode::Split {
  Uuid id{};
  SplitAxis axis = SplitAxis::Horizontal;
  double ratio = 0.5;
  SplitNode first;
  SplitNode second;

  friend bool operator==(const Split&, const Split&) = default;
};

struct SplitNodeHash {
  std::size_t operator()(const SplitNode& node) const noexcept { return node.hash(); }
};

// {"leaf": {"paneId", "sessionId"}} (no "sessionId" for an empty pane) or
// {"split": {"id", "axis", "ratio", "first", "second"}}; the keys are the field names.
JsonValue encode(const SplitNode& node, const protocol::Profile& profile);

}  // namespace quarrin::app

namespace quarrin::protocol {
template <>
struct WireNames<app::SplitAxis> {
  static constexpr std::array<std::string_view, 2> names{"horizontal", "vertical"};
};
// Fails on a missing key, a wrong type, an unknown axis, an invalid UUID, and a node object
// with both or neither of "leaf" and "split" ("Invalid number of keys found, expected one.");
// a failure anywhere fails the whole tree.
template <>
app::SplitNode decode<app::SplitNode>(const nlohmann::json& value, const Profile& profile);
}  // namespace quarrin::protocol
