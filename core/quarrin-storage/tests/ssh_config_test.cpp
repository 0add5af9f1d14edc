// The OpenSSH configuration parser (checked against `ssh -G` where OpenSSH and our precedence
// agree) and the import: hosts, jump links over single and multi-hop ProxyJump, folders and
// file errors.
#include <cstdlib>
#include <fstream>
#include <map>

#include "quarrin/storage/ssh_config.hpp"
#include "quarrin/testing/peers.hpp"
#include "test_util.hpp"

using namespace quarrin::storage;
using namespace quarrin::storage::testing;
using quarrin::protocol::AuthType;

namespace {

// The home directory defaults to nullopt, which leaves a leading tilde in key paths as written.
// "me" is the login name a host gets when nothing in the text sets User.
std::vector<ParsedSshHost> parse(std::string_view text, std::optional<std::string> home = std::nullopt) {
  return parse_ssh_config_internal(text, home, "me");
}

// Returns a reference into the caller's vector, so that vector must outlive the result. A missing
// alias throws, so a test fails with the alias in the message.
const ParsedSshHost& find(const std::vector<ParsedSshHost>& hosts, std::string_view alias) {
  for (const auto& h : hosts) {
    if (h.host.name == alias) return h;
  }
  throw std::runtime_error("no host " + std::string(alias));
}

// Joins the aliases in result order, so one comparison checks which hosts were found, their order
// and that none is repeated.
std::string names(const std::vector<ParsedSshHost>& hosts) {
  std::string out;
  for (const auto& h : hosts) out += (out.empty() ? "" : ",") + h.host.name;
  return out;
}

TEST(SshConfig, PrecedenceOfSections) {
  // File order and precedence are set against each other on purpose. For web, Port 8022 comes from
  // the last section yet beats the 2300 of the earlier "Host *". Within its own two sections the
  // first value wins, so HostName stays %h-int, expanded to web-int, and "ignored" is lost.
  auto hosts = parse(
      "User root\n"
      "Host *\n  User admin\n  Port 2300\n"
      "Host db-*\n  Port 2200\n"
      "Host web db\n  HostName %h-int\n"
      "Host app\n  User deploy\n"
      "Host db-main\n"
      "Host web\n  Port 8022\n  HostName ignored\n");
  // Hosts come in order of first appearance, and the patterns * and db-* yield none.
  EXPECT_EQ(names(hosts), "web,db,app,db-main");
  EXPECT_EQ(find(hosts, "web").host.hostname, "web-int");
  EXPECT_EQ(find(hosts, "web").host.port, 8022);  // an alias in two sections gathers both
  EXPECT_EQ(find(hosts, "db").host.hostname, "db-int");
  EXPECT_EQ(find(hosts, "app").host.username, "deploy");
  EXPECT_EQ(find(hosts, "web").host.username, "admin");  // catch-all beats the global line
  EXPECT_EQ(find(hosts, "db-main").host.port, 2200);     // wildcard beats catch-all
  EXPECT_EQ(find(hosts, "app").host.port, 2300);
  // A line before the first Host applies only where no section sets the value.
  EXPECT_EQ(parse("User root\nHost x\n")[0].host.username, "root");
  EXPECT_EQ(parse("Host x\n")[0].host.username, "me");
}

TEST(SshConfig, LinesKeywordsQuotesAndComments) {
  // The text starts with a UTF-8 byte order mark. Were it not stripped, the first keyword would
  // not read as Host and foo would be missing.
  auto hosts = parse(
      "\xEF\xBB\xBFHost foo # a comment\r\n"
      "  HOSTNAME=h1\r\n"
      "Host bar\n  hostname h1\n"
      "Host baz\n  HostName = h1\n"
      "Host \"my host\" 'it''s' \"has#hash\"\n  User \"quoted user\"\n"
      "Host q\n  IdentityFile \"~/.ssh/my key\"\n"
      "Host\n  Port 1\n"
      "Host *.example.com ?ingle !neg\n"
      "Host [bracket]\n");
  // Adjacent quoted pieces join into one word (its), and a # inside quotes is kept. Names with *
  // or ? and negated names are patterns, so they create no host, while square brackets are
  // literal.
  EXPECT_EQ(names(hosts), "foo,bar,baz,my host,its,has#hash,q,[bracket]");
  for (auto alias : {"foo", "bar", "baz"}) EXPECT_EQ(find(hosts, alias).host.hostname, "h1") << alias;
  EXPECT_EQ(find(hosts, "my host").host.username, "quoted user");
  EXPECT_EQ(find(hosts, "q").host.key_path, "~/.ssh/my key");
  // "Host" without a value does nothing: "Port 1" went to the previous section.
  EXPECT_EQ(find(hosts, "q").host.port, 1);
}

TEST(SshConfig, MatchSectionsAreSkipped) {
  auto hosts = parse(
      "Host a\n  User ua\n"
      "Match host a\n  User fromMatch\n  Port 99\n"
      "Host b\n  User ub\n"
      "Match\n  Port 42\n");
  EXPECT_EQ(find(hosts, "a").host.username, "ua");
  // 22 is the default port: the 99 belongs to the Match section and must not leak into the Host
  // section above it.
  EXPECT_EQ(find(hosts, "a").host.port, 22);
  EXPECT_EQ(find(hosts, "b").host.port, 42);  // a Match line without a value is itself ignored
}

TEST(SshConfig, ValuesAndTheirChecks) {
  // A value that fails its check is skipped as if the line were absent, so it does not use up the
  // "first value wins" slot. For a, the five bad ports fall through to 2222, and 3333 comes too
  // late.
  auto p = parse(
      "Host a\n Port 0\n Port 70000\n Port 22a\n Port -1\n Port +\n Port 2222\n Port 3333\n"
      "Host b\n Port +22\n ServerAliveInterval 0\n"
      "Host c\n ServerAliveInterval 4294967296\n ServerAliveInterval 4294967295\n"
      "Host d\n Port 00080\n");
  EXPECT_EQ(find(p, "a").host.port, 2222);
  EXPECT_EQ(find(p, "a").host.keepalive_sec, 30u);
  EXPECT_EQ(find(p, "b").host.port, 22);
  // An explicit 0 is kept and differs from an unset interval, which gives 30 as for host a.
  EXPECT_EQ(find(p, "b").host.keepalive_sec, 0u);
  // 4294967296 is one more than 32 unsigned bits can hold, so it is skipped and the next line, the
  // largest value that fits, is taken.
  EXPECT_EQ(find(p, "c").host.keepalive_sec, 4294967295u);
  EXPECT_EQ(find(p, "d").host.port, 80);

  auto ids = parse("Host own\n IdentityFile none\nHost other\nHost *\n IdentityFile ~/.ssh/id_ed25519\n",
                   std::string("/Users/u/"));
  // "none" counts as a set value: it blocks the key from "Host *" and leaves the host on agent
  // login.
  EXPECT_EQ(find(ids, "own").host.key_path, std::nullopt);
  EXPECT_EQ(find(ids, "own").host.auth_type, AuthType::Agent);
  EXPECT_EQ(find(ids, "other").host.key_path, "/Users/u/.ssh/id_ed25519");
  EXPECT_EQ(find(ids, "other").host.auth_type, AuthType::KeyFile);
  auto tilde = parse("Host a\n IdentityFile ~\nHost b\n IdentityFile ~bob/key\nHost c\n IdentityFile rel/key\n",
                     std::string("/Users/u//"));
  // All trailing slashes of the home directory are dropped. Only a bare ~ or ~/ is expanded; ~bob
  // and relative paths stay as written.
  EXPECT_EQ(find(tilde, "a").host.key_path, "/Users/u");
  EXPECT_EQ(find(tilde, "b").host.key_path, "~bob/key");
  EXPECT_EQ(find(tilde, "c").host.key_path, "rel/key");

  // The negated pattern keeps bastion out of the section, otherwise it would jump through itself.
  auto jump = parse("Host * !bastion\n ProxyJump bastion\nHost bastion\nHost app\n");
  EXPECT_EQ(find(jump, "bastion").proxy_jump, std::nullopt);
  EXPECT_EQ(find(jump, "app").proxy_jump, "bastion");
  EXPECT_EQ(find(jump, "app").host.extra, (nlohmann::json{{"proxy_jump", "bastion"}}));
  EXPECT_EQ(find(jump, "bastion").host.extra, nlohmann::json::object());
}

TEST(SshConfig, JumpTargets) {
  struct Case {
    std::string value;
    std::optional<std::string> last;
    // One entry per hop in connection order. An empty optional marks a hop without a usable host,
    // whereas an empty list means no jump at all.
    std::vector<std::optional<std::string>> hops;
  };
  // Blank pieces between commas are dropped, but "user@" remains as a hop without a host. The user
  // part ends at the last @. A suffix is cut off as a port only if it is numeric, so "host:ssh"
  // stays whole, and a bare address with several colons is not split.
  std::vector<Case> cases = {
      {"bastion", "bastion", {"bastion"}},
      {" jump1, u@jump2:2222 ", "jump2", {"jump1", "jump2"}},
      {"a,b, ,", "b", {"a", "b"}},
      {"NONE", std::nullopt, {}},
      {"", std::nullopt, {}},
      {"x,user@", std::nullopt, {"x", std::nullopt}},
      {"[::1]:22", "::1", {"::1"}},
      {"[]:22", std::nullopt, {std::nullopt}},
      {"fe80::1", "fe80::1", {"fe80::1"}},
      {"host:", "host:", {"host:"}},
      {"host:ssh", "host:ssh", {"host:ssh"}},
      {":22", std::nullopt, {std::nullopt}},
      {"a@b@c:+0", "c", {"c"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_immediate_jump_host(c.value), c.last) << c.value;
    EXPECT_EQ(jump_hop_hosts(c.value), c.hops) << c.value;
  }
}

// ---- OpenSSH as the oracle ---------------------------------------------------------------

std::map<std::string, std::string> ssh_g(const std::string& config, const std::string& alias) {
  // -G prints the resolved settings without connecting, and -F limits ssh to this file. Path and
  // alias stand in single quotes, so neither may contain one.
  std::string cmd = "ssh -G -F '" + config + "' '" + alias + "' </dev/null 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::map<std::string, std::string> out;
  if (!p) return out;
  char line[4096];
  while (fgets(line, sizeof line, p)) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    auto sp = l.find(' ');
    if (sp == std::string::npos) continue;
    out.emplace(l.substr(0, sp), l.substr(sp + 1));  // the first value of a key, as ssh uses it
  }
  pclose(p);
  return out;
}

TEST(SshConfig, AgreesWithOpenSsh) {
  QUARRIN_NEED_PEER(std::system("ssh -V >/dev/null 2>&1") != 0 ? "ssh is not installed" : "");
  // Explicit sections first, then wildcards, then the catch-all: where OpenSSH's "first value
  // in file order" and our section precedence give the same answer.
  const std::string text =
      "Host web db\n"
      "  HostName %h-int.example\n"
      "  Port=2222\n"
      "  IdentityFile \"~/.ssh/id web\"\n"
      "  ProxyJump ops@jump1:22,[::1]:2200\n"
      "Host \"gateway\" # the way in\n"
      "  hostname = gw.example\n"
      "  user admin\n"
      "  IdentityFile none\n"
      "  ProxyJump none\n"
      "Match host nomatch\n"
      "  Port 9999\n"
      "  User nobody\n"
      "Host db-*\n"
      "  Port 2200\n"
      "  User dbadmin\n"
      "Host db-main\n"
      "  HostName 10.0.0.5\n"
      "Host * !gateway\n"
      "  ProxyJump gateway\n"
      "Host *\n"
      "  User deploy\n"
      "  ServerAliveInterval 15\n";
  TempDir dir;
  std::string path = dir.file("config");
  // The temporary stream closes at the end of this statement, so the text is on disk before ssh
  // reads it.
  std::ofstream(path) << text;
  auto hosts = parse(text);
  EXPECT_EQ(names(hosts), "web,db,gateway,db-main");
  for (const auto& h : hosts) {
    auto g = ssh_g(path, h.host.name);
    // Stop here if ssh gave no output, since operator[] would then supply empty strings for every
    // key.
    ASSERT_FALSE(g.empty()) << h.host.name;
    EXPECT_EQ(g["hostname"], h.host.hostname) << h.host.name;
    EXPECT_EQ(g["port"], std::to_string(h.host.port)) << h.host.name;
    EXPECT_EQ(g["user"], h.host.username) << h.host.name;
    EXPECT_EQ(g["serveraliveinterval"], std::to_string(h.host.keepalive_sec)) << h.host.name;
    // The count comes first because operator[] would insert an empty string and hide that the key
    // is absent.
    EXPECT_EQ(g.count("proxyjump") ? std::optional(g["proxyjump"]) : std::nullopt, h.proxy_jump) << h.host.name;
    // Without a configured key ssh lists its own default files, which have no counterpart here.
    if (h.host.key_path) {
      EXPECT_EQ(g["identityfile"], *h.host.key_path) << h.host.name;
    }
  }
}

// ---- the import --------------------------------------------------------------------------

class Import : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse: the path needs the directory, and
  // the storage closes before the directory goes.
  TempDir dir;
  std::string path = dir.file("quarrin.db");
  Storage s = Storage::open(path);

