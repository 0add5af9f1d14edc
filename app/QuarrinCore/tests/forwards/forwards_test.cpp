// The port-forward drawer's rules as tables (scope, sort, search, pills, empty states, draft
// checks, free ports, presets, kind reactions, route preview, cards, Esc) and its flows over a
// scripted daemon (nothing sent for a refused draft, one start per rule, save and start, a failed
// start, stop and delete marks, the open-proxy question).
#include "quarrin/app/forwards/drawer.hpp"

#include <gtest/gtest.h>

#include "quarrin/app/brand/formatters.hpp"
#include "quarrin/app/link/daemon_link.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/timed_jobs/delivery_queue.hpp"
#include "store_support.hpp"

namespace quarrin::app {
namespace {

using namespace forward_drawer;
using testing::ok_answer;
using testing::pump_until;

// User and address are the same for each host, so the results below can differ by id, name and
// protocol alone.
HostItem host(std::string id, std::string name, HostProtocol protocol = HostProtocol::Ssh) {
  HostItem h;
  h.id = std::move(id);
  h.name = std::move(name);
  h.protocol = protocol;
  h.username = "ops";
  h.hostname = "10.0.0.5";
  return h;
}

PortForwardItem rule(std::string id, std::string host_id, std::uint16_t port, std::string name = {},
                     PortForwardKind kind = PortForwardKind::Local) {
  PortForwardItem r;
  r.id = std::move(id);
  r.host_id = std::move(host_id);
  r.name = std::move(name);
  r.kind = kind;
  r.bind_addr = "127.0.0.1";
  r.bind_port = port;
  if (kind != PortForwardKind::Dynamic) {
    r.target_host = "127.0.0.1";
    r.target_port = 80;
  }
  return r;
}

// Keyed by id, so a repeated id would leave just the last host.
HostsById by_id(const std::vector<HostItem>& hosts) {
  HostsById m;
  for (const auto& h : hosts) m[h.id] = h;
  return m;
}

// Reduces a list to its ids, so one comparison checks both which rules are present and their
// order.
std::vector<std::string> ids(const std::vector<PortForwardItem>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(r.id);
  return out;
}

// A default LanguageStore, whose texts are the English ones compared below. It is shared between
// tests and handed out const, so no test can switch the language under another; the busy-port test
// makes its own store for Chinese.
const LanguageStore& english() {
  static LanguageStore l;
  return l;
}

TEST(ForwardDrawerScope, FilterAndActiveHost) {
  const auto hosts =
      by_id({host("ssh", "alpha"), host("br", "peer", HostProtocol::Brisle), host("rdp", "desk", HostProtocol::Rdp)});
  struct Case {
    std::optional<std::string> filter, active, valid, effective;
  };
  // A filter counts if it names a saved host that can carry forwards, which SSH and Brisle hosts
  // can and RDP hosts can't. Without a valid filter the active host is taken under the same
  // condition. In the second row "rdp" is dropped and "br" becomes the scope; in the fourth the
  // active host is RDP, so there is no scope.
  const Case cases[] = {
      {"ssh", "br", "ssh", "ssh"},
      {"rdp", "br", std::nullopt, "br"},     // an RDP filter is ignored
      {"gone", "ssh", std::nullopt, "ssh"},  // so is a deleted host
      {std::nullopt, "rdp", std::nullopt, std::nullopt},
      {std::nullopt, "unknown", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_host_filter_id(c.filter, hosts), c.valid) << c.filter.value_or("-");
    EXPECT_EQ(effective_scoped_host_id(c.filter, c.active, hosts), c.effective) << c.filter.value_or("-");
  }
  // The RDP host is left out, which leaves two of the three.
  EXPECT_EQ(
      forward_hosts({host("a", "a", HostProtocol::Rdp), host("b", "b"), host("c", "c", HostProtocol::Brisle)}).size(),
      2u);
}

TEST(ForwardDrawerList, SortScopeTabsAndSearch) {
  ListInputs in;
  in.hosts = by_id({host("h1", "beta"), host("h2", "Alpha"), host("h3", "gamma")});
  in.rules = {rule("a", "h1", 9000, "web"),
              rule("b", "h2", 8080, "API"),
              rule("c", "h2", 22, "ssh"),
              rule("d", "zz-unknown", 1, "x"),
              rule("e", "h1", 1080, "", PortForwardKind::Dynamic),
              rule("f", "h3", 5432, "db")};
  // Running lifts a to the top although its host beta comes after Alpha. A failure lifts nothing:
  // f stays among the stopped rules under gamma. On Alpha, port 22 puts c before b with 8080, and
  // d sorts by its raw host id because no host is saved under it.
  in.running_ids = {"a"};
  in.error_ids = {"f"};
  in.active_count = 1;
  // Running first; then host name without case (Alpha < beta < gamma < the unknown id), port.
  EXPECT_EQ(ids(sorted_rules(in)), (std::vector<std::string>{"a", "c", "b", "e", "f", "d"}));

  struct Case {
    const char* what;
    std::optional<std::string> filter, active;
    FilterTab tab;
    std::string search;
    std::vector<std::string> want;
  };
  // A valid host filter replaces the tab: with h1 on the Active tab, the stopped rule e is listed
  // as well. The current-host tab without an active host falls back to the full list. The search
  // then keeps rules that contain each token somewhere, so "alpha 8080" finds b but not c, which
  // is on the same host with port 22.
  const std::vector<Case> cases = {
      {"all", std::nullopt, std::nullopt, FilterTab::All, "", {"a", "c", "b", "e", "f", "d"}},
      {"active keeps failed", std::nullopt, std::nullopt, FilterTab::Active, "", {"a", "f"}},
      {"current host", std::nullopt, "h2", FilterTab::CurrentHost, "", {"c", "b"}},
      {"current host without one",
       std::nullopt,
       std::nullopt,
       FilterTab::CurrentHost,
       "",
       {"a", "c", "b", "e", "f", "d"}},
      {"filter beats the tab", "h1", std::nullopt, FilterTab::Active, "", {"a", "e"}},
      {"rdp filter ignored", "zz", std::nullopt, FilterTab::Active, "", {"a", "f"}},
      {"trimmed, lower-cased", std::nullopt, std::nullopt, FilterTab::All, "  SSH  ", {"c"}},
      {"every token", std::nullopt, std::nullopt, FilterTab::All, "alpha 8080", {"b"}},
      {"flag", std::nullopt, std::nullopt, FilterTab::All, "-d", {"e"}},
      {"kind word", std::nullopt, std::nullopt, FilterTab::All, "dyn", {"e"}},
      {"title of an unnamed rule", std::nullopt, std::nullopt, FilterTab::All, "socks5", {"e"}},
      {"no match", std::nullopt, std::nullopt, FilterTab::All, "nothing", {}},
  };
  for (const auto& c : cases) {
    // Works on a copy, so each row starts from the same rules and changes just its scope and
    // search.
    ListInputs x = in;
    x.host_filter_id = c.filter;
    x.active_host_id = c.active;
    x.tab = c.tab;
    x.search_text = c.search;
    EXPECT_EQ(ids(filtered_rules(x)), c.want) << c.what;
  }
  // Holds name, title, host name, kind word, flag, bind address and port, then target host and
  // port, in lower case. The name appears twice because a named rule's title is its name; for the
  // unnamed rule e the title is what makes "socks5" match.
  EXPECT_EQ(search_haystack(in.rules[1], "Alpha"), "api api alpha local -l 127.0.0.1 8080 127.0.0.1 80");
}

TEST(ForwardDrawerList, PillsEmptyStatesAndFooter) {
  const auto& l = english();
  ListInputs in;
  in.hosts = by_id({host("h1", "alpha"), host("rdp", "desk", HostProtocol::Rdp)});
  in.rules = {rule("a", "h1", 1), rule("b", "h1", 2), rule("c", "x", 3)};
  in.active_count = 1;
  // A failed rule doesn't raise the Active pill, which shows active_count as given: 1 here,
  // although the Active tab also lists failed rules. The alpha pill counts a and b, while c
  // belongs to an unsaved host and counts under All alone.
  in.error_ids = {"c"};
  in.active_host_id = "h1";
  EXPECT_EQ(pills(in, l),
            (std::vector<Pill>{
                {FilterTab::All, "All", 3}, {FilterTab::Active, "Active", 1}, {FilterTab::CurrentHost, "alpha", 2}}));
  in.active_host_id = "rdp";  // any saved host gets its pill
  EXPECT_EQ(pills(in, l).back().title, "desk");
  // Without an active host there is no third pill.
  in.active_host_id.reset();
  EXPECT_EQ(pills(in, l).size(), 2u);

  struct Case {
    const char* what;
    std::string search;
    FilterTab tab;
    std::optional<std::string> filter, active;
    bool no_rules;
    std::string title;
    bool show_all;
  };
  // Checked in this order: a search text that isn't blank, the Active tab, then the host. A filter
  // that names no saved host gives way to the active host, but on the All tab an active host
  // without a filter is not mentioned. "Show all" is offered for a search or the Active tab while
  // rules are saved; the last row has none, so it offers nothing.
  const Case cases[] = {
      {"search", " x ", FilterTab::Active, std::nullopt, std::nullopt, false, "No Matching Tunnels", true},
      {"active", "", FilterTab::Active, "h1", std::nullopt, false, "No Active Tunnels", true},
      {"filtered", "", FilterTab::All, "h1", std::nullopt, false, "No Tunnels for alpha", false},
      {"stale filter names the active host", "", FilterTab::All, "gone", "h1", false, "No Tunnels for alpha", false},
      {"current host", "", FilterTab::CurrentHost, std::nullopt, "h1", false, "No Tunnels for alpha", false},
      {"all tab with an active host", "", FilterTab::All, std::nullopt, "h1", false, "No Port Forwards Yet", false},
      {"nothing saved", "", FilterTab::Active, std::nullopt, std::nullopt, true, "No Active Tunnels", false},
  };
  for (const auto& c : cases) {
    ListInputs x = in;
    x.search_text = c.search;
    x.tab = c.tab;
    x.host_filter_id = c.filter;
    x.active_host_id = c.active;
    if (c.no_rules) x.rules.clear();
    const auto e = empty_state(x, l);
    EXPECT_EQ(e.title, c.title) << c.what;
    EXPECT_EQ(e.offers_show_all, c.show_all) << c.what;
  }
  EXPECT_EQ(footer_text(2, 5, l), "2 active \u00B7 5 saved");
  // The field appears from the fourth rule on. Any search text keeps it, even a single blank, so a
  // field in use doesn't vanish when the number of rules drops to three.
  EXPECT_FALSE(shows_search_field(3, ""));
  EXPECT_TRUE(shows_search_field(4, ""));
  EXPECT_TRUE(shows_search_field(3, " "));
}

TEST(ForwardDrawerDraft, HostAndPortTexts) {
  struct HostCase {
    std::string text;
    bool allow_empty, valid;
  };
  // IPv6 passes with or without brackets and with a zone such as %en0. Whitespace at the ends is
  // trimmed before the check, so "intranet\n" is valid, while the tab inside "a\tb" is not. Blank
  // text passes only where allow_empty is set.
  const HostCase hosts[] = {
      {"10.0.1.25", false, true}, {"db.internal", false, true}, {"::1", false, true},
      {"[::1]", false, true},     {"fe80::1%en0", false, true}, {"intranet\n", false, true},
      {"", false, false},         {"  ", true, true},           {"http://db", false, false},
      {"my host", false, false},  {"a\tb", false, false},       {"a\u200Bb", false, false},  // a format character
      {"a\u0007b", false, false},                                                            // a control character
  };
  for (const auto& c : hosts) EXPECT_EQ(is_valid_host_input(c.text, c.allow_empty), c.valid) << c.text;

  struct PortCase {
    std::string text;
    std::optional<std::uint16_t> port;
  };
  // Surrounding blanks, a plus sign and leading zeros are accepted, and "0080" is read as decimal
  // 80. What falls outside 1 to 65535 gives nullopt instead of wrapping, so 65536 doesn't turn
  // into 0; the same goes for text with other characters in it.
  const PortCase ports[] = {{" 8080 ", 8080},        {"+443", 443},         {"0080", 80},
                            {"65535", 65535},        {"", std::nullopt},    {"0", std::nullopt},
                            {"65536", std::nullopt}, {"8 0", std::nullopt}, {"-1", std::nullopt},
                            {"80a", std::nullopt},   {"+", std::nullopt}};
  for (const auto& c : ports) EXPECT_EQ(port_from_text(c.text), c.port) << c.text;
  // Trims Unicode white space too: an ideographic space in front, a next-line character and a
  // paragraph separator behind.
  EXPECT_EQ(forward_drawer::trimmed("\u3000 x\u0085\u2029"), "x");
}

TEST(ForwardDrawerDraft, ValidityRefusalsAndTheSavedRule) {
  const auto& l = english();
  const auto hosts =
      by_id({host("ssh", "a"), host("br", "b", HostProtocol::Brisle), host("rdp", "c", HostProtocol::Rdp)});
  Draft d;
  // The host is the one thing a fresh draft lacks; its other defaults already make a valid local
  // rule.
  d.host_id = "ssh";
  EXPECT_TRUE(is_draft_valid(d, hosts));
  struct Case {
    const char* what;
    std::function<void(Draft&)> change;
    bool valid;
    std::optional<std::string> refusal;
  };
  const std::string target = "Target host must be a plain IP or hostname (without http:// or spaces).";
  const std::string bind_port = "Bind port must be between 1 and 65535.";
  // Validity and refusal are separate answers. A problem with the host, or with the kind on that
  // host, makes the draft invalid without a text, so the first three rows expect nullopt. A bad
  // field gives a text as well, and just the first one found: with both fields wrong, the bind
  // port is named and not the target.
  const std::vector<Case> cases = {
      {"no host", [](Draft& x) { x.host_id.clear(); }, false, std::nullopt},
      {"rdp host", [](Draft& x) { x.host_id = "rdp"; }, false, std::nullopt},
      {"peer host, remote",
       [](Draft& x) {
         // Host and kind are each fine alone; the pair is refused, because a Brisle host takes no
         // remote rules.
         x.host_id = "br";
         x.kind = PortForwardKind::Remote;
       },
       false, std::nullopt},
      {"dynamic ignores target",
       [](Draft& x) {
         // Both target fields are emptied to show that they aren't checked for a dynamic rule; the
         // same texts would fail a local one.
         x.kind = PortForwardKind::Dynamic;
         x.target_host = "";
         x.target_port_text = "";
       },
       true, std::nullopt},
      {"scheme in target", [](Draft& x) { x.target_host = "http://db"; }, false, target},
      {"port 0", [](Draft& x) { x.bind_port_text = "0"; }, false, bind_port},
      {"empty port", [](Draft& x) { x.bind_port_text = ""; }, false, bind_port},
      {"both wrong: bind first",
       [](Draft& x) {
         x.bind_port_text = "65536";
         x.target_host = "a b";
       },
       false, bind_port},
      {"bind address", [](Draft& x) { x.bind_addr = "tcp://0.0.0.0"; }, false,
       "Bind address must be a plain IP or hostname without spaces or URL scheme."},
      {"target port", [](Draft& x) { x.target_port_text = "x"; }, false, "Target port must be between 1 and 65535."},
  };
  for (const auto& c : cases) {
    // Starts from the valid draft, so the one change in the row is what causes the result.
    Draft x = d;
    c.change(x);
    EXPECT_EQ(is_draft_valid(x, hosts), c.valid) << c.what;
    EXPECT_EQ(draft_refusal(x, l), c.refusal) << c.what;
  }

  // The draft keeps the text as typed, and rule_from_draft cleans it: name and target host are
  // trimmed, " 8080 " becomes a number and a blank bind address becomes 127.0.0.1. With no rule to
  // edit the id stays empty, which marks the rule as new; the scripted daemon below gives out an
  // id in that case.
  Draft typed = d;
  typed.name = "  web \n";
  typed.bind_addr = "  ";
  typed.bind_port_text = " 8080 ";
  typed.target_host = "intranet\n";
  const auto saved = rule_from_draft(typed, std::nullopt);
  EXPECT_EQ(saved.id, "");
  EXPECT_EQ(saved.name, "web");
  EXPECT_EQ(saved.bind_addr, "127.0.0.1");
  EXPECT_EQ(saved.bind_port, 8080);
  EXPECT_EQ(saved.target_host, "intranet");
  // The target fields still hold "intranet" and 80, yet the saved rule has neither, because a
  // dynamic rule carries no target. Passing the rule being edited keeps its id, so the save
  // replaces r7 instead of adding another rule.
  typed.kind = PortForwardKind::Dynamic;
  typed.bind_addr = " ::1 ";
  const auto edited = rule_from_draft(typed, rule("r7", "ssh", 1));
  EXPECT_EQ(edited.id, "r7");
  EXPECT_EQ(edited.bind_addr, "::1");
  EXPECT_EQ(edited.target_host, std::nullopt);
  EXPECT_EQ(edited.target_port, std::nullopt);
  // Editing round-trips: a rule without a target fills the defaults.
  EXPECT_EQ(draft_from_rule(rule("x", "ssh", 1080, "", PortForwardKind::Dynamic)).target_port_text, "80");
}

TEST(ForwardDrawerDraft, FreePortSuggestion) {
  std::vector<PortForwardItem> none;
  EXPECT_EQ(suggest_free_local_port(none, 8080), 8080);
  const std::vector<PortForwardItem> two{rule("a", "h", 8080), rule("b", "h", 8081),
                                         rule("r", "h", 8082, "", PortForwardKind::Remote)};
  EXPECT_EQ(suggest_free_local_port(two, 8080), 8082);  // a remote rule listens elsewhere
  // A dynamic rule listens on this computer just as a local one does, so it takes 1080 and the
  // next port is suggested.
  const std::vector<PortForwardItem> socks{rule("d", "h", 1080, "", PortForwardKind::Dynamic)};
  EXPECT_EQ(suggest_free_local_port(socks, 1080), 1081);
  std::vector<PortForwardItem> full;
  // The search goes upward and ends at 65000. With 64990 to 65000 taken it returns 65000 all the
  // same, and a start above that limit, 65100 below, comes back unchanged. The result is therefore
  // a suggestion and no proof that the port is free.
  for (std::uint32_t p = 64990; p <= 65000; ++p) full.push_back(rule("p" + std::to_string(p), "h", p));
  EXPECT_EQ(suggest_free_local_port(full, 64990), 65000);
  full.push_back(rule("high", "h", 65100));
  EXPECT_EQ(suggest_free_local_port(full, 65100), 65100);
}

TEST(ForwardDrawerDraft, PresetsAndKindReactions) {
  const auto& l = english();
  const auto presets = service_presets();
  ASSERT_EQ(presets.size(), 8u);
  // Looks a preset up by its English title and returns a copy. An unknown title fails the test but
  // still yields the first preset, so the lambda can return; the size assertion above makes sure
  // that one exists.
  auto find = [&](std::string_view title) {
    for (const auto& p : presets)
      if (p.english_title == title) return p;
    ADD_FAILURE() << title;
    return presets[0];
  };
  // Takes the port the MySQL preset starts from, so 13307 is expected below.
  const std::vector<PortForwardItem> rules{rule("a", "h", 13306)};
  Draft d;
  d.bind_addr = "0.0.0.0";
  d.target_host = "10.0.1.25";
  // Carries the name the previous preset filled in from one call to the next. That is how
  // apply_preset can tell its own "MySQL", which Redis may replace, from "Cache", which was typed
  // and has to stay.
  std::optional<std::string> last;
  apply_preset(d, last, find("MySQL (:3306)"), rules, l);
  EXPECT_EQ(d.name, "MySQL");
  EXPECT_EQ(d.bind_port_text, "13307");
  EXPECT_EQ(d.target_port_text, "3306");
  EXPECT_EQ(d.target_host, "10.0.1.25");
  EXPECT_EQ(d.bind_addr, "0.0.0.0");
  apply_preset(d, last, find("Redis (:6379)"), rules, l);
  EXPECT_EQ(d.name, "Redis");
  d.name = "Cache";
  apply_preset(d, last, find("VNC (:5900)"), rules, l);
  EXPECT_EQ(d.name, "Cache");
  EXPECT_EQ(d.bind_addr, "127.0.0.1");
  d.target_host = " ";
  apply_preset(d, last, find("SSH (:22)"), rules, l);
  EXPECT_EQ(d.target_host, "127.0.0.1");

  struct Case {
    std::string bind, target;
    PortForwardKind to;
    std::string want_bind, want_target;
  };
  const std::vector<PortForwardItem> taken{rule("x", "h", 8080), rule("y", "h", 1080, "", PortForwardKind::Dynamic)};
  // A bind port moves only while it is still a default. 8080 becomes 9000 for a remote rule; 9000
  // goes back to the first free port from 8080, which is 8081 since 8080 is taken; a dynamic rule
  // gets 1081 for the same reason. A typed 5555 stays. The target port swaps between 80 and 3000
  // only together with the bind port, and only on an exact match: " 80" is left alone, whereas "
  // 8080 " is recognised.
  const Case cases[] = {
      {"8080", "80", PortForwardKind::Remote, "9000", "3000"},
      {" 8080 ", "80", PortForwardKind::Remote, "9000", "3000"},
      {"8080", " 80", PortForwardKind::Remote, "9000", " 80"},
      {"9000", "3000", PortForwardKind::Local, "8081", "80"},
      {"8080", "80", PortForwardKind::Dynamic, "1081", "80"},
      {"", "80", PortForwardKind::Dynamic, "1081", "80"},
      {"5555", "80", PortForwardKind::Remote, "5555", "80"},
      {"5555", "3000", PortForwardKind::Local, "5555", "3000"},
  };
  for (const auto& c : cases) {
    Draft x;
    x.bind_port_text = c.bind;
    x.target_port_text = c.target;
    react_to_kind_change(x, c.to, taken);
    EXPECT_EQ(x.bind_port_text, c.want_bind) << c.bind << " to " << wire_name(c.to);
    EXPECT_EQ(x.target_port_text, c.want_target) << c.bind << " to " << wire_name(c.to);
  }
}

TEST(ForwardDrawerDraft, RoutePreview) {
  const auto& l = english();
  // A question mark stands for each part not filled in yet, so the preview can be drawn while the
  // user types.
  EXPECT_EQ(format_draft_host_port("", ""), "?:?");
  EXPECT_EQ(format_draft_host_port("db", "5432"), "db:5432");
  // An IPv6 address gets brackets to set its colons apart from the one before the port, and
  // existing brackets aren't doubled. Empty brackets count as no host.
  EXPECT_EQ(format_draft_host_port("::1", "8080"), "[::1]:8080");
  EXPECT_EQ(format_draft_host_port("[::1]", "8080"), "[::1]:8080");
  EXPECT_EQ(format_draft_host_port("[]", "80"), "?:80");
  const auto hosts = by_id({host("h", "bastion")});
  Draft d;
  d.host_id = "h";
  d.kind = PortForwardKind::Dynamic;
  d.bind_port_text = "1080";
  EXPECT_EQ(route_preview(d, hosts, l), (RoutePreview{"socks5://127.0.0.1:1080", "Intranet via bastion"}));
  // A host id that isn't saved falls back to the placeholder "ssh-host", so the preview never
  // shows the raw id.
  d.host_id = "gone";
  EXPECT_EQ(route_preview(d, hosts, l).right, "Intranet via ssh-host");
  d.kind = PortForwardKind::Remote;
  d.bind_addr = "";
  d.target_port_text = "";
  EXPECT_EQ(route_preview(d, hosts, l), (RoutePreview{"remote 127.0.0.1:1080", "127.0.0.1:?"}));
  EXPECT_EQ(host_menu_text([] {
              auto h = host("p", "db");
              h.env = HostEnv::Prod;
              return h;
            }()),
            "[PROD] db (ops@10.0.0.5)");
  // Two things make an open proxy: the dynamic kind and a bind address beyond loopback. The drawer
  // asks before it saves such a rule.
  Draft open;
  open.kind = PortForwardKind::Dynamic;
  open.bind_addr = "0.0.0.0";
  open.bind_port_text = "1080";
  EXPECT_TRUE(is_open_proxy(open));
  EXPECT_EQ(open_proxy_warning(open, l),
            "SOCKS5 on 0.0.0.0:1080 has no password: anyone who can reach this computer can use it to reach the SSH "
            "host's network. Save anyway?");
  for (const char* loopback : {"", " 127.0.0.1", "localhost", "::1", "127.9.0.1"}) {
    open.bind_addr = loopback;
    EXPECT_FALSE(is_open_proxy(open)) << loopback;
  }
  open.kind = PortForwardKind::Local;
  open.bind_addr = "0.0.0.0";
  EXPECT_FALSE(is_open_proxy(open)) << "local rules keep their listening address";
}

// A local port another program holds reads as that, whatever language the daemon wrote in; any
// other reason stays the daemon's.
TEST(ForwardDrawerCards, ABusyLocalPortIsNamedAsSuch) {
  LanguageStore chinese;
  chinese.set_language(UiLanguage::SimplifiedChinese);
  // The busy-port phrase is looked for inside the message, so the Chinese prefix in the second row
  // doesn't matter. Address and port are taken from the phrase, with the brackets of [::1]
  // removed. Another reason, such as "Permission denied", or a phrase without address and port
  // leaves the message as it came, in both languages.
  const struct {
    std::string message, english, chinese;
  } cases[] = {
      {"SSH connection failed: Failed to bind local address 127.0.0.1:8080: Address already in use",
       "Local port 8080 on 127.0.0.1 is already in use by another program. Choose another local port, or stop the "
       "program that holds it.",
       "本地端口 8080（127.0.0.1）已被其他程序占用。请换一个本地端口，或停止占用它的程序。"},
      {"SSH 连接失败：Failed to bind local address [::1]:5432: Address already in use",
       "Local port 5432 on ::1 is already in use by another program. Choose another local port, or stop the program "
       "that holds it.",
       "本地端口 5432（::1）已被其他程序占用。请换一个本地端口，或停止占用它的程序。"},
      {"SSH connection failed: Failed to bind local address 0.0.0.0:80: Permission denied",
       "SSH connection failed: Failed to bind local address 0.0.0.0:80: Permission denied",
       "SSH connection failed: Failed to bind local address 0.0.0.0:80: Permission denied"},
      {"SSH authentication failed: no method left", "SSH authentication failed: no method left",
       "SSH authentication failed: no method left"},
      {"Failed to bind local address : Address already in use", "Failed to bind local address : Address already in use",
       "Failed to bind local address : Address already in use"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_text(c.message, english()), c.english) << c.message;
    EXPECT_EQ(failure_text(c.message, chinese), c.chinese) << c.message;
  }
  // Repeats the first case through card_look, since the card has to show the reworded text and not
  // the daemon's message.
  PortForwardItem r = rule("r", "h1", 8080);
  PortForwardRuntimeStatus failed;
  failed.id = "r";
  failed.state = PortForwardState::Error;
  failed.error_message = cases[0].message;
  EXPECT_EQ(card_look(r, failed, host("h1", "box"), english()).error_row, cases[0].english);
}

TEST(ForwardDrawerCards, StatesRoutesAndQuickActions) {
  const auto& l = english();
  // Builds the status of a running rule. A bound port, when given, takes precedence over the
  // rule's own port in the texts below.
  auto active = [](std::optional<std::uint16_t> bound = std::nullopt) {
    PortForwardRuntimeStatus s;
    s.state = PortForwardState::Active;
    s.bound_port = bound;
    return s;
  };
  // The quick action follows from the target port, for a local rule that is active: 3000 opens
  // http, 8443 opens https, 22 copies an ssh command, 3389 copies the RDP endpoint, and 5900 opens
  // a VNC viewer if the bind address is loopback. A stopped, remote or dynamic rule has no quick
  // action, and its tooltip is empty.
  struct Case {
    const char* what;
    PortForwardItem rule;
    std::optional<PortForwardRuntimeStatus> status;
    QuickAction quick;
    std::string tooltip;
    std::string listen, target, copy;
    bool copy_address;
  };
  // Changes the bind address and target port of a rule; the target host stays as rule() set it.
  auto with = [](PortForwardItem r, std::string bind, std::optional<std::uint16_t> target_port) {
    r.bind_addr = std::move(bind);
    r.target_port = target_port;
    return r;
  };
  const Case cases[] = {
      {"no status", rule("a", "h", 8080), std::nullopt, QuickAction::None, "", "127.0.0.1:8080", "127.0.0.1:80",
       "127.0.0.1:8080", true},
      {"web on a wildcard", with(rule("a", "h", 8080), "0.0.0.0", 3000), active(), QuickAction::Open,
       "Open http://127.0.0.1:8080 (Right-click for HTTP/HTTPS)", "0.0.0.0:8080", "127.0.0.1:3000", "127.0.0.1:8080",
       true},
      {"https", with(rule("a", "h", 8443), "127.0.0.1", 8443), active(), QuickAction::Open,
       "Open https://127.0.0.1:8443 (Right-click for HTTP/HTTPS)", "127.0.0.1:8443", "127.0.0.1:8443", "127.0.0.1:8443",
       true},
      {"9443 is no web port", with(rule("a", "h", 9443), "127.0.0.1", 9443), active(), QuickAction::None, "",
       "127.0.0.1:9443", "127.0.0.1:9443", "127.0.0.1:9443", true},
      {"vnc on localhost", with(rule("a", "h", 15900), "localhost", 5900), active(), QuickAction::Vnc,
       "Open VNC viewer (vnc://127.0.0.1:15900)", "localhost:15900", "127.0.0.1:5900", "localhost:15900", true},
      {"vnc on ::1", with(rule("a", "h", 15900), "::1", 5900), active(), QuickAction::Vnc,
       "Open VNC viewer (vnc://[::1]:15900)", "[::1]:15900", "127.0.0.1:5900", "[::1]:15900", true},
      {"vnc beyond loopback", with(rule("a", "h", 15900), "0.0.0.0", 5900), active(), QuickAction::None, "",
       "0.0.0.0:15900", "127.0.0.1:5900", "127.0.0.1:15900", true},
      {"ssh on ::", with(rule("a", "h", 2222), "::", 22), active(), QuickAction::CopySsh, "Copy ssh -p 2222 ::1",
       "[::]:2222", "127.0.0.1:22", "[::1]:2222", true},
      {"rdp with a bound port", with(rule("a", "h", 0), "127.0.0.1", 3389), active(54321), QuickAction::CopyRdp,
       "Copy RDP endpoint 127.0.0.1:54321", "127.0.0.1:54321", "127.0.0.1:3389", "127.0.0.1:54321", true},
      {"stopped web rule", with(rule("a", "h", 8080), "127.0.0.1", 80), std::nullopt, QuickAction::None, "",
       "127.0.0.1:8080", "127.0.0.1:80", "127.0.0.1:8080", true},
      {"remote stopped", with(rule("a", "h", 9000, "", PortForwardKind::Remote), "0.0.0.0", 3000), std::nullopt,
       QuickAction::None, "", "remote 0.0.0.0:9000", "127.0.0.1:3000", "0.0.0.0:9000", false},
      {"remote active", with(rule("a", "h", 9000, "", PortForwardKind::Remote), "0.0.0.0", 80), active(),
       QuickAction::None, "", "remote 0.0.0.0:9000", "127.0.0.1:80", "0.0.0.0:9000", true},
      {"dynamic", with(rule("a", "h", 1080, "", PortForwardKind::Dynamic), "0.0.0.0", std::nullopt), active(),
       QuickAction::None, "", "socks5://0.0.0.0:1080", "Dynamic Proxy", "socks5://127.0.0.1:1080", true},
      {"no target", with(rule("a", "h", 1), "127.0.0.1", std::nullopt), std::nullopt, QuickAction::None, "",
       "127.0.0.1:1", "127.0.0.1:0", "127.0.0.1:1", true},
  };
  for (const auto& c : cases) {
    // No host is passed; the texts compared here come from the rule and its status alone.
    const auto look = card_look(c.rule, c.status, std::nullopt, l);
    EXPECT_EQ(look.quick, c.quick) << c.what;
    EXPECT_EQ(look.quick_tooltip, c.tooltip) << c.what;
    EXPECT_EQ(look.listen_text, c.listen) << c.what;
    EXPECT_EQ(look.target_text, c.target) << c.what;
    EXPECT_EQ(copy_endpoint_text(c.rule, c.status), c.copy) << c.what;
    EXPECT_EQ(look.copy_address, c.copy_address) << c.what;
  }
  // The tooltip settles on one scheme from the port, while the menu offers both, for a server that
  // speaks the other one.
  const auto web = card_look(with(rule("a", "h", 8080), "0.0.0.0", 3000), active(), std::nullopt, l);
  EXPECT_EQ(web.quick_menu, (std::vector<std::string>{"Open as HTTP (http://127.0.0.1:8080)",
                                                      "Open as HTTPS (https://127.0.0.1:8080)"}));
  // ssh takes the port by -p, so the IPv6 address stands without the brackets that the copied
  // endpoint has.
  EXPECT_EQ(ssh_command(with(rule("a", "h", 2222), "::", 22), active()), "ssh -p 2222 ::1");

  // States: words, switch, error row, traffic.
  PortForwardRuntimeStatus s;
  // An empty error message gives no error row, and the summary alone says "Failed". The switch
  // counts as off after a failure, so pressing it starts the rule again.
  s.state = PortForwardState::Error;
  s.error_message = "";
  auto failed = card_look(rule("a", "h", 1), s, std::nullopt, l);
  EXPECT_EQ(failed.summary, "Failed");
  EXPECT_FALSE(failed.switch_on);
  EXPECT_FALSE(failed.error_row);
  s.error_message = "Address already in use";
  EXPECT_EQ(card_look(rule("a", "h", 1), s, std::nullopt, l).error_row, "Address already in use");
  s = {};
  s.state = PortForwardState::Reconnecting;
  // The wording follows the host's protocol. Without a host the card can't know it and falls back
  // to the SSH text and "Unknown Host".
  auto peer = host("br", "peer", HostProtocol::Brisle);
  EXPECT_EQ(card_look(rule("a", "br", 1), s, peer, l).summary_tooltip, "Reconnecting Brisle tunnel transport");
  EXPECT_EQ(card_look(rule("a", "br", 1), s, std::nullopt, l).summary_tooltip, "Reconnecting SSH tunnel transport");
  EXPECT_EQ(card_look(rule("a", "br", 1), s, std::nullopt, l).host_name, "Unknown Host");
  // The switch already shows on while the tunnel is starting, which is what lets the user turn it
  // off before it is up.
  s.state = PortForwardState::Starting;
  EXPECT_EQ(card_look(rule("a", "br", 1), s, peer, l).summary, "Connecting Brisle tunnel...");
  EXPECT_TRUE(card_look(rule("a", "br", 1), s, peer, l).switch_on);
  s.state = PortForwardState::Active;
  s.active_connections = 1;
  // Units are decimal, so 1,200,000 bytes read as 1.2 MB.
  s.bytes_tx = 1'200'000;
  // The counter is unsigned, but the expected text is that of the largest signed 64-bit value. A
  // count above it has to be capped before formatting; a plain conversion would turn it negative.
  s.bytes_rx = std::numeric_limits<std::uint64_t>::max();
  const auto traffic = card_look(rule("a", "h", 1), s, std::nullopt, l);
  EXPECT_EQ(traffic.connections_text, "1 conn");
  EXPECT_EQ(traffic.sent_text, "\u21911.2 MB");
  EXPECT_EQ(traffic.received_text, "\u2193" + formatters::bytes(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(card_look(rule("a", "h", 1080, "", PortForwardKind::Dynamic), std::nullopt, std::nullopt, l).title,
            "SOCKS5 Proxy :1080");
}

TEST(ForwardDrawerFlows, LabelsCancellationLoopbackAndEscape) {
  EXPECT_EQ(formatted_active_label(
                [] {
                  auto r = rule("a", "h", 8080);
                  r.bind_addr = "0.0.0.0";
                  return r;
                }(),
                std::nullopt),
            "127.0.0.1:8080");
  auto socks = rule("a", "h", 1080, "", PortForwardKind::Dynamic);
  socks.bind_addr = "::";
  EXPECT_EQ(formatted_active_label(socks, std::nullopt), "socks5://[::1]:1080");
  auto remote = rule("a", "h", 9000, "", PortForwardKind::Remote);
  remote.bind_addr = "";
  EXPECT_EQ(formatted_active_label(remote, std::nullopt), "remote 127.0.0.1:9000");
  // The bound port replaces the configured 0, which asks the system to pick a port.
  EXPECT_EQ(formatted_active_label(rule("a", "h", 0), 54321), "127.0.0.1:54321");

  // Builds the exception a failed call would carry, with the error code in its data only when one
  // is given. This lets the code and the message be tested separately.
  auto rpc = [](std::string message, std::optional<std::string> code) {
    RpcError e;
    e.code = -32000;
    e.message = std::move(message);
    if (code) {
      e.data = JsonValue::object();
      (*e.data)["error_code"] = *code;
    }
    return std::make_exception_ptr(RpcCallError(e));
  };
  // A cancellation is recognised by the error code, by the word in an RPC error's message in any
  // case, or by asio's operation_aborted. The last check shows that the message counts in RPC
  // errors only: a plain runtime_error saying "cancelled" remains a failure.
  EXPECT_TRUE(is_cancellation_error(rpc("x", "CANCELLED")));
  EXPECT_TRUE(is_cancellation_error(rpc("Start Cancelled by stop", std::nullopt)));
  EXPECT_FALSE(is_cancellation_error(rpc("bind failed", "io_error")));
  EXPECT_TRUE(is_cancellation_error(
      std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted))));
  EXPECT_FALSE(is_cancellation_error(std::make_exception_ptr(std::runtime_error("cancelled"))));

  struct Loop {
    std::string address;
    bool loopback;
  };
  const Loop loops[] = {{"", true},          {" LOCALHOST ", true}, {"[::1]", true},        {"127.0.0.1", true},
                        {"127.1.2.3", true}, {"127.01.0.1", false}, {"127.0.0.256", false}, {"127.0.0", false},
                        {"0.0.0.0", false},  {"::", false},         {"10.0.0.1", false}};
  for (const auto& c : loops) EXPECT_EQ(is_loopback_bind_address(c.address), c.loopback) << c.address;
  EXPECT_EQ(make_loopback_vnc_url("localhost", 5901), "vnc://127.0.0.1:5901");
  EXPECT_EQ(make_loopback_vnc_url("[::1]", 5901), "vnc://[::1]:5901");
  EXPECT_EQ(make_loopback_vnc_url("127.0.0.2", 5901), "vnc://127.0.0.2:5901");
  EXPECT_EQ(make_loopback_vnc_url("127.0.0.1", 0), std::nullopt);
  EXPECT_EQ(make_loopback_vnc_url("0.0.0.0", 5901), std::nullopt);

  using E = EscapeOutcome;
  // visible, can dismiss, confirmation up, text focused, editor open.
  EXPECT_EQ(escape_outcome(true, true, false, false, false), E::CloseDrawer);
  // One press closes one layer, the editor before the drawer. Esc is passed on when a text field
  // has focus, a confirmation is up, dismissal is barred or the drawer is hidden, so it reaches
  // whatever should handle it first.
  EXPECT_EQ(escape_outcome(true, true, false, false, true), E::CloseEditor);
  EXPECT_EQ(escape_outcome(true, true, false, true, true), E::PassOn);
  EXPECT_EQ(escape_outcome(true, true, true, false, false), E::PassOn);
  EXPECT_EQ(escape_outcome(true, false, false, false, false), E::PassOn);
  EXPECT_EQ(escape_outcome(false, true, false, false, false), E::PassOn);
  EXPECT_EQ(delete_message(rule("a", "h", 8080, "web"), english()),
            "Remove tunnel \"web\" (127.0.0.1:8080)? If active, it will be stopped immediately.");
}

// ---- the drawer's flows over a scripted daemon ----------------------------------------------------

class DrawerFlows : public ::testing::Test {
 protected:
  // Declared first, and so destroyed last, because the store is built from app and transport in
  // its own initialiser. Moving either below the store would pass it an unconstructed object.
  AppRuntime app;
  std::shared_ptr<testing::ScriptedTransport> transport = std::make_shared<testing::ScriptedTransport>();
  std::unique_ptr<AppStore> store = testing::make_scripted_store(app, transport);
  std::shared_ptr<ManualDeliveryQueue> clock = std::make_shared<ManualDeliveryQueue>();
  WorkspaceUIState ui{clock};
  LanguageStore language;
  std::vector<std::string> opened, copied;
  std::unique_ptr<PortForwardDrawer> drawer;
  std::vector<std::string> toasts;
  Subscription toast_watch;

