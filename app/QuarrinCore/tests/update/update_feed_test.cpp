// The feed client against real servers on loopback: an HTTPS feed with the test's own CA (given to
// the client, never verification switched off) and a plain-HTTP one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "quarrin/app/update/errors.hpp"
#include "quarrin/app/update/feed_client.hpp"
#include "quarrin/app/update/security.hpp"
#include "quarrin/testing/peers.hpp"
#include "whole_files.hpp"

using namespace quarrin::app::update;
namespace fs = std::filesystem;

namespace {

// QUARRIN_SOURCE_DIR has to be a macro that expands to a string literal, because the two halves
// are joined at compile time. The result is the script that start() hands to python3.
const char* kServer = QUARRIN_SOURCE_DIR "/app/QuarrinCore/tests/support/update_feed_server.py";

using whole_files::read_file;

using whole_files::write_file;

// Holds one server child process. A pid of -1 means that none is running. There is no destructor,
// so whoever calls start() must also call stop(), or the child outlives the test program. The port
// and log path stay set after stop().
struct FeedServer {
  pid_t pid = -1;
  int port = 0;
  fs::path log;

  // Returns only once the server has reported its port, so URLs can be built straight afterwards.
  // With a certificate and key pair the server gets the TLS arguments; with nullopt it gets
  // neither.
  void start(const fs::path& dir, const std::string& name, const std::optional<std::pair<fs::path, fs::path>>& tls) {
    // The name keeps two servers in one folder apart: "https" gives https.port and https.log,
    // "http" gives http.port and http.log.
    const fs::path port_file = dir / (name + ".port");
    log = dir / (name + ".log");
    std::vector<std::string> args = {"python3",          kServer, "--root",    dir.string(), "--port-file",
                                     port_file.string(), "--log", log.string()};
    if (tls) args.insert(args.end(), {"--cert", tls->first.string(), "--key", tls->second.string()});
    // The child never returns into the test code: execvp replaces it, or _exit(127) ends it
    // without running the exit handlers and buffered output it copied from the parent.
    pid = ::fork();
    if (pid == 0) {
      // These pointers refer into the strings of args, so args must stay alive and unchanged until
      // execvp. The closing null pointer is how execvp finds the end of the list.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("python3", argv.data());
      ::_exit(127);
    }
    // Polls for up to 1000 x 10 ms, about 10 seconds, for the port file. The port is known only
    // from that file, so nothing may connect before it is there.
    for (int i = 0; i < 1000 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    port = std::stoi(read_file(port_file));
  }
  // May be called twice, or without a start. The guard matters because kill() with -1 would signal
  // every process this user may signal. The waitpid reaps the child, and resetting pid keeps a
  // later call from hitting a reused number.
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  // Reads the log afresh on each call and returns one string per line. Since a server serves the
  // whole suite, the list also holds the requests of earlier tests, so callers compare from the
  // end or against an earlier count.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(log));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

// The first raw string stops just after the opening quote of sha256, 64 letters 'a' fill in the
// digest, and the last piece closes the quote and the three open braces. The text is compared byte
// for byte with what the client returns, so even its spacing counts.
const std::string kManifest =
    R"({"schema_version":1,"product":"quarrin","version":"9.9.9","platforms":{"linux-x86_64":{"url":"https://127.0.0.1/p","sha256":")" +
    std::string(64, 'a') + R"("}}})";