  // Maps host name to jump host name, leaving out hosts without a link. Names are the keys, so it
  // is only meaningful while they are unique.
  std::map<std::string, std::string> jumps() {
    std::map<std::string, std::string> out;
    for (const auto& h : s.list_hosts()) {
      if (h.jump_host_id) out[h.name] = s.get_host(*h.jump_host_id)->name;
    }
    return out;
  }
};

TEST_F(Import, FixtureImportsHostsAndJumpLinks) {
  auto saved = ssh_input("Saved-Jump", "saved");
  s.create_host(saved);
  const std::string text =
      "Host * !bastion\n  ProxyJump bastion\n"
      "Host bastion\n  HostName bastion.example\n  ProxyJump none\n"
      "Host app\n  HostName %h.internal\n"
      "Host via-saved\n  ProxyJump saved-jump\n"
      "Host self\n  ProxyJump self\n"
      "Host chain\n  ProxyJump bastion,hop2:2022,u@hop3\n"
      "Host hop2 hop3\n  ProxyJump none\n"
      "Host unknown\n  ProxyJump elsewhere.example\n"
      "Match all\n  User matched\n";
  // A blank folder id counts as no folder.
  auto hosts = s.import_ssh_config(text, std::string("  "));
  ASSERT_EQ(hosts.size(), 8u);
  std::string order;
  for (const auto& h : hosts) order += h.name + ",";
  EXPECT_EQ(order, "bastion,app,via-saved,self,chain,hop2,hop3,unknown,");
  for (const auto& h : hosts) {
    EXPECT_EQ(h.folder_id, std::nullopt);
    EXPECT_FALSE(h.mcp_enabled);
    // The returned hosts must equal the stored rows, including the jump links.
    EXPECT_EQ(s.get_host(h.id), h) << h.name;
  }
  // Each hop of the chain goes through the hop before it: chain -> hop3 -> hop2 -> bastion.
  EXPECT_EQ(
      jumps(),
      (std::map<std::string, std::string>{
          {"app", "bastion"}, {"via-saved", "Saved-Jump"}, {"chain", "hop3"}, {"hop3", "hop2"}, {"hop2", "bastion"}}));
  auto chain = s.resolve_jump_chain(hosts[4].id);
  ASSERT_EQ(chain.size(), 4u);
  EXPECT_EQ(chain[0].name, "bastion");
  EXPECT_EQ(chain[1].name, "hop2");
  // A target that matches no host gets no link, but its text is kept in extra.
  EXPECT_EQ(hosts[7].extra, (nlohmann::json{{"proxy_jump", "elsewhere.example"}}));

  // Importing again makes independent copies; a host of the import wins over a saved one.
  auto again = s.import_ssh_config(text, std::nullopt);
  EXPECT_NE(again[0].id, hosts[0].id);
  EXPECT_EQ(again[1].jump_host_id, again[0].id);
}

