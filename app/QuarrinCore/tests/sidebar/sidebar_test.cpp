// The sidebar without a display: the tree index and which half of its cache rebuilds, the filter,
// what rows show, the sidebar's own state, its actions over a scripted daemon, and the item model
// (checked by Qt's model tester while hosts, folders and sessions change at random).
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QMimeData>
#include <QSignalSpy>

#include <functional>
#include <random>

#include "quarrin/app/records/session_ids.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/sidebar/filter.hpp"
#include "quarrin/app/sidebar/host_actions.hpp"
#include "quarrin/app/sidebar/menus.hpp"
#include "quarrin/app/sidebar/rows.hpp"
#include "quarrin/app/sidebar/model.hpp"
#include "quarrin/app/sidebar/tree_index.hpp"
#include "quarrin/app/sidebar/view_state.hpp"
#include "quarrin/app/store/engines.hpp"
#include "quarrin/app/timed_jobs/delivery_queue.hpp"
#include "store_support.hpp"
#include "menu_labels.hpp"

namespace quarrin::app::sidebar {
namespace {

using namespace std::chrono_literals;
using testing::pump_until;
using J = JsonValue;

// The order defaults to 0, so folders made without one are sorted by name. An empty `parent` makes
// a folder at the top level.
FolderItem folder(std::string id, std::optional<std::string> parent, std::string name, std::int64_t order = 0) {
  FolderItem f;
  f.id = std::move(id);
  f.parent_id = std::move(parent);
  f.name = std::move(name);
  f.sort_order = order;
  return f;
}

// The port is 3389 for RDP and 22 for the other protocols, peer hosts included. Cases that care
// about a peer's port set it themselves.
HostItem host(std::string id, std::string name, std::optional<std::string> folder_id = std::nullopt,
              HostProtocol protocol = HostProtocol::Ssh) {
  HostItem h;
  h.id = std::move(id);
  h.name = std::move(name);
  h.folder_id = std::move(folder_id);
  h.protocol = protocol;
  h.hostname = "10.0.0.1";
  h.username = "root";
  h.port = protocol == HostProtocol::Rdp ? 3389 : 22;
  return h;
}

// Derives the unique id from the number, for example "u3" for 3, so two sessions made with
// different numbers differ in both.
SessionInfo session(std::uint32_t id, std::string host_id, SessionState state) {
  return testing::session(id, "u" + std::to_string(id), std::move(host_id), state);
}

// The tree as one line: each parent's folders and hosts, in display order.
std::string describe(const SidebarTreeIndex& index) {
  // Follows the maps' own key order, folders first and then hosts, and calls the empty key "root".
  // A parent without an entry prints nothing, so a left-over empty list would show in the text and
  // fail a case.
  std::string out;
  auto key = [](const FolderKey& k) { return k ? *k : std::string("root"); };
  for (const auto& [k, list] : index.folders_by_parent) {
    out += key(k) + ":";
    for (const auto& f : list) out += " " + f.name;
    out += "; ";
  }
  for (const auto& [k, list] : index.hosts_by_folder) {
    out += key(k) + " hosts:";
    for (const auto& h : list) out += " " + h.name;
    out += "; ";
  }
  return out;
}

// ---- tree index ------------------------------------------------------------------------------------

TEST(SidebarTreeIndex, StructureCases) {
  struct Case {
    const char* name;
    std::vector<FolderItem> folders;
    std::vector<HostItem> hosts;
    std::string tree;
  };
  // In the loop of three, A names C, B names A and C names B, so following parents never reaches
  // the top and all three become roots. D hangs off C without being part of the loop, so it stays
  // under C, and E under D. With sort orders 2, 1 and -5, the folders a, z and m come out as "m z
  // a".
  const std::vector<Case> cases = {
      {"nothing at all", {}, {}, ""},
      {"a folder that is its own parent, or names no folder, is a root",
       {folder("a", "a", "A"), folder("b", "gone", "B")},
       {},
       "root: A B; "},
      {"a host in an unknown folder is ungrouped",
       {folder("a", std::nullopt, "A")},
       {host("h1", "one", "a"), host("h2", "two", "gone")},
       "root: A; root hosts: two; a hosts: one; "},
      {"a loop of two folders: both roots, their content reachable",
       {folder("a", "b", "A"), folder("b", "a", "B"), folder("c", "a", "C")},
       {host("h1", "in-a", "a"), host("h2", "in-b", "b")},
       "root: A B; a: C; a hosts: in-a; b hosts: in-b; "},
      {"a loop of three folders with a branch off it",
       {folder("a", "c", "A"), folder("b", "a", "B"), folder("c", "b", "C"), folder("d", "c", "D"),
        folder("e", "d", "E")},
       {},
       "root: A B C; c: D; d: E; "},
      {"equal sort orders by name, letter case ignored; names equal but for case keep the store's order",
       {folder("1", std::nullopt, "beta"), folder("2", std::nullopt, "Alpha"), folder("3", std::nullopt, "alpha"),
        folder("4", std::nullopt, "ALPHA")},
       {},
       "root: Alpha alpha ALPHA beta; "},
      {"sort order before name",
       {folder("1", std::nullopt, "a", 2), folder("2", std::nullopt, "z", 1), folder("3", std::nullopt, "m", -5)},
       {},
       "root: m z a; "},
      {"hosts by name alone, equal names in the store's order",
       {},
       {host("1", "web"), host("2", "Db"), host("3", "WEB"), host("4", "api")},
       "root hosts: api Db web WEB; "},
  };
  // A new cache for each case, so the result is a build from nothing and cannot be helped by the
  // case before.
  for (const auto& c : cases) {
    SidebarTreeIndexCache cache;
    const auto& index = cache.index(c.folders, c.hosts, {});
    EXPECT_EQ(describe(index), c.tree) << c.name;
    // Holds for the empty case too: having built is kept apart from having found something, so
    // empty lists are not taken for a cache that was not filled yet.
    EXPECT_TRUE(cache.has_built()) << c.name;
  }
}

TEST(SidebarTreeIndex, SessionStatusCases) {
  const auto local_id = local_terminal::kSessionIdBase + 1;
  // The map mixes sessions on hosts with local shells, which are told by an id at or above the
  // base or by the local host id. The local ones must not add a host to any of the three sets,
  // which is why "anything" appears in none of them.
  const SessionStatusSummary s = SidebarTreeIndexCache::build_session_status({
      {1, session(1, "both", SessionState::Connected)},
      {2, session(2, "both", SessionState::Error)},
      {3, session(3, "coming", SessionState::Connecting)},
      {4, session(4, "back", SessionState::Reconnecting)},
      {5, session(5, "gone", SessionState::Disconnected)},
      {local_id, session(local_id, "anything", SessionState::Connected)},
      {local_id + 1, session(local_id + 1, "anything", SessionState::Error)},
      {6, session(6, std::string(local_terminal::kHostId), SessionState::Connecting)},
  });
  // One host can be in two sets at once: "both" has a connected and a failed session. Which of the
  // two a row shows is decided later by `status_mark`.
  EXPECT_EQ(s.connected_host_ids, (std::set<std::string>{"both"}));
  EXPECT_EQ(s.error_host_ids, (std::set<std::string>{"both"}));
  // Reconnecting counts as connecting, while the disconnected session of "gone" leaves its host in
  // no set.
  EXPECT_EQ(s.connecting_host_ids, (std::set<std::string>{"back", "coming"}));
  // Just the connected local shell counts; the failed one and the one still connecting do not. The
  // next count takes local and remote together: session 1 and that same shell make 2.
  EXPECT_EQ(s.active_local_session_count, 1);
  EXPECT_EQ(s.active_connected_session_count, 2);
}

TEST(SidebarTreeIndex, EachHalfRebuildsOnlyForItsOwnInputs) {
  // The steps change these lists in place and hand them to the cache again, so the cache has to
  // notice a difference by itself.
  std::vector<FolderItem> folders{folder("a", std::nullopt, "A"), folder("b", std::nullopt, "B")};
  std::vector<HostItem> hosts{host("h1", "one", "a"), host("h2", "two")};
  SessionMap sessions{{1, session(1, "h1", SessionState::Connecting)}};
  SidebarTreeIndexCache cache;
  // `structure` and `status` are the counters expected after the step, added up since the first
  // call, not the builds made by that step alone.
  struct Step {
    const char* what;
    std::function<void()> change;
    std::uint64_t structure, status;
  };
  // Each step works on what the steps before left behind. A host's port moves the structure
  // counter from 1 to 2 although no row changes place, because the index holds the host records
  // themselves. A session's directory, busy flag or stage moves nothing, since no status set
  // depends on them.
  const std::vector<Step> steps = {
      {"the first call builds both", [] {}, 1, 1},
      {"nothing changed", [] {}, 1, 1},
      {"working directory, busy flag and stage",
       [&] {
         sessions[1].cwd = "/tmp";
         sessions[1].busy = true;
         sessions[1].stage = "auth";
       },
       1, 1},
      {"connecting to connected", [&] { sessions[1].state = SessionState::Connected; }, 1, 2},
      {"a host's port", [&] { hosts[1].port = 2222; }, 2, 2},
      {"a host's tag", [&] { hosts[0].tags.push_back("x"); }, 3, 2},
      {"one session out and another in under a new id",
       [&] {
         sessions.erase(1);
         sessions[2] = session(2, "h1", SessionState::Connected);
       },
       3, 3},
      {"the same folders in another order", [&] { std::swap(folders[0], folders[1]); }, 4, 3},
      {"a session's host", [&] { sessions[2].host_id = "h2"; }, 4, 4},
  };
  for (const auto& step : steps) {
    step.change();
    const auto& index = cache.index(folders, hosts, sessions);
    EXPECT_EQ(cache.structure_builds(), step.structure) << step.what;
    EXPECT_EQ(cache.status_builds(), step.status) << step.what;
    // There is one session at every step, so its state alone decides whether one host or none is
    // expected as connected.
    EXPECT_EQ(index.connected_host_ids.size(), sessions.begin()->second.state == SessionState::Connected ? 1u : 0u)
        << step.what;
  }
  // The index of a status-only change keeps its structure; a structure change keeps the status.
  EXPECT_EQ(cache.index(folders, hosts, sessions).connected_host_ids, (std::set<std::string>{"h2"}));
  // Renaming a host changes the structure while the status sets must stay as they were, which the
  // unchanged status counter of 4 confirms.
  hosts[0].name = "renamed";
  EXPECT_EQ(cache.index(folders, hosts, sessions).connected_host_ids, (std::set<std::string>{"h2"}));
  EXPECT_EQ(cache.status_builds(), 4u);
}


// Compares the patched index with a full build after every edit. An in-place patch is a shortcut,
// so its result has to equal the slow path exactly, including ties and lists that become empty.
TEST(SidebarTreeIndex, HostsEditedInPlaceMoveAloneToWhereARebuildPutsThem) {
  std::vector<FolderItem> folders{folder("a", std::nullopt, "A"), folder("b", "a", "B")};
  // Three hosts are called alpha in differing case, spread over two folders and the top level, so
  // later moves bring equal names together and test that ties follow the store's order.
  std::vector<HostItem> hosts{host("h1", "delta", "a"), host("h2", "Alpha", "a"), host("h3", "alpha", "b"),
                              host("h4", "echo"),       host("h5", "bravo", "b"), host("h6", "alpha")};
  SidebarTreeIndexCache cache;
  (void)cache.index(folders, hosts, {});
  struct Edit {
    const char* what;
    std::function<void()> change;
    bool in_place;
  };
  // The edits add up. When h4 and h5 leave folder b, h3 has already gone, so b's list ends empty
  // and must vanish as it does in a full build. Adding, removing or replacing an id changes which
  // host stands at which position, and then no patch is expected.
  const std::vector<Edit> edits = {
      {"a port", [&] { hosts[3].port = 2200; }, true},
      {"renamed to the front of its folder", [&] { hosts[0].name = "aardvark"; }, true},
      {"renamed to a name equal but for case (ties keep the store's order)", [&] { hosts[4].name = "ALPHA"; }, true},
      {"moved into another folder", [&] { hosts[3].folder_id = "b"; }, true},
      {"moved out to the top level, emptying nothing", [&] { hosts[2].folder_id.reset(); }, true},
      {"the last of a folder moved out",
       [&] {
         hosts[3].folder_id = "a";
         hosts[4].folder_id = "a";
       },
       true},
      {"moved under a folder that is not saved", [&] { hosts[1].folder_id = "gone"; }, true},
      {"two at once, one renamed and one moved",
       [&] {
         hosts[5].name = "zulu";
         hosts[0].folder_id = "b";
       },
       true},
      {"a host added", [&] { hosts.push_back(host("h7", "alpha", "a")); }, false},
      {"a host removed", [&] { hosts.erase(hosts.begin() + 1); }, false},
      {"another id at a position", [&] { hosts[0].id = "h9"; }, false},
  };
  for (const auto& edit : edits) {
    edit.change();
    const auto& index = cache.index(folders, hosts, {});
    // Made from the current lists without the cache, so it serves as the reference for the patched
    // result.
    const auto [by_parent, by_folder] = SidebarTreeIndexCache::build_structure(folders, hosts);
    EXPECT_EQ(index.folders_by_parent, by_parent) << edit.what;
    EXPECT_EQ(index.hosts_by_folder, by_folder) << edit.what;
    // `last_patch` tells which path was taken. Without this check a cache that rebuilt everything
    // each time would also pass the comparisons above.
    EXPECT_EQ(cache.last_patch().has_value(), edit.in_place) << edit.what;
    // The cache keeps its own copy of the hosts to compare the next call with, so a patch has to
    // bring that copy up to date as well.
    EXPECT_EQ(cache.hosts(), hosts) << edit.what;
  }
}

// ---- filter ------------------------------------------------------------------------------------------

class SidebarFilter : public ::testing::Test {
 protected:
  // The folder's name "Production" is one of the texts that hosts inside it can be found by.
  std::vector<FolderItem> folders{folder("f", std::nullopt, "Production")};
  // The hosts are chosen so that a query separates them: two RDP hosts of which one is marked as
  // production, two peer hosts, one host behind a peer, and "db", which none of the queries in the
  // table below should find.
  std::vector<HostItem> hosts = [] {
    std::vector<HostItem> out;
    HostItem web = host("web", "web-prod", "f");
    web.env = HostEnv::Prod;
    out.push_back(web);
    HostItem winbox = host("winbox", "winbox", std::nullopt, HostProtocol::Rdp);
    winbox.username = "admin";
    winbox.hostname = "10.0.0.5";
    out.push_back(winbox);
    HostItem vault = host("vault", "vault", std::nullopt, HostProtocol::Rdp);
    vault.username = "admin";
    vault.env = HostEnv::Prod;
    out.push_back(vault);
    HostItem office = host("office", "office", std::nullopt, HostProtocol::Brisle);
    office.hostname = "123456789";
    // The preferred shell is bash, so no text of this host contains "zsh". A hit for that word can
    // therefore come from the keyword pass alone.
    office.extra = {{"brisle", {{"target_kind", "device_id"}, {"preferred_shell", "bash"}}}};
    out.push_back(office);
    // Its name sorts before "office" although it comes later in the list, which shows that hosts
    // added by a keyword are ordered by name.
    HostItem mac = host("mac", "Atelier", std::nullopt, HostProtocol::Brisle);
    mac.hostname = "234567891";
    mac.extra = {{"brisle", {{"target_kind", "device_id"}, {"preferred_shell", "bash"}}}};
    out.push_back(mac);
    HostItem routed = host("routed", "behind", std::nullopt);
    routed.proxy_type = ProxyType::Brisle;
    routed.proxy_addr = "host:office";
    out.push_back(routed);
    out.push_back(host("plain", "db"));
    return out;
  }();