// The certificates, the served files and both servers are made once and shared by the tests
// through static members. A test that leaves files behind or counts requests must therefore allow
// for the others.
class FeedClientTest : public ::testing::Test {
 protected:
  // The order matters: the folder first, then the certificates, then the files, then the servers
  // that need both. If the certificates fail, neither server is started, and the stop() calls at
  // the end do nothing because pid is still -1.
  static void SetUpTestSuite() {
    // The process id in the name keeps test programs that run at the same time out of each other's
    // folder.
    dir_ = fs::temp_directory_path() / ("quarrin-feed-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const std::string d = dir_.string();
    // A CA of the test's own and a server certificate for 127.0.0.1 signed by it.
    const std::string script =
        "cd '" + d +
        "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj /CN=quarrin-test-ca >/dev/null 2>&1 && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 >/dev/null 2>&1 && "
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf >/dev/null 2>&1";
    // The commands are chained with &&, so a status of 0 means that each of them succeeded. One
    // failing step leaves ready_ false for the whole suite.
    ready_ = std::system(script.c_str()) == 0;
    if (!ready_) return;
    write_file(dir_ / "good.json", kManifest);
    // Each bad manifest is meant to be refused for one reason: this one has the right schema but
    // another product, the next the right product but schema 2, and the last is no JSON at all.
    write_file(dir_ / "other.json", R"({"schema_version":1,"product":"other","version":"9.9.9"})");
    write_file(dir_ / "schema2.json", R"({"schema_version":2,"product":"quarrin","version":"9.9.9"})");
    write_file(dir_ / "junk.json", "{not json");
    // The length is relied on below: a declared size of 200000 is accepted for this file and
    // 199999 is refused.
    write_file(dir_ / "package.bin", std::string(200000, 'p'));
    https_.start(dir_, "https", std::pair(dir_ / "server.pem", dir_ / "server.key"));
    http_.start(dir_, "http", std::nullopt);
  }
  static void TearDownTestSuite() {
    // Both servers are stopped before the folder goes, because they serve from it and log into it.
    https_.stop();
    http_.stop();
    fs::remove_all(dir_);
  }
  void SetUp() override { QUARRIN_NEED_PEER(ready_ ? "" : "openssl could not make the test certificates"); }

  // Takes the options by value and then sets the CA file, so a value given by the caller is
  // overwritten. A test that needs a client without the test's CA has to construct FeedClient
  // itself.
  static FeedClient client(FeedClientOptions o = {}) {
    o.extra_ca_file = dir_ / "ca.pem";
    return FeedClient(o);
  }
  static Url https(const std::string& path) {
    return *parse_url("https://127.0.0.1:" + std::to_string(https_.port) + path);
  }
  static Url http(const std::string& path) {
    return *parse_url("http://127.0.0.1:" + std::to_string(http_.port) + path);
  }

  // Turns an expected UpdateFailure into a value that can be compared. Other exceptions pass
  // through to the test framework. If nothing is thrown, the test is marked failed and a default
  // error is returned, so the caller's comparison still runs.
  static UpdateError failure(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const UpdateFailure& f) {
      return f.error();
    }
    ADD_FAILURE() << "no failure";
    return {};
  }

  static inline fs::path dir_;
  static inline bool ready_ = false;
  static inline FeedServer https_, http_;
};

}  // namespace

TEST_F(FeedClientTest, ConditionalFetchSendsTheETagAndA304ReusesNothing) {
  const auto c = client();
  const auto first = c.fetch_manifest(https("/feed/good.json"), std::nullopt, "1.0.0");
  ASSERT_EQ(first.kind, ManifestFetchResult::Kind::Fetched);
  EXPECT_EQ(first.manifest->version, "9.9.9");
  // The raw bytes come back unchanged beside the parsed manifest.
  EXPECT_EQ(first.raw_data, kManifest);
  // The quotes are part of the ETag value and are kept, as the next request must send them back.
  EXPECT_EQ(first.etag, "\"good.json-etag\"");
  // Trimmed when sent; a blank one is not sent at all.
  const auto second = c.fetch_manifest(https("/feed/good.json"), "  \"good.json-etag\" \n", "1.0.0");
  EXPECT_EQ(second.kind, ManifestFetchResult::Kind::NotModified);
  // A 304 result still carries the ETag.
  EXPECT_EQ(second.etag, "\"good.json-etag\"");
  EXPECT_EQ(c.fetch_manifest(https("/feed/good.json"), "   ", "1.0.0").kind, ManifestFetchResult::Kind::Fetched);
  const auto log = https_.requests();
  // Stops the test on a short log, because the unsigned subtractions below would wrap round.
  // Counting from the end skips what other tests logged. Each line is the path, a tab and the ETag
  // sent, with "-" for none.
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[log.size() - 3], "/feed/good.json\t-");
  EXPECT_EQ(log[log.size() - 2], "/feed/good.json\t\"good.json-etag\"");
  EXPECT_EQ(log[log.size() - 1], "/feed/good.json\t-");
}

