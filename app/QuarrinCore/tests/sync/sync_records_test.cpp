// Sync records, settings, sealing and the snapshot rules: tables of what reads, what fails and
// what is written; sealing checked both ways against python3-cryptography.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <unordered_set>

#include <unistd.h>

#include "quarrin/app/settings_file/settings_store.hpp"
#include "quarrin/app/sync/sync_crypto.hpp"
#include "quarrin/app/sync/sync_records.hpp"
#include "quarrin/app/sync/sync_settings.hpp"
#include "quarrin/app/sync/sync_transport.hpp"
#include "quarrin/base/json.hpp"
#include "password_secret.hpp"
#include "sync/look_alike_names.hpp"

namespace quarrin::app {
namespace {

// Drives the sync layer through its public calls: JSON records are read, written, hashed,
// sanitised and merged, settings are decoded and loaded, credentials are sealed, envelopes are
// signed and imitating host names are dropped. Small builders give hosts and nodes fixed filler
// fields, so a test varies just the id, the time or the key it is about. The sealing and signing
// tests also pass their JSON to a python3 script through a temporary file and compare the text it
// prints, so they need python3 and POSIX calls. Each test builds its own data; the count of key
// derivations is a running total and is compared by difference.
HostItem host(std::string id, std::int64_t updated_at = 0) {
  HostItem h;
  h.id = std::move(id);
  h.name = "name-" + h.id;
  h.hostname = "example.test";
  h.username = "u";
  h.updated_at = updated_at;
  return h;
}

// The time has no default because merging turns on it. The key does have one: rows that give no
// key end up with "aa" in their expected pairs.
protocol::BrisleP2pNodeConfig node(std::string id, std::int64_t updated_at, std::string pubkey = "aa") {
  protocol::BrisleP2pNodeConfig n;
  n.id = std::move(id);
  n.name = "n";
  n.server_pubkey_hex = std::move(pubkey);
  n.updated_at = updated_at;
  return n;
}

// The text holds just the two members an envelope can't do without; the failing table in the next
// test shows that leaving out either one throws.
TEST(SyncRecords, MinimalEnvelopeTakesEveryDefault) {
  const auto e = read_envelope_json(R"({"device_id":"D1","snapshot":{}})");
  EXPECT_EQ(e.envelope_version, 1);
  EXPECT_EQ(e.device_id, "D1");
  EXPECT_EQ(e.device_name, "");
  EXPECT_EQ(e.platform, "unknown");
  EXPECT_EQ(e.updated_at, 0);
  EXPECT_EQ(e.snapshot, SyncSnapshot{});
  // Absent themes and default themes are two different states: the writer leaves out the first,
  // and the content hash tells them apart.
  EXPECT_FALSE(e.themes);
  EXPECT_TRUE(e.encrypted_credentials.empty());
  // Null reads as absent; an empty themes object reads as the built-in appearance.
  EXPECT_FALSE(read_envelope_json(R"({"device_id":"D","snapshot":{},"themes":null,"device_name":null})").themes);
  // The unknown member holds a list, so the reader must pass over it whatever its type instead of
  // failing.
  const auto themed = read_envelope_json(R"({"device_id":"D","snapshot":{},"themes":{},"extra_key":[1]})");
  ASSERT_TRUE(themed.themes);
  EXPECT_EQ(*themed.themes, SyncThemePayload{});
  EXPECT_EQ(themed.themes->font_name, TerminalTheme::kDefaultFontName);
}

// Reading is all or nothing: a fault deep inside one list element throws for the envelope, and the
// good elements beside it are not returned.
TEST(SyncRecords, WrongTypesAndPartialListsFailTheWholeEnvelope) {
  // A record that reads well by itself, as the size check after the loop proves. Rows that put it
  // beside a broken one, or change one number in it, therefore fail for that fault alone.
  const std::string cred =
      R"({"ref_id":"r","updated_at":1,"kdf":"pbkdf2-hmac-sha256","iterations":210000,"salt_base64":"","nonce_base64":"","ciphertext_base64":"","tag_base64":""})";
  struct Case {
    const char* why;
    std::string text;
  };
  // The rows on envelope members spoil one thing each, so a throw points at that thing. The
  // iterations row is made from the good record by replacing the six characters "210000" with
  // "-1", which gives a number of the right kind but out of range.
  const Case failing[] = {
      {"no device id", R"({"snapshot":{}})"},
      {"no snapshot", R"({"device_id":"D"})"},
      {"null snapshot", R"({"device_id":"D","snapshot":null})"},
      {"null device id", R"({"device_id":null,"snapshot":{}})"},
      {"number as name", R"({"device_id":"D","snapshot":{},"device_name":5})"},
      {"fractional time", R"({"device_id":"D","snapshot":{},"updated_at":1.5})"},
      {"negative schema", R"({"device_id":"D","snapshot":{"schema_version":-1}})"},
      {"entity type case",
       R"({"device_id":"D","snapshot":{"tombstones":[{"entity_type":"Host","entity_id":"h","deleted_at":1}]}})"},
      {"theme tombstone without time", R"({"device_id":"D","snapshot":{},"themes":{"tombstones":[{"theme_id":"t"}]}})"},
      {"one bad credential",
       R"({"device_id":"D","snapshot":{},"encrypted_credentials":[)" + cred + R"(,{"ref_id":"x"}]})"},
      {"credential iterations negative", R"({"device_id":"D","snapshot":{},"encrypted_credentials":[)" +
                                             std::string(cred).replace(cred.find("210000"), 6, "-1") + "]}"},
      {"not an object", "[]"},
      {"not json", "{"},
  };
  // Text that isn't JSON must raise the same exception type as a wrong member, so one catch covers
  // both. The reason is streamed to name the row that failed.
  for (const auto& c : failing) EXPECT_THROW(read_envelope_json(c.text), SyncRecordError) << c.why;
  EXPECT_EQ(read_envelope_json(R"({"device_id":"D","snapshot":{},"encrypted_credentials":[)" + cred + "]}")
                .encrypted_credentials.size(),
            1u);
  // A whole number is a font size.
  EXPECT_EQ(read_theme_payload_json(R"({"font_size":14})").font_size, 14.0);
}

TEST(SyncRecords, WritersSortKeysAndLeaveOutWhatIsAbsent) {
  RemoteSyncEnvelope e;
  e.device_id = "D";
  // The hosts go in as b, a on purpose. Only object keys are sorted on writing; list order has to
  // survive, or the read-back comparison below would fail, since snapshot equality depends on
  // order.
  e.snapshot.hosts = {host("b"), host("a")};
  // A time is set without its mode. The two are written independently, so the text must hold the
  // time and no key for the mode.
  e.snapshot.sorvane_mode_updated_at = 7;
  const std::string text = write_envelope_json(e);
  EXPECT_EQ(text.find("\"themes\""), std::string::npos);
  EXPECT_EQ(text.find("\"sorvane_mode\""), std::string::npos);
  EXPECT_NE(text.find("\"sorvane_mode_updated_at\":7"), std::string::npos);
  // Keys in order at the top level.
  const auto v = json::parse_strict(text);
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // Looks at positions in the text itself, so the order is checked without relying on how the
  // parsed value iterates over its members.
  EXPECT_LT(text.find("\"device_id\""), text.find("\"snapshot\""));
  EXPECT_EQ(read_envelope_json(text), e);
  e.themes = SyncThemePayload{};
  e.themes->custom_theme_updated_at = {{"z", 2}, {"a", 1}};
  // The flag picks another way of writing; whichever is used, the text has to read back to an
  // equal envelope.
  EXPECT_EQ(read_envelope_json(write_envelope_json(e, true)), e);
  // Keys a record does not know are not written back.
  EXPECT_EQ(write_envelope_json(read_envelope_json(R"({"device_id":"D","snapshot":{},"later":1})")).find("later"),
            std::string::npos);
}

TEST(SyncRecords, EqualityHashingAndReports) {
  // Hosts are compared as a sequence, so the same two in another order are unequal, while the
  // theme times below compare by key. Code that wants to ignore host order can't use this equality
  // and needs the content hash.
  SyncSnapshot a, b;
  a.hosts = {host("1"), host("2")};
  b.hosts = {host("2"), host("1")};
  EXPECT_NE(a, b);
  SyncThemePayload p, q;
  p.custom_theme_updated_at = {{"x", 1}, {"y", 2}};
  q.custom_theme_updated_at = {{"y", 2}, {"x", 1}};
  EXPECT_EQ(p, q);
  const SyncTombstone t1{SyncEntityType::Host, "h", 1}, t2{SyncEntityType::Host, "h", 2};
  EXPECT_NE(t1, t2);
  // Equal tombstones must hash alike, or the unordered containers would keep duplicates. In the
  // set below, two equal entries collapse and the one with another time stays, which leaves 2.
  EXPECT_EQ(std::hash<SyncTombstone>{}(t1), std::hash<SyncTombstone>{}(SyncTombstone{SyncEntityType::Host, "h", 1}));
  std::unordered_set<SyncThemeTombstone> set{{"t", 1}, {"t", 1}, {"t", 2}};
  EXPECT_EQ(set.size(), 2u);

  SyncMergeReport r = read_merge_report_json("{}");
  EXPECT_EQ(r, SyncMergeReport{});
  SyncMergeReport two, three;
  two.hosts_applied = 2;
  three.hosts_applied = 3;
  // The second report is added into the first, in place: 2 + 3 gives 5.
  accumulate(two, three);
  EXPECT_EQ(two.hosts_applied, 5u);
  SyncMergeReport mixed;
  mixed.conflicts_resolved = 4;
  mixed.skipped_older = 7;
  mixed.hosts_applied = 1;
  // Only items that were applied count. The 4 resolved conflicts and 7 skipped items are left out,
  // so the total is 1.
  EXPECT_EQ(total_applied(mixed), 1u);
  EXPECT_THROW(read_merge_report_json(R"({"folders_applied":-1})"), SyncRecordError);
}

// The base hash is taken once, then compared with variants: first a snapshot that differs just in
// export time and order, then variants with one real change each.
TEST(SyncRecords, ContentHashIgnoresExportTimeAndOrderButNotContent) {
  SyncSnapshot s;
  s.exported_at = 1;
  s.hosts = {host("a"), host("b")};
  s.tombstones = {{SyncEntityType::Host, "x", 1}, {SyncEntityType::Folder, "y", 1}};
  SyncEncryptedCredentialRecord c1, c2;
  c1.ref_id = "r1";
  c2.ref_id = "r2";
  const auto base = compute_content_hash(s, std::nullopt, {c1, c2});
  EXPECT_EQ(base.size(), 32u);
  SyncSnapshot reordered = s;
  reordered.exported_at = 99;
  std::swap(reordered.hosts[0], reordered.hosts[1]);
  std::swap(reordered.tombstones[0], reordered.tombstones[1]);
  // The credentials are swapped as well as hosts and tombstones, so the order of all three lists
  // must drop out of the hash.
  EXPECT_EQ(compute_content_hash(reordered, std::nullopt, {c2, c1}), base);
  SyncSnapshot changed = s;
  changed.hosts[0].name = "renamed";
  EXPECT_NE(compute_content_hash(changed, std::nullopt, {c1, c2}), base);
  // Passing a default theme payload must change the hash: having themes with default values is not
  // the same content as having none.
  EXPECT_NE(compute_content_hash(s, SyncThemePayload{}, {c1, c2}), base);
  EXPECT_NE(compute_content_hash(s, std::nullopt, {c1}), base);
}

TEST(SyncSanitiser, TwiceIsOnceAndEphemeralsStayHome) {
  SyncSnapshot s;
  HostItem eph = host("__ephemeral_1");
  HostItem saved = host("h1");
  saved.mcp_enabled = true;
  // Puts a token next to a harmless setting inside a nested object, and an unrelated key outside
  // it, so the test can tell removing one member from wiping the whole object.
  saved.extra = nlohmann::json{{"rdp", {{"load_balance_info", "lb"}, {"gateway_access_token", "tok"}}}, {"k", 1}};
  s.hosts = {eph, saved};
  PortForwardItem pf;
  pf.id = "pf";
  // This rule has no ephemeral mark of its own; it goes because the host it refers to goes.
  pf.host_id = "__ephemeral_1";
  s.port_forwards = {pf};
  // The same id prefix under two entity types. It marks an ephemeral only for hosts, so the quick
  // command's tombstone has to stay.
  s.tombstones = {{SyncEntityType::Host, "__ephemeral_1", 1}, {SyncEntityType::QuickCommand, "__ephemeral_2", 1}};
  auto builtin = node("ostrel-builtin", 1);
  // The built-in node is recognised after trimming and without regard to case, so this spelling
  // must be dropped like the plain one.
  auto spaced = node(" OSTREL-BUILTIN ", 1);
  auto keyed = node("n1", 1);
  keyed.has_access_key = true;
  // Spaces count as no reference. As the node says it has an access key, the sanitiser fills in a
  // reference made from the id: "brisle-p2p:" and "n1".
  keyed.keychain_ref = "   ";
  // The token comes first in the query, so cutting it must also mend the separators:
  // "?token=abc&region=eu" becomes "?region=eu", not "?&region=eu".
  keyed.wss_url = "wss://hub.test/ws?token=abc&region=eu";
  s.brisle_p2p_nodes = {builtin, spaced, keyed};
  const auto once = sanitized_for_cross_device_sync(s);
  // A second pass must find nothing more to change, so a snapshot that was already sanitised can
  // be sanitised again without looking different.
  EXPECT_EQ(sanitized_for_cross_device_sync(once), once);
  ASSERT_EQ(once.hosts.size(), 1u);
  EXPECT_FALSE(once.hosts[0].mcp_enabled);
  EXPECT_EQ(once.hosts[0].extra["k"], 1);
  // Passes if the token is missing or null. The test for presence comes first, so the lookup is
  // not made for a key that isn't there.
  EXPECT_FALSE(once.hosts[0].extra["rdp"].contains("gateway_access_token") &&
               !once.hosts[0].extra["rdp"]["gateway_access_token"].is_null());
  EXPECT_TRUE(once.port_forwards.empty());
  ASSERT_EQ(once.tombstones.size(), 1u);
  EXPECT_EQ(once.tombstones[0].entity_type, SyncEntityType::QuickCommand);
  ASSERT_EQ(once.brisle_p2p_nodes.size(), 1u);
  EXPECT_EQ(once.brisle_p2p_nodes[0].keychain_ref, "brisle-p2p:n1");
  EXPECT_EQ(once.brisle_p2p_nodes[0].wss_url, "wss://hub.test/ws?region=eu");
}

TEST(SyncSanitiser, NodeMergeTable) {
  using Nodes = std::vector<protocol::BrisleP2pNodeConfig>;
  // Reduces each node to its id and key and keeps the order, so one comparison shows both which
  // copy won and how the result is sorted.
  auto ids = [](const Nodes& nodes) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& n : nodes) out.emplace_back(n.id, n.server_pubkey_hex);
    return out;
  };
  using P = std::vector<std::pair<std::string, std::string>>;
  const std::vector<protocol::SyncTombstone> none;
  const std::vector<protocol::SyncTombstone> gone_at_100{{SyncEntityType::BrisleP2pNode, "A", 100}};
  struct Case {
    const char* why;
    Nodes local, remote;
    std::vector<protocol::SyncTombstone> tombstones;
    P expected;
  };
  // Newer time wins, and on equal times the greater key wins: "b" against "c" gives "c", whichever
  // side holds it, so two devices merging in opposite directions agree. Against a tombstone at
  // 100, a local node of time 100 stays but a remote one of the same time goes; at 101 the remote
  // one survives. Ids are case-sensitive and sort by byte, so "B" and "b" are two nodes and "B"
  // comes first.
  const Case cases[] = {
      {"newer remote wins", {node("A", 100, "l")}, {node("A", 200, "r")}, none, P{{"A", "r"}}},
      {"equal time, greater key wins", {node("A", 100, "b")}, {node("A", 100, "c")}, none, P{{"A", "c"}}},
      {"equal time, smaller key loses", {node("A", 100, "b")}, {node("A", 100, "a")}, none, P{{"A", "b"}}},
      {"tombstone equal keeps local", {node("A", 100, "l")}, {}, gone_at_100, P{{"A", "l"}}},
      {"tombstone equal drops remote", {}, {node("A", 100, "r")}, gone_at_100, P{}},
      {"remote newer than tombstone", {}, {node("A", 101, "r")}, gone_at_100, P{{"A", "r"}}},
      {"sorted by id", {node("b", 1), node("a", 1)}, {node("c", 1)}, none, P{{"a", "aa"}, {"b", "aa"}, {"c", "aa"}}},
      {"upper case first", {node("b", 1)}, {node("B", 1)}, none, P{{"B", "aa"}, {"b", "aa"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ids(merge_brisle_p2p_nodes(c.local, c.remote, c.tombstones)), c.expected) << c.why;
}

TEST(SyncSettings, DecodingStorageAndTexts) {
  const auto empty = FolderSyncSettings::from_json("{}");
  EXPECT_FALSE(empty.is_enabled);
  EXPECT_EQ(empty.preferred_transport, SyncTransportPreference::LocalFolder);
  EXPECT_FALSE(empty.custom_folder_path);
  EXPECT_TRUE(empty.sync_themes);
  EXPECT_FALSE(empty.sync_credentials_e2ee);
  // With no id in the record a fresh one is made. 36 characters is the length of a UUID in its
  // hyphenated form, and the next check wants its letters in upper case.
  EXPECT_EQ(empty.device_id.size(), 36u);
  EXPECT_EQ(empty.device_id, [&] {
    std::string up = empty.device_id;
    for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return up;
  }());
  // A blank id is treated like a missing one, and a real one is trimmed, so " abc " and "abc" name
  // the same device.
  EXPECT_EQ(FolderSyncSettings::from_json(R"({"device_id":"  "})").device_id.size(), 36u);
  EXPECT_EQ(FolderSyncSettings::from_json(R"({"device_id":" abc "})").device_id, "abc");
  EXPECT_EQ(FolderSyncSettings::from_json(R"({"device_name":"  "})").device_name,
            FolderSyncSettings::default_device_name());
  EXPECT_TRUE(FolderSyncSettings::from_json(R"({"sync_themes":null})").sync_themes);
  // An unknown transport name or a value of the wrong type throws here. It is load, further down,
  // that turns such a failure into defaults.
  EXPECT_THROW(FolderSyncSettings::from_json(R"({"preferred_transport":"CloudKit"})"), std::exception);
  EXPECT_THROW(FolderSyncSettings::from_json(R"({"is_enabled":"yes"})"), std::exception);
  // This stored name still decodes, but to a transport marked unavailable, so a record that holds
  // it keeps its other settings instead of being thrown away.
  EXPECT_EQ(FolderSyncSettings::from_json(R"({"preferred_transport":"cloud_kit"})").preferred_transport,
            SyncTransportPreference::UnavailableDatabase);
  EXPECT_EQ(empty.to_json().find("custom_folder_path"), std::string::npos);

  // An unreadable record is replaced by fresh defaults, a new device id included.
  InMemorySettings defaults;
  // The id in this record is readable, but one bad member discards the record as a whole; nothing
  // is salvaged from it.
  defaults.set_data(FolderSyncSettings::kDefaultsKey, R"({"preferred_transport":"nope","device_id":"OLD"})");
  const auto loaded = FolderSyncSettings::load(defaults);
  EXPECT_NE(loaded.device_id, "OLD");
  // The fresh settings must also be stored. Without that, the record would stay unreadable and
  // each load would make up another device id.
  EXPECT_EQ(FolderSyncSettings::from_json(*defaults.data(FolderSyncSettings::kDefaultsKey)), loaded);

  // The first name that isn't blank after trimming is used, and "Linux" stands in when neither
  // argument gives one.
  EXPECT_EQ(FolderSyncSettings::default_device_name_from("", " "), "Linux");
  EXPECT_EQ(FolderSyncSettings::default_device_name_from(std::nullopt, " box "), "box");
  EXPECT_EQ(FolderSyncSettings::default_device_name_from(" Ada's laptop ", "box"), "Ada's laptop");
  EXPECT_EQ(SyncRuntimeState::syncing().status_label(), "Syncing...");
  EXPECT_FALSE(SyncRuntimeState::error("x").last_summary());
  SyncMergeSummary summary;
  summary.assets_applied = 3;
  summary.themes_applied = 2;
  summary.credentials_decrypted = 1;
  summary.credentials_skipped_locked = 4;
  // Adds assets, themes and decrypted credentials: 3 + 2 + 1 = 6. The 4 credentials skipped as
  // locked were not applied and don't count.
  EXPECT_EQ(summary.total_items_applied(), 6);
  EXPECT_TRUE(SyncRuntimeState::synced({}, summary).last_synced_at());
}

TEST(SyncTransportRules, DeviceKeys) {
  // The mapping loses information: two different ids can end up with one key, so a key alone
  // doesn't prove which device it came from.
  EXPECT_EQ(sanitized_device_key("a b"), sanitized_device_key("a_b"));
  EXPECT_EQ(sanitized_device_key(std::string(200, 'x')), std::string(96, 'x'));
  EXPECT_EQ(sanitized_device_key(""), "unknown");
  // The letter is two bytes in UTF-8 but gives one underscore, so replacement works by character
  // and not by byte.
  EXPECT_EQ(sanitized_device_key("é"), "_");
  // Dots and slashes are replaced too, so a key can't climb out of a folder or bring its own
  // extension: "../" becomes "___" and the later dot "_".
  EXPECT_EQ(sanitized_device_key("../x.json"), "___x_json");
}

// ---- sealing ---------------------------------------------------------------------------------------

using sync_secrets::secret;

// Runs one command of the python script. The input goes in by shell redirection because a pipe
// opened for reading carries just the output. The command is part of a shell line, so callers must
// quote phrases that contain spaces.
struct Oracle {
  static std::string run(const std::string& command, const std::string& input = {}) {
    // Tests run as parallel processes: each needs its own input file.
    std::string in = testing::TempDir() + "sync-oracle-in-XXXXXX";
    // mkstemp replaces the X characters in the string itself, so from here on it holds the real
    // file name. The file is then closed and reopened by name for writing.
    const int fd = ::mkstemp(in.data());
    if (fd < 0) return "ERROR mkstemp";
    ::close(fd);
    { std::ofstream(in) << input; }
    const std::string full = "python3 " QUARRIN_SYNC_CRYPTO_ORACLE " " + command + " < " + in;
    FILE* p = ::popen(full.c_str(), "r");
    std::string out;
    std::array<char, 4096> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), p)) out.append(buffer.data(), n);
    ::pclose(p);
    // Comes after pclose, which waits for the script to end, so the file isn't removed while it
    // may still be needed.
    std::remove(in.c_str());
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
};

TEST(SyncCrypto, AgreesWithAnIndependentImplementationBothWays) {
  // Ours sealed, theirs opens; theirs sealed, ours opens.
  const auto mine = SyncCredentialCrypto::encrypt(secret("hunter2"), "host-ref", "pass phrase", 1234,
                                                  SyncCredentialCrypto::kMinAcceptedIterations);
  // The exact text matters: a credential without a passphrase must seal no such member, not even
  // as null.
  EXPECT_EQ(Oracle::run("open 'pass phrase'", write_credential_record_json(mine)), R"({"password":"hunter2"})");
  EXPECT_EQ(Oracle::run("open 'wrong'", write_credential_record_json(mine)), "ERROR InvalidTag");
  const std::string theirs =
      Oracle::run(R"(seal 'pass phrase' host-ref 99 100000 '{"password":"s3cret","passphrase":"k"}')");
  const auto record = read_credential_record_json(theirs);
  const auto opened = SyncCredentialCrypto::decrypt(record, "pass phrase");
  EXPECT_EQ(opened.password->view(), "s3cret");
  EXPECT_EQ(opened.passphrase->view(), "k");
  // The name written by the other side must match to the letter, since decrypting refuses the same
  // name in upper case.
  EXPECT_EQ(record.kdf, SyncCredentialCrypto::kKdfAlgorithm);
}

// The envelope's signature: made here, checked by the other implementation and the other way
// round; it covers every member as written (a later build's too), and a reader that knows no
// signature reads the envelope's other members the same with or without it.
TEST(SyncEnvelopeSignature, AgreesWithAnIndependentImplementationAndCoversTheWholeText) {
  constexpr auto kIterations = SyncCredentialCrypto::kMinAcceptedIterations;
  RemoteSyncEnvelope e;
  e.device_id = "laptop";
  // Letters outside ASCII here and a fractional font size below are where two JSON writers most
  // easily differ. The signature agrees only if both sides reach the same bytes for them.
  e.device_name = "Laptöp \u00B7 home";
  e.updated_at = 1'700'000'000'123;
  e.snapshot.hosts.resize(1);
  e.snapshot.hosts[0].id = "web";
  e.snapshot.hosts[0].hostname = "web.example";
  e.themes = SyncThemePayload{};
  e.themes->font_size = 13.5;
  // Written before the signature is set, to compare later: signing may add its own member and must
  // leave the others as they were.
  const std::string unsigned_text = write_envelope_json(e, true);
  const auto key = SyncEnvelopeSigning::new_key("pass phrase", kIterations);
  e.auth = SyncEnvelopeSigning::sign(e, key);
  const std::string signed_text = write_envelope_json(e, true);
  // A reader that knows no "envelope_auth" reads the same envelope.
  json::Value stripped = json::parse_strict(signed_text);
  stripped.erase("envelope_auth");
  EXPECT_EQ(stripped, json::parse_strict(unsigned_text));
  EXPECT_EQ(Oracle::run("check-envelope 'pass phrase'", signed_text), "VALID");
  EXPECT_EQ(Oracle::run("check-envelope 'other words'", signed_text), "MISMATCH");

  const RemoteSyncEnvelope read = read_envelope_json(signed_text);
  ASSERT_TRUE(read.auth);
  EXPECT_EQ(read, e);
  // The signature carries what is needed to derive its key again, so the receiver has to know
  // nothing but the passphrase.
  const auto parameters = SyncEnvelopeSigning::key_parameters(*read.auth);
  ASSERT_TRUE(parameters);
  EXPECT_EQ(SyncEnvelopeSigning::check(
                read, SyncEnvelopeSigning::derive("pass phrase", parameters->first, parameters->second)),
            SyncEnvelopeCheck::Valid);
  // A wrong passphrase is an ordinary result here, not an exception as it is when decrypting a
  // credential.
  EXPECT_EQ(SyncEnvelopeSigning::check(
                read, SyncEnvelopeSigning::derive("other words", parameters->first, parameters->second)),
            SyncEnvelopeCheck::Mismatch);

  // Signed elsewhere, with a member this build does not know: valid here, and any change after it
  // (that member included) is not.
  json::Value later = json::parse_strict(unsigned_text);
  // Added to the parsed JSON because the envelope type has no field for it.
  later["later_field"] = json::Value::object({{"note", "kept"}});
  const std::string theirs = Oracle::run("sign-envelope 'pass phrase' 100000", later.dump());
  // The check is given only the envelope as read, yet has to notice a change in a member without a
  // field. Reading must therefore keep that member for the check; writing the envelope out again
  // would not do, because unknown keys are dropped. The text has to carry a supported signature,
  // since both optionals are used without a test.
  auto check = [&](const std::string& text, std::string_view passphrase) {
    const RemoteSyncEnvelope r = read_envelope_json(text);
    const auto p = SyncEnvelopeSigning::key_parameters(*r.auth);
    return SyncEnvelopeSigning::check(r, SyncEnvelopeSigning::derive(passphrase, p->first, p->second));
  };
  EXPECT_EQ(check(theirs, "pass phrase"), SyncEnvelopeCheck::Valid);
  json::Value changed = json::parse_strict(theirs);
  changed["later_field"]["note"] = "changed";
  EXPECT_EQ(check(changed.dump(), "pass phrase"), SyncEnvelopeCheck::Mismatch);
  // Starts again from the signed text, so this mismatch comes from the host name alone and not
  // from the change before it.
  changed = json::parse_strict(theirs);
  changed["snapshot"]["hosts"][0]["hostname"] = "evil.example";
  EXPECT_EQ(check(changed.dump(), "pass phrase"), SyncEnvelopeCheck::Mismatch);

  // No signature, and one this build cannot check: an "envelope_auth" of another shape still
  // reads (as an empty one), so the envelope is reported rather than silently skipped.
  const auto any_key = SyncEnvelopeSigning::new_key("pass phrase", kIterations);
  EXPECT_EQ(SyncEnvelopeSigning::check(read_envelope_json(unsigned_text), any_key), SyncEnvelopeCheck::Unsigned);
  for (const char* auth : {R"("v2")", R"({"kdf":"argon2id","iterations":3})", R"({"mac":"hmac-sha256"})"}) {
    json::Value odd = json::parse_strict(signed_text);
    odd["envelope_auth"] = json::parse_strict(auth);
    const RemoteSyncEnvelope r = read_envelope_json(odd.dump());
    // The signature must be present, even if empty: that is what keeps Unsupported apart from
    // Unsigned.
    ASSERT_TRUE(r.auth) << auth;
    EXPECT_FALSE(SyncEnvelopeSigning::key_parameters(*r.auth)) << auth;
    EXPECT_EQ(SyncEnvelopeSigning::check(r, any_key), SyncEnvelopeCheck::Unsupported) << auth;
  }
}

// Runs the call and returns the kind of its error. If nothing is thrown, it records a failure and
// returns a kind that no caller here expects. Exceptions of another type pass through and fail the
// test.
template <class F>
SyncCryptoError::Kind failure(F&& f) {
  try {
    f();
  } catch (const SyncCryptoError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no SyncCryptoError";
  return SyncCryptoError::Kind::EncodingFailed;
}

TEST(SyncCrypto, RefusalsAndTheirOrder) {
  using K = SyncCryptoError::Kind;
  const auto s = secret("pw");
  constexpr auto kMin = SyncCredentialCrypto::kMinAcceptedIterations;
  // Bounds are inclusive in both directions.
  for (std::uint32_t n : {kMin, SyncCredentialCrypto::kMaxAcceptedIterations}) {
    auto r = SyncCredentialCrypto::encrypt(s, "r", "p", 5, n);
    EXPECT_EQ(SyncCredentialCrypto::decrypt(r, "p").password->view(), "pw");
  }
  for (std::uint32_t n : {kMin - 1, SyncCredentialCrypto::kMaxAcceptedIterations + 1}) {
    // Caught by hand because the payload is checked as well as the kind: it holds the refused
    // count as text.
    try {
      SyncCredentialCrypto::encrypt(s, "r", "p", 5, n);
      ADD_FAILURE();
    } catch (const SyncCryptoError& e) {
      EXPECT_EQ(e.kind(), K::InvalidIterations);
      EXPECT_EQ(e.payload(), std::to_string(n));
    }
  }
  EXPECT_EQ(failure([&] { SyncCredentialCrypto::encrypt(s, "r", "", 1, kMin); }), K::EmptyPassphrase);
  // A ref id of spaces is refused, though a passphrase of spaces is accepted below.
  EXPECT_EQ(failure([&] { SyncCredentialCrypto::encrypt(s, "  ", "p", 1, kMin); }), K::EmptyRefId);
  const auto sealed = SyncCredentialCrypto::encrypt(s, " r ", "   ", 1000, kMin);  // spaces are a passphrase
  // Blanks matter only for the test for emptiness; the ref id is kept as given, not trimmed.
  EXPECT_EQ(sealed.ref_id, " r ");
  EXPECT_EQ(SyncCredentialCrypto::decrypt(sealed, "   ").password->view(), "pw");

  // Each change is made to a new copy of the sealed record, so a refusal is due to that change and
  // to none before it.
  auto tampered = [&](auto change) {
    auto r = sealed;
    change(r);
    return failure([&] { SyncCredentialCrypto::decrypt(r, "   "); });
  };
  // Encodes n bytes, so the lengths below are those of the decoded values: the text is good base64
  // and only its size is wrong.
  auto b64 = [](std::size_t n) { return sync_base64_encode(std::string(n, 'x')); };
  // The ref id is readable in the record but bound to the sealed data. Even trimming " r " to "r"
  // makes it fail to open, so a secret can't be moved to another entry.
  EXPECT_EQ(tampered([](auto& r) { r.ref_id = "r"; }), K::DecryptionFailed);
  // A replay: an older sealed secret offered with a raised time.
  EXPECT_EQ(tampered([](auto& r) { r.updated_at = 2000; }), K::DecryptionFailed);
  EXPECT_EQ(tampered([](auto& r) { r.kdf = "PBKDF2-HMAC-SHA256"; }), K::UnsupportedKdf);
  // A salt of 15 bytes is refused as badly encoded, while one of 20 gets through and fails later
  // because it derives another key. The nonce and the tag are stricter: one of 16 and one of 12
  // bytes are both turned down.
  EXPECT_EQ(tampered([&](auto& r) { r.salt_base64 = b64(15); }), K::InvalidCiphertextEncoding);
  EXPECT_EQ(tampered([&](auto& r) { r.salt_base64 = b64(20); }), K::DecryptionFailed);  // accepted, wrong key
  EXPECT_EQ(tampered([&](auto& r) { r.nonce_base64 = b64(16); }), K::InvalidCiphertextEncoding);
  EXPECT_EQ(tampered([&](auto& r) { r.tag_base64 = b64(12); }), K::InvalidCiphertextEncoding);
  // Decoding is strict, so even a line break at the end is refused instead of skipped.
  EXPECT_EQ(tampered([](auto& r) { r.tag_base64 += "\n"; }), K::InvalidCiphertextEncoding);
  EXPECT_EQ(failure([&] { SyncCredentialCrypto::decrypt(sealed, "wrong"); }), K::DecryptionFailed);
  // One message names both causes, because a failed authentication can't tell a wrong passphrase
  // from changed data.
  EXPECT_EQ(std::string(SyncCryptoError::decryption_failed().what()),
            "Failed to decrypt credential record (incorrect passphrase or tampered payload)");
}

TEST(SyncCrypto, FreshSaltsAndKeptKeys) {
  const auto s = secret("pw");
  const auto before = SyncCredentialCrypto::derivation_count();
  SyncSealingKey key;
  // The last argument receives the derived key, so that the secret can be sealed again without the
  // passphrase.
  const auto a = SyncCredentialCrypto::encrypt(s, "r", "p", 1, 100000, &key);
  const auto b = SyncCredentialCrypto::encrypt(s, "r", "p", 1, 100000);
  EXPECT_NE(a.salt_base64, b.salt_base64);
  EXPECT_NE(a.nonce_base64, b.nonce_base64);
  EXPECT_EQ(SyncCredentialCrypto::derivation_count() - before, 2u);
  // A re-seal with a newer time derives nothing and opens with the passphrase.
  const auto raised = SyncCredentialCrypto::reseal(s, "r", key, 50);
  EXPECT_EQ(SyncCredentialCrypto::derivation_count() - before, 2u);
  // The kept key belongs to this salt. With a new salt in the record, the passphrase would derive
  // a different key and the record would not open.
  EXPECT_EQ(raised.salt_base64, a.salt_base64);
  EXPECT_EQ(raised.updated_at, 50);
  EXPECT_EQ(SyncCredentialCrypto::decrypt(raised, "p").password->view(), "pw");
  // An empty credential seals to "{}".
  EXPECT_EQ(Oracle::run("open p", write_credential_record_json(SyncCredentialCrypto::encrypt({}, "r", "p", 1, 100000))),
            "{}");
}

// A name from another device that cannot be told apart from a different host's name on screen is
// left out; the user's own spellings stay, in any script, and so do names written the same.
TEST(SyncLookAlikeNames, ANameImitatingAnotherHostsIsLeftOutAndOwnSpellingsStay) {
  // Not const, because the call below adds the names it keeps to this list.
  std::vector<NamedHost> here{{"a", "prod-db"}, {"w", "web"}, {"z", "\u751F\u4EA7\u5E93"}};
  struct Case {
    std::string id, name;
    bool kept;
  };
  // Order matters, as each name is also compared with those kept before it: "dbl" is refused only
  // because "db1" precedes it, and the last row needs the second "web" near the top.
  const Case cases[] = {
      {"a", "prod-db", true},                // the host itself, unchanged
      {"w2", "web", true},                   // the same name written the same: a second "web"
      {"n1", "pr\u043Ed-db", false},         // Cyrillic o
      {"n2", "prod-db\u200B", false},        // a zero-width space at the end
      {"n3", "prod\u2011db", false},         // a non-breaking hyphen
      {"n4", "pr\u00ADod-db", false},        // a soft hyphen inside
      {"n5", "Prod-DB", true},               // other letters, visibly
      {"n6", "\u751F\u4EA7\u5E93 2", true},  // a name in Chinese beside another
      {"n7", "db1", true},                   // new in this snapshot ...
      {"n8", "dbl", false},                  // ... and one that imitates it
      {"w", "w\u0435b", true},               // a host renamed to look like its own old name
      {"n10", "prod-db ", false},            // a space at the end, which a row does not show
      {"n11", "\u00A0prod-db", false},       // a no-break space in front
      {"n12", "prod-db\u2800", false},       // a blank braille cell at the end
      {"n13", "web  \u3000", false},         // the second "web" above, with blanks after it
  };
  SyncSnapshot s;
  for (const auto& c : cases) {
    HostItem h = host(c.id);
    h.name = c.name;
    s.hosts.push_back(h);
  }
  // Refused hosts are taken out of the snapshot itself; what comes back is the list of refusals
  // with their reasons.
  const auto refused = drop_look_alike_hosts(s, here);
  std::set<std::string> kept;
  for (const auto& h : s.hosts) kept.insert(h.id);
  for (const auto& c : cases) EXPECT_EQ(kept.count(c.id) == 1, c.kept) << c.id;
  ASSERT_EQ(refused.size(), 9u);
  // The reason quotes the name being imitated, not the refused one, which would look the same on
  // screen. Refusals keep the order of the hosts, so index 4 is "dbl", after the four imitations
  // of "prod-db".
  EXPECT_EQ(refused[0].reason, "Looks like the name of another host (\u201Cprod-db\u201D)");
  EXPECT_EQ(refused[4].reason, "Looks like the name of another host (\u201Cdb1\u201D)");
  // What was kept joins the names the next envelope is checked against.
  SyncSnapshot next;
  HostItem later = host("n9");
  // Spells "db1" followed by an invisible joiner. The starting list had nothing like it, so it can
  // be refused only if "db1" was added by the first call.
  later.name = "db\u0031\u200D";
  next.hosts.push_back(later);
  EXPECT_EQ(drop_look_alike_hosts(next, here).size(), 1u);
}

}  // namespace
}  // namespace quarrin::app
