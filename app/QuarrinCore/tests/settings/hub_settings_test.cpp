// The hub settings section's logic against a scripted store: single-flight actions and their
// texts, the access key's path from a pasted link to the import (never into a text or a log),
// the probe banner, the discovery rule, the active row, the badges and the keyring check that
// started last winning.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <sstream>

#include "quarrin/app/async/async.hpp"
#include "quarrin/app/settings/hub_settings.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/toast_presenter.hpp"
#include "quarrin/app/timed_jobs/delivery_queue.hpp"
#include "quarrin/runtime/time.hpp"

namespace quarrin::app {
namespace {

using namespace std::chrono_literals;
using peer::SorvaneMode;

// The address is stored exactly as given, spaces included, so tests can check that the model trims
// it. The public key has a valid shape, 64 hex digits. `key` sets only the flag; no keychain_ref
// is filled in, so the keyring tests look the secret up as "brisle-p2p:" plus the id.
peer::BrisleP2pNodeConfig node(std::string id, std::string signal, bool active = false, bool key = false) {
  peer::BrisleP2pNodeConfig n;
  n.id = std::move(id);
  n.name = "node " + n.id;
  n.signal_addr = std::move(signal);
  n.server_pubkey_hex = std::string(64, 'a');
  n.is_active = active;
  n.has_access_key = key;
  return n;
}

// One recorded store call, with its arguments flattened into a single string. `arg` is empty for
// calls without arguments and for an absent id or pool key.
struct Call {
  std::string what;
  std::optional<std::string> arg;
};

// Store double that records each call and then plays out the script set in its fields.
// refresh_status and keyring_holds_secret do not go through step(), so `hold` and `fail` have no
// effect on them.
class ScriptedHub final : public HubOperations {
 public:
  peer::BrisleP2pStatus current;
  std::vector<Call> calls;
  // While true, calls that go through step() stay pending after being recorded, which lets a test
  // start a second action during the first.
  bool hold = false;
  std::optional<std::string> fail;  // the next call throws this
  std::optional<peer::SorvaneProbeResult> probe_answer;
  peer::BrisleLocalBootstrapDetection detection;
  std::map<std::string, bool> keyring;
  // Per-reference delay of the keyring answer, used to make answers arrive out of order. A
  // reference without an entry answers without sleeping.
  std::map<std::string, int> keyring_delay_ms;
  std::optional<SecretString> imported_key;

  const peer::BrisleP2pStatus& status() const override { return current; }
  boost::asio::awaitable<void> refresh_status() override {
    calls.push_back({"refresh", {}});
    co_return;
  }
  // The mode changes only after step() returns, so a scripted failure leaves the old mode in
  // place, as a refused switch would.
  boost::asio::awaitable<void> set_mode(SorvaneMode mode) override {
    co_await step("set_mode", std::to_string(static_cast<int>(mode)));
    current.hub_mode = mode;
  }
  boost::asio::awaitable<void> select_node(std::string id) override { co_await step("select", id); }
  boost::asio::awaitable<peer::SorvaneProbeResult> probe(std::string id, std::uint64_t timeout) override {
    co_await step("probe", id + "/" + std::to_string(timeout));
    co_return probe_answer.value_or(peer::SorvaneProbeResult{});
  }
  // The key goes into imported_key and never into the recorded string, so a test can search
  // `calls` for a leak. A missing name is recorded as "-": a link without a label gives "link|-".
  // The returned address is padded with spaces on purpose, and has_access_key mirrors whether a
  // key came in.
  boost::asio::awaitable<peer::BrisleP2pNodeConfig> import_node(std::string uri, std::optional<std::string> name,
                                                                std::optional<SecretString> key) override {
    imported_key = key;
    co_await step("import", uri + "|" + name.value_or("-"));
    auto n = node("new", " 10.0.0.9:28416 ", false, key.has_value());
    n.name = name.value_or("imported");
    co_return n;
  }
  boost::asio::awaitable<peer::BrisleLocalBootstrapDetection> detect_local(bool import) override {
    co_await step("detect", import ? "import" : "look");
    co_return detection;
  }
  boost::asio::awaitable<void> clear_node(std::optional<std::string> id) override { co_await step("clear", id); }
  boost::asio::awaitable<void> disconnect_pool(std::optional<std::string> key) override {
    co_await step("disconnect", key);
  }
  // The call is recorded before the delay, so a slow lookup is already countable while it waits.
  // An unknown reference answers false, because operator[] inserts a default entry.
  boost::asio::awaitable<bool> keyring_holds_secret(std::string ref) override {
    calls.push_back({"keyring", ref});
    if (auto d = keyring_delay_ms.find(ref); d != keyring_delay_ms.end())
      co_await rt::sleep(std::chrono::milliseconds(d->second));
    co_return keyring[ref];
  }

