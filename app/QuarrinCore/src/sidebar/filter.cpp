#include "quarrin/app/sidebar/filter.hpp"

#include <QString>

#include <algorithm>
#include <map>
#include <set>

#include "quarrin/app/records/host_search.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/sidebar/tree_index.hpp"

namespace quarrin::app::sidebar {

namespace {

QString q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

bool covered(std::string_view token, const auto& keywords) {
  return std::any_of(keywords.begin(), keywords.end(), [&](const auto& keyword) {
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
