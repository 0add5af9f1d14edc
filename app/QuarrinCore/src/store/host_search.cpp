// Host ranking for typed queries.
#include "quarrin/app/store/host_search.hpp"

#include <QCollator>
#include <QLocale>
#include <QString>

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>

#include "quarrin/app/records/launch_specs.hpp"
#include "quarrin/app/store/engines.hpp"

namespace quarrin::app::HostFuzzyMatcher {

namespace {

using Text = std::u32string;

Text lower(std::string_view utf8) {
  // Most host texts are ASCII: lowered here without a round trip through Qt's Unicode tables.
  if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    Text out(utf8.size(), U'\0');
    std::transform(utf8.begin(), utf8.end(), out.begin(),
                   [](char c) { return static_cast<char32_t>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); });
    return out;
  }
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())).toLower().toStdU32String();
}

bool is_word_boundary(char32_t c) noexcept {
  return c == U'-' || c == U'_' || c == U'.' || c == U'/' || c == U' ' || c == U':';
}

std::optional<int> score(std::u32string_view f, std::u32string_view q) {
  if (f == q) return 1000;
  const auto fl = static_cast<int>(f.size()), ql = static_cast<int>(q.size());
  if (f.starts_with(q)) return 600 - std::min(fl - ql, 100);
  if (const auto p = f.find(q); p != std::u32string_view::npos) {
    const int base = p == 0 || is_word_boundary(f[p - 1]) ? 420 : 300;
    return base - std::min(2 * static_cast<int>(p), 100);
  }
  int total = 100;
  std::size_t from = 0;
  std::optional<std::size_t> previous;
  for (const char32_t c : q) {
    const auto j = f.find(c, from);
    if (j == std::u32string_view::npos) return std::nullopt;
    if (previous) total += j == *previous + 1 ? 25 : -std::min(static_cast<int>(j - *previous - 1), 15);
    if (j == 0 || is_word_boundary(f[j - 1])) total += 30;
    previous = j;
    from = j + 1;
  }
  return std::max(total, 1);
}

// A bit for each letter a text holds (ASCII letters and digits each their own, the rest shared):
// a field without all of a word's bits cannot hold the word's letters in order.
std::uint64_t letter_bit(char32_t c) {
  unsigned bit;
  if (c >= U'a' && c <= U'z')
    bit = static_cast<unsigned>(c - U'a');
  else if (c >= U'0' && c <= U'9')
    bit = 26 + static_cast<unsigned>(c - U'0');
  else
    bit = 36 + static_cast<unsigned>(c % 28);
  return std::uint64_t{1} << bit;
}

std::uint64_t letters_of(std::u32string_view text) {
  std::uint64_t bits = 0;
  for (const char32_t c : text) bits |= letter_bit(c);
  return bits;
}

std::string_view env_word(HostEnv env) { return wire_name(env); }
std::string_view protocol_word(HostProtocol protocol) { return wire_name(protocol); }

// Device id digits, then their grouped form, when the text is a device id.
template <class Add>
void add_device_id(Add& add, const peer::BrisleTargetClassifier& ids, std::string_view text, int weight) {
  if (auto digits = ids.normalize_device_id(text)) {
    add(*digits, weight);
    add(ids.format_device_id(*digits), weight);
  }
}

