// Host ranking for typed queries.
#include "quarrin/app/records/host_search.hpp"

#include <QCollator>
#include <QLocale>
#include <QString>

#include <algorithm>
#include <map>
#include <string>

#include "quarrin/app/records/launch_specs.hpp"
#include "quarrin/app/store/engines.hpp"

namespace quarrin::app::HostFuzzyMatcher {

namespace {

using Text = std::u32string;

struct Field {
  Text text;
  int weight;
};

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

std::optional<int> score(const Text& f, const Text& q) {
  if (f == q) return 1000;
  const auto fl = static_cast<int>(f.size()), ql = static_cast<int>(q.size());
  if (f.starts_with(q)) return 600 - std::min(fl - ql, 100);
  if (const auto p = f.find(q); p != Text::npos) {
    const int base = p == 0 || is_word_boundary(f[p - 1]) ? 420 : 300;
    return base - std::min(2 * static_cast<int>(p), 100);
  }
  int total = 100;
  std::size_t from = 0;
  std::optional<std::size_t> previous;
  for (const char32_t c : q) {
    const auto j = f.find(c, from);
    if (j == Text::npos) return std::nullopt;
    if (previous) total += j == *previous + 1 ? 25 : -std::min(static_cast<int>(j - *previous - 1), 15);
    if (j == 0 || is_word_boundary(f[j - 1])) total += 30;
    previous = j;
    from = j + 1;
  }
  return std::max(total, 1);
}

std::string_view env_word(HostEnv env) { return wire_name(env); }
std::string_view protocol_word(HostProtocol protocol) { return wire_name(protocol); }

// Device id digits, then their grouped form, when the text is a device id.
void add_device_id(std::vector<Field>& fields, const peer::BrisleTargetClassifier& ids, std::string_view text,
                   int weight) {
  if (auto digits = ids.normalize_device_id(text)) {
    fields.push_back({lower(*digits), weight});
    fields.push_back({lower(ids.format_device_id(*digits)), weight});
  }
}

void fields_of(const HostItem& host, const std::map<std::string, std::string>& folder_names,
               const std::map<std::string, const HostItem*>& hosts_by_id, const peer::BrisleTargetClassifier& ids,
               std::vector<Field>& fields) {
  fields.clear();
  auto add = [&](std::string_view text, int weight) {
    if (!text.empty()) fields.push_back({lower(text), weight});
  };
  add(host.name, 100);
  add(host.hostname, 80);
  add(env_word(host.env), 70);
  add(host.username, 50);
  if (host.folder_id) {
    if (auto it = folder_names.find(*host.folder_id); it != folder_names.end()) add(it->second, 60);
  }
  add(protocol_word(host.protocol), 55);
  for (const auto& tag : host.tags) add(tag, 65);

  if (host.protocol == HostProtocol::Brisle) {
    const BrisleHostConfig config = brisle_config(host);
    for (const char* w : {"br", "brisle"}) add(w, 75);
    for (const char* w : {"windows", "desktop"}) add(w, 65);
    add("p2p", 70);
    add("lanthe", 65);
    add(wire_name(config.preferred_shell), 65);
    add(shell_display_title(config.preferred_shell), 60);
    if (config.preferred_shell == BrisleShellKind::Auto || config.preferred_shell == BrisleShellKind::Pwsh ||
        config.preferred_shell == BrisleShellKind::Powershell)
      for (const char* w : {"powershell", "pwsh"}) add(w, 65);
    if (config.device_id) add_device_id(fields, ids, *config.device_id, 85);
    add_device_id(fields, ids, host.hostname, 85);
    if (config.direct_addr && !config.direct_addr->empty()) add(*config.direct_addr, 75);
  } else if (host.proxy_type == ProxyType::Brisle) {
    for (const char* w : {"br", "brisle"}) add(w, 70);
    for (const char* w : {"windows", "desktop"}) add(w, 60);
    add("p2p", 65);
    add("lanthe", 60);
    const std::string proxy = host.proxy_addr ? trimmed(*host.proxy_addr) : std::string();
    std::string prefix = proxy.substr(0, std::min<std::size_t>(5, proxy.size()));
    std::transform(prefix.begin(), prefix.end(), prefix.begin(), [](unsigned char c) { return std::tolower(c); });
    if (prefix == "host:") {
      if (auto it = hosts_by_id.find(proxy.substr(5)); it != hosts_by_id.end()) {
        const HostItem& peer = *it->second;
        add(peer.name, 65);
        const BrisleHostConfig config = brisle_config(peer);
        add_device_id(fields, ids, config.device_id ? *config.device_id : peer.hostname, 80);
      }
    } else if (!proxy.empty()) {
      add_device_id(fields, ids, proxy, 80);
    }
  }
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

std::vector<HostItem> search(const std::vector<HostItem>& hosts, const std::vector<FolderItem>& folders,
                             std::string_view query) {
  const std::string trimmed_query = trimmed(query);
  std::vector<std::size_t> order;
  std::vector<int> scores(hosts.size(), 0);
  if (trimmed_query.empty()) {
    for (std::size_t i = 0; i < hosts.size(); ++i) order.push_back(i);
  } else {
    std::map<std::string, std::string> folder_names;
    for (const auto& f : folders) folder_names.insert_or_assign(f.id, f.name);
    std::map<std::string, const HostItem*> hosts_by_id;
    for (const auto& h : hosts) hosts_by_id.insert_or_assign(h.id, &h);
    std::vector<Text> words;
    const Text q = lower(trimmed_query);
    for (std::size_t at = 0; at < q.size();) {
      while (at < q.size() && QChar::isSpace(q[at])) ++at;
      std::size_t end = at;
      while (end < q.size() && !QChar::isSpace(q[end])) ++end;
      if (end > at) words.push_back(q.substr(at, end - at));
      at = end;
    }
    const peer::BrisleTargetClassifier ids;
    std::vector<Field> fields;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      fields_of(hosts[i], folder_names, hosts_by_id, ids, fields);
      int total = 0;
      bool all = true;
      for (const auto& word : words) {
        std::optional<int> best;
        for (const auto& field : fields) {
          if (auto s = score(field.text, word)) best = std::max(best.value_or(*s + field.weight), *s + field.weight);
        }
        if (!best) {
          all = false;
          break;
        }
        total += *best;
      }
      if (!all) continue;
      scores[i] = total;
      order.push_back(i);
    }
  }
  order = by_name(hosts, std::move(order), trimmed_query.empty() ? nullptr : &scores);
  std::vector<HostItem> out;
  out.reserve(order.size());
  for (std::size_t i : order) out.push_back(hosts[i]);
  return out;
}

}  // namespace quarrin::app::HostFuzzyMatcher
