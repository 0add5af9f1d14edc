// The hosts a merge sent another way: which of them lie on the way to a host, the question the
// window asks before the first connect, what an answer does, and that they outlive a restart.
#include <gtest/gtest.h>

#include "quarrin/app/settings_file/settings_store.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/sync/route_notices.hpp"
#include "storage_device.hpp"
#include "store_support.hpp"

namespace quarrin::app {
namespace {

using testing::run_main;

HostItem saved(std::string id, std::optional<std::string> jump = std::nullopt) {
  HostItem h;
  h.id = id;
  h.name = id;
  h.hostname = id + ".example";
  h.username = "ops";
  h.port = 22;
  h.jump_host_id = std::move(jump);
  return h;
}

class RouteNotices : public ::testing::Test {
 protected:
  AppRuntime app;
  std::shared_ptr<testing::ScriptedTransport> transport = std::make_shared<testing::ScriptedTransport>();
  std::unique_ptr<AppStore> store = testing::make_scripted_store(app, transport);
  std::shared_ptr<InMemorySettings> settings = std::make_shared<InMemorySettings>();
  std::shared_ptr<sync_testing::RecordingRoutePrompt> prompt = std::make_shared<sync_testing::RecordingRoutePrompt>();

  std::unique_ptr<SyncRouteNotices> notices() {
    auto n = std::make_unique<SyncRouteNotices>(*store, settings);
    n->set_prompt(prompt);
    return n;
  }
};

TEST_F(RouteNotices, TheWayToAHostIsWalkedOutwardsOnce) {
  std::map<std::string, HostItem> hosts;
  for (auto h : {saved("web", "mid"), saved("mid", "outer"), saved("outer"), saved("a", "b"), saved("b", "a"),
                 saved("lost", "gone")})
    hosts.emplace(h.id, h);
  using route_notices::noted_on_the_way;
  EXPECT_EQ(noted_on_the_way("web", hosts, {"outer", "mid", "other"}), (std::vector<std::string>{"mid", "outer"}));
  EXPECT_EQ(noted_on_the_way("a", hosts, {"a", "b"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(noted_on_the_way("lost", hosts, {"gone", "lost"}), (std::vector<std::string>{"lost", "gone"}));
  EXPECT_TRUE(noted_on_the_way("outer", hosts, {"mid"}).empty());
}

// The question names each changed host's new way, in both languages; only the person's Connect
// forgets the hosts, and what is forgotten stays forgotten after a restart.
TEST_F(RouteNotices, TheFirstConnectAsksAndOnlyConnectForgets) {
  HostItem bastion = saved("bastion");
  bastion.hostname = "fe80::1";
  bastion.username = "writer";
  bastion.port = 2222;
  store->hosts.set({saved("web", "bastion"), bastion, saved("db"), saved("plain")});
  auto n = notices();
  n->note({"web", "db", "web"});
  EXPECT_EQ(run_main(app, n->may_connect("plain")), true);
  EXPECT_TRUE(prompt->asked.empty()) << "a host on its old way is not asked about";

  EXPECT_FALSE(run_main(app, n->may_connect("web")));
  ASSERT_EQ(prompt->asked.size(), 1u);
  EXPECT_EQ(prompt->asked[0].title, "\u201cweb\u201d connects another way now");
  EXPECT_EQ(prompt->asked[0].ways, std::vector<std::string>{"\u201cweb\u201d goes through the jump host "
                                                            "\u201cbastion\u201d (writer@[fe80::1]:2222)"});
  EXPECT_EQ(n->noted(), (std::set<std::string>{"db", "web"}));
  LanguageStore::shared().set_language(UiLanguage::SimplifiedChinese);
  EXPECT_FALSE(run_main(app, n->may_connect("db")));
  LanguageStore::shared().set_language(UiLanguage::English);
  EXPECT_EQ(prompt->asked.back().ways, std::vector<std::string>{"\u201cdb\u201d连接到 ops@db.example:22"});
  EXPECT_EQ(prompt->asked.back().connect, "连接");

  prompt->answer = true;
  EXPECT_TRUE(run_main(app, n->may_connect("web")));
  EXPECT_EQ(n->noted(), std::set<std::string>{"db"});
  EXPECT_EQ(notices()->noted(), std::set<std::string>{"db"}) << "kept across a restart";

  // A host that is gone needs no word; without a window to ask in, nothing connects.
  store->hosts.set({saved("web", "bastion"), bastion});
  n->note({"web"});
  n->set_prompt(nullptr);
  EXPECT_FALSE(run_main(app, n->may_connect("web")));
  EXPECT_EQ(n->noted(), std::set<std::string>{"web"});
  EXPECT_EQ(notices()->noted(), std::set<std::string>{"web"});
}

TEST_F(RouteNotices, TheOldestGoBeyondTheBound) {
  auto n = notices();
  std::vector<std::string> ids;
  for (std::size_t i = 0; i <= SyncRouteNotices::kMaxHosts; ++i) ids.push_back("h" + std::to_string(i));
  n->note(ids);
  EXPECT_EQ(n->noted().size(), SyncRouteNotices::kMaxHosts);
  EXPECT_FALSE(n->noted().contains("h0"));
  EXPECT_TRUE(notices()->noted().contains(ids.back()));
  settings->set_data(SyncRouteNotices::kSettingsKey, "{not json");
  EXPECT_TRUE(notices()->noted().empty());
}

}  // namespace
}  // namespace quarrin::app
