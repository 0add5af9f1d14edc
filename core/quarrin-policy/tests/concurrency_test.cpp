// One engine and one redactor shared by many threads, as the daemon shares them: every thread
// gets the verdicts and masked texts a single thread gets.
#include <gtest/gtest.h>

#include <thread>

#include "corpus.hpp"
#include "quarrin/policy/engine.hpp"
#include "quarrin/policy/redactor.hpp"

namespace quarrin::policy {
namespace {

TEST(Concurrency, SharedEngineAndRedactorGiveTheSameAnswersOnEveryThread) {
  const std::vector<std::string> commands = test::load_command_corpus(QUARRIN_TEST_DATA_DIR "/bash_corpus.txt");
  PolicyConfig config;
  config.extra_l3_patterns = {"shutdown", "("};
  const PolicyEngine engine(config);
  const SecretRedactor redactor;
  PolicyContext context;
  context.mcp_enabled = true;
  auto texts_of = [&] {
    std::vector<std::string> out;
    for (const auto& c : commands) {
      auto r = engine.evaluate_command(c, context);
      out.push_back(r.reason + "|" + std::to_string(r.matched_rules.size()) + "|" +
                    redactor.redact(c + " TOKEN=s3cr3tvalue Authorization: Bearer abcdefgh123").text);
    }
    return out;
  };
  const auto expected = texts_of();
  std::vector<std::vector<std::string>> got(6);
  std::vector<std::thread> threads;
  for (auto& g : got) threads.emplace_back([&] { g = texts_of(); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, expected);
}

}  // namespace
}  // namespace quarrin::policy
