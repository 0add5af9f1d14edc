#pragma once
// The port-forward drawer's list without its widgets: which rules it lists and how (host scope,
// tabs, token search, sort) and what its pills, empty state and footer say. Plain functions of
// their inputs, tested without a display.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/app/records/records.hpp"

namespace quarrin::app {

class LanguageStore;

namespace forward_drawer {

using HostsById = std::map<std::string, HostItem>;

enum class FilterTab : std::uint8_t { All, Active, CurrentHost };
// "all", "active", "currentHost"; any other text names none.
std::string_view filter_tab_name(FilterTab tab) noexcept;
std::optional<FilterTab> filter_tab_from_name(std::string_view name) noexcept;

// ---- hosts and scope ----------------------------------------------------------------------------

// SSH and peer-desktop hosts carry forwards; RDP hosts never do.
bool is_forward_host(const HostItem& host) noexcept;
std::vector<HostItem> forward_hosts(const std::vector<HostItem>& hosts);
// The filter when it names a saved forward host.
std::optional<std::string> valid_host_filter_id(const std::optional<std::string>& filter, const HostsById& hosts);
// The valid filter, else the active host when it is a saved forward host.
std::optional<std::string> effective_scoped_host_id(const std::optional<std::string>& filter,
                                                    const std::optional<std::string>& active_host_id,
                                                    const HostsById& hosts);

// ---- the list -----------------------------------------------------------------------------------

struct ListInputs {
  std::vector<PortForwardItem> rules{};  // in the store's order
  HostsById hosts{};
  std::set<std::string> running_ids{};  // starting, active or reconnecting
  std::set<std::string> error_ids{};
  std::int64_t active_count = 0;  // active or reconnecting
  std::optional<std::string> host_filter_id{};
  std::optional<std::string> active_host_id{};
  FilterTab tab = FilterTab::All;
  std::string search_text{};  // as typed
};

// Running first, then by host name (the raw host id for an unknown host), bind port and title,
// names compared for the user's locale without case.
std::vector<PortForwardItem> sorted_rules(const ListInputs& in);
// The sorted rules narrowed by the host scope (which beats the tab), else by the tab, then by the
// search: every white-space separated token of the trimmed, lower-cased text is found in the
// rule's haystack.
std::vector<PortForwardItem> filtered_rules(const ListInputs& in);
// Name, title, host name, kind word, flag, bind address, bind port, target host and target port,
// joined by spaces and lower-cased.
std::string search_haystack(const PortForwardItem& rule, std::string_view host_name);

struct Pill {
  FilterTab tab = FilterTab::All;
  std::string title{};
  std::int64_t count = 0;
  friend bool operator==(const Pill&, const Pill&) = default;
};
// "All" and "Active" always; the active host's pill when it names a saved host of any kind.
std::vector<Pill> pills(const ListInputs& in, const LanguageStore& l);

struct EmptyState {
  std::string title{};
  std::string subtitle{};
  bool offers_show_all = false;  // else "New Port Forward"
  std::string button{};
};
EmptyState empty_state(const ListInputs& in, const LanguageStore& l);
// "2 active · 5 saved".
std::string footer_text(std::int64_t active, std::size_t saved, const LanguageStore& l);
// More than three rules, or a search already typed.
bool shows_search_field(std::size_t saved, std::string_view search_text) noexcept;

}  // namespace forward_drawer
}  // namespace quarrin::app
