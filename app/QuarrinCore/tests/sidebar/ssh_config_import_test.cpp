// The import sheet without a display: the preview parser's cases, and the sheet's loads (only the
// newest applies, files it must not read refused at once) and imports (the path or the text, as a
// stand-in daemon records them).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "quarrin/app/sidebar/ssh_config_import.hpp"
#include "quarrin/app/sidebar/ssh_config_preview.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/timed_jobs/delivery_queue.hpp"
#include "store_daemon_support.hpp"

namespace quarrin::app::import {
namespace {

using namespace std::chrono_literals;
using testing::pump_until;
using J = JsonValue;

std::string entries_text(const std::vector<PreviewHostEntry>& entries) {
  std::string out;
  for (const auto& e : entries)
    out += std::to_string(e.id) + ":" + e.alias + "=" + e.user + "@" + e.host_name + ":" + e.port + ";";
  return out;
}

// Each case gives a config text and the flattened entries expected from it. With "me" as the
// fallback user, "Host app !bad web?" yields "0:app=me@app:22;": the negation and the pattern drop
// out, the alias doubles as host name, and the port defaults to 22.
TEST(SshConfigPreview, Cases) {
  struct Case {
    const char* name;
    std::string text;
    std::string entries;
  };
  // Ids run on across the whole text, per alias rather than per Host line, and a repeated alias
  // gets an entry of its own. A repeated keyword overwrites the earlier value, unlike ssh itself,
  // which keeps the first one it finds.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"comments and blank lines", "# a\n\n   \n\t# b\n", ""},
      {"two aliases share a block", "Host web db\nHostName 10.0.0.5\n", "0:web=me@10.0.0.5:22;1:db=me@10.0.0.5:22;"},
      {"wildcards only", "Host *\nUser root\n", ""},
      {"wildcards and negations skipped", "Host app !bad web?\n", "0:app=me@app:22;"},
      {"keywords in any case, values as written", "host Box\nHOSTNAME 10.1.1.1\npOrT 222\n", "0:Box=me@10.1.1.1:222;"},
      {"equals signs", "Host=alpha\nHostName=10.0.0.9\n", "0:alpha=me@10.0.0.9:22;"},
      {"blanks around an equals sign, as the daemon reads them", "Host a\nPort = 2222\nUser\t=\tops\n",
       "0:a=ops@a:2222;"},
      {"CRLF lines", "Host c\r\nHostName h\r\nUser u\r\n", "0:c=u@h:22;"},
      {"Match lines ignored: later lines still apply to the last Host", "Host m\nMatch host x\nUser after\n",
       "0:m=after@m:22;"},
      {"before any Host nothing counts", "HostName early\nUser early\nHost late\n", "0:late=me@late:22;"},
      {"a Host line last", "Host a\nUser x\nHost last", "0:a=x@a:22;1:last=me@last:22;"},
      {"the second Port wins", "Host p\nPort 1\nPort 2\n", "0:p=me@p:2;"},
      {"a later # stays in the value", "Host h\nUser a#b\n", "0:h=a#b@h:22;"},
      {"the same alias twice", "Host d\nHost d\n", "0:d=me@d:22;1:d=me@d:22;"},
      {"a keyword without a value", "Host\nHostName x\nHost ok\n", "0:ok=me@ok:22;"},
  };
  // EXPECT rather than ASSERT, so one failing case doesn't hide those after it; the name says
  // which one failed.
  for (const auto& c : cases) EXPECT_EQ(entries_text(parse_preview(c.text, "me")), c.entries) << c.name;
}

// ---- the sheet's loads and imports ---------------------------------------------------------------------

class SshConfigImportTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last, after the store that was built on it. Sheets are locals
  // of the tests and go before any of these members.
  AppRuntime app{rt::Runtime::Options{.worker_threads = 2, .thread_name = "import-test"}};
  std::shared_ptr<testing::ScriptedTransport> transport = std::make_shared<testing::ScriptedTransport>();
  std::unique_ptr<AppStore> store = testing::make_scripted_store(app, transport);
  std::shared_ptr<ManualDeliveryQueue> clock = std::make_shared<ManualDeliveryQueue>();
  WorkspaceUIState ui{clock};
  LanguageStore language;
  testing::TempDir home;