TEST_F(FeedClientTest, RedirectsAreCountedAndJudged) {
  const auto c = client();
  // Five are followed, the sixth fails.
  EXPECT_EQ(c.fetch_manifest(https("/redirect/4/feed/good.json"), std::nullopt, "1.0.0").manifest->version, "9.9.9");
  const auto six = failure([&] { c.fetch_manifest(https("/redirect/5/feed/good.json"), std::nullopt, "1.0.0"); });
  // The error carries the number of the redirect that broke the limit, 6, and not the limit of 5.
  EXPECT_EQ(six, UpdateError::too_many_redirects(6));
  EXPECT_EQ(six.message(false), "Too many HTTP redirects (6) while fetching update.");
  // From HTTPS to plain HTTP, even on loopback, is refused and not followed.
  const std::string to_http = http("/feed/good.json").text;
  // The count is taken before and after the refused redirect. If it is unchanged, the plain server
  // was never contacted, which the error alone would not prove.
  const auto before = http_.requests().size();
  const auto down = failure([&] { c.fetch_manifest(https("/to/" + to_http), std::nullopt, "1.0.0"); });
  // The error names the redirect's target and not the URL first asked for.
  EXPECT_EQ(down, UpdateError::insecure_url(to_http));
  EXPECT_EQ(http_.requests().size(), before);
  // A plain-HTTP loopback feed may redirect within plain HTTP on loopback.
  EXPECT_EQ(c.fetch_manifest(http("/redirect/1/feed/good.json"), std::nullopt, "1.0.0").kind,
            ManifestFetchResult::Kind::Fetched);
  // The target's slashes are percent-encoded, which keeps them from acting as separators in the
  // request path. The scheme is HTTPS, so what is refused here is the host.
  const auto third =
      failure([&] { c.fetch_manifest(https("/to/https:%2F%2Fexample.org%2Fx"), std::nullopt, "1.0.0"); });
  EXPECT_EQ(third.kind, UpdateError::Kind::UntrustedHostRejected);
}

TEST_F(FeedClientTest, BodiesAreCappedAndJudged) {
  FeedClientOptions o;
  o.max_manifest_bytes = 1000;
  const auto c = client(o);
  // Exactly the cap is read (and is no manifest); one more byte is refused, announced or not.
  EXPECT_EQ(failure([&] { c.fetch_manifest(https("/zeros/1000"), std::nullopt, "1"); }).kind,
            UpdateError::Kind::MalformedManifest);
  // The body is one byte over the cap of 1000, and the error reports 1001.
  EXPECT_EQ(failure([&] { c.fetch_manifest(https("/zeros/1001"), std::nullopt, "1"); }), UpdateError::too_large(1001));
  // A chunked body announces no length, so the excess shows only while reading. Only the kind of
  // error is compared here.
  EXPECT_EQ(failure([&] { c.fetch_manifest(https("/zeros-chunked/5000"), std::nullopt, "1"); }).kind,
            UpdateError::Kind::ResponseTooLarge);
  // A client with the default cap, so that the refusals below come from the content or the HTTP
  // status and not from the cap of 1000.
  const auto c2 = client();
  EXPECT_EQ(failure([&] { c2.fetch_manifest(https("/feed/junk.json"), std::nullopt, "1"); }).kind,
            UpdateError::Kind::MalformedManifest);
  EXPECT_EQ(failure([&] { c2.fetch_manifest(https("/feed/schema2.json"), std::nullopt, "1"); }),
            UpdateError::unsupported_schema(2));
  EXPECT_EQ(failure([&] { c2.fetch_manifest(https("/feed/other.json"), std::nullopt, "1"); }).message(false),
            "Update manifest product mismatch (expected quarrin, got other).");
  EXPECT_EQ(failure([&] { c2.fetch_manifest(https("/status/404"), std::nullopt, "1"); }),
            UpdateError::http_status(404));
  EXPECT_EQ(failure([&] { c2.fetch_manifest(https("/status/503"), std::nullopt, "1"); }),
            UpdateError::http_status(503));
}