  // No connection is made: the status is set to connected and the hosts are put straight into the
  // store. The handler is installed before appear(), so requests sent from then on are answered by
  // answer().
  void SetUp() override {
    store->connection_status.set(CoreConnectionStatus::connected());
    store->hosts.set({host("h1", "alpha"), host("h2", "beta")});
    // The callbacks record what would be opened or copied, so the tests can compare the exact
    // texts without touching the desktop.
    drawer = std::make_unique<PortForwardDrawer>(
        *store, ui, language,
        PortForwardDrawer::Platform{[this](const std::string& u) {
                                      opened.push_back(u);
                                      return true;
                                    },
                                    [this](const std::string& t) { copied.push_back(t); }});
    toast_watch = ui.toast_presenter().toast_message.observe([this](const auto& m) {
      if (m) toasts.push_back(*m);
    });
    transport->handler = [this](const RpcRequest& r) { return answer(r); };
    ui.set_port_forward_drawer_presented(true, std::nullopt);
    drawer->appear();
  }

  // A daemon that saves rules with fresh ids and starts them on their own port.
  RpcResponse answer(const RpcRequest& r) {
    // The daemon starts without rules or statuses; rules a test puts into the store directly are
    // unknown to it.
    if (r.method == methods::kPortForwardsList) return ok_answer(r, JsonValue::array());
    if (r.method == methods::kPortForwardsStatus) return ok_answer(r, JsonValue::array());
    if (r.method == methods::kPortForwardsUpsert) {
      auto rule = read<PortForwardItem>(*r.params);
      // Only a rule without an id is given one, r1, r2 and so on, so saving an edited rule keeps
      // its id as a daemon's update would.
      if (rule.id.empty()) rule.id = "r" + std::to_string(++saved);
      return ok_answer(r, write(rule));
    }
    if (r.method == methods::kPortForwardsStart) {
      if (fail_start) return testing::refuse(r, TovanErrorCode::InternalError, "Address already in use");
      PortForwardRuntimeStatus s;
      s.id = *string_value(*member(*r.params, "id"));
      s.state = PortForwardState::Active;
      // Differs on purpose from the 8080 a draft asks for, so a toast with 18080 proves that the
      // port came from the daemon's answer and not from the rule.
      s.bound_port = 18080;
      return ok_answer(r, write(s));
    }
    if (r.method == methods::kPortForwardsStop || r.method == methods::kPortForwardsDelete) {
      PortForwardRuntimeStatus s;
      s.id = *string_value(*member(*r.params, "id"));
      return ok_answer(r, r.method == methods::kPortForwardsStop ? write(s) : JsonValue::object());
    }
    // Any other method is refused, so a request this script doesn't cover ends in an error and not
    // in a made-up success.
    return testing::refuse(r, TovanErrorCode::MethodNotFound, r.method);
  }
  bool toasted(const std::string& text) {
    return pump_until(app, [&] { return std::find(toasts.begin(), toasts.end(), text) != toasts.end(); });
  }