  // Creates the .ssh directory but no config in it, so a test starts with the default file missing
  // unless it writes one.
  void SetUp() override {
    ::mkdir((home.path + "/.ssh").c_str(), 0700);
    // Answers every request with the same single host, whatever the method or parameters. Tests
    // that need a refusal or an empty list replace the handler midway.
    transport->handler = [](const RpcRequest& r) {
      J host = {{"id", "i1"},      {"name", "imported"},   {"hostname", "10.0.0.1"}, {"port", 22u},
                {"username", "u"}, {"auth_type", "agent"}, {"created_at", 1},        {"updated_at", 1}};
      return testing::ok_answer(r, J{{"hosts", J::array({host})}});
    };
  }
  std::unique_ptr<SshConfigImport> sheet() {
    return std::make_unique<SshConfigImport>(*store, ui, language, home.path, "me");
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before a load
  // can start. An existing file is overwritten.
  void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  // Waits for all loads, overtaken ones included, not just the newest. A failed ASSERT in here
  // only leaves this helper; the calling test runs on.
  void settle(SshConfigImport& s) {
    ASSERT_TRUE(pump_until(app, [&] { return s.running_loads() == 0; }));
  }
};

TEST_F(SshConfigImportTest, AMissingDefaultFileShowsWhyAndLeavesNothingToImport) {
  auto s = sheet();
  s->appear();
  settle(*s);
  ASSERT_TRUE(s->error_message());
  // rfind with position 0 is a prefix test: the sheet's own words and the full path come first,
  // the system's reason after them.
  EXPECT_EQ(s->error_message()->rfind("Could not read " + home.path + "/.ssh/config: ", 0), 0u) << *s->error_message();
  EXPECT_NE(s->error_message()->find("No such file"), std::string::npos);
  EXPECT_EQ(s->raw_config_text(), "");
  EXPECT_TRUE(s->preview_entries().empty());
  EXPECT_FALSE(s->can_import());
  s->set_use_custom_text(true);
  s->set_raw_config_text(" \n\t ");
  EXPECT_FALSE(s->can_import()) << "blanks only";
  s->set_raw_config_text(" x");
  EXPECT_TRUE(s->can_import());
}

TEST_F(SshConfigImportTest, OnlyTheNewestLoadApplies) {
  write(home.path + "/.ssh/config", "Host first\n");
  write(home.path + "/second", "Host second\n");
  auto s = sheet();
  // The appearance's load of the default file finishes last of all.
  std::atomic<bool> late{false};
  // The init capture copies the original reader before the assignment replaces it; calling
  // s->reader inside would recurse. Only the default file's read is held back, the others go
  // straight through.
  s->reader = [&late, plain = s->reader](const std::string& path) {
    if (path.ends_with("/.ssh/config")) testing::wait_until([&] { return late.load(); });
    return plain(path);
  };
  s->appear();                                 // the first load, by the sheet's appearance
  s->set_source_path(home.path + "/missing");  // a Reload of a file that is not there...
  s->trigger_file_load();
  s->set_source_path("~/second");  // ...overtaken at once by another
  s->trigger_file_load();
  // One load still running means the default file's read is parked while the newest has already
  // finished, which is the order this test needs.
  ASSERT_TRUE(pump_until(app, [&] { return s->running_loads() == 1; }));
  EXPECT_EQ(s->raw_config_text(), "Host second\n");
  // Lets the oldest read return "Host first\n" now. Its result must be dropped, though it arrives
  // last.
  late = true;
  settle(*s);
  EXPECT_EQ(s->raw_config_text(), "Host second\n");
  ASSERT_EQ(s->preview_entries().size(), 1u);
  EXPECT_EQ(s->preview_entries()[0].alias, "second");
  EXPECT_FALSE(s->error_message());
  // The appearance's load took number 1 and the load of ~/second number 2.
  EXPECT_EQ(s->load_generation(), 2u) << "the Reload cancelled before it began took no number";
}

TEST_F(SshConfigImportTest, LargeFilesFifosAndDevicesAreRefusedAtOnce) {
  const std::string big = home.path + "/big";
  {
    std::ofstream out(big);
    const std::string line = "Host h\n  HostName 10.0.0.1\n";
    // The line is 27 bytes, so the loop stops at 194181 lines or 5242887 bytes, well past the
    // 4194304 limit. The content is valid config, leaving size as the only ground for refusal.
    for (std::size_t written = 0; written <= 5 * 1024 * 1024; written += line.size()) out << line;
  }
  const std::string fifo = home.path + "/fifo";
  // Opening a FIFO for reading normally blocks until a writer turns up, and none ever does here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string reason;
  };
  for (const auto& c : std::vector<Case>{{big, "larger than 4194304 bytes"},
                                         {fifo, "not a regular file"},
                                         {"/dev/zero", "not a regular file"},
                                         {home.path, "not a regular file"}}) {
    auto s = sheet();
    // Starts from typed text, so the empty editor checked below can only come from the failed
    // load.
    s->set_use_custom_text(true);
    s->set_raw_config_text("Host kept\n");
    s->set_source_path(c.path);
    s->trigger_file_load();
    settle(*s);  // a hanging read would never settle
    EXPECT_EQ(s->error_message(), "Could not read " + c.path + ": " + c.reason);
    EXPECT_EQ(s->raw_config_text(), "") << "the editor is emptied, as for any unreadable file";
  }
  // A lone 0xE9 byte before a newline is not valid UTF-8. The file has 10 bytes against a limit of
  // 4096, so its size can't be what makes the read throw.
  write(home.path + "/latin1", "Host caf\xe9\n");
  EXPECT_THROW(read_config_file(home.path + "/latin1", 4096, "me"), std::runtime_error);
}