 private:
  // The order matters: record, wait, then fail. Recording first makes count() include held and
  // failing calls, and checking `fail` last lets a test script the failure of a call that is
  // already waiting.
  boost::asio::awaitable<void> step(std::string what, std::optional<std::string> arg) {
    calls.push_back({std::move(what), std::move(arg)});
    while (hold) co_await rt::sleep(1ms);
    if (fail) {
      // The exchange disarms the failure, so exactly one call throws and the next one succeeds
      // unless `fail` is set again.
      std::string why = *std::exchange(fail, std::nullopt);
      throw std::runtime_error(why);
    }
  }
};

// Fixture that runs the model's coroutines on the app's main executor. The model refers to hub,
// toasts, app and running, so it is declared after them: it is constructed last of these and
// destroyed first.
class HubSettingsTest : public ::testing::Test {
 protected:
  AppRuntime app{rt::Runtime::Options{.worker_threads = 1, .thread_name = "hub-test"}};
  std::shared_ptr<ManualDeliveryQueue> clock = std::make_shared<ManualDeliveryQueue>();
  ToastPresenter toasts{clock};
  ScriptedHub hub;
  // Number of launched tasks that have not finished. It goes up before the spawn, so settle()
  // called right after an action already sees the work.
  int running = 0;
  HubSettingsModel model{
      hub, toasts, [this](boost::asio::awaitable<void> work) {
        ++running;
        // The coroutine lambda captures nothing and takes its state as parameters, because
        // parameters are kept in the coroutine frame while captures would die with the temporary
        // closure. The decrement is reached only when the work ends without throwing, so the model
        // must turn failures into texts itself; otherwise settle() would wait until its deadline.
        boost::asio::co_spawn(
            app.main().get_executor(),
            [](HubSettingsTest* self, boost::asio::awaitable<void> w) -> boost::asio::awaitable<void> {
              co_await std::move(w);
              --self->running;
            }(this, std::move(work)),
            boost::asio::detached);
      }};
  // Read during construction, before SetUp switches the language, so TearDown can put the shared
  // store back for other tests.
  UiLanguage before = *LanguageStore::shared().language;
  LanguageStore l;

  // The expected texts below are English, so the shared language is fixed before each test body.
  void SetUp() override { LanguageStore::shared().set_language(UiLanguage::English); }
  void TearDown() override { LanguageStore::shared().set_language(before); }

