#pragma once
// Append-only tables that cells point into: grapheme clusters (a base and its combining marks)
// and OSC 8 link targets. Entries never move or change once added, and blocks are never freed
// while the table lives, so a snapshot on the painter's thread may read any entry that existed
// when it was handed over while the model's thread adds more.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quarrin::term {

template <typename Entry, std::size_t kBlockSize, std::size_t kBlocks>
class AppendOnly {
 public:
  static constexpr std::size_t kCapacity = kBlockSize * kBlocks;

  AppendOnly() = default;
  AppendOnly(const AppendOnly& other) { *this = other; }
  AppendOnly& operator=(const AppendOnly& other) {
    if (this == &other) return *this;
    for (std::size_t b = 0; b < kBlocks; ++b) {
      blocks_[b].reset();
      if (other.blocks_[b]) {
        blocks_[b] = std::make_unique<Entry[]>(kBlockSize);
        std::copy(other.blocks_[b].get(), other.blocks_[b].get() + kBlockSize, blocks_[b].get());
      }
    }
    size_ = other.size_;
    return *this;
  }

  std::size_t size() const noexcept { return size_; }
  const Entry& operator[](std::size_t i) const noexcept { return blocks_[i / kBlockSize][i % kBlockSize]; }
  // The new entry's index, or none when the table is full.
  std::optional<std::size_t> add(Entry e) {
    if (size_ == kCapacity) return std::nullopt;
    auto& block = blocks_[size_ / kBlockSize];
    if (!block) block = std::make_unique<Entry[]>(kBlockSize);
    block[size_ % kBlockSize] = std::move(e);
    return size_++;
  }

 private:
  std::array<std::unique_ptr<Entry[]>, kBlocks> blocks_;
  std::size_t size_ = 0;
};

class ClusterTable {
 public:
  static constexpr std::size_t kMaxLength = 8;  // a base and seven marks; further marks are dropped

  std::u32string_view get(std::uint32_t id) const noexcept {
    if (id >= entries_.size()) return {};
    const Entry& e = entries_[id];
    return {e.cps.data(), e.len};
  }
  // The id of this sequence (at most kMaxLength), or none when the table is full.
  std::optional<std::uint32_t> intern(std::u32string_view cps) {
    auto it = index_.find(std::u32string(cps));
    if (it != index_.end()) return it->second;
    Entry e;
    e.len = static_cast<std::uint8_t>(std::min(cps.size(), kMaxLength));
    std::copy_n(cps.begin(), e.len, e.cps.begin());
    auto id = entries_.add(e);
    if (!id) return std::nullopt;
    index_.emplace(std::u32string(cps.substr(0, e.len)), static_cast<std::uint32_t>(*id));
    return static_cast<std::uint32_t>(*id);
  }

 private:
  struct Entry {
    std::array<char32_t, kMaxLength> cps{};
    std::uint8_t len = 0;
  };
  AppendOnly<Entry, 4096, 16> entries_;
  std::unordered_map<std::u32string, std::uint32_t> index_;
};

class LinkTable {
 public:
  static constexpr std::size_t kMaxUri = 2083;

  // Id 0 means no link.
  std::string_view uri(std::uint16_t id) const noexcept {
    if (id == 0 || id > entries_.size()) return {};
    return entries_[id - 1u];
  }
  // One id per (id parameter, target): cells of one link that the host drew in several pieces
  // share it. None when the table is full.
  std::optional<std::uint16_t> intern(std::string_view id_param, std::string_view uri) {
    std::string key;
    key.reserve(id_param.size() + 1 + uri.size());
    key.append(id_param).push_back('\0');
    key.append(uri);
    auto it = index_.find(key);
    if (it != index_.end()) return it->second;
    auto i = entries_.add(std::string(uri));
    if (!i) return std::nullopt;
    auto id = static_cast<std::uint16_t>(*i + 1);
    index_.emplace(std::move(key), id);
    return id;
  }

 private:
  AppendOnly<std::string, 1024, 63> entries_;  // ids 1..64512 fit in a cell's 16 bits
  std::unordered_map<std::string, std::uint16_t> index_;
};

}  // namespace quarrin::term
