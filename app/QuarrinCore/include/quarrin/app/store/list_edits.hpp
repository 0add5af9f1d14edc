#pragma once
// Edits of one of the store's lists made while a read of the whole list is under way.
//
// The daemon answers requests as each finishes, not in the order they came: a list read sent
// before a save can be answered after it, with the list as it was before the save. Its answer
// then goes through `settle`, which applies again what was saved or removed since the read was
// sent, so a host or rule just saved does not vanish from its list until the next read.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarrin::app {

template <class Item>
class ListEdits {
 public:
  // One read of the whole list, from before its request is sent until its answer is settled or
  // dropped. Edits are kept while any read is under way.
  class Read {
   public:
    explicit Read(ListEdits& edits) : edits_(&edits), since_(edits.seq_) { ++edits.reads_; }
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;
    ~Read() {
      if (--edits_->reads_ == 0) edits_->edits_.clear();
    }
    // The daemon's list, with the edits made since the read was sent.
    std::vector<Item> settle(std::vector<Item> listed) const {
      for (const Edit& e : edits_->edits_) {
        if (e.seq <= since_) continue;
        auto it = std::find_if(listed.begin(), listed.end(), [&](const Item& i) { return i.id == e.id; });
        if (!e.saved) {
          if (it != listed.end()) listed.erase(it);
        } else if (it == listed.end()) {
          listed.push_back(*e.saved);
        } else {
          *it = *e.saved;
        }
      }
      return listed;
    }

   private:
    ListEdits* edits_;
    std::uint64_t since_;
  };

  void saved(const Item& item) { record(item.id, item); }
  void removed(std::string id) { record(std::move(id), std::nullopt); }

 private:
  struct Edit {
    std::uint64_t seq;
    std::string id;
    std::optional<Item> saved;  // none: removed
  };
  void record(std::string id, std::optional<Item> saved) {
    ++seq_;
    if (reads_ > 0) edits_.push_back(Edit{seq_, std::move(id), std::move(saved)});
  }

  std::uint64_t seq_ = 0;
  int reads_ = 0;
  std::vector<Edit> edits_;
};

}  // namespace quarrin::app