  // Runs the plain search over the complete lists and keeps the order of the results, which the
  // cases compare as well. It is also the reference that the narrowing filter is checked against.
  std::vector<std::string> names(std::string_view query) {
    std::vector<std::string> out;
    for (const auto& h : filtered_sidebar_hosts(hosts, folders, query)) out.push_back(h.name);
    return out;
  }
};

TEST_F(SidebarFilter, TypedWordsSelectHostsAndTheLocalCard) {
  struct Case {
    const char* query;
    std::vector<std::string> hosts;
    bool local;
  };
  // The order of the names matters: fuzzy hits come first by how well they match, and hosts that a
  // keyword adds follow. For "w" the vault host stands last for that reason, although "winbox",
  // the other RDP host, is first through its name.
  const std::vector<Case> cases = {
      // The peer hosts' shell is bash: only the keyword pass finds them, after the fuzzy results.
      {"ZSH", {"Atelier", "office"}, true},
      // "rdp" is a field of RDP hosts already: the fuzzy search finds the production one.
      {"rdp prod", {"vault"}, false},
      // "windows" is no field of an RDP host: the keyword covers it, the rest is checked alone.
      {"windows prod", {"vault"}, false},
      // The fuzzy search finds "w" in the peer hosts' words; the keyword "windows" adds the RDP
      // host it did not find.
      {"w", {"winbox", "web-prod", "Atelier", "office", "behind", "vault"}, false},
      {"p2p", {"Atelier", "office", "behind"}, false},
      {"loc term", {}, true},
      {"本地", {}, true},
      {"nothing-like-this", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names(c.query), c.hosts) << c.query;
    // The local card is judged by the same query but apart from the hosts, so "loc term" shows the
    // card with no host beside it.
    EXPECT_EQ(matches_local_terminal_filter(c.query, "bash"), c.local) << c.query;
  }
  // A shell with a w in its name makes "w" match the card.
  EXPECT_TRUE(matches_local_terminal_filter("w", "wsh"));
}

TEST_F(SidebarFilter, AHostFoundTwiceIsListedOnceAtItsFuzzyPosition) {
  // "office" is found by the fuzzy search (its name) and selected by the keyword "br" as well.
  const auto found = names("br office");
  // Without removing duplicates the host would appear twice, once from each pass. The next check
  // pins which place wins: the better one from the fuzzy search.
  EXPECT_EQ(std::count(found.begin(), found.end(), "office"), 1);
  EXPECT_EQ(found.front(), "office");
}

TEST_F(SidebarFilter, KeysTypedAndDeletedFindWhatAFreshSearchFinds) {
  // More hosts, so that a narrowed search is seen to search fewer.
  for (int i = 0; i < 40; ++i) {
    // The remainders mix the hosts: odd numbers are called "web-" and even ones "db-", two of
    // three are in the folder, one in five is RDP and one in seven sits behind a peer. Host 0, for
    // example, is "db-0", ungrouped, RDP and routed.
    HostItem h = host("x" + std::to_string(i), (i % 2 ? "web-" : "db-") + std::to_string(i), i % 3 ? "f" : "");
    // The empty text stood in for "no folder" in the line above. It has to be cleared, because an
    // empty id is not the same as none.
    if (i % 3 == 0) h.folder_id.reset();
    if (i % 5 == 0) h.protocol = HostProtocol::Rdp;
    if (i % 7 == 0) {
      h.proxy_type = ProxyType::Brisle;
      h.proxy_addr = "host:office";
    }
    hosts.push_back(h);
  }
  SidebarTreeIndexCache cache;
  (void)cache.index(folders, hosts, {});
  SidebarHostFilter filter;
  struct Key {
    const char* query;
    const char* from;  // the earlier query whose hosts were searched: none for all, itself when kept
  };
  // Each key may start from an earlier query that it extends. "web-" after "web-1" goes back to
  // "web", because "web-1" is not its beginning, and "windows prod" reaches back to "w" across
  // several others. A query typed again names itself: its kept result is used. "ZSH" extends
  // nothing kept and so searches the full list.
  const std::vector<Key> keys = {
      {"w", ""},         {"we", "w"},      {"web", "we"},         {"web-1", "web"},   {"web-", "web"},
      {"web-3", "web-"}, {"r", ""},        {"rdp", "r"},          {"rdp pr", "rdp"},  {"rdp prod", "rdp pr"},
      {"rdp", "rdp"},    {"rdp w", "rdp"}, {"p2p", ""},           {"p2p beh", "p2p"}, {"ZSH", ""},
      {"本地", ""},      {"db-2 b", ""},   {"windows prod", "w"}, {"web-1", "web-1"},
  };
  for (const auto& key : keys) {
    std::vector<std::string> got;
    // The filter returns positions in the cache's list, so that same list has to be used to read
    // the names. The number 1 names the state of the lists and stays the same while they do.
    for (std::size_t i : filter.filter(cache.hosts(), cache.folders(), cache.host_name_keys(), 1, key.query))
      got.push_back(cache.hosts()[i].name);
    // A narrowed search may save work but must not lose a host or change the order, so it is held
    // against a fresh search for each key.
    EXPECT_EQ(got, names(key.query)) << key.query;
    EXPECT_EQ(filter.last_narrowed_from(), key.from) << key.query;
  }
  // Nineteen queries ran on one prepared index, since the lists did not change in between.
  EXPECT_EQ(filter.index_builds(), 1u);
  // New lists are searched whole again.
  hosts[0].name = "web-renamed";
  (void)cache.index(folders, hosts, {});
  // The new number 2 tells the filter that the lists have changed. The kept results for "web"
  // belong to the old lists, so all 47 hosts, 7 from the fixture and 40 added, have to be searched
  // again.
  const auto& found = filter.filter(cache.hosts(), cache.folders(), cache.host_name_keys(), 2, "web");
  EXPECT_EQ(filter.index_builds(), 2u);
  EXPECT_EQ(filter.last_searched(), hosts.size());
  EXPECT_EQ(found.size(), names("web").size());
}

TEST_F(SidebarFilter, APreparationInPartsFindsWhatAWholeOneFinds) {
  // Enough hosts for several parts of texts and several runs of names to merge, with names that
  // repeat (their ties keep the list's order) and peer hosts named by others.
  for (int i = 0; i < 9000; ++i) {
    // The numbers repeat after 2500 hosts, so names occur more than once: hosts p0 and p7500 are
    // both called "Db-0". That gives the merge of sorted runs real ties to keep in order.
    HostItem h =
        host("p" + std::to_string(i), (i % 3 ? "web-" : "Db-") + std::to_string((i * 7919) % 2500), i % 4 ? "f" : "");
    if (i % 4 == 0) h.folder_id.reset();
    if (i % 11 == 0) {
      h.proxy_type = ProxyType::Brisle;
      h.proxy_addr = "host:office";
    }
    hosts.push_back(h);
  }
  SidebarTreeIndexCache cache;
  (void)cache.index(folders, hosts, {});
  // Returns ids and not names. Since names repeat, two hosts swapped within a tie would go
  // unnoticed in a list of names.
  auto found = [&](SidebarHostFilter& filter, std::uint64_t generation, const char* query) {
    std::vector<std::string> out;
    for (std::size_t i : filter.filter(cache.hosts(), cache.folders(), cache.host_name_keys(), generation, query))
      out.push_back(cache.hosts()[i].id);
    return out;
  };
  // `whole` is not prepared beforehand, so its first query builds the index in one go. `parts` is
  // prepared step by step, and both must then find the same.
  SidebarHostFilter whole, parts;
  // Each call makes one step; a change of the lists part-way starts over.
  int steps = 0;
  while (parts.prepare_part(cache.hosts(), cache.folders(), cache.host_name_keys(), 1, {})) ++steps;
  // Shows that the work was really split. A preparation that did everything in its first call
  // would leave the count far lower.
  EXPECT_GT(steps, 10);
  EXPECT_TRUE(parts.prepared_for(1));
  hosts[5].name = "web-renamed";
  (void)cache.index(folders, hosts, {});
  // Three steps are too few to finish this list, so the calls still report work left and the
  // filter must not yet claim to be prepared for number 2.
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(parts.prepare_part(cache.hosts(), cache.folders(), cache.host_name_keys(), 2, {}));
  EXPECT_FALSE(parts.prepared_for(2));
  while (parts.prepare_part(cache.hosts(), cache.folders(), cache.host_name_keys(), 2, {})) {
  }
  // Two builds: one for the first lists and one for the changed ones. The three steps taken before
  // the check above belong to the second and are not counted apart.
  EXPECT_EQ(parts.index_builds(), 2u);
  for (const char* query : {"w", "web-12", "db", "p2p", "web-renamed", "br web"})
    EXPECT_EQ(found(parts, 2, query), found(whole, 2, query)) << query;
  EXPECT_EQ(parts.index_builds(), 2u);  // the key searched what the parts made
}

TEST_F(SidebarFilter, ABlankFilterIsInactiveAndTheEmptyTextQuotesTheFilterAsTyped) {
  EXPECT_EQ(trimmed_filter(" \n\t "), "");
  // A blank filter means no filter, so the local card stays visible. It must not be read as a
  // search that matches nothing.
  EXPECT_TRUE(matches_local_terminal_filter("   ", "bash"));
  LanguageStore language;
  // The search itself trims the text, but the message quotes it with its spaces, so the user sees
  // what is really in the field.
  EXPECT_EQ(empty_filter_text(language, "  zzz "), "No hosts match \"  zzz \"");
}

// ---- rows ----------------------------------------------------------------------------------------------

TEST(SidebarRows, AddressSubtitles) {
  const peer::BrisleTargetClassifier ids;
  // Takes the host by value, changes the copy and returns it, so each case can state just what
  // differs from the plain host.
  auto with = [](HostItem h, auto change) {
    change(h);
    return h;
  };
  struct Case {
    HostItem host;
    std::string subtitle;
  };
  const std::vector<Case> cases = {
      {host("1", "a"), "root@10.0.0.1"},
      {with(host("1", "a"), [](HostItem& h) { h.port = 2222; }), "root@10.0.0.1:2222"},
      {host("1", "a", std::nullopt, HostProtocol::Rdp), "root@10.0.0.1"},
      {with(host("1", "a", std::nullopt, HostProtocol::Rdp), [](HostItem& h) { h.port = 22; }), "root@10.0.0.1:22"},
      {with(host("1", "a"), [](HostItem& h) { h.username.clear(); }), "@10.0.0.1"},
      {with(host("1", "a", std::nullopt, HostProtocol::Brisle),
            [](HostItem& h) {
              h.hostname = "123456789";
              h.extra = {{"brisle", {{"preferred_shell", "pwsh"}}}};
            }),
       "ID 123 456 789 \u00B7 PowerShell 7 (pwsh)"},
      {with(host("1", "a", std::nullopt, HostProtocol::Brisle),
            [](HostItem& h) {
              h.hostname = "peer.lan";
              h.port = 28418;
              h.extra = {{"brisle", {{"target_kind", "direct_addr"}}}};
            }),
       "peer.lan \u00B7 Auto Detect"},
      {with(host("1", "a", std::nullopt, HostProtocol::Brisle),
            [](HostItem& h) {
              h.hostname = "peer.lan";
              h.port = 9000;
              h.extra = {{"brisle", {{"target_kind", "direct_addr"}, {"direct_addr", "  10.1.1.1:7000 "}}}};
            }),
       "10.1.1.1:7000 \u00B7 Auto Detect"},
  };
  for (const auto& c : cases) EXPECT_EQ(address_subtitle(c.host, ids), c.subtitle);
}

TEST(SidebarRows, StatusMarkAndTitleBadges) {
  // The arguments are connected, connecting and error, in that order. Connecting outranks
  // connected, which outranks error, so a host with several sessions shows one mark.
  EXPECT_EQ(status_mark(true, true, true), StatusMark::Connecting);
  EXPECT_EQ(status_mark(true, false, true), StatusMark::Connected);
  EXPECT_EQ(status_mark(false, false, true), StatusMark::Error);
  EXPECT_EQ(status_mark(false, false, false), StatusMark::Idle);

  using B = TitleBadge;
  HostItem ssh = host("1", "a");
  ssh.crypto_profile = CryptoProfile::Legacy;
  ssh.mcp_enabled = true;
  ssh.proxy_type = ProxyType::Brisle;
  // The second argument says whether a forward is active. It adds the tunnel badge between the
  // route and the MCP badge; the order of the list is the order on the row.
  EXPECT_EQ(title_badges(ssh, true), (std::vector<B>{B::Route, B::Tunnel, B::Mcp, B::Legacy}));
  EXPECT_EQ(title_badges(ssh, false), (std::vector<B>{B::Route, B::Mcp, B::Legacy}));
  HostItem rdp = host("2", "b", std::nullopt, HostProtocol::Rdp);
  rdp.mcp_enabled = true;
  // An RDP host shows its protocol badge alone: neither the active forward passed here nor the MCP
  // flag in its record adds another.
  EXPECT_EQ(title_badges(rdp, true), (std::vector<B>{B::Rdp}));
  HostItem peer = host("3", "c", std::nullopt, HostProtocol::Brisle);
  peer.crypto_profile = CryptoProfile::Legacy;
  peer.proxy_type = ProxyType::Brisle;
  // For a peer host the protocol badge stands in place of the route, and the legacy setting is not
  // shown. The tunnel badge remains, since a peer can carry forwards.
  EXPECT_EQ(title_badges(peer, true), (std::vector<B>{B::BrisleProtocol, B::Tunnel}));
  EXPECT_EQ(host_row_leading_padding(3), 50);
  EXPECT_EQ(folder_row_leading_padding(3), 48);
  EXPECT_EQ(local_card_subtitle("zsh"), "zsh \u00B7 ~");
}

TEST(SidebarRows, TunnelsButtonLooks) {
  using T = Tone;
  struct Case {
    bool open;
    std::int64_t active;
    bool filled, pill;
    T icon, pill_text, background;
  };
  // An open drawer decides the colours and an active forward decides the pill, so all four
  // combinations are listed. The icon is filled when either holds. With the drawer open, the icon
  // turns dark and the background bright, whatever the number of forwards.
  const std::vector<Case> cases = {
      {false, 0, false, false, T::MutedText, T::DeepNavyDark, T::DeepNavy},
      {false, 5, true, true, T::LuminousCursor, T::DeepNavyDark, T::DeepNavy},
      {true, 0, true, false, T::DeepNavyDark, T::LuminousCursor, T::LuminousCursor},
      {true, 5, true, true, T::DeepNavyDark, T::LuminousCursor, T::LuminousCursor},
  };
  for (const auto& c : cases) {
    const auto look = tunnels_button_look(c.open, c.active);
    EXPECT_EQ(look.filled_icon, c.filled);
    EXPECT_EQ(look.pill, c.pill);
    EXPECT_EQ(look.icon, c.icon);
    EXPECT_EQ(look.pill_text, c.pill_text);
    EXPECT_EQ(look.background, c.background);
  }
}

// ---- the sidebar's state -----------------------------------------------------------------------------

TEST(SidebarViewState, FoldersOpenOnceAndTheUsersChoicesStay) {
  SidebarViewState state;
  // An empty list must not use up the one automatic opening. The folders may arrive later, and
  // they would then all stay closed.
  state.seed_expanded_folders({});
  EXPECT_FALSE(state.did_init_expanded_folders());
  state.seed_expanded_folders({folder("a", std::nullopt, "A"), folder("b", "a", "B")});
  EXPECT_EQ(*state.expanded_folders, (std::set<std::string>{"a", "b"}));
  state.toggle_folder("a");
  // The second call has no effect, as the opening was done already. Otherwise it would reopen "a",
  // which the user has just closed.
  state.seed_expanded_folders({folder("a", std::nullopt, "A"), folder("b", "a", "B"), folder("c", std::nullopt, "C")});
  EXPECT_EQ(*state.expanded_folders, (std::set<std::string>{"b"})) << "a stays closed, c starts closed";
}

// A drag from one folder to the next gives a leave and an enter whose order is not fixed. Both
// orders are played here and have to end with the new folder lit.
TEST(SidebarViewState, OnlyOneFolderIsLitWhateverOrderTheNoticesArriveIn) {
  SidebarViewState state;
  state.folder_drag_entered("a");
  state.folder_drag_entered("b");  // B's enter before A's leave
  // A leave clears the mark only when it comes from the folder that is lit. Clearing it without
  // that test would put out "b", which was entered a moment earlier.
  state.folder_drag_left("a");
  EXPECT_EQ(*state.drop_targeted_folder_id, "b");
  state.folder_drag_left("b");
  state.folder_drag_entered("a");
  state.folder_drag_left("a");  // A's leave before B's enter
  state.folder_drag_entered("b");
  EXPECT_EQ(*state.drop_targeted_folder_id, "b");
}

TEST(SidebarViewState, TheEditorStartsFromTheFolderAsItIs) {
  SidebarViewState state;
  const FolderItem f = folder("a", std::nullopt, "Servers");
  state.begin_rename(f);
  // Stands for an edit that is given up. Starting the rename again has to take the name from the
  // folder and not from this left-over draft.
  state.folder_name_draft = "half typed";
  state.cancel_folder_editor();
  state.begin_rename(f);
  EXPECT_EQ(state.folder_name_draft, "Servers");
  EXPECT_EQ((*state.folder_dialog_mode)->id(), "rename-a");
  state.begin_new_folder(std::nullopt);
  EXPECT_EQ(state.folder_name_draft, "");
  EXPECT_EQ((*state.folder_dialog_mode)->id(), "create-root");
  // Spaces and line feeds alone count as blank, so the name is judged after trimming.
  state.folder_name_draft = " \n ";
  EXPECT_FALSE(state.can_save_folder());
}

// ---- records the actions send ----------------------------------------------------------------------------

TEST(SidebarActionRecords, DuplicateMoveAndFlip) {
  // Filled with settings that a copy must not carry over, so each field checked below differs from
  // what the copy should have.
  HostItem rdp = host("r", "desk", "f", HostProtocol::Rdp);
  rdp.auth_type = AuthType::KeyFile;
  rdp.key_path = "/k";
  rdp.keychain_ref = "ref";
  rdp.crypto_profile = CryptoProfile::Legacy;
  rdp.mcp_enabled = true;
  rdp.extra = {{"rdp", {{"domain", "CORP"}}}, {"theme", "x"}};
  // A copy becomes a new host: it has no id, and no key path or keychain reference of the
  // original. The extra settings come along whole, also keys such as "theme" that have nothing to
  // do with the protocol.
  const UpsertHostInput copy = duplicate_input(rdp);
  EXPECT_FALSE(copy.id);
  EXPECT_EQ(copy.name, "desk Copy");
  EXPECT_EQ(copy.folder_id, "f");
  EXPECT_EQ(copy.auth_type, AuthType::Password);
  EXPECT_FALSE(copy.key_path);
  EXPECT_FALSE(copy.keychain_ref);
  EXPECT_EQ(copy.crypto_profile, CryptoProfile::Modern);
  EXPECT_FALSE(copy.mcp_enabled);
  EXPECT_EQ(copy.extra, rdp.extra);
  HostItem again = rdp;
  again.name = copy.name;
  // The suffix is added to whatever the name is, without looking for an earlier one, so a copy of
  // a copy says "Copy" twice.
  EXPECT_EQ(duplicate_input(again).name, "desk Copy Copy");

  // A move sends the complete record with a new folder, so a field left out would be lost. The
  // keychain reference is therefore kept here, unlike in a copy; an empty folder means the top
  // level.
  const UpsertHostInput moved = move_input(rdp, std::nullopt);
  EXPECT_EQ(moved.id, "r");
  EXPECT_FALSE(moved.folder_id);
  EXPECT_FALSE(moved.mcp_enabled) << "an RDP host is never open to agents";
  EXPECT_FALSE(moved.mcp_policy_override);
  EXPECT_EQ(moved.keychain_ref, "ref");

  HostItem ssh = host("s", "box");
  ssh.mcp_policy_override = McpPolicyOverride::StrictApprove;
  ssh.keychain_ref = "kref";
  ssh.mcp_enabled = true;
  // The flip changes the one flag, yet the update carries the full record again. The policy
  // override and the keychain reference have to be in it to survive.
  const UpsertHostInput flipped = mcp_flip_input(ssh);
  EXPECT_FALSE(flipped.mcp_enabled);
  EXPECT_EQ(flipped.mcp_policy_override, McpPolicyOverride::StrictApprove);
  EXPECT_EQ(flipped.keychain_ref, "kref");
  EXPECT_EQ(move_input(ssh, "g").mcp_policy_override, McpPolicyOverride::StrictApprove);

  HostItem empty_ref = host("e", "e", std::nullopt, HostProtocol::Rdp);
  empty_ref.keychain_ref = "";
  // An empty reference counts the same as none, so such a host still needs a password. The check
  // is limited to RDP: the SSH host below has no reference either and is not reported.
  EXPECT_TRUE(is_rdp_without_credential(empty_ref));
  EXPECT_FALSE(is_rdp_without_credential(host("s", "s")));
}

// ---- actions over a scripted daemon ----------------------------------------------------------------------

class SidebarActionsTest : public ::testing::Test {
 protected:
  // The actions, and the model in the derived fixture, are made from the members in this list. The
  // order of declaration is the order they are built in, so nothing may move above what it is made
  // from.
  AppRuntime app{rt::Runtime::Options{.worker_threads = 1, .thread_name = "sidebar-test"}};
  std::shared_ptr<testing::ScriptedTransport> transport = std::make_shared<testing::ScriptedTransport>();
  std::unique_ptr<AppStore> store = testing::make_scripted_store(app, transport);
  std::shared_ptr<ManualDeliveryQueue> clock = std::make_shared<ManualDeliveryQueue>();
  WorkspaceUIState ui{clock};
  LanguageStore language;
  SidebarViewState state;
  SidebarActions actions{*store, ui, language, state};
  std::string refusal;  // answers every write with this error when set