  // Runs the main executor until no launched task is left. Clear `hold` first, or held calls keep
  // the count above zero until the deadline.
  void settle() {
    app.main().block_on(
        [this]() -> boost::asio::awaitable<void> {
          // Shorter than the 40 seconds given to block_on, so the coroutine ends by itself first.
          // Passing the deadline is not reported here; the test's own expectations then have to
          // catch it.
          const auto deadline = std::chrono::steady_clock::now() + 30s;
          while (running > 0 && std::chrono::steady_clock::now() < deadline) co_await rt::sleep(1ms);
        }(),
        std::chrono::seconds(40));
  }
  // Lets started tasks reach their store call.
  void spin() {
    // Unlike settle(), this ignores `running` and just sleeps ten times for 1 ms, so it also
    // returns while calls are held.
    app.main().block_on(
        []() -> boost::asio::awaitable<void> {
          for (int i = 0; i < 10; ++i) co_await rt::sleep(1ms);
        }(),
        std::chrono::seconds(10));
  }
  std::size_t count(std::string_view what) const {
    return static_cast<std::size_t>(
        std::count_if(hub.calls.begin(), hub.calls.end(), [&](const Call& c) { return c.what == what; }));
  }
};

// The second switch arrives while the first is held and is dropped, not queued: one set_mode call
// is recorded, and the mode named in the texts is the first one.
TEST_F(HubSettingsTest, ModeSwitchIsSingleFlightAndWordsItsOutcome) {
  hub.hold = true;
  model.switch_hub_mode(SorvaneMode::DirectOnly);
  model.switch_hub_mode(SorvaneMode::SelfHosted);
  spin();
  EXPECT_TRUE(model.is_switching_mode);
  hub.hold = false;
  settle();
  EXPECT_EQ(count("set_mode"), 1u);
  EXPECT_FALSE(model.is_switching_mode);
  EXPECT_EQ(model.feedback_message, "Switched to \"Direct Only\" mode.");
  EXPECT_FALSE(model.feedback_is_error);
  EXPECT_EQ(*toasts.toast_message, "Sorvane Mode: Direct Only");

  // Cleared so that the check below sees only what the failing switch does, not the toast of the
  // successful one.
  toasts.toast_message.set(std::nullopt);
  hub.fail = "hub methods are not available";
  model.switch_hub_mode(SorvaneMode::SelfHosted);
  settle();
  EXPECT_TRUE(model.feedback_is_error);
  EXPECT_EQ(model.feedback_message, "Failed to switch Sorvane mode: hub methods are not available");
  EXPECT_FALSE(toasts.toast_message->has_value()) << "a failure showed a toast";
  EXPECT_EQ(hub.current.hub_mode, SorvaneMode::DirectOnly);
}

TEST_F(HubSettingsTest, PastedKeyMovesToItsFieldAndNeverIntoTextsOrLogs) {
  std::ostringstream log;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
  // Every registered logger gets the capturing sink and the trace level, so even the most detailed
  // lines are searched for the key.
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& lg) {
    lg->sinks().push_back(sink);
    lg->set_level(spdlog::level::trace);
  });
  const std::string key = "SECRETKEY123";
  const std::string pubkey(64, 'b');
  const std::string link = "sorvane://node/import?signal=10.0.0.9:28416&pubkey=" + pubkey + "&ak=" + key;
  // True means a key was found in the link and moved: the draft loses it and access_key_draft
  // receives it.
  EXPECT_TRUE(model.apply_sanitized_import_uri_draft(link));
  EXPECT_EQ(model.import_uri_draft.find(key), std::string::npos) << model.import_uri_draft;
  EXPECT_EQ(model.access_key_draft.view(), key);
  EXPECT_EQ(*toasts.toast_message, "Access Key moved to the Access Key field");
  // The cleaned link again: nothing changes, nothing is said.
  toasts.toast_message.set(std::nullopt);
  EXPECT_FALSE(model.apply_sanitized_import_uri_draft(model.import_uri_draft));
  EXPECT_FALSE(toasts.toast_message->has_value());
  EXPECT_FALSE(model.redacted_preview()) << "nothing secret is left to mask";

  // A token left in the link is masked in the preview.
  model.apply_sanitized_import_uri_draft(model.import_uri_draft + "&token=tok-value");
  ASSERT_TRUE(model.redacted_preview());
  EXPECT_EQ(model.redacted_preview()->find("tok-value"), std::string::npos);

  // Surrounding whitespace and a blank label imitate careless input. The blank label must reach
  // the store as no name at all, which the double records as a trailing "-".
  model.import_uri_draft = "  " + model.import_uri_draft + "\n";
  model.custom_node_name_draft = "  ";
  model.import_node_from_uri();
  // Checked before settle(), so the field has to be emptied when the action is called, not when
  // the import completes.
  EXPECT_TRUE(model.access_key_draft.empty()) << "the key stayed in its field once the import started";
  settle();
  ASSERT_TRUE(hub.imported_key);
  EXPECT_EQ(hub.imported_key->view(), key);
  // Index 0 is the import, since editing the draft made no store call.
  EXPECT_EQ(hub.calls[0].arg->find(key), std::string::npos);
  EXPECT_EQ(hub.calls[0].arg->back(), '-') << "a blank label was passed on";
  EXPECT_EQ(model.feedback_message,
            "Imported self-hosted Sorvane node (10.0.0.9:28416); Access Key saved to the keyring.");
  EXPECT_TRUE(model.import_uri_draft.empty());
  for (const std::string& text : {*model.feedback_message, toasts.toast_message->value_or("")})
    EXPECT_EQ(text.find(key), std::string::npos);
  // The sink writes into the local `log` stream, so it has to leave the loggers before that stream
  // is destroyed.
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& lg) { std::erase(lg->sinks(), sink); });
  EXPECT_EQ(log.str().find(key), std::string::npos) << log.str();
}

