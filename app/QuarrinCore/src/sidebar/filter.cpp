#include "quarrin/app/sidebar/filter.hpp"

#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <numeric>
#include <set>

#include "quarrin/app/store/host_search.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/sidebar/tree_index.hpp"

namespace quarrin::app::sidebar {

namespace {

QString q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

bool covered(std::string_view token, const auto& keywords) {
  return std::any_of(std::begin(keywords), std::end(keywords), [&](const auto& keyword) {
    return std::string_view(keyword).find(token) != std::string_view::npos;
  });
}

}  // namespace

std::string trimmed_filter(std::string_view filter_text) { return q(filter_text).trimmed().toStdString(); }

std::vector<std::string> filter_tokens(std::string_view text) {
  std::vector<std::string> out;
  const QString lower = q(text).toLower();
  qsizetype at = 0;
  while (at < lower.size()) {
    while (at < lower.size() && lower[at].isSpace()) ++at;
    qsizetype end = at;
    while (end < lower.size() && !lower[end].isSpace()) ++end;
    if (end > at) out.push_back(lower.mid(at, end - at).toStdString());
    at = end;
  }
  return out;
}

namespace {

// The keyword lists of host_keywords(), without a list made per host.
constexpr std::string_view kSsh[] = {"ssh"};
constexpr std::string_view kRdp[] = {"rdp", "windows", "desktop"};
constexpr std::string_view kBrisle[] = {"brisle", "br",   "p2p",   "powershell", "pwsh",
                                        "zsh",    "fish", "macos", "vnc",        "screen"};
constexpr std::string_view kProxied[] = {"p2p", "brisle"};

bool covered_for(const HostItem& host, std::string_view token) {
  auto in = [&](const auto& list) { return covered(token, list); };
  bool c = false;
  switch (host.protocol) {
    case HostProtocol::Ssh: c = in(kSsh); break;
    case HostProtocol::Rdp: c = in(kRdp); break;
    case HostProtocol::Brisle: c = in(kBrisle); break;
  }
  return c || (host.proxy_type == ProxyType::Brisle && in(kProxied));
}

}  // namespace

void SidebarHostFilter::prepare(const std::vector<HostItem>& hosts, const std::vector<FolderItem>& folders,
                                const std::vector<QCollatorSortKey>& name_keys, std::uint64_t generation) {
  (void)prepare_part(hosts, folders, name_keys, generation, std::chrono::steady_clock::duration::max());
}

bool SidebarHostFilter::prepare_part(const std::vector<HostItem>& hosts, const std::vector<FolderItem>& folders,
                                     const std::vector<QCollatorSortKey>& name_keys, std::uint64_t generation,
                                     std::chrono::steady_clock::duration budget) {
  if (has_index_ && generation == generation_ && index_.size() == hosts.size()) return false;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = budget == std::chrono::steady_clock::duration::max()
                            ? std::chrono::steady_clock::time_point::max()
                            : start + budget;
  // The parts made so far belong to these very lists: anything else starts over.
  const Making lists{generation, hosts.data(), hosts.size(), folders.data(), folders.size()};
  if (!making_ || !(*making_ == lists)) {
    making_ = lists;
    has_index_ = false;
    kept_.clear();
    index_.start(hosts, folders);
    order_.resize(hosts.size());
    std::iota(order_.begin(), order_.end(), 0u);
    sorted_runs_ = run_width_ = merged_upto_ = 0;
  }
  auto out_of_time = [&] { return std::chrono::steady_clock::now() >= deadline; };
  // The hosts' texts, a block at a time.
  constexpr std::size_t kHostsPerStep = 1024;
  while (!index_.add(hosts, kHostsPerStep))
    if (out_of_time()) return true;
  // Names ordered once here, so that each key's results are ordered by comparing numbers: runs
  // sorted one by one, then merged pairwise, each step short.
  auto by_name = [&](std::uint32_t a, std::uint32_t b) { return name_keys[a].compare(name_keys[b]) < 0; };
  constexpr std::size_t kRun = 4096;
  const std::size_t n = order_.size();
  while (sorted_runs_ * kRun < n) {
    const std::size_t from = sorted_runs_ * kRun;
    std::stable_sort(order_.begin() + from, order_.begin() + std::min(n, from + kRun), by_name);
    ++sorted_runs_;
    if (out_of_time()) return true;
  }
  if (run_width_ == 0) run_width_ = kRun;
  while (run_width_ < n) {
    for (std::size_t from = merged_upto_; from < n; from += 2 * run_width_) {
      const std::size_t mid = std::min(n, from + run_width_), to = std::min(n, from + 2 * run_width_);
      std::inplace_merge(order_.begin() + from, order_.begin() + mid, order_.begin() + to, by_name);
      merged_upto_ = from + 2 * run_width_;
      if (merged_upto_ < n && out_of_time()) return true;
    }
    merged_upto_ = 0;
    run_width_ *= 2;
    if (run_width_ < n && out_of_time()) return true;
  }
  rank_.assign(n, 0);
  for (std::uint32_t i = 0; i < n; ++i) rank_[order_[i]] = i;
  by_rank_ = order_;
  making_.reset();
  has_index_ = true;
  generation_ = generation;
  ++index_builds_;
  return false;
}

const std::vector<std::size_t>& SidebarHostFilter::filter(const std::vector<HostItem>& hosts,
                                                          const std::vector<FolderItem>& folders,
                                                          const std::vector<QCollatorSortKey>& name_keys,
                                                          std::uint64_t generation, std::string_view query) {
  prepare(hosts, folders, name_keys, generation);
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->query != query) continue;
    last_searched_ = 0;
    last_from_ = query;
    if (it != kept_.begin()) {
      Kept k = std::move(*it);
      kept_.erase(it);
      kept_.push_front(std::move(k));
    }
    return kept_.front().found;
  }
  // The longest earlier query this one extends: what it did not find, this one cannot.
  const Kept* base = nullptr;
  for (const auto& k : kept_)
    if (query.starts_with(k.query) && (!base || k.query.size() > base->query.size())) base = &k;
  const std::vector<std::size_t>* candidates = base ? &base->found_sorted : nullptr;
  last_searched_ = candidates ? candidates->size() : hosts.size();
  last_from_ = base ? base->query : std::string();

  auto by_name = [&](std::size_t a, std::size_t b) { return rank_[a] < rank_[b]; };
  const auto words = HostFuzzyMatcher::query_words(query);
  std::vector<std::pair<std::size_t, int>> scored;
  index_.match(words, candidates, scored);
  // Best score first, then by name: one number each, sorted as numbers.
  std::vector<std::uint64_t> order;
  order.reserve(scored.size());
  for (const auto& [i, score] : scored)
    order.push_back((std::uint64_t{static_cast<std::uint32_t>(INT32_MAX - score)} << 32) | rank_[i]);
  std::sort(order.begin(), order.end());
  Kept k;
  k.query = std::string(query);
  k.found.reserve(scored.size());
  std::vector<char> taken(hosts.size(), 0);
  for (const std::uint64_t o : order) {
    const std::size_t i = by_rank_[static_cast<std::uint32_t>(o)];
    k.found.push_back(i);
    taken[i] = 1;
  }
  // Which words a host's protocol and route cover depends on those two alone: worked out once
  // for each kind of host, with the words left for the host's own search.
  const std::vector<std::string> tokens = filter_tokens(query);
  struct Cover {
    bool known = false, any = false;
    std::vector<std::u32string> remaining;
  };
  Cover covers[3][2];
  std::vector<std::size_t> extra;
  auto keyword_pass = [&](std::size_t i) {
    if (taken[i]) return;
    const HostItem& host = hosts[i];
    const int protocol = host.protocol == HostProtocol::Rdp ? 1 : host.protocol == HostProtocol::Brisle ? 2 : 0;
    Cover& cover = covers[protocol][host.proxy_type == ProxyType::Brisle ? 1 : 0];
    if (!cover.known) {
      cover.known = true;
      for (const auto& token : tokens) {
        if (covered_for(host, token))
          cover.any = true;
        else
          cover.remaining.push_back(HostFuzzyMatcher::lowered(token));
      }
    }
    if (!cover.any) return;
    if (!cover.remaining.empty() && !index_.matches_alone(i, cover.remaining)) return;
    taken[i] = 1;
    extra.push_back(i);
  };
  if (candidates) {
    for (std::size_t i : *candidates) keyword_pass(i);
  } else {
    for (std::size_t i = 0; i < hosts.size(); ++i) keyword_pass(i);
  }
  std::sort(extra.begin(), extra.end(), by_name);
  k.found.insert(k.found.end(), extra.begin(), extra.end());
  // The same hosts by position, for the next key to search.
  k.found_sorted.reserve(k.found.size());
  for (std::size_t i = 0; i < taken.size(); ++i)
    if (taken[i]) k.found_sorted.push_back(i);
  kept_.push_front(std::move(k));
  // Enough to walk back a long word key by key.
  while (kept_.size() > 48) kept_.pop_back();
  return kept_.front().found;
}