  void SetUp() override {
    transport->handler = [this](const RpcRequest& r) {
      // Tested ahead of the methods, so one text turns any scripted call into a failure. The
      // actions are then expected to quote that text in their toast.
      if (!refusal.empty()) return testing::refuse(r, TovanErrorCode::InvalidParams, refusal);
      const J p = r.params.value_or(J::object());
      if (r.method == "hosts.update" || r.method == "hosts.create") {
        J h = p;
        // Answers as a daemon would that gives a new host its id. An update already has one, so it
        // passes through unchanged.
        if (!h.contains("id") || h["id"].is_null()) h["id"] = "new-id";
        // A created host comes back with " (stored)" after its name. A test can so tell whether a
        // toast uses the daemon's answer or the name that was sent.
        h["name"] = p.value("name", std::string()) + (r.method == "hosts.create" ? " (stored)" : "");
        return testing::ok_answer(r, h);
      }
      if (r.method == "folders.create") {
        // A full folder record under the fixed id "nf", which the folder test then looks for among
        // the open folders.
        return testing::ok_answer(r, J{{"id", "nf"},
                                       {"name", p["name"]},
                                       {"parent_id", p["parent_id"]},
                                       {"sort_order", 0},
                                       {"created_at", 1},
                                       {"updated_at", 1}});
      }
      if (r.method == "folders.update") return testing::ok_answer(r, p);
      if (r.method == "hosts.delete" || r.method == "folders.delete") return testing::ok_answer(r, J());
      return testing::refuse(r, TovanErrorCode::MethodNotFound, "no script for " + r.method);
    };
  }
  // The daemon's answers are handled in tasks on the main loop, so the loop has to run before an
  // outcome can be checked. The assertion fails the test if the tasks do not end.
  void settle() {
    ASSERT_TRUE(pump_until(app, [&] { return actions.running_tasks() == 0; }));
  }
  std::optional<std::string> toast() { return *ui.toast_presenter().toast_message; }
};

TEST_F(SidebarActionsTest, MovesSendOnlyRealChangesAndOpenTheDestination) {
  HostItem rdp = host("r", "desk", "old", HostProtocol::Rdp);
  rdp.mcp_enabled = true;  // as a faulty record might say
  rdp.mcp_policy_override = McpPolicyOverride::Standard;
  // "s" already lies in "dest" and "r" does not, so one of them is a real move and the other is
  // none.
  store->hosts.set({rdp, host("s", "box", "dest")});
  actions.assign_host_to_folder("nobody", "dest");
  actions.assign_host_to_folder("s", "dest");
  EXPECT_TRUE(transport->calls.empty()) << "an unknown id or the host's own folder sends nothing";

  // Two ids dropped at once: the first moves.
  auto drop = std::make_unique<QMimeData>();
  drop->setText("r\ns");
  // Passes through the same parsing the model uses for a real drop, where the text with two lines
  // becomes two ids. The result says whether the drop was taken, not whether the move succeeded,
  // which is known after `settle`.
  EXPECT_TRUE(actions.drop_strings(SidebarModel::drop_strings(drop.get()), "dest"));
  settle();
  const auto sent = transport->calls_of("hosts.update");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ((*sent[0].params)["id"], "r");
  EXPECT_EQ((*sent[0].params)["folder_id"], "dest");
  // The record claimed the flag was on and had an override. A move must not pass either on for an
  // RDP host, so false is sent.
  EXPECT_EQ((*sent[0].params)["mcp_enabled"], false);
  // The field may be left out or be null, as both mean no override; just a real value would be
  // wrong.
  EXPECT_FALSE(sent[0].params->contains("mcp_policy_override") && !(*sent[0].params)["mcp_policy_override"].is_null());
  EXPECT_TRUE(state.expanded_folders->contains("dest"));
  EXPECT_FALSE(actions.drop_strings({}, "dest")) << "a drop without a string is refused";

  // A move to the top level opens nothing; a failed one says why and leaves the tree alone.
  refusal = "no such folder";
  // Emptied first, because the earlier move opened "dest". The later check that nothing was opened
  // would have no meaning otherwise.
  state.expanded_folders.set({});
  actions.assign_host_to_folder("s", std::nullopt);
  settle();
  EXPECT_EQ(toast(), "Move host failed: no such folder");
  EXPECT_TRUE(state.expanded_folders->empty());
  // The store is changed by the daemon's answer and not ahead of it, so after a refusal the host
  // is still in its old folder.
  EXPECT_EQ(store->hosts_by_id().at("s").folder_id, "dest");
}

TEST_F(SidebarActionsTest, TheFolderEditorSavesTrimmedNamesAndOpensWhatItMade) {
  state.begin_new_folder("parent");
  state.folder_name_draft = " \n ";
  actions.save_folder();
  EXPECT_TRUE(*state.folder_dialog_mode) << "a blank name keeps the editor open";
  state.folder_name_draft = "  Web  servers \n";
  actions.save_folder();
  // The editor closes as soon as the name is accepted, before the daemon has answered, which is
  // why this comes before `settle`.
  EXPECT_FALSE(*state.folder_dialog_mode);
  settle();
  auto made = transport->calls_of("folders.create");
  ASSERT_EQ(made.size(), 1u);
  // White space is removed at both ends and kept inside, so the two spaces between the words are
  // still there.
  EXPECT_EQ((*made[0].params)["name"], "Web  servers");
  EXPECT_EQ((*made[0].params)["sort_order"], 0);
  EXPECT_EQ((*made[0].params)["parent_id"], "parent");
  // The parent is opened along with the new folder. In a closed parent the new row would not be
  // visible.
  EXPECT_EQ(*state.expanded_folders, (std::set<std::string>{"nf", "parent"}));

  // A rename sends the folder's own parent and order, also for an unchanged name.
  const FolderItem f = folder("x", "p", "Same", 7);
  // Fills the draft with the folder's own name, so saving at once sends "Same" again. There is no
  // check that skips an unchanged name.
  state.begin_rename(f);
  actions.save_folder();
  settle();
  auto renamed = transport->calls_of("folders.update");
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_EQ((*renamed[0].params)["name"], "Same");
  EXPECT_EQ((*renamed[0].params)["parent_id"], "p");
  EXPECT_EQ((*renamed[0].params)["sort_order"], 7);

  refusal = "name taken";
  state.begin_rename(f);
  actions.save_folder();
  settle();
  EXPECT_EQ(toast(), "Folder save failed: name taken");
  EXPECT_FALSE(*state.folder_dialog_mode) << "the editor does not reopen";
}

TEST_F(SidebarActionsTest, DeletesRunOnlyForWhatIsPendingAndToastTheOutcome) {
  actions.confirm_delete_host();
  actions.confirm_delete_folder();
  // Confirming with nothing pending must not start a task. A confirmation that arrives twice is
  // covered by this as well, since the pending entry is cleared on the first.
  EXPECT_EQ(actions.running_tasks(), 0);
  EXPECT_TRUE(transport->calls.empty());

  const HostItem h = host("h", "web");
  store->hosts.set({h});
  state.host_pending_delete.set(h);
  actions.confirm_delete_host();
  EXPECT_FALSE(*state.host_pending_delete) << "cleared before the daemon answers";
  settle();
  EXPECT_EQ(toast(), "Deleted host web");

  refusal = "busy";
  state.folder_pending_delete.set(folder("f", std::nullopt, "Old"));
  actions.confirm_delete_folder();
  settle();
  EXPECT_EQ(toast(), "Delete folder failed: busy");
  // Marked again because the first confirmation cleared it; without this the second call would do
  // nothing and the toast would stay that of the folder.
  state.host_pending_delete.set(h);
  actions.confirm_delete_host();
  settle();
  EXPECT_EQ(toast(), "Delete failed: busy");
}

TEST_F(SidebarActionsTest, RdpHostsWithoutACredentialGoToThePrompt) {
  HostItem rdp = host("r", "desk", std::nullopt, HostProtocol::Rdp);
  // An empty reference instead of none, the less obvious of the two ways a host can lack a
  // credential.
  rdp.keychain_ref = "";
  actions.connect_host(rdp);
  ASSERT_TRUE(*ui.rdp_password_prompt_target);
  EXPECT_EQ((*ui.rdp_password_prompt_target)->id(), "open-r-end");
  ui.rdp_password_prompt_target.set(std::nullopt);
  actions.open_host_in_split(rdp, SplitAxis::Vertical);  // no tab: a new tab after the prompt
  EXPECT_EQ((*ui.rdp_password_prompt_target)->id(), "open-r-end");

  // Now there is a tab to split. It must be both in the list and set as the active one for the
  // split to have a target.
  const TerminalTab tab = TerminalTab::single("t", 1, std::nullopt);
  store->tabs.set({tab});
  store->active_tab_id.set(tab.id);
  actions.open_host_in_split(rdp, SplitAxis::Horizontal);
  const auto* split = std::get_if<RdpPasswordPromptTarget::OpenInSplit>(&(*ui.rdp_password_prompt_target)->value);
  // Stops the test here when the prompt is of another kind, since the lines below read through the
  // pointer.
  ASSERT_NE(split, nullptr);
  // The prompt remembers the tab, the pane and the direction as they were at the click, so the
  // host can still go to the chosen place once the password is entered.
  EXPECT_EQ(split->tab_id, tab.id);
  EXPECT_EQ(split->pane_id, tab.active_pane_id);
  EXPECT_EQ(split->axis, SplitAxis::Horizontal);
  EXPECT_EQ(actions.running_tasks(), 0);
  // The prompt comes before any connection attempt, so the daemon must not have heard of this host
  // yet.
  EXPECT_TRUE(transport->calls.empty());
}

TEST_F(SidebarActionsTest, DuplicateAndFlipToastWhatTheStoreReturned) {
  HostItem h = host("h", "web");
  store->hosts.set({h});
  actions.duplicate_host(h);
  settle();
  EXPECT_EQ(toast(), "Duplicated host web Copy (stored)");
  actions.toggle_host_mcp(h);
  settle();
  EXPECT_EQ(toast(), "MCP enabled for web");
  refusal = "read only";
  // `h` is the test's own copy and still has the flag off, so this is the same request as before.
  // What changes is the daemon's answer.
  actions.toggle_host_mcp(h);
  settle();
  EXPECT_EQ(toast(), "Failed to update MCP flag: read only");
  actions.duplicate_host(h);
  settle();
  EXPECT_EQ(toast(), "Duplicate failed: read only");
}

TEST_F(SidebarActionsTest, PeerStatusIsAskedOnlyWhenConnectedWithAPeerHost) {
  // The three stages change one condition at a time: connected without a peer host, a peer host
  // while disconnected, and then both together, which alone leads to a call.
  store->connection_status.set(CoreConnectionStatus::connected());
  store->hosts.set({host("h", "plain")});
  actions.refresh_peer_status_if_needed();
  settle();
  EXPECT_TRUE(transport->calls_of("brisle.p2p_status").empty());
  HostItem routed = host("r", "routed");
  // The host itself speaks SSH. Being routed through a peer is enough to make the peer status
  // worth asking for.
  routed.proxy_type = ProxyType::Brisle;
  store->hosts.set({routed});
  store->connection_status.set(CoreConnectionStatus::disconnected());
  actions.refresh_peer_status_if_needed();
  settle();
  EXPECT_TRUE(transport->calls_of("brisle.p2p_status").empty());
  store->connection_status.set(CoreConnectionStatus::connected());
  actions.refresh_peer_status_if_needed();
  settle();
  EXPECT_EQ(transport->calls_of("brisle.p2p_status").size(), 1u);
}

// ---- the item model ------------------------------------------------------------------------------------

class SidebarModelTest : public SidebarActionsTest {
 protected:
  // Made after the members of the base fixture, on which it depends. It does not draw itself: the
  // tests change the store and then call `render`, so one render can take in several changes.
  SidebarModel model{*store, state, language};