TEST_F(HubSettingsTest, ImportRefusalsAndFailures) {
  // Empty or blank: nothing at all.
  model.import_uri_draft = " \n ";
  model.import_node_from_uri();
  EXPECT_FALSE(model.is_importing_uri);
  EXPECT_TRUE(hub.calls.empty());

  // The refusal of the scheme is scripted: the model hands the link on, and the store's exception
  // text ends up behind "Import failed: ".
  model.import_uri_draft = "http://example.test/x";
  model.custom_node_name_draft = "mine";
  model.access_key_draft = SecretString("typed-key");
  hub.fail = "Unsupported Brisle server import scheme 'http'";
  hub.hold = true;
  model.import_node_from_uri();
  model.import_node_from_uri();  // while the first runs
  spin();
  hub.hold = false;
  settle();
  EXPECT_EQ(count("import"), 1u);
  EXPECT_EQ(model.feedback_message, "Import failed: Unsupported Brisle server import scheme 'http'");
  EXPECT_TRUE(model.feedback_is_error);
  // A failed import keeps the link and the label for another try. The key is not restored and has
  // to be typed again.
  EXPECT_EQ(model.import_uri_draft, "http://example.test/x");
  EXPECT_EQ(model.custom_node_name_draft, "mine");
  EXPECT_TRUE(model.access_key_draft.empty());

  // The key draft is still empty after the first attempt, so no key is passed and the success text
  // says passwordless.
  model.import_uri_draft = "sorvane://node/import?x";
  model.import_node_from_uri();
  settle();
  EXPECT_EQ(model.feedback_message, "Imported passwordless self-hosted Sorvane node (10.0.0.9:28416).");
}

TEST_F(HubSettingsTest, ProbeIsOneAtATimeAndAFailureBecomesAnUnreachableResult) {
  // Without a built-in node in the status, the result's name has to come from the model's own
  // fallback.
  hub.current.builtin_node.reset();
  hub.hold = true;
  model.probe_hub(std::string(peer::SorvaneConstants::kBuiltinHubId));
  model.probe_hub("other");
  spin();
  EXPECT_EQ(model.probing_node_id, peer::SorvaneConstants::kBuiltinHubId);
  // Set while the probe is already waiting. step() looks at `fail` only after the hold ends, so it
  // hits this running call.
  hub.fail = "connection refused";
  hub.hold = false;
  settle();
  EXPECT_EQ(count("probe"), 1u);
  // The recorded form is id, slash, timeout; 3000 is the timeout the model passes.
  EXPECT_EQ(hub.calls[0].arg, "ostrel-builtin/3000");
  ASSERT_TRUE(model.last_probe_result);
  EXPECT_FALSE(model.last_probe_result->reachable);
  EXPECT_EQ(model.last_probe_result->hub_kind, peer::SorvaneKind::BuiltIn);
  EXPECT_EQ(probe_banner_text(*model.last_probe_result, l),
            "Node \"Built-in Sorvane\" unreachable: connection refused");
  // A failed probe is reported through the probe result alone and leaves the feedback line unset.
  EXPECT_FALSE(model.feedback_message);

  hub.fail = "refused";
  // An id that matches no known node still gives a named result, with the generic self-hosted
  // name.
  model.probe_hub("nobody");
  settle();
  EXPECT_EQ(model.last_probe_result->node_name, "Self-Hosted Sorvane");
}