// Hands the host's fields to `add(text, weight)` (texts not lowered yet, empty ones included);
// returns how many of them it has without its peer host's. `find_host(id)` looks a host up by id.
template <class Add, class FindHost>
std::size_t fields_of(const HostItem& host, const std::unordered_map<std::string_view, std::string_view>& folder_names,
                      FindHost&& find_host, const peer::BrisleTargetClassifier& ids, Add& add) {
  std::size_t count = 0;
  auto counted = [&](std::string_view text, int weight) {
    if (text.empty()) return;
    add(text, weight);
    ++count;
  };
  std::optional<std::size_t> alone;
  counted(host.name, 100);
  counted(host.hostname, 80);
  counted(env_word(host.env), 70);
  counted(host.username, 50);
  if (host.folder_id) {
    if (auto it = folder_names.find(*host.folder_id); it != folder_names.end()) counted(it->second, 60);
  }
  counted(protocol_word(host.protocol), 55);
  for (const auto& tag : host.tags) counted(tag, 65);

  if (host.protocol == HostProtocol::Brisle) {
    const BrisleHostConfig config = brisle_config(host);
    for (const char* w : {"br", "brisle"}) counted(w, 75);
    for (const char* w : {"windows", "desktop"}) counted(w, 65);
    counted("p2p", 70);
    counted("lanthe", 65);
    counted(wire_name(config.preferred_shell), 65);
    counted(shell_display_title(config.preferred_shell), 60);
    if (config.preferred_shell == BrisleShellKind::Auto || config.preferred_shell == BrisleShellKind::Pwsh ||
        config.preferred_shell == BrisleShellKind::Powershell)
      for (const char* w : {"powershell", "pwsh"}) counted(w, 65);
    if (config.device_id) add_device_id(counted, ids, *config.device_id, 85);
    add_device_id(counted, ids, host.hostname, 85);
    if (config.direct_addr && !config.direct_addr->empty()) counted(*config.direct_addr, 75);
  } else if (host.proxy_type == ProxyType::Brisle) {
    for (const char* w : {"br", "brisle"}) counted(w, 70);
    for (const char* w : {"windows", "desktop"}) counted(w, 60);
    counted("p2p", 65);
    counted("lanthe", 60);
    const std::string proxy = host.proxy_addr ? trimmed(*host.proxy_addr) : std::string();
    std::string prefix = proxy.substr(0, std::min<std::size_t>(5, proxy.size()));
    std::transform(prefix.begin(), prefix.end(), prefix.begin(), [](unsigned char c) { return std::tolower(c); });
    if (prefix == "host:") {
      alone = count;
      if (const HostItem* peer = find_host(std::string_view(proxy).substr(5))) {
        // Searched alone, a host still finds itself as its own peer.
        if (peer->id == host.id) alone.reset();
        counted(peer->name, 65);
        const BrisleHostConfig config = brisle_config(*peer);
        add_device_id(counted, ids, config.device_id ? *config.device_id : peer->hostname, 80);
      }
    } else if (!proxy.empty()) {
      add_device_id(counted, ids, proxy, 80);
    }
  }
  return alone.value_or(count);
}

// Names in the locale's order, letter case ignored; equal names keep the input order.
std::vector<std::size_t> by_name(const std::vector<HostItem>& hosts, std::vector<std::size_t> order,
                                 const std::vector<int>* scores) {
  QCollator collator(QLocale::system());
  collator.setCaseSensitivity(Qt::CaseInsensitive);
  // Folded first: some locales' collations (the C locale's among them) still order by case.
  std::map<std::size_t, QCollatorSortKey> keys;
  for (std::size_t i : order) keys.emplace(i, collator.sortKey(QString::fromStdString(hosts[i].name).toCaseFolded()));
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (scores && (*scores)[a] != (*scores)[b]) return (*scores)[a] > (*scores)[b];
    return keys.at(a).compare(keys.at(b)) < 0;
  });
  return order;
}

}  // namespace

std::optional<int> score_field(std::string_view field, std::string_view word) {
  return score(lower(field), lower(word));
}

std::u32string lowered(std::string_view text) { return lower(text); }

std::vector<std::u32string> query_words(std::string_view query) {
  std::vector<Text> words;
  const Text q = lower(trimmed(query));
  for (std::size_t at = 0; at < q.size();) {
    while (at < q.size() && QChar::isSpace(q[at])) ++at;
    std::size_t end = at;
    while (end < q.size() && !QChar::isSpace(q[end])) ++end;
    if (end > at) words.push_back(q.substr(at, end - at));
    at = end;
  }
  return words;
}

HostSearchIndex::HostSearchIndex(const std::vector<HostItem>& hosts, const std::vector<FolderItem>& folders) {
  start(hosts, folders);
  add(hosts, hosts.size());
}

void HostSearchIndex::start(const std::vector<HostItem>& hosts, const std::vector<FolderItem>& folders) {
  // The buffers keep their room from the last list: a list made again is mostly as long.
  text_.clear();
  fields_.clear();
  begin_.clear();
  alone_end_.clear();
  host_letters_.clear();
  folder_names_.clear();
  for (const auto& f : folders) folder_names_.insert_or_assign(f.id, f.name);
  hosts_by_id_.clear();
  hosts_by_id_ready_ = false;
  fields_.reserve(hosts.size() * 8);
  text_.reserve(hosts.size() * 48);
  begin_.reserve(hosts.size() + 1);
  alone_end_.reserve(hosts.size());
  host_letters_.reserve(hosts.size());
  begin_.push_back(0);
}