  // Reads the rows at the top level only. Hosts inside a folder are children of the folder's row
  // and do not appear in this list.
  std::vector<std::string> top_texts() {
    std::vector<std::string> out;
    for (int r = 0; r < model.rowCount(); ++r) out.push_back(model.index(r, 0).data().toString().toStdString());
    return out;
  }
};

TEST_F(SidebarModelTest, SectionsOfTheListWithAndWithoutAFilter) {
  model.render();
  // With no folders the folder section is left out entirely, while the host section stays and
  // shows a line saying that it is empty.
  EXPECT_EQ(top_texts(), (std::vector<std::string>{"LOCAL", "Local Terminal", "HOSTS (0)", "No Hosts Yet"}));

  store->folders.set({folder("f", std::nullopt, "Prod")});
  store->hosts.set({host("a", "alpha", "f"), host("b", "beta"), host("w", "winbox", std::nullopt, HostProtocol::Rdp)});
  model.render();
  // The number in "HOSTS (2)" counts the ungrouped hosts. The store has three, but "alpha" is
  // inside the folder.
  EXPECT_EQ(top_texts(),
            (std::vector<std::string>{"LOCAL", "Local Terminal", "FOLDERS", "Prod", "HOSTS (2)", "beta", "winbox"}));
  // Row 3 follows from the list above: the local header and card are at 0 and 1, the folder header
  // at 2. The first ungrouped host is then at 5.
  const QModelIndex prod = model.index(3, 0);
  ASSERT_EQ(model.rowCount(prod), 1);
  EXPECT_EQ(model.index(0, 0, prod).data().toString(), "alpha");
  EXPECT_EQ(model.index(0, 0, prod).data(SidebarModel::DepthRole).toInt(), 1);
  // The result has two layers. An empty outer value means the row takes no drops, while a value
  // holding an empty key means the top level. Comparing with a plain empty optional would mix up
  // the two.
  EXPECT_EQ(model.drop_target(prod), std::optional<FolderKey>(FolderKey("f")));
  EXPECT_EQ(model.drop_target(model.index(5, 0)), std::optional<FolderKey>(FolderKey())) << "an ungrouped host's row";
  EXPECT_FALSE(model.drop_target(model.index(0, 0, prod))) << "a host inside a folder is no target";

  state.filter_text.set("rdp");
  model.render();
  // A filtered list is flat and has no folder rows. The local section is gone as well, because
  // "rdp" does not match the local card.
  EXPECT_EQ(top_texts(), (std::vector<std::string>{"MATCHING HOSTS (1)", "winbox"}));
  EXPECT_FALSE(model.drop_target(model.index(1, 0))) << "no drops while filtered";
  state.filter_text.set("  zzz ");
  model.render();
  EXPECT_EQ(top_texts(), (std::vector<std::string>{"No hosts match \"  zzz \""}));
}

// Names and addresses come from sync, imports and links: what draws nothing or moves the text
// around it (ESC, a line feed, a zero-width or direction mark) is written out on the row's one
// line, and letters of any script are drawn as they are.
TEST_F(SidebarModelTest, NamesAreDrawnWithWhatHidesInThemWrittenOut) {
  HostItem shifted = host("c", "prod\u202Edb");
  shifted.hostname = "10.1.2.3\u202E";
  shifted.username = "ops\x1B";
  store->folders.set({folder("f", std::nullopt, "Ops\nroom")});
  store->hosts.set({host("a", "prod-db\u200B", "f"), host("b", "two\nrows\x1B[2J"), shifted,
                    host("d", "pr\u043Ed-db \u751F\u4EA7")});
  model.render();
  // Looks the row up by the host's id, so the checks do not depend on how the odd names are
  // sorted.
  const auto text = [&](const std::string& id, int role) {
    return model.index_of_host(id).data(role).toString().toStdString();
  };
  EXPECT_EQ(top_texts()[3], "Ops\\u000Aroom");
  EXPECT_EQ(text("a", Qt::DisplayRole), "prod-db\\u200B");
  EXPECT_EQ(text("b", Qt::DisplayRole), "two\\u000Arows\\u001B[2J");
  // The text for screen readers gets the same treatment as the drawn one, so both tell the user
  // the same name.
  EXPECT_EQ(text("b", Qt::AccessibleTextRole), "two\\u000Arows\\u001B[2J");
  EXPECT_EQ(text("c", Qt::DisplayRole), "prod\\u202Edb");
  // The user name and the address are written out too, not just the title, as a direction mark in
  // either could reorder the line.
  EXPECT_EQ(text("c", SidebarModel::SubtitleRole), "ops\\u001B@10.1.2.3\\u202E");
  // The third letter is a Cyrillic one that looks like a Latin o. It is a visible letter, so it is
  // left as it is, like the Chinese characters after it.
  EXPECT_EQ(text("d", Qt::DisplayRole), "pr\u043Ed-db \u751F\u4EA7");
  EXPECT_EQ(text("d", SidebarModel::SubtitleRole), "root@10.0.0.1");
}

TEST_F(SidebarModelTest, HostsAddedRenamedAndMovedWhileFilteredShowInTheResult) {
  store->folders.set({folder("f", std::nullopt, "Prod"), folder("g", std::nullopt, "Lab")});
  store->hosts.set({host("a", "web-a", "f"), host("b", "web-b"), host("c", "db-c", "g")});
  state.filter_text.set("web");
  model.render();
  // Copies the names out at once. The pointers lead to the model's current list, and the next step
  // changes the lists.
  auto shown = [&] {
    std::vector<std::string> out;
    for (const HostItem* h : model.filtered_hosts()) out.push_back(h->name);
    return out;
  };
  // Searches the store's current lists from nothing, as the reference for a result that the model
  // may have brought up to date piece by piece.
  auto fresh = [&] {
    std::vector<std::string> out;
    for (const auto& h : filtered_sidebar_hosts(*store->hosts, *store->folders, "web")) out.push_back(h.name);
    return out;
  };
  EXPECT_EQ(shown(), (std::vector<std::string>{"web-a", "web-b"}));
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> rows;
  };
  // The steps build on each other. The first host leaves as "db-a" and returns when it moves into
  // "webfarm": there just the folder's name matches, so it ranks last. One more typed character,
  // "web-", drops it again, and deleting that character must bring it back.
  const std::vector<Step> steps = {
      {"a host renamed into the result",
       [&] { store->hosts.modify([](auto& v) { v[2].name = "web-c"; }); },
       {"MATCHING HOSTS (3)", "web-a", "web-b", "web-c"}},
      {"a host renamed out of it",
       [&] { store->hosts.modify([](auto& v) { v[0].name = "db-a"; }); },
       {"MATCHING HOSTS (2)", "web-b", "web-c"}},
      {"a host added",
       [&] { store->hosts.modify([](auto& v) { v.push_back(host("d", "web-d", "g")); }); },
       {"MATCHING HOSTS (3)", "web-b", "web-c", "web-d"}},
      // The folder's name is one of the words a host is found by.
      {"a host moved into a folder whose name matches",
       [&] {
         // Folder and host change before a single render, so the model meets both differences at
         // the same time.
         store->folders.modify([](auto& v) { v[1].name = "webfarm"; });
         store->hosts.modify([](auto& v) { v[0].folder_id = "g"; });
       },
       {"MATCHING HOSTS (4)", "web-b", "web-c", "web-d", "db-a"}},
      {"a key appended", [&] { state.filter_text.set("web-"); }, {"MATCHING HOSTS (3)", "web-b", "web-c", "web-d"}},
      {"the key deleted",
       [&] { state.filter_text.set("web"); },
       {"MATCHING HOSTS (4)", "web-b", "web-c", "web-d", "db-a"}},
  };
  for (const auto& step : steps) {
    step.change();
    model.render();
    EXPECT_EQ(top_texts(), step.rows) << step.what;
    // The reference searches for "web", so it applies to the steps with that filter and not to the
    // one with the longer text.
    if (*state.filter_text == "web") {
      EXPECT_EQ(shown(), fresh()) << step.what;
    }
  }
}

TEST_F(SidebarModelTest, ALongListComesInBatchesAsTheViewAsks) {
  std::vector<HostItem> many;
  // Starting at 1000 gives every number four digits, so the order as text equals the order as
  // numbers and host i stands i rows below the header.
  for (int i = 0; i < 600; ++i) many.push_back(host("h" + std::to_string(i), "web-" + std::to_string(1000 + i)));
  store->hosts.set(many);
  state.filter_text.set("web");
  model.render();
  const int batch = static_cast<int>(SidebarModel::kRowBatch);
  EXPECT_EQ(model.index(0, 0).data().toString(), "MATCHING HOSTS (600)");
  // The header counts all 600 hosts, although just the first batch of rows exists. The one extra
  // row is the header itself.
  EXPECT_EQ(model.rowCount(), 1 + batch);
  EXPECT_FALSE(model.index_of_host("h599").isValid()) << "not made yet";
  // Set up after the first render, so it counts the rows that the two fetches add and not those
  // made at the start.
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
  ASSERT_TRUE(model.canFetchMore({}));
  model.fetchMore({});
  model.fetchMore({});
  EXPECT_FALSE(model.canFetchMore({}));
  EXPECT_EQ(model.rowCount(), 601);
  ASSERT_EQ(inserted.count(), 2);
  // The second argument of `rowsInserted` is the first new row. The header and two batches were
  // there already, so the third batch starts at 1 + 2 * batch.
  EXPECT_EQ(inserted.at(1).at(1).toInt(), 1 + 2 * batch);
  // Row 600 is host 599 because of the header, and its name is 1000 + 599.
  EXPECT_EQ(model.index(600, 0).data().toString(), "web-1599");
  // A status change reaches a row made late.
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  // The session belongs to the last host, whose row came with the final fetch. A row made late
  // must still be known to the status update.
  store->sessions.set({{1, session(1, "h599", SessionState::Connected)}});
  model.render();
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(model.index_of_host("h599").data(SidebarModel::StatusRole).toInt(), int(StatusMark::Connected));
  // Without the filter, the ungrouped hosts come the same way and still take drops.
  state.filter_text.set("");
  model.render();
  EXPECT_EQ(model.index(2, 0).data().toString(), "HOSTS (600)");
  // Three rows stand before the hosts here: the local header, the local card and the host header.
  // There are no folders, so that section is missing.
  EXPECT_EQ(model.rowCount(), 3 + batch);
  model.fetchMore({});
  // The first row of the second batch. Its drop target is the top level, as it is for the rows
  // made at the start.
  EXPECT_EQ(model.drop_target(model.index(3 + batch, 0)), std::optional<FolderKey>(FolderKey()));
}

// Every row under `parent`, depth first, as its depth and text.
std::vector<std::string> tree_of(const QAbstractItemModel& m, const QModelIndex& parent = {}) {
  std::vector<std::string> out;
  // `rowCount` covers the rows made so far and nothing is fetched here, so two models compare
  // equal only if they have also made the same rows.
  for (int r = 0; r < m.rowCount(parent); ++r) {
    const QModelIndex at = m.index(r, 0, parent);
    out.push_back(std::to_string(at.data(SidebarModel::DepthRole).toInt()) + " " + at.data().toString().toStdString());
    for (auto& line : tree_of(m, at)) out.push_back(std::move(line));
  }
  return out;
}

TEST_F(SidebarModelTest, ANewTreeShowsItsFirstRowsAndTheRestEqualsAWholeBuild) {
  // A model whose list had hosts makes the next one whole: the reference.
  SidebarModel whole(*store, state, language);
  // One host is enough to give `whole` a list before the real one arrives. `model` is not rendered
  // here and so meets the big list as its first.
  store->hosts.set({host("x", "x")});
  whole.render();
  // Three roots with sub-folders, more hosts inside folders than the first rows hold, ungrouped ones.
  std::vector<FolderItem> folders;
  std::vector<HostItem> hosts;
  // Folders 0 to 2 are roots and the others hang below them by remainder, for example 3 under 0
  // and 11 under 2. The sort orders 0 and 1 alternate, so the display order differs from the order
  // of creation.
  for (int f = 0; f < 12; ++f)
    folders.push_back(folder("f" + std::to_string(f), f < 3 ? std::nullopt : std::optional("f" + std::to_string(f % 3)),
                             "Site " + std::to_string(f), f % 2));
  // Half as many again as the first rows hold, so the folders alone go past that limit. The 300
  // hosts beyond `inside` are ungrouped.
  const int inside = static_cast<int>(SidebarModel::kFirstRows) * 3 / 2;
  for (int i = 0; i < inside + 300; ++i) {
    std::optional<std::string> in;
    if (i < inside) in = "f" + std::to_string(i % 12);
    // There are 97 different names for more hosts than that, so equal names occur and the late
    // rows must keep the same order as the whole build.
    hosts.push_back(host("h" + std::to_string(i), "web-" + std::to_string(i % 97), in));
  }
  store->folders.set(folders);
  store->hosts.set(hosts);
  // A host of the last root folder's last sub-folder: beyond the first rows.
  const std::string late_id = "h" + std::to_string(inside - 2);
  // Set before the first render, when the host's row is not made. The status has to be right when
  // the row appears, without another change to announce it.
  store->sessions.set({{1, session(1, late_id, SessionState::Connected)}});
  model.render();
  whole.render();
  ASSERT_FALSE(whole.rows_pending());
  ASSERT_TRUE(model.rows_pending());
  const auto reference = tree_of(whole);
  const auto first = tree_of(model);
  // Makes sure that the first part really is shorter, since the comparison of the beginnings would
  // also pass for a complete list.
  ASSERT_LT(first.size(), reference.size());
  EXPECT_GE(first.size(), SidebarModel::kFirstRows);
  // What shows first is the whole list's beginning, the folders' rows where they will stay.
  EXPECT_TRUE(std::equal(first.begin(), first.end(), reference.begin())) << first.back();
  EXPECT_FALSE(model.index_of_host(late_id).isValid()) << "not made yet";

  {
    // Qt's model tester checks the insertions (it also fetches the next batches as it walks).
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    // Makes the remaining rows at once, where the view would otherwise get them over time.
    model.finish_rows();
    EXPECT_FALSE(model.rows_pending());
    // The rows have to come as insertions. A reset would invalidate the indexes a view holds, and
    // with them its selection and current row.
    EXPECT_EQ(reset.count(), 0);
    EXPECT_GE(inserted.count(), 1);
    const QModelIndex late = model.index_of_host(late_id);
    ASSERT_TRUE(late.isValid());
    EXPECT_EQ(late.data(SidebarModel::StatusRole).toInt(), int(StatusMark::Connected));
    // A folder row takes drops for its own id. The expected key is read from the row itself, as
    // which folder it is depends on the number of first rows.
    EXPECT_EQ(model.drop_target(late.parent()),
              std::optional<FolderKey>(FolderKey(late.parent().data(SidebarModel::IdRole).toString().toStdString())));
    // The ungrouped block came with the rest.
    EXPECT_EQ(model.drop_target(model.index(model.rowCount() - 1, 0)), std::optional<FolderKey>(FolderKey()));
  }
  while (model.canFetchMore({})) model.fetchMore({});
  while (whole.canFetchMore({})) whole.fetchMore({});
  EXPECT_EQ(tree_of(model), tree_of(whole));
  // Calling it again with nothing pending must change nothing and not add the rows a second time.
  model.finish_rows();
  EXPECT_EQ(tree_of(model), tree_of(whole)) << "nothing left to make";

  // A later change of the lists makes them whole at once.
  hosts.pop_back();
  store->hosts.set(hosts);
  model.render();
  whole.render();
  // The first, partial showing is for a list that appears for the first time. With rows already on
  // screen, a change is shown complete.
  EXPECT_FALSE(model.rows_pending());
  EXPECT_EQ(tree_of(model), tree_of(whole));
}

TEST_F(SidebarModelTest, AHostEditedInPlaceRepaintsItsRowAndAMovedOneResets) {
  store->folders.set({folder("f", std::nullopt, "Prod")});
  std::vector<HostItem> hosts;
  // Hosts with an odd number go into the folder and those with an even one stay ungrouped, 400
  // each. The edits below pick their host by that rule.
  for (int i = 0; i < 800; ++i)
    hosts.push_back(host("h" + std::to_string(i), "web-" + std::to_string(1000 + i),
                         i % 2 ? std::optional<std::string>("f") : std::nullopt));
  store->hosts.set(hosts);
  model.render();
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  const auto resets = model.resets();
  struct Edit {
    const char* what;
    std::size_t at;
    std::function<void(HostItem&)> change;
    bool in_place;
  };
  // Host 798 is the last ungrouped one, so its row is not made at first. "web-1004b" still sorts
  // between 1002 and 1006 among the ungrouped hosts and stays in place, while "aaa" goes to the
  // front. The last edit changes the parent, so that row cannot stay either.
  const std::vector<Edit> edits{
      {"a port inside a folder", 1, [](HostItem& h) { h.port = 2222; }, true},
      {"a user of an ungrouped host", 2, [](HostItem& h) { h.username = "deploy"; }, true},
      {"an ungrouped host not made yet", 798, [](HostItem& h) { h.hostname = "10.9.9.9"; }, true},
      {"a rename that keeps the order", 4, [](HostItem& h) { h.name = "web-1004b"; }, true},
      {"a rename that moves the row", 6, [](HostItem& h) { h.name = "aaa"; }, false},
      {"a move to a folder", 8, [](HostItem& h) { h.folder_id = "f"; }, false},
  };
  for (const auto& edit : edits) {
    changed.clear();
    const auto before = model.resets();
    // The edit is made in the test's own list, which then replaces the store's. The model is not
    // told which host changed and has to find it.
    edit.change(hosts[edit.at]);
    store->hosts.set(hosts);
    model.render();
    EXPECT_EQ(model.resets() == before, edit.in_place) << edit.what;
    QModelIndex row = model.index_of_host(hosts[edit.at].id);
    if (edit.in_place) {
      // One signal for the edited row, and none when the row does not exist yet, since there is
      // nothing to repaint.
      EXPECT_EQ(changed.count(), row.isValid() ? 1 : 0) << edit.what;
      if (row.isValid()) {
        EXPECT_EQ(changed.at(0).at(0).value<QModelIndex>(), row) << edit.what;
      }
    }
    // A row made after the edit (its batch fetched) shows it as well.
    if (!row.isValid())
      while (model.canFetchMore({})) model.fetchMore({});
    // Looked up again, as the fetch above may have just made the row.
    row = model.index_of_host(hosts[edit.at].id);
    // A model made now has seen none of the edits one by one, so it shows what the list should
    // look like.
    SidebarModel fresh_model(*store, state, language);
    fresh_model.render();
    // Brings the new model to the same number of rows, because the comparison covers the rows that
    // are made.
    if (!model.canFetchMore({}))
      while (fresh_model.canFetchMore({})) fresh_model.fetchMore({});
    EXPECT_EQ(tree_of(model), tree_of(fresh_model)) << edit.what;
    ASSERT_TRUE(row.isValid()) << edit.what;
    EXPECT_EQ(row.data(SidebarModel::SubtitleRole),
              fresh_model.index_of_host(hosts[edit.at].id).data(SidebarModel::SubtitleRole))
        << edit.what;
  }
  // The two moving edits are expected to reset, so the counter must have grown over the whole
  // test.
  EXPECT_GT(model.resets(), resets);
}

TEST_F(SidebarModelTest, AStatusChangeAnnouncesItsRowsWithoutAReset) {
  store->hosts.set({host("a", "alpha"), host("b", "beta")});
  model.render();
  const auto resets = model.resets();
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
  store->sessions.set({{1, session(1, "b", SessionState::Connecting)}});
  model.render();
  ASSERT_EQ(changed.count(), 1);
  // The first argument of `dataChanged` is the top left index, which tells the row that was
  // announced.
  EXPECT_EQ(changed.at(0).at(0).value<QModelIndex>().data(SidebarModel::IdRole).toString(), "b");
  EXPECT_EQ(model.index_of_host("b").data(SidebarModel::StatusRole).toInt(), int(StatusMark::Connecting));
  // Nothing that matters changed: nothing is announced.
  store->sessions.modify([](auto& m) { m[1].cwd = "/srv"; });
  model.render();
  // Still 1: a new working directory alters the session but nothing that a row shows.
  EXPECT_EQ(changed.count(), 1);
  // A forward and a local shell touch their own rows.
  store->port_forward_status_store.badge_store().active_host_ids.set({"a"});
  store->sessions.modify([](auto& m) {
    m[local_terminal::kSessionIdBase] = session(local_terminal::kSessionIdBase, "x", SessionState::Connected);
  });
  model.render();
  // One signal from before and two new ones: the row of host "a" for its forward and the local
  // card for the shell. The shell's host id "x" has no row and adds nothing.
  EXPECT_EQ(changed.count(), 3);
  EXPECT_EQ(reset.count(), 0);
  EXPECT_EQ(model.resets(), resets);
  // Row 1 is the local card, and its count is the number of connected local shells.
  EXPECT_EQ(model.index(1, 0).data(SidebarModel::CountRole).toInt(), 1);
}

TEST_F(SidebarModelTest, TheTesterFindsNoFaultWhileEverythingChangesAtRandom) {
  // The tester listens to the model's signals and checks the indexes, parents and row counts
  // around each change. In fatal mode the first broken rule ends the run at the step that caused
  // it.
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  // The fixed seed gives the same numbers in every run, so a failure can be repeated. `pick` uses
  // a remainder and not a library distribution, whose results may differ between platforms.
  std::mt19937 rng(65);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int step = 0; step < 300; ++step) {
    switch (pick(6)) {
      case 0: {
        std::vector<FolderItem> fs;
        const int n = pick(6);
        for (int i = 0; i < n; ++i) {
          std::optional<std::string> parent;
          // A parent can be the folder itself, part of a loop or missing. At most the ids f0 to f4
          // are made here, so "f5" in particular names a folder that does not exist.
          if (pick(3)) parent = "f" + std::to_string(pick(6));
          fs.push_back(folder("f" + std::to_string(i), parent, "F" + std::to_string(pick(4))));
        }
        store->folders.set(fs);
        break;
      }
      case 1: {
        std::vector<HostItem> hs;
        const int n = pick(12);
        for (int i = 0; i < n; ++i) {
          std::optional<std::string> f;
          if (pick(2)) f = "f" + std::to_string(pick(6));
          // Five names for up to eleven hosts bring many equal ones, and the folder may be unknown
          // as well, so ties and ungrouped hosts turn up often.
          hs.push_back(host("h" + std::to_string(i), "H" + std::to_string(pick(5)), f,
                            pick(4) ? HostProtocol::Ssh : HostProtocol::Rdp));
        }
        store->hosts.set(hs);
        break;
      }
      case 2:
      case 3: {
        SessionMap ss;
        const int n = pick(8);
        for (int i = 0; i < n; ++i) {
          // Half of the ids are ordinary and half lie in the range of the local shells, so the
          // local card changes along with the hosts.
          const auto id = static_cast<std::uint32_t>(pick(2) ? i + 1 : local_terminal::kSessionIdBase + i);
          ss[id] = session(id, "h" + std::to_string(pick(12)), static_cast<SessionState>(pick(5)));
        }
        store->sessions.set(ss);
        break;
      }
      // The filter is cleared two times out of three, so the model keeps switching between the
      // tree and the flat result in both directions.
      case 4: state.filter_text.set(pick(3) ? std::string() : std::string(pick(2) ? "h1" : "rdp")); break;
      case 5:
        // The folder may not exist at this moment. The model has to cope with a mark for a row it
        // does not have.
        state.folder_drag_entered("f" + std::to_string(pick(6)));
        state.is_drop_targeted_root.set(pick(2) == 0);
        break;
    }
    // Drawn after every single change, so a fault shows at the step that made it and not after
    // several have piled up.
    model.render();
  }
}

}  // namespace
}  // namespace quarrin::app::sidebar