TEST_F(SshConfigImportTest, TheImportSendsThePathOrTheText) {
  write(home.path + "/.ssh/config", "Host a\n");
  auto s = sheet();
  int done = 0;
  const Subscription counting = s->imported.connect([&] { ++done; });
  s->appear();
  settle(*s);
  s->set_source_path("~/.ssh/config");
  s->perform_import();
  // Checked without pumping: the flag has to be up when perform_import returns, and can_import
  // stays false meanwhile, which bars a second import.
  EXPECT_TRUE(s->is_importing());
  EXPECT_FALSE(s->can_import());
  ASSERT_TRUE(pump_until(app, [&] { return !s->is_importing(); }));
  EXPECT_FALSE(s->error_message()) << s->error_message().value_or("");
  s->set_use_custom_text(true);
  s->set_raw_config_text("Host typed\n");
  s->perform_import();
  ASSERT_TRUE(pump_until(app, [&] { return !s->is_importing(); }));

  const auto calls = transport->calls_of("hosts.import_ssh_config");
  ASSERT_EQ(calls.size(), 2u);
  // The whole parameter object is compared, so a stray "content" key beside the path would fail
  // too.
  EXPECT_EQ(*calls[0].params, (J{{"path", home.path + "/.ssh/config"}})) << "the expanded path, no text";
  EXPECT_EQ(*calls[1].params, (J{{"content", "Host typed\n"}})) << "the text, no path";
  // Two imports brought one host each, yet the list holds one: a good import replaces the earlier
  // result instead of adding to it.
  EXPECT_EQ(s->imported_hosts().size(), 1u);
  EXPECT_EQ(*ui.toast_presenter().toast_message, "Imported 1 host(s) from SSH config: imported");
  EXPECT_EQ(done, 2) << "each good import tells the sheet it may close";

  // A failed import shows the daemon's words and keeps the earlier success.
  transport->handler = [](const RpcRequest& r) {
    return testing::refuse(r, TovanErrorCode::InvalidParams, "ssh config is larger than 4194304 bytes");
  };
  s->perform_import();
  ASSERT_TRUE(pump_until(app, [&] { return !s->is_importing(); }));
  ASSERT_TRUE(s->error_message());
  EXPECT_NE(s->error_message()->find("ssh config is larger than 4194304 bytes"), std::string::npos);
  EXPECT_EQ(s->imported_hosts().size(), 1u);
  EXPECT_EQ(done, 2) << "a failed import keeps the sheet open";
  // One that brought nothing in keeps it open too, saying so.
  transport->handler = [](const RpcRequest& r) { return testing::ok_answer(r, J{{"hosts", J::array()}}); };
  s->perform_import();
  ASSERT_TRUE(pump_until(app, [&] { return !s->is_importing(); }));
  EXPECT_EQ(done, 2);
  EXPECT_EQ(*ui.toast_presenter().toast_message, "Imported 0 host(s) from SSH config");
}

// The toast names the first three hosts that came in and counts the rest, in either language.
TEST(SshConfigImportToast, NamesTheFirstHostsAndCountsTheRest) {
  // Fills in only the name, the one field these expected toasts show.
  auto hosts = [](std::initializer_list<const char*> names) {
    std::vector<HostItem> out;
    for (const char* n : names) {
      HostItem h;
      h.name = n;
      out.push_back(std::move(h));
    }
    return out;
  };
  EXPECT_EQ(imported_toast(hosts({"web", "db"})), "Imported 2 host(s) from SSH config: web, db");
  // Six hosts less the three named leaves "3 more".
  EXPECT_EQ(imported_toast(hosts({"web", "db", "ci", "build", "bastion", "cache"})),
            "Imported 6 host(s) from SSH config: web, db, ci and 3 more");
  // imported_toast takes no language, so the switch goes through the shared store, not a fixture's
  // own. The Chinese text gives the total of 4 and ends in "等" (and others) without a number for
  // the rest.
  LanguageStore::shared().set_language(UiLanguage::SimplifiedChinese);
  EXPECT_EQ(imported_toast(hosts({"web", "db", "ci", "build"})), "已导入 4 台 SSH 配置中的主机：web、db、ci 等");
  // The shared store outlives this test; left in Chinese, it would break later tests in the same
  // process that expect English toasts.
  LanguageStore::shared().set_language(UiLanguage::English);
}

TEST_F(SshConfigImportTest, AnImportStillToastsAfterTheSheetWent) {
  transport->hold_next("hosts.import_ssh_config");
  auto s = sheet();
  s->set_use_custom_text(true);
  s->set_raw_config_text("Host a\n");
  s->perform_import();
  // The request must have reached the transport before the sheet is destroyed, or the test
  // wouldn't cover an import in flight.
  ASSERT_TRUE(pump_until(app, [&] { return transport->held.load(); }));
  s.reset();
  transport->resume_gate->resume();
  // The toast lands in the fixture's ui, which outlives the sheet, so the answer can still be
  // reported with the sheet gone.
  ASSERT_TRUE(pump_until(app, [&] { return ui.toast_presenter().toast_message->has_value(); }));
  EXPECT_EQ(*ui.toast_presenter().toast_message, "Imported 1 host(s) from SSH config: imported");
}

}  // namespace
}  // namespace quarrin::app::import