TEST_F(FeedClientTest, TransportFailures) {
  // Without the test's CA the server's certificate is unknown: the connection is refused.
  const FeedClient plain;
  const auto tls = failure([&] { plain.fetch_manifest(https("/feed/good.json"), std::nullopt, "1"); });
  EXPECT_EQ(tls.message(false),
            "TLS certificate verification failed for the update server. Connection blocked for security.");
  // TLS spoken to a plain-HTTP port, a closed port, and an announced body cut short.
  const auto c = client();
  // The server answers in plain HTTP, so no TLS handshake can complete. Only the kind is checked,
  // not the detail of the failure.
  EXPECT_EQ(failure([&] {
              c.fetch_manifest(*parse_url("https://127.0.0.1:" + std::to_string(http_.port) + "/"), std::nullopt, "1");
            }).kind,
            UpdateError::Kind::NetworkError);
  // Relies on nothing listening on port 1 of loopback, so that the connection itself is refused.
  EXPECT_EQ(failure([&] { c.fetch_manifest(*parse_url("https://127.0.0.1:1/"), std::nullopt, "1"); }),
            UpdateError::network({NetworkFailure::Kind::CannotConnectToHost}));
  // The path asks for an announced length of 500 with only 10 bytes sent. The early end must count
  // as a lost connection and not as a short manifest.
  EXPECT_EQ(failure([&] { c.fetch_manifest(https("/announce/500/10"), std::nullopt, "1"); }),
            UpdateError::network({NetworkFailure::Kind::ConnectionLost}));
  // The flag is already set when the call starts, so even a good URL must end as cancelled. It is
  // passed by address and has to outlive the call.
  std::atomic<bool> cancel{true};
  EXPECT_EQ(failure([&] { c.fetch_manifest(https("/feed/good.json"), std::nullopt, "1", &cancel); }),
            UpdateError::cancelled());
  FeedClientOptions no_loopback;
  // With this switched off, a loopback address no longer excuses plain HTTP.
  no_loopback.allow_loopback_http = false;
  EXPECT_EQ(failure([&] { client(no_loopback).fetch_manifest(http("/feed/good.json"), std::nullopt, "1"); }).kind,
            UpdateError::Kind::InsecureUrlRejected);
}