namespace quarrin::app::sidebar {
namespace {

// ---- header, menus, addresses ------------------------------------------------------------------------

TEST(SidebarHeader, StatusLineForEachConnectionState) {
  LanguageStore l;
  using K = CoreConnectionStatus::Kind;
  struct Case {
    CoreConnectionStatus status;
    std::int64_t local, live;
    StatusDot dot;
    std::string text;
    bool retry_shown, retry_enabled;
  };
  // While connected the text counts live sessions, here "3 Live", and ignores the 2 local ones.
  // When offline or failed it counts local ones alone, since the 5 live sessions are out of reach.
  // A count of zero is left out. While starting or connecting, the retry button is shown but
  // disabled.
  const std::vector<Case> cases = {
      {CoreConnectionStatus::connected(), 2, 0, StatusDot::Luminous, "Core Connected", false, true},
      {CoreConnectionStatus::connected(), 2, 3, StatusDot::Luminous, "Core Ready \u00B7 3 Live", false, true},
      {CoreConnectionStatus::disconnected(), 0, 0, StatusDot::Gray, "Core Offline", true, true},
      {CoreConnectionStatus::disconnected(), 2, 5, StatusDot::Gray, "Core Offline \u00B7 2 Local", true, true},
      {CoreConnectionStatus::failed("socket gone"), 0, 4, StatusDot::Crimson, "Core Error", true, true},
      {CoreConnectionStatus::failed("socket gone"), 1, 4, StatusDot::Crimson, "Core Error \u00B7 1 Local", true, true},
      {CoreConnectionStatus::starting(), 3, 3, StatusDot::Amber, "Starting Core...", true, false},
      {CoreConnectionStatus::connecting(), 3, 3, StatusDot::Amber, "Connecting...", true, false},
  };
  for (const auto& c : cases) {
    const auto line = core_status_line(l, c.status, c.local, c.live);
    EXPECT_EQ(line.dot, c.dot) << c.text;
    EXPECT_EQ(line.text, c.text);
    EXPECT_EQ(line.retry_shown, c.retry_shown) << c.text;
    EXPECT_EQ(line.retry_enabled, c.retry_enabled) << c.text;
    EXPECT_EQ(line.retry_tooltip, c.status.kind == K::Starting || c.status.kind == K::Connecting
                                      ? "Connecting to quarrin-core..."
                                      : "Retry Connecting to quarrin-core");
  }
  // A keyring that did not give the MCP token shows while connected: which problem it is, and a
  // button that says what it does about it.
  using P = KeyringProblem::Kind;
  // Just the start of the tooltip is given, as the rest explains what a click does.
  struct KeyringCase {
    P kind;
    std::string text, tooltip_start;
  };
  for (const auto& c : std::vector<KeyringCase>{
           {P::NoKeyring, "No keyring", "No keyring is running"},
           {P::Locked, "Keyring locked", "Click to unlock the keyring"},
           {P::Failed, "Keyring error", "The keyring did not give Quarrin its MCP token: it said no. Click"},
       }) {
    // The core is connected and there is one live session, yet the keyring problem takes the place
    // of the usual text. The reason "it said no" is quoted in the tooltip of the failed case.
    const auto line =
        core_status_line(l, CoreConnectionStatus::connected(), 0, 1, KeyringProblem{c.kind, "it said no"});
    EXPECT_EQ(line.dot, StatusDot::Amber);
    EXPECT_EQ(line.text, c.text);
    EXPECT_TRUE(line.retry_shown && line.retry_enabled);
    EXPECT_EQ(line.retry_tooltip.rfind(c.tooltip_start, 0), 0u) << line.retry_tooltip;
  }
  // A failed core outranks the keyring: without a core, unlocking the keyring would not help yet.
  EXPECT_EQ(core_status_line(l, CoreConnectionStatus::failed("x"), 0, 0, KeyringProblem{P::Locked, ""}).text,
            "Core Error");
  // A daemon that serves only reads is reached, not to work through: said so, never just "connected".
  const auto reads = core_status_line(l, CoreConnectionStatus::connected(), 0, 2, std::nullopt, true);
  EXPECT_EQ(reads.text, "Core Read-Only");
  EXPECT_EQ(reads.dot, StatusDot::Amber);
  // The read-only flag matters while connected and is ignored otherwise, so a lost connection is
  // not hidden behind it.
  EXPECT_EQ(core_status_line(l, CoreConnectionStatus::disconnected(), 0, 0, std::nullopt, true).text, "Core Offline");
  EXPECT_EQ(quick_switcher_key(), "Ctrl+Shift+K");
  EXPECT_EQ(quick_switcher_tooltip(l), "Quick Switcher (Ctrl+Shift+K)");
}

using menu_labels::labels;

TEST(SidebarHostMenu, EntriesPerHostKind) {
  LanguageStore l;
  HostItem ssh = host("s", "box");
  EXPECT_EQ(labels(host_context_menu(l, ssh)),
            (std::vector<std::string>{"Connect (New Tab)", "Open in Split Right", "Open in Split Down", "--",
                                      "Port Forwards...", "Edit Host...", "Duplicate Host", "Copy Address",
                                      "Enable MCP Opt-In (\u2726)", "--", "Delete Host"}));
  ssh.mcp_enabled = true;
  // Position 8 is the MCP entry of the SSH menu. The label names what a click will do, not the
  // present state.
  EXPECT_EQ(labels(host_context_menu(l, ssh))[8], "Disable MCP Opt-In");
  const auto rdp = host_context_menu(l, host("r", "desk", std::nullopt, HostProtocol::Rdp));
  EXPECT_EQ(labels(rdp),
            (std::vector<std::string>{"Connect (New Tab)", "Open in Split Right", "Open in Split Down", "--",
                                      "Edit Host...", "Duplicate Host", "Copy RDP Address", "--", "Delete Host"}));
  EXPECT_TRUE(rdp.back().destructive);
  // Exactly one entry is marked destructive. Together with the check above, that is the last one.
  EXPECT_EQ(std::count_if(rdp.begin(), rdp.end(), [](const auto& e) { return e.destructive; }), 1);

  // A socks or jump-host route stays with the default menu; peer hosts and hosts behind one
  // have menus of their own, whatever a peer host's proxy says.
  HostItem routed_rdp = host("p", "behind", std::nullopt, HostProtocol::Rdp);
  // The route decides here, not the protocol: an RDP host behind a peer gets the peer entries.
  routed_rdp.proxy_type = ProxyType::Brisle;
  HostItem peer = host("b", "office", std::nullopt, HostProtocol::Brisle);
  // A peer host with a socks proxy. Its own protocol is looked at before the proxy, so it keeps
  // the peer desktop menu.
  peer.proxy_type = ProxyType::Socks5;
  HostItem socks = host("x", "via-socks");
  socks.proxy_type = ProxyType::Socks5;
  EXPECT_EQ(host_menu_kind(routed_rdp), HostMenuKind::PeerProxied);
  EXPECT_EQ(host_menu_kind(peer), HostMenuKind::PeerDesktop);
  EXPECT_EQ(host_menu_kind(socks), HostMenuKind::Default);
  EXPECT_EQ(host_context_menu(l, peer).front().label, "Connect Remote Terminal (New Tab)");
  EXPECT_EQ(host_context_menu(l, routed_rdp).front().label, "Connect RDP (New Tab)");
}

TEST(SidebarHostMenu, CopiedAddresses) {
  auto with = [](HostItem h, auto change) {
    change(h);
    return h;
  };
  struct Case {
    HostItem host;
    std::string address;
  };
  // Unlike the row's subtitle, an empty user name leaves no "@" behind. The RDP domain is trimmed
  // and put before the user, and " CORP \n" gives "CORP\admin". It is dropped when blank, and also
  // when there is no user to go with it.
  const std::vector<Case> cases = {
      {host("1", "a"), "root@10.0.0.1"},
      {with(host("1", "a"), [](HostItem& h) { h.port = 2222; }), "root@10.0.0.1:2222"},
      {with(host("1", "a"), [](HostItem& h) { h.username.clear(); }), "10.0.0.1"},
      {with(host("1", "a", std::nullopt, HostProtocol::Rdp), [](HostItem& h) { h.username = "admin"; }),
       "rdp://admin@10.0.0.1"},
      {with(host("1", "a", std::nullopt, HostProtocol::Rdp),
            [](HostItem& h) {
              h.username = "admin";
              h.port = 3390;
              h.extra = {{"rdp", {{"domain", " CORP \n"}}}};
            }),
       "rdp://CORP\\admin@10.0.0.1:3390"},
      {with(host("1", "a", std::nullopt, HostProtocol::Rdp),
            [](HostItem& h) {
              h.username.clear();
              h.extra = {{"rdp", {{"domain", "CORP"}}}};
            }),
       "rdp://10.0.0.1"},
      {with(host("1", "a", std::nullopt, HostProtocol::Rdp),
            [](HostItem& h) {
              h.username = "admin";
              h.extra = {{"rdp", {{"domain", "  "}}}};
            }),
       "rdp://admin@10.0.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(copy_host_address(c.host), c.address);
}

TEST_F(SidebarActionsTest, MenuEntriesReachTheirTargets) {
  HostItem h = host("h", "box");
  std::string clipboard;
  // Takes the place of the real clipboard, so the copied text can be compared directly.
  actions.set_clipboard = [&](const std::string& text) { clipboard = text; };
  actions.perform(HostMenuAction::CopyAddress, h);
  EXPECT_EQ(clipboard, "root@10.0.0.1");
  EXPECT_EQ(toast(), "Copied root@10.0.0.1");
  actions.perform(HostMenuAction::PortForwards, h);
  EXPECT_TRUE(*ui.is_port_forward_drawer_presented);
  // The drawer opens with its list limited to this host, so both the flag and the filter have to
  // be set.
  EXPECT_EQ(*ui.port_forward_host_filter_id, "h");
  actions.perform(HostMenuAction::EditHost, h);
  ASSERT_TRUE(*ui.host_editor_target);
  EXPECT_EQ((*ui.host_editor_target)->id(), "edit-h");
  actions.perform(HostMenuAction::Delete, h);
  EXPECT_EQ(*state.host_pending_delete, h) << "only marked: the confirmation deletes";
  EXPECT_TRUE(transport->calls.empty());
}

TEST_F(SidebarActionsTest, RetryIsRefusedWhileBusyAndToastsItsFailure) {
  // A connection attempt is already under way, so a second one must not be started beside it. The
  // task count shows that the call returned without doing anything.
  store->connection_status.set(CoreConnectionStatus::connecting());
  actions.retry_core();
  EXPECT_EQ(actions.running_tasks(), 0);
  store->connection_status.set(CoreConnectionStatus::failed("gone"));
  actions.retry_core();
  settle();
  ASSERT_TRUE(toast());
  // The text after the prefix comes from whatever stopped the retry on the machine running the
  // test, so it is left open here.
  EXPECT_EQ(toast()->rfind("Retry failed: ", 0), 0u) << *toast();
}

}  // namespace
}  // namespace quarrin::app::sidebar