TEST(HubTexts, ProbeBanner) {
  LanguageStore l;
  peer::SorvaneProbeResult r;
  r.reachable = true;
  r.node_name = "edge";
  // A blank mode counts as absent. With no other detail set either, the banner falls back to the
  // single word "Reachable".
  r.hub_mode = "  ";
  EXPECT_EQ(probe_banner_text(r, l), "Node \"edge\" reachable: Reachable");
  // Details are joined in a fixed order, and the time is rounded to one decimal: 12.34 becomes
  // "12.3 ms".
  r.rtt_ms = 12.34;
  r.hub_version = "1.2";
  r.hub_mode = "Official";
  r.region = "eu";
  // Zero means no cap and is worded as unlimited, which differs from an unset rate, where the part
  // is left out as in the first banner.
  r.relay_rate_mbps = 0;
  r.supports_ws443 = true;
  EXPECT_EQ(
      probe_banner_text(r, l),
      "Node \"edge\" reachable: 12.3 ms \u00B7 v1.2 \u00B7 Managed \u00B7 eu \u00B7 Unlimited relay \u00B7 WS443");
  // "Official" is translated to "Managed", while a mode without its own wording, such as this one,
  // is shown as it is.
  r.hub_mode = "edge";
  r.relay_rate_mbps = 100;
  r.supports_ws443 = false;
  r.region.reset();
  EXPECT_EQ(probe_banner_text(r, l),
            "Node \"edge\" reachable: 12.3 ms \u00B7 v1.2 \u00B7 edge \u00B7 Relay cap 100 Mbps");
  // Without an error text the reason defaults to "Timed out", and the version, mode and relay
  // details still set on the result are not shown.
  r.reachable = false;
  EXPECT_EQ(probe_banner_text(r, l), "Node \"edge\" unreachable: Timed out");
  peer::BrislePoolEntry e;
  e.peer_name = " ";
  EXPECT_EQ(pool_peer_name(e, l), "Brisle Peer");
  EXPECT_EQ(pool_streams_text(1, l), "1 stream");
  EXPECT_EQ(pool_streams_text(0, l), "0 streams");
}

TEST(HubTexts, EffectiveCardAndHeaderBadge) {
  LanguageStore l;
  // A default status is in built-in mode without a node from the daemon. The card then uses the
  // built-in host with its two ports and counts as ready, with a dash for the unknown key.
  peer::BrisleP2pStatus s;
  auto card = effective_hub_card(s, l);
  EXPECT_EQ(card.form, EffectiveHubCard::Form::BuiltIn);
  EXPECT_EQ(card.title, "Built-in Sorvane (Official)");
  EXPECT_EQ(card.signal, std::string(kBuiltinHubHost) + ":28416");
  EXPECT_EQ(card.relay, std::string(kBuiltinHubHost) + ":28417");
  EXPECT_EQ(card.pubkey, "\u2014");
  EXPECT_EQ(card.probe_id, "ostrel-builtin");
  EXPECT_EQ(hub_header_badge(s, l).text, "BUILT-IN READY");
  // The daemon names the built-in hub, but this build has no key for it: not configured.
  s.builtin_node = peer::BrisleP2pNodeConfig{.id = "ostrel-builtin", .name = "Built-in"};
  EXPECT_FALSE(effective_hub_card(s, l).configured);
  EXPECT_EQ(hub_header_badge(s, l).text, "BUILT-IN \u00B7 NOT CONFIGURED");
  EXPECT_EQ(hub_header_badge(s, l).tone, HubBadgeTone::Amber);
  // The right length of 64, but "g" is not a hex digit, so length alone is not enough.
  s.builtin_node->server_pubkey_hex = std::string(63, 'a') + "g";
  EXPECT_FALSE(effective_hub_card(s, l).configured) << "not a key";
  // Surrounding spaces are trimmed and uppercase hex digits are accepted.
  s.builtin_node->server_pubkey_hex = " " + std::string(64, 'A') + " ";
  EXPECT_TRUE(effective_hub_card(s, l).configured);
  EXPECT_EQ(hub_header_badge(s, l).text, "BUILT-IN READY");
  s.builtin_node.reset();

  s.hub_mode = SorvaneMode::SelfHosted;
  EXPECT_EQ(effective_hub_card(s, l).form, EffectiveHubCard::Form::MissingNode) << "fell back to the built-in hub";
  EXPECT_EQ(hub_header_badge(s, l).text, "SELF-HOSTED \u00B7 NOT CONFIGURED");
  EXPECT_EQ(hub_header_badge(s, l).tone, HubBadgeTone::Amber);
  // active_node is unset here, so the node is picked by its is_active flag.
  s.nodes = {node("a", " 10.0.0.1:28416 ", true)};
  card = effective_hub_card(s, l);
  EXPECT_EQ(card.form, EffectiveHubCard::Form::SelfHosted);
  EXPECT_EQ(card.title, "Active Self-Hosted Node: node a");
  EXPECT_EQ(card.signal, "10.0.0.1:28416");
  EXPECT_EQ(card.relay, "Auto / Same as Signal");
  // Long keys are shortened to the first ten and last eight characters around an ellipsis.
  EXPECT_EQ(card.pubkey, "aaaaaaaaaa\u2026aaaaaaaa");
  EXPECT_EQ(card.probe_id, "a");

  // The mode decides first: the active node is still listed, yet the card and the badge show
  // direct only.
  s.hub_mode = SorvaneMode::DirectOnly;
  EXPECT_EQ(effective_hub_card(s, l).form, EffectiveHubCard::Form::DirectOnly);
  EXPECT_EQ(hub_header_badge(s, l).text, "DIRECT ONLY");
}