std::vector<std::string_view> host_keywords(const HostItem& host) {
  std::vector<std::string_view> out;
  switch (host.protocol) {
    case HostProtocol::Ssh: out = {"ssh"}; break;
    case HostProtocol::Rdp: out = {"rdp", "windows", "desktop"}; break;
    case HostProtocol::Brisle:
      out = {"brisle", "br", "p2p", "powershell", "pwsh", "zsh", "fish", "macos", "vnc", "screen"};
      break;
  }
  if (host.proxy_type == ProxyType::Brisle) {
    out.push_back("p2p");
    out.push_back("brisle");
  }
  return out;
}

std::vector<std::string> local_terminal_keywords(std::string_view default_shell_name) {
  return {"local", "terminal", "shell",    "zsh",
          "bash",  "fish",     "本地终端", q(default_shell_name).toLower().toStdString()};
}

std::vector<HostItem> filtered_sidebar_hosts(const std::vector<HostItem>& hosts, const std::vector<FolderItem>& folders,
                                             std::string_view query) {
  std::vector<HostItem> primary = HostFuzzyMatcher::search(hosts, folders, query);
  const std::vector<std::string> tokens = filter_tokens(query);
  if (tokens.empty()) return primary;

  std::set<std::string> taken;
  for (const auto& h : primary) taken.insert(h.id);
  // The matcher reads only the host's own folder, so a host is checked alone with that folder.
  std::map<std::string, const FolderItem*> folder_by_id;
  for (const auto& f : folders) folder_by_id.try_emplace(f.id, &f);

  std::vector<HostItem> extra;
  std::vector<std::string> remaining;
  for (const auto& host : hosts) {
    if (taken.contains(host.id)) continue;
    const auto keywords = host_keywords(host);
    remaining.clear();
    for (const auto& token : tokens)
      if (!covered(token, keywords)) remaining.push_back(token);
    if (remaining.size() == tokens.size()) continue;
    if (!remaining.empty()) {
      std::string rest;
      for (const auto& token : remaining) rest += (rest.empty() ? "" : " ") + token;
      std::vector<FolderItem> own;
      if (host.folder_id)
        if (auto it = folder_by_id.find(*host.folder_id); it != folder_by_id.end()) own.push_back(*it->second);
      if (HostFuzzyMatcher::search({host}, own, rest).empty()) continue;
    }
    taken.insert(host.id);
    extra.push_back(host);
  }
  sort_hosts_by_name(extra);
  primary.insert(primary.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
  return primary;
}

bool matches_local_terminal_filter(std::string_view filter_text, std::string_view default_shell_name) {
  const std::vector<std::string> tokens = filter_tokens(trimmed_filter(filter_text));
  if (tokens.empty()) return true;
  const auto keywords = local_terminal_keywords(default_shell_name);
  return std::all_of(tokens.begin(), tokens.end(), [&](const std::string& token) { return covered(token, keywords); });
}

std::string empty_filter_text(const LanguageStore& language, std::string_view filter_text) {
  return language.t("No hosts match \"", "没有匹配 \"") + std::string(filter_text) + language.t("\"", "\" 的主机");
}

}  // namespace quarrin::app::sidebar
