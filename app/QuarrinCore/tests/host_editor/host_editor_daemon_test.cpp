// The host editor's save against the real quarrin-core and GNOME Keyring on a private bus (run by
// tests/support/with_secret_service.sh keyring), the model driven as the sheet drives it; each save is
// read back with hosts.list and secret-tool.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "quarrin/app/host_editor/model.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/toast_presenter.hpp"
#include "quarrin/app/store/asset_editing.hpp"
#include "store_daemon_support.hpp"

namespace quarrin::app {
namespace {

using namespace host_editor;
using testing::pump_until;
using testing::run_main;
using J = JsonValue;

std::optional<std::string> output_of(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return std::nullopt;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  return ::pclose(p) == 0 ? std::optional<std::string>(out) : std::nullopt;
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SecretServiceHostEditor : public testing::StoreWithDaemon {
 protected:
  const std::string credential_service = "dev.quarrin.test.hosteditor.credential";
  std::shared_ptr<KeyringStore> keyring;
  LanguageStore language;
  std::shared_ptr<ManualDeliveryQueue> clock = std::make_shared<ManualDeliveryQueue>();
  ToastPresenter toasts{clock};

  void SetUp() override {
    StoreWithDaemon::SetUp();
    const char* mode = std::getenv("QUARRIN_TEST_SECRET_SERVICE");
    if (!mode || std::string_view(mode) != "keyring")
      GTEST_SKIP() << "runs under tests/support/with_secret_service.sh keyring";
    keyring = std::make_shared<KeyringStore>(credential_service, "dev.quarrin.test.hosteditor.mcp", "bearer_token");
    make_store(keyring);
    bootstrap();
  }
  std::optional<J> stored_secret(const std::string& ref) {
    auto out = output_of("secret-tool lookup service " + credential_service + " account " + ref + " 2>/dev/null");
    if (!out) return std::nullopt;
    return J::parse(*out);
  }
  HostItem listed(const std::string& id) {
    for (const HostItem& h : call<std::vector<HostItem>>(std::string(methods::kHostsList), J::object()))
      if (h.id == id) return h;
    ADD_FAILURE() << "hosts.list lacks " << id;
    return {};
  }
  // Opens the sheet's model on the mode, lets `edit` type, presses Save and waits for the end.
  std::optional<HostItem> save(HostEditorMode mode, const std::function<void(HostEditorModel&)>& edit,
                               std::string* error = nullptr) {
    HostEditorModel m(*store, std::move(mode), &toasts, language);
    bool dismissed = false;
    m.on_dismiss = [&] { dismissed = true; };
    m.appear();
    EXPECT_TRUE(pump_until(app, [&] { return m.did_populate(); }));
    edit(m);
    m.save();
    EXPECT_TRUE(pump_until(app, [&] { return !m.f.is_saving; }));
    if (error) *error = m.f.error_message.value_or("");
    if (!dismissed) return std::nullopt;
    return store->hosts_by_id().at(m.is_editing() ? m.edited_host()->id : store->hosts->back().id);
  }
  static HostEditorMode edit_mode(const HostItem& h) { return HostEditorMode{HostEditorMode::Edit{h}}; }
};

TEST_F(SecretServiceHostEditor, SavesReachTheDaemonAndSecretsOnlyTheKeyring) {
  // A new host with a password: the item is under the host's reference, the database never sees it.
  const std::string password = "pw-" + std::to_string(::getpid()) + "-unique";
  auto created = save(HostEditorMode{HostEditorMode::Create{}}, [&](HostEditorModel& m) {
    m.f.name = " web ";
    m.f.hostname = " 10.1.2.3 ";
    m.f.tags_text = "k8s, ,eu";
    m.f.auth_type = AuthType::Password;
    m.f.password_draft = SecretString(password);
    m.set_proxy_type(ProxyType::Tovan);
    m.f.proxy_addr.clear();
  });
  ASSERT_TRUE(created);
  EXPECT_EQ(*toasts.toast_message, "Added host web");
  HostItem web = listed(created->id);
  EXPECT_EQ(web.name, "web");
  EXPECT_EQ(web.hostname, "10.1.2.3");
  EXPECT_EQ(web.tags, (std::vector<std::string>{"k8s", "eu"}));
  EXPECT_EQ(web.proxy_addr, "127.0.0.1:18080");
  ASSERT_TRUE(web.keychain_ref);
  auto secret = stored_secret(*web.keychain_ref);
  ASSERT_TRUE(secret);
  EXPECT_EQ((*secret)["password"], password);
  const std::string db = file_bytes(data + "/quarrin.db") + file_bytes(data + "/quarrin.db-wal");
  EXPECT_FALSE(db.empty());
  EXPECT_EQ(db.find(password), std::string::npos) << "the password is not in the database";

  // An unknown extra key set elsewhere survives; saved unchanged, the item stays as it was.
  UpsertHostInput with_extra;
  with_extra.id = web.id;
  with_extra.name = web.name;
  with_extra.hostname = web.hostname;
  with_extra.port = web.port;
  with_extra.username = web.username;
  with_extra.auth_type = web.auth_type;
  with_extra.keychain_ref = web.keychain_ref;
  with_extra.proxy_type = web.proxy_type;
  with_extra.proxy_addr = web.proxy_addr;
  with_extra.extra = J{{"future_setting", J{{"x", 1}}}};
  web = run_main(app, store->editing().upsert_host(with_extra, std::nullopt));
  auto unchanged = save(edit_mode(web), [](HostEditorModel&) {});
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*toasts.toast_message, "Updated host web");
  EXPECT_EQ(listed(web.id).extra["future_setting"], (J{{"x", 1}}));
  EXPECT_EQ(stored_secret(*web.keychain_ref), secret) << "nothing typed: the item is untouched";

  // A passphrase for a key file joins the stored password.
  auto keyed = save(edit_mode(listed(web.id)), [](HostEditorModel& m) {
    m.f.auth_type = AuthType::KeyFile;
    m.f.passphrase_draft = SecretString("phrase");
  });
  ASSERT_TRUE(keyed);
  secret = stored_secret(*web.keychain_ref);
  ASSERT_TRUE(secret);
  EXPECT_EQ((*secret)["password"], password);
  EXPECT_EQ((*secret)["passphrase"], "phrase");
  EXPECT_EQ(listed(web.id).auth_type, AuthType::KeyFile);

  // A bad port is refused before anything is sent.
  std::string error;
  EXPECT_FALSE(save(
      edit_mode(listed(web.id)), [](HostEditorModel& m) { m.f.port_text = "0"; }, &error));
  EXPECT_EQ(error, "");  // Save stays disabled: nothing happens
  EXPECT_EQ(listed(web.id).port, 22);
}

TEST_F(SecretServiceHostEditor, RdpAndPeerHostsKeepWhatTheSheetDoesNotShow) {
  // An RDP host saved by an outside launch with launch-only settings.
  UpsertHostInput launched;
  launched.name = "desk";
  launched.hostname = "10.9.9.9";
  launched.port = 3389;
  launched.username = "Administrator";
  launched.protocol = HostProtocol::Rdp;
  launched.extra = J{{"rdp", J{{"load_balance_info", "tsv://MS Terminal Services Plugin.1.Farm"},
                               {"alternate_shell", "app.exe"},
                               {"preconnection_id", 42}}}};
  HostItem desk = run_main(app, store->editing().upsert_host(launched, std::nullopt));
  auto saved = save(edit_mode(desk), [](HostEditorModel& m) {
    m.f.rdp_domain = "CORP";
    m.f.rdp_gateway_password_draft = SecretString("gw-secret");
  });
  ASSERT_TRUE(saved);
  const HostItem back = listed(desk.id);
  EXPECT_EQ(back.extra["rdp"]["load_balance_info"], "tsv://MS Terminal Services Plugin.1.Farm");
  EXPECT_EQ(back.extra["rdp"]["alternate_shell"], "app.exe");
  EXPECT_EQ(back.extra["rdp"]["preconnection_id"], 42);
  EXPECT_EQ(back.extra["rdp"]["domain"], "CORP");
  ASSERT_TRUE(back.keychain_ref);
  const auto secret = stored_secret(*back.keychain_ref);
  ASSERT_TRUE(secret);
  EXPECT_EQ((*secret)["gateway_password"], "gw-secret");
  EXPECT_FALSE(secret->contains("password")) << "only the gateway password was typed";

  // A peer desktop: the placeholder user and the device id as host name.
  auto peer = save(HostEditorMode{HostEditorMode::Create{}}, [](HostEditorModel& m) {
    m.set_protocol(HostProtocol::Brisle);
    m.f.name = "studio";
    m.f.brisle_device_id_text = "123 456 789";
    m.f.brisle_passcode_draft = SecretString("424242");
  });
  ASSERT_TRUE(peer);
  const HostItem p = listed(peer->id);
  EXPECT_EQ(p.protocol, HostProtocol::Brisle);
  EXPECT_EQ(p.username, "brisle");
  EXPECT_EQ(p.hostname, "123456789");
  EXPECT_EQ(p.port, 28418);
  EXPECT_EQ(p.extra["brisle"]["device_id"], "123456789");
  ASSERT_TRUE(p.keychain_ref);
  EXPECT_EQ((*stored_secret(*p.keychain_ref))["brisle_passcode"], "424242");
}

}  // namespace
}  // namespace quarrin::app