TEST_F(Import, HostnameLookupAndAmbiguity) {
  auto a = ssh_input("one", "one");
  a.hostname = "shared.example";
  s.create_host(a);
  auto b = ssh_input("two", "two");
  b.hostname = "shared.example";
  s.create_host(b);
  auto c = ssh_input("three", "three");
  c.hostname = "unique.example";
  s.create_host(c);
  auto hosts = s.import_ssh_config(
      "Host x\n ProxyJump shared.example\nHost y\n ProxyJump unique.example\n"
      "Host z\n ProxyJump THREE\n",
      std::nullopt);
  // Two saved hosts share this hostname, so no link is guessed; a unique hostname does link, and
  // names match regardless of case.
  EXPECT_EQ(hosts[0].jump_host_id, std::nullopt);
  EXPECT_EQ(hosts[0].extra["proxy_jump"], "shared.example");
  EXPECT_EQ(hosts[1].jump_host_id, "three");
  EXPECT_EQ(hosts[2].jump_host_id, "three");
}

TEST_F(Import, FoldersTombstonesAndFiles) {
  // The folder is checked even when the config is empty, and its id is trimmed first.
  EXPECT_EQ(error_of([&] { s.import_ssh_config("", std::string(" nope ")); }), "folder not found: nope");
  s.create_folder({std::string("f"), std::nullopt, "Imported", 0});
  EXPECT_TRUE(s.import_ssh_config("# nothing\nHost *\n", std::string("f")).empty());
  auto hosts = s.import_ssh_config("Host a\n", std::string(" f "));
  EXPECT_EQ(hosts[0].folder_id, "f");

  std::string bad = dir.file("latin1");
  std::ofstream(bad, std::ios::binary) << "Host caf\xE9\n";
  EXPECT_EQ(error_of([&] { s.import_ssh_config_file(bad, std::nullopt); }),
            "io error: stream did not contain valid UTF-8");
  EXPECT_TRUE(error_of([&] { s.import_ssh_config_file(dir.file("missing"), std::nullopt); }).starts_with("io error: "));
  std::string big = dir.file("big");
  {
    // The inner scope closes the stream, so the whole file is written before the import.
    std::ofstream out(big, std::ios::binary);
    std::string line = "# " + std::string(1021, 'x') + "\n";
    // Each line is 1024 bytes. 4194304 / 1024 is 4096, and <= adds one more line: 4097 * 1024 =
    // 4195328, the size in the message.
    for (std::size_t i = 0; i <= kMaxSshConfigBytes / line.size(); ++i) out << line;
  }
  EXPECT_EQ(error_of([&] { s.import_ssh_config_file(big, std::nullopt); }),
            "invalid input: ssh config is larger than 4194304 bytes (4195328)");
  std::string good = dir.file("config");
  std::ofstream(good) << "Host from-file\n  Port 2200\n";
  auto from_file = s.import_ssh_config_file(good, std::nullopt);
  ASSERT_EQ(from_file.size(), 1u);
  EXPECT_EQ(from_file[0].port, 2200);
  // Neither the successful nor the failed imports may leave a tombstone row.
  EXPECT_EQ(RawDb(path).query("SELECT COUNT(*) FROM sync_tombstones"), "0");
}

}  // namespace