TEST_F(HubSettingsTest, DiscoveryRuleActiveRowAndBadges) {
  // The daemon's hint alone: only while no self-hosted node exists.
  hub.current.local_bootstrap_available = true;
  EXPECT_TRUE(model.should_show_local_discovery_banner());
  hub.current.nodes = {node("a", "10.0.0.1:28416")};
  EXPECT_FALSE(model.should_show_local_discovery_banner());
  // A detection that found one: until a node with its address (trimmed, case-sensitive) exists.
  peer::BrisleLocalBootstrapDetection d;
  d.found = true;
  d.signal_addr = " host.LAN:28416 ";
  model.local_bootstrap_detection = d;
  EXPECT_TRUE(model.should_show_local_discovery_banner());
  // Differs from the detected address only in letter case, so it does not count as the same node
  // and the banner stays.
  hub.current.nodes.push_back(node("b", "host.lan:28416"));
  EXPECT_TRUE(model.should_show_local_discovery_banner());
  hub.current.nodes.push_back(node("c", "  host.LAN:28416"));
  EXPECT_FALSE(model.should_show_local_discovery_banner());
  // A detection without an address has nothing to compare. As nodes exist, the banner stays hidden
  // even though the daemon's hint is still set.
  d.signal_addr.reset();
  model.local_bootstrap_detection = d;
  EXPECT_FALSE(model.should_show_local_discovery_banner());

  // The active row: only in the self-hosted mode; the status's active node wins over the flags.
  hub.current.nodes = {node("a", "x", true), node("b", "y")};
  hub.current.hub_mode = SorvaneMode::BuiltIn;
  EXPECT_FALSE(model.is_active_row(hub.current.nodes[0]));
  hub.current.hub_mode = SorvaneMode::SelfHosted;
  EXPECT_TRUE(model.is_active_row(hub.current.nodes[0]));
  // Node a still carries is_active, but the status now names b, so the row moves to b.
  hub.current.active_node = hub.current.nodes[1];
  EXPECT_FALSE(model.is_active_row(hub.current.nodes[0]));
  EXPECT_TRUE(model.is_active_row(hub.current.nodes[1]));

  EXPECT_EQ(model.access_key_badge(node("n", "x")), AccessKeyBadge::None);
  EXPECT_EQ(model.access_key_badge(node("n", "x", false, true)), AccessKeyBadge::MissingInKeyring);
  // The badge combines the node's has_access_key flag with this one flag of the model, so flipping
  // it turns "missing" into "protected" for the same node data.
  model.active_node_keyring_present = true;
  EXPECT_EQ(model.access_key_badge(node("n", "x", false, true)), AccessKeyBadge::KeyringProtected);
  auto blank_ref = node("z", "x");
  // A reference of only spaces is treated as unset, so it is derived from the id: "brisle-p2p:"
  // plus "z".
  blank_ref.keychain_ref = "  ";
  EXPECT_EQ(node_keychain_ref(blank_ref), "brisle-p2p:z");
}