bool HostSearchIndex::add(const std::vector<HostItem>& hosts, std::size_t count) {
  const peer::BrisleTargetClassifier ids;
  // Only hosts behind a peer tunnel name another host; the lookup is made when one does.
  auto find_host = [&](std::string_view id) -> const HostItem* {
    if (!hosts_by_id_ready_) {
      hosts_by_id_.reserve(hosts.size());
      for (const auto& h : hosts) hosts_by_id_.insert_or_assign(h.id, &h);
      hosts_by_id_ready_ = true;
    }
    auto it = hosts_by_id_.find(id);
    return it == hosts_by_id_.end() ? nullptr : it->second;
  };
  // Every text in one buffer, in host order, lowered as it is copied in: a search walks memory
  // once, front to back.
  std::uint64_t all = 0;
  auto add_field = [&](std::string_view utf8, int weight) {
    const auto offset = static_cast<std::uint32_t>(text_.size());
    std::uint64_t letters = 0;
    if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      text_.resize(offset + utf8.size());
      char32_t* out = text_.data() + offset;
      for (const char c : utf8) {
        const char32_t l = static_cast<char32_t>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        *out++ = l;
        letters |= letter_bit(l);
      }
    } else {
      text_ += lower(utf8);
      letters = letters_of(std::u32string_view(text_).substr(offset));
    }
    const std::u32string_view added = std::u32string_view(text_).substr(offset);
    all |= letters;
    fields_.push_back({letters, offset, static_cast<std::uint32_t>(added.size()), weight});
  };
  const std::size_t end = std::min(hosts.size(), alone_end_.size() + count);
  for (std::size_t i = alone_end_.size(); i < end; ++i) {
    all = 0;
    const std::size_t first = fields_.size();
    const std::size_t alone = fields_of(hosts[i], folder_names_, find_host, ids, add_field);
    alone_end_.push_back(static_cast<std::uint32_t>(first + alone));
    host_letters_.push_back(all);
    begin_.push_back(static_cast<std::uint32_t>(fields_.size()));
  }
  if (alone_end_.size() != hosts.size()) return false;
  // They point into the lists, which need not outlive what was made from them.
  folder_names_.clear();
  hosts_by_id_.clear();
  hosts_by_id_ready_ = false;
  return true;
}

std::optional<int> HostSearchIndex::best(std::size_t from, std::size_t to, const std::u32string& word,
                                         std::uint64_t letters) const {
  std::optional<int> out;
  const std::u32string_view all(text_);
  for (std::size_t f = from; f < to; ++f) {
    const Field& field = fields_[f];
    // Nothing shorter, and nothing without all of its letters, holds the word's letters in order.
    if (field.length < word.size() || (field.letters & letters) != letters) continue;
    if (auto s = score(all.substr(field.offset, field.length), word))
      out = std::max(out.value_or(*s + field.weight), *s + field.weight);
  }
  return out;
}

void HostSearchIndex::match(const std::vector<std::u32string>& words, const std::vector<std::size_t>* candidates,
                            std::vector<std::pair<std::size_t, int>>& out) const {
  std::vector<std::uint64_t> letters;
  std::uint64_t every = 0;
  for (const auto& word : words) every |= letters.emplace_back(letters_of(word));
  auto one = [&](std::size_t i) {
    if ((host_letters_[i] & every) != every) return;
    int total = 0;
    for (std::size_t w = 0; w < words.size(); ++w) {
      const auto b = best(begin_[i], begin_[i + 1], words[w], letters[w]);
      if (!b) return;
      total += *b;
    }
    out.emplace_back(i, total);
  };
  if (candidates) {
    for (std::size_t i : *candidates) one(i);
  } else {
    for (std::size_t i = 0; i < size(); ++i) one(i);
  }
}

bool HostSearchIndex::matches_alone(std::size_t i, const std::vector<std::u32string>& words) const {
  return std::all_of(words.begin(), words.end(), [&](const std::u32string& word) {
    return best(begin_[i], alone_end_[i], word, letters_of(word)).has_value();
  });
}

std::vector<HostItem> search(const std::vector<HostItem>& hosts, const std::vector<FolderItem>& folders,
                             std::string_view query) {
  std::vector<std::size_t> order;
  std::vector<int> scores(hosts.size(), 0);
  const std::vector<Text> words = query_words(query);
  if (words.empty()) {
    for (std::size_t i = 0; i < hosts.size(); ++i) order.push_back(i);
  } else {
    const HostSearchIndex index(hosts, folders);
    std::vector<std::pair<std::size_t, int>> found;
    index.match(words, nullptr, found);
    for (const auto& [i, total] : found) {
      scores[i] = total;
      order.push_back(i);
    }
  }
  order = by_name(hosts, std::move(order), words.empty() ? nullptr : &scores);
  std::vector<HostItem> out;
  out.reserve(order.size());
  for (std::size_t i : order) out.push_back(hosts[i]);
  return out;
}

}  // namespace quarrin::app::HostFuzzyMatcher