TEST_F(FeedClientTest, DownloadsHashAndCheckPackages) {
  const auto c = client();
  const fs::path dl = dir_ / "downloads";
  const std::string digest = compute_file_sha256(dir_ / "package.bin");
  // Starts at -1 so that a progress callback that is never called can be told from one that
  // reported 0 bytes.
  std::int64_t last = -1;
  const auto ok = c.download_asset(https("/file/package.bin"), https("/feed/good.json"), digest, 200000, dl,
                                   std::nullopt, "1", [&](std::int64_t r, std::optional<std::int64_t>) { last = r; });
  EXPECT_EQ(ok.sha256, digest);
  EXPECT_EQ(ok.bytes_downloaded, 200000);
  EXPECT_EQ(last, 200000);
  EXPECT_EQ(compute_file_sha256(ok.file), digest);
  // Exactly mode 0600: readable and writable by the owner and by nobody else.
  EXPECT_EQ((fs::status(ok.file).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  // No file name was given, so the end of the name comes from the URL; something precedes it,
  // joined by a dash.
  EXPECT_TRUE(ok.file.filename().string().ends_with("-package.bin"));
  // The later checks expect this folder to be empty after each failure, so a successful download
  // has to be removed by hand.
  fs::remove(ok.file);

  // Sizes are wrong in both directions: 199999 is one less than the real package, and 9 and 11 lie
  // on either side of a 10-byte chunked body. The lambdas capture local variables by reference, so
  // they must run inside this test.
  const std::pair<std::function<void()>, UpdateError::Kind> failures[] = {
      {[&] { c.download_asset(https("/file/package.bin"), https("/f"), std::string(64, 'b'), {}, dl, {}, "1"); },
       UpdateError::Kind::Sha256Mismatch},
      {[&] { c.download_asset(https("/file/package.bin"), https("/f"), digest, 199999, dl, {}, "1"); },
       UpdateError::Kind::SizeMismatch},
      {[&] { c.download_asset(https("/zeros-chunked/10"), https("/f"), digest, 9, dl, {}, "1"); },
       UpdateError::Kind::SizeMismatch},
      {[&] { c.download_asset(https("/zeros-chunked/10"), https("/f"), digest, 11, dl, {}, "1"); },
       UpdateError::Kind::SizeMismatch},
      {[&] { c.download_asset(https("/status/404"), https("/f"), digest, {}, dl, {}, "1"); },
       UpdateError::Kind::HttpStatusError},
      {[&] { c.download_asset(https("/file/package.bin"), https("/f"), "nope", {}, dl, {}, "1"); },
       UpdateError::Kind::MissingOrInvalidSha256},
      {[&] {
         // One byte above the largest permitted download. The URL and the digest are good, so the
         // declared size alone must cause the refusal.
         c.download_asset(https("/file/package.bin"), https("/f"), digest, UpdateConstants::kMaxDownloadBytes + 1, dl,
                          {}, "1");
       },
       UpdateError::Kind::ResponseTooLarge},
      {[&] { c.download_asset(*parse_url("https://example.org/p"), https("/f"), digest, {}, dl, {}, "1"); },
       UpdateError::Kind::UntrustedHostRejected},
  };
  for (const auto& [run, kind] : failures) {
    EXPECT_EQ(failure(run).kind, kind);
    // is_empty throws for a path that does not exist, so existence is tested first.
    EXPECT_TRUE(!fs::exists(dl) || fs::is_empty(dl)) << "a failed download left a file";
  }
  // A feed whose length disagrees with the manifest's size (a 342-byte package) is read no
  // further than that size, whatever it announces or sends.
  write_file(dir_ / "zeros342.bin", std::string(342, '\0'));
  // This is the digest of the first 342 bytes the server sends. A client that merely cut the body
  // off at 342 would pass the digest check, so the size mismatch has to be found separately.
  const std::string zeros_digest = compute_file_sha256(dir_ / "zeros342.bin");
  // The three paths announce too much, announce nothing, and announce 100, which is less than the
  // expected 342, while far more is sent.
  for (const std::string path : {"/announce/50000000/50000000", "/zeros-chunked/50000000", "/announce/100/50000000"}) {
    // Keeps the highest byte count reported. It may reach 342 but not pass it.
    std::int64_t most = 0;
    EXPECT_EQ(failure([&] {
                c.download_asset(http(path), http("/f"), zeros_digest, 342, dl, {}, "1",
                                 [&](std::int64_t r, std::optional<std::int64_t>) { most = std::max(most, r); });
              }).kind,
              UpdateError::Kind::SizeMismatch)
        << path;
    EXPECT_LE(most, 342) << path;
    EXPECT_TRUE(fs::is_empty(dl)) << path;
  }
  // Announcing the manifest's size and sending more: the package is its first 342 bytes.
  const auto exact = c.download_asset(http("/announce/342/50000000"), http("/f"), zeros_digest, 342, dl, {}, "1");
  // Here the announced length and the manifest agree on 342, so the surplus bytes are not part of
  // the body and the download succeeds.
  EXPECT_EQ(exact.bytes_downloaded, 342);
  EXPECT_EQ(fs::file_size(exact.file), 342u);
  fs::remove(exact.file);

  // Cancelled half-way, from the progress report of a paced download: the partial file goes.
  write_file(dir_ / "slow.bin", std::string(4 << 20, 's'));
  // Set from inside the progress callback while the download is running, and handed to the client
  // by address. The served file is 4 MiB, so there are reports before the end.
  std::atomic<bool> cancel{false};
  bool saw_partial = false;
  EXPECT_EQ(failure([&] {
              c.download_asset(
                  http("/paced/200/slow.bin"), http("/f"), digest, {}, dl, {}, "1",
                  [&](std::int64_t r, std::optional<std::int64_t> total) {
                    // Cancels once, after some bytes have arrived and before the last. If no total
                    // is known, value_or(0) makes the comparison false and nothing is cancelled.
                    if (r > 0 && r < total.value_or(0) && !cancel) {
                      // Looked at before the flag is set, while the partial file must still be
                      // there. Without this, the empty folder afterwards could also mean that
                      // nothing had ever been written.
                      saw_partial = !fs::is_empty(dl);
                      cancel = true;
                    }
                  },
                  &cancel);
            }).kind,
            UpdateError::Kind::Cancelled);
  EXPECT_TRUE(saw_partial) << "the cancel came before any byte was on disk";
  EXPECT_TRUE(fs::is_empty(dl)) << "a cancelled download left its partial file";
  fs::remove(dir_ / "slow.bin");

  // Only the last path component is kept and the space becomes an underscore. A name of dots alone
  // falls back to a fixed name.
  EXPECT_EQ(FeedClient::sanitized_filename("a/b/../Quarrin 2.tar.zst"), "Quarrin_2.tar.zst");
  EXPECT_EQ(FeedClient::sanitized_filename("..."), "Quarrin-update.bin");
  EXPECT_EQ(FeedClient::sanitized_filename("/"), "_");
}