TEST_F(HubSettingsTest, TheKeyringCheckStartedLastWins) {
  auto first = node("first", "x", true, true);
  hub.current.hub_mode = SorvaneMode::SelfHosted;
  hub.current.active_node = first;
  hub.keyring["brisle-p2p:first"] = true;
  hub.keyring_delay_ms["brisle-p2p:first"] = 200;  // its answer comes late
  model.start_keyring_refresh();
  // Lets the first check reach its 200 ms wait before the active node changes, so the two checks
  // overlap.
  spin();
  auto second = node("second", "y", true, true);
  hub.current.active_node = second;
  hub.keyring["brisle-p2p:second"] = false;
  model.start_keyring_refresh();
  // Waits for both checks, so the first one's late "true" has already arrived when the flag is
  // tested and must have been discarded.
  settle();
  EXPECT_FALSE(model.active_node_keyring_present) << "a late answer about the earlier node won";
  // No active node, or one without a key: no keyring read at all.
  hub.calls.clear();
  hub.current.active_node = node("plain", "z", true, false);
  model.start_keyring_refresh();
  settle();
  EXPECT_EQ(count("keyring"), 0u);
}

TEST_F(HubSettingsTest, LocalImportNothingFoundIsAnErrorAndAKeyStillNeededPrefillsTheForm) {
  // The store call itself succeeds; finding nothing is turned into an error by the model.
  hub.detection.found = false;
  model.import_from_local_bootstrap();
  settle();
  EXPECT_TRUE(model.feedback_is_error);
  EXPECT_EQ(model.feedback_message, "No local Brisle bootstrap was found.");
  EXPECT_FALSE(toasts.toast_message->has_value());

  hub.detection.found = true;
  hub.detection.has_access_key = true;
  hub.current.hub_mode = SorvaneMode::SelfHosted;
  // The node claims a key, but the scripted keyring is empty and answers false for it. The
  // metadata is therefore imported with the key still to be entered, and the form is filled from
  // this node.
  hub.current.nodes = {node("local", "10.0.0.7:28416", true, true)};
  model.import_from_local_bootstrap();
  settle();
  EXPECT_FALSE(model.feedback_is_error);
  EXPECT_TRUE(model.feedback_message->starts_with("Imported self-hosted Sorvane metadata from local Brisle."));
  EXPECT_NE(model.import_uri_draft.find("10.0.0.7"), std::string::npos);
  EXPECT_EQ(model.custom_node_name_draft, "node local");
  EXPECT_EQ(*toasts.toast_message, "Imported Sorvane metadata (Access Key needed)");
}

TEST_F(HubSettingsTest, ClearAndDisconnect) {
  hub.hold = true;
  model.clear_node("a");
  // The hold keeps the first clear from finishing between the two calls, so this one is dropped.
  // The text about a single deleted node confirms which one ran.
  model.clear_node(std::nullopt);
  hub.hold = false;
  settle();
  EXPECT_EQ(count("clear"), 1u);
  EXPECT_EQ(model.feedback_message, "Deleted the self-hosted Sorvane node.");
  // With no clear running any more, the same call goes through; an absent id means all nodes.
  model.clear_node(std::nullopt);
  settle();
  EXPECT_EQ(model.feedback_message, "Cleared all self-hosted Sorvane nodes.");
  EXPECT_EQ(*toasts.toast_message, "Cleared all self-hosted Sorvane nodes");
  hub.fail = "daemon refused";
  model.clear_node("b");
  settle();
  EXPECT_EQ(model.feedback_message, "Delete failed: daemon refused");

  // A disconnect leaves the feedback line alone on success and shows only a toast.
  hub.hold = true;
  model.disconnect_pool(std::nullopt);
  spin();
  // An absent key is represented by kAllPoolsKey while the call runs, so an empty
  // disconnecting_pool_key can mean that nothing is being disconnected.
  EXPECT_EQ(model.disconnecting_pool_key, HubSettingsModel::kAllPoolsKey);
  model.disconnect_pool("k1");  // disabled meanwhile
  hub.hold = false;
  settle();
  EXPECT_EQ(count("disconnect"), 1u);
  EXPECT_EQ(*toasts.toast_message, "Disconnected all P2P pool sessions");
  // Still the text of the failed clear above, which shows that the successful disconnect did not
  // touch it.
  EXPECT_EQ(model.feedback_message, "Delete failed: daemon refused");
  hub.fail = "gone";
  model.disconnect_pool("k1");
  settle();
  EXPECT_EQ(model.feedback_message, "Failed to disconnect pool session: gone");
  // The marker is also reset after a failure, so a later disconnect is not blocked.
  EXPECT_FALSE(model.disconnecting_pool_key);
}

}  // namespace
}  // namespace quarrin::app