  int saved = 0;
  // Set by a test to have later starts refused.
  bool fail_start = false;
};

TEST_F(DrawerFlows, RefusedDraftSendsNothingAndSaveAndStartReportsTheBoundPort) {
  drawer->begin_create();
  EXPECT_EQ(drawer->draft->host_id, "h1");
  EXPECT_EQ(drawer->draft->bind_port_text, "8080");
  // The refusal text is available from shown_draft_error() while the draft is edited; pressing
  // save also puts it into draft_error. The editor stays open and no upsert is sent.
  drawer->edit_draft([](Draft& d) { d.target_host = "http://db"; });
  EXPECT_FALSE(drawer->can_save());
  EXPECT_EQ(drawer->shown_draft_error(), "Target host must be a plain IP or hostname (without http:// or spaces).");
  drawer->save_draft(true);
  EXPECT_EQ(drawer->draft_error.get(), "Target host must be a plain IP or hostname (without http:// or spaces).");
  EXPECT_TRUE(drawer->editor_mode->has_value());
  EXPECT_TRUE(transport->calls_of(methods::kPortForwardsUpsert).empty());

  drawer->edit_draft([](Draft& d) { d.target_host = "127.0.0.1"; });
  drawer->save_draft(true);
  // The mark is already set when save_draft returns, before the app is pumped. That is what makes
  // the second press harmless, and the single upsert counted below confirms it.
  EXPECT_TRUE(*drawer->is_saving_draft);
  drawer->save_draft(true);  // a second press while saving does nothing
  ASSERT_TRUE(toasted("Tunnel active: 127.0.0.1:18080"));
  EXPECT_FALSE(drawer->editor_mode->has_value());
  EXPECT_FALSE(*drawer->is_saving_draft);
  EXPECT_EQ(transport->calls_of(methods::kPortForwardsUpsert).size(), 1u);
  ASSERT_EQ(store->port_forwards->size(), 1u);
  // The start names r1, the id the daemon gave in its answer to the upsert. It has to wait for
  // that answer, because the draft's own rule has an empty id.
  EXPECT_EQ(*string_value(*member(*transport->calls_of(methods::kPortForwardsStart)[0].params, "id")), "r1");

  // A failed start keeps the rule saved and says so; the status shows the failure.
  fail_start = true;
  drawer->begin_create();
  EXPECT_EQ(drawer->draft->bind_port_text, "8081") << "8080 is taken by the saved rule";
  drawer->save_draft(true);
  ASSERT_TRUE(toasted("Saved rule, but tunnel failed: Address already in use"));
  EXPECT_EQ(store->port_forwards->size(), 2u);
  // The refused start brought no status object, so this error was entered on the app's side; the
  // card can show the failure without waiting for an event from the daemon.
  EXPECT_EQ(store->port_forward_status_store.status("r2")->error_message, "Address already in use");
}

TEST_F(DrawerFlows, OneStartPerRuleAndStopWhileStarting) {
  const auto r = rule("r9", "h1", 2222, "jump");
  store->port_forwards.set({r});
  // Holds back the next start request until resume_gate is resumed below, which keeps the rule in
  // its starting phase while the other presses are made.
  transport->hold_next(std::string(methods::kPortForwardsStart));
  drawer->toggle_rule(r, true);
  drawer->toggle_rule(r, true);
  ASSERT_TRUE(pump_until(app, [&] { return transport->held.load(); }));
  EXPECT_EQ(transport->calls_of(methods::kPortForwardsStart).size(), 1u);
  // Off while the start waits: the stop goes at once and ends with its own toast; the start's
  // answer comes later with its own.
  drawer->toggle_rule(r, false);
  EXPECT_TRUE(drawer->stopping_rule_ids->contains("r9"));
  drawer->toggle_rule(r, true);  // ignored while the stop runs
  ASSERT_TRUE(toasted("Stopped tunnel \"jump\""));
  EXPECT_FALSE(drawer->stopping_rule_ids->contains("r9"));
  // The stop has finished while the start is still held, so a stop doesn't wait for the start it
  // overtakes.
  EXPECT_TRUE(transport->held.load());
  transport->resume_gate->resume();
  ASSERT_TRUE(toasted("Tunnel active: 127.0.0.1:18080"));
  // Still one: neither the double press nor the press during the stop was queued and sent later.
  EXPECT_EQ(transport->calls_of(methods::kPortForwardsStart).size(), 1u);
  EXPECT_TRUE(drawer->starting_rule_ids->empty());
}

TEST_F(DrawerFlows, DeleteClosesItsEditorAndOpenProxiesAskFirst) {
  const auto r = rule("r5", "h2", 9000, "web");
  store->port_forwards.set({r});
  // The editor is open on the very rule that is deleted. It has to close with the delete, or a
  // save from it would refer to a rule that no longer exists.
  drawer->begin_edit(r);
  drawer->request_delete(r);
  EXPECT_FALSE(drawer->handle_escape(false, true)) << "Esc belongs to the confirmation";
  drawer->confirm_delete();
  // The question is gone as soon as it is answered, before the daemon has replied; the toast
  // follows after the reply.
  EXPECT_FALSE(drawer->rule_pending_delete->has_value());
  ASSERT_TRUE(toasted("Deleted tunnel \"web\""));
  EXPECT_FALSE(drawer->editor_mode->has_value());
  EXPECT_TRUE(store->port_forwards->empty());

  drawer->begin_create();
  // Switching to dynamic also moves the untouched default port from 8080 to 1080, through the kind
  // reaction tested above.
  drawer->edit_draft([](Draft& d) {
    d.kind = PortForwardKind::Dynamic;
    d.bind_addr = "0.0.0.0";
  });
  EXPECT_EQ(drawer->draft->bind_port_text, "1080");
  drawer->save_draft(false);
  ASSERT_TRUE(drawer->open_proxy_question->has_value());
  drawer->answer_open_proxy_question(false);
  EXPECT_TRUE(drawer->editor_mode->has_value()) << "Cancel keeps the editor";
  EXPECT_TRUE(transport->calls_of(methods::kPortForwardsUpsert).empty());
  drawer->save_draft(false);
  drawer->answer_open_proxy_question(true);
  // The draft was saved with false, so nothing is started and the toast speaks of the saved rule
  // alone, under the title made for an unnamed SOCKS rule.
  ASSERT_TRUE(toasted("Saved port forward \"SOCKS5 Proxy :1080\""));
  EXPECT_EQ(store->port_forwards->front().bind_addr, "0.0.0.0");

  // Esc: the editor first, then the drawer.
  drawer->begin_create();
  // The first argument says that a text field has focus, the second that the drawer may be
  // dismissed. Focus in the editor keeps Esc for the field; the next call closes the editor, and
  // the last one closes the drawer.
  EXPECT_FALSE(drawer->handle_escape(true, true));
  EXPECT_TRUE(drawer->handle_escape(false, true));
  EXPECT_FALSE(drawer->editor_mode->has_value());
  EXPECT_FALSE(drawer->handle_escape(false, false)) << "a sheet is up";
  EXPECT_TRUE(drawer->handle_escape(false, true));
  EXPECT_FALSE(*ui.is_port_forward_drawer_presented);
}

TEST_F(DrawerFlows, ScopeReactionsAndCardOperations) {
  // A host filter set while creating points the draft at that host; a deleted host moves it.
  drawer->begin_create();
  drawer->selected_filter.set(FilterTab::Active);
  // Setting the filter does two things at once: the open draft moves to h2, and the tab goes back
  // to All, so the Active tab chosen above doesn't stay selected beside a host filter.
  ui.port_forward_host_filter_id.set("h2");
  EXPECT_EQ(drawer->draft->host_id, "h2");
  EXPECT_EQ(*drawer->selected_filter, FilterTab::All);
  // The new list lacks h2, which was both the filter and the draft's host. The filter is cleared
  // and the draft falls back to h1, so neither keeps pointing at a deleted host.
  store->hosts.set({host("h1", "alpha"), host("p", "peer", HostProtocol::Brisle)});
  EXPECT_EQ(ui.port_forward_host_filter_id.get(), std::nullopt);
  EXPECT_EQ(drawer->draft->host_id, "h1");
  drawer->edit_draft([](Draft& d) { d.kind = PortForwardKind::Remote; });
  EXPECT_EQ(drawer->draft->bind_port_text, "9000");
  // A Brisle host can't carry a remote rule, so choosing it sets the kind back to local, and the
  // port, still the remote default 9000, returns to 8080 with it.
  drawer->edit_draft([](Draft& d) { d.host_id = "p"; });
  EXPECT_EQ(drawer->draft->kind, PortForwardKind::Local) << "a peer host holds the rule on -L";
  EXPECT_EQ(drawer->draft->bind_port_text, "8080");

  auto r = rule("w", "h1", 8080, "site");
  r.target_port = 8080;
  PortForwardRuntimeStatus s;
  s.id = "w";
  s.host_id = "h1";
  s.state = PortForwardState::Active;
  // The bound port differs from the rule's 8080, so the addresses below show that the runtime
  // status is used for opening and copying alike.
  s.bound_port = 8181;
  store->port_forward_status_store.upsert(s);
  // Without a scheme the rule's target port decides, here http for 8080; a given scheme overrides
  // it.
  drawer->open_in_browser(r, std::nullopt);
  drawer->open_in_browser(r, "https");
  drawer->copy_endpoint(r);
  drawer->copy_ssh_command(r);
  EXPECT_EQ(opened, (std::vector<std::string>{"http://127.0.0.1:8181", "https://127.0.0.1:8181"}));
  EXPECT_EQ(copied, (std::vector<std::string>{"127.0.0.1:8181", "ssh -p 8181 127.0.0.1"}));
  EXPECT_EQ(ui.toast_presenter().toast_message.get(), "Copied ssh -p 8181 127.0.0.1");
  // Changes the test's own copy of the rule. With a bind address beyond loopback no viewer URL can
  // be made, so the request ends in a toast that names the condition.
  r.bind_addr = "0.0.0.0";
  drawer->open_screen_sharing(r);
  EXPECT_EQ(ui.toast_presenter().toast_message.get(), "A VNC viewer needs a loopback bind address (127.0.0.1 or ::1).");
}

}  // namespace
}  // namespace quarrin::app
