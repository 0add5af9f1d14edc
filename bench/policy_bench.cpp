// The command safety policy rating a corpus of real command lines (the parser's agreement corpus
// and variations of it), against an in-process parse of the same lines by the policy's own parser
// (no rating) and against a single PCRE2 scan of each line; and the secret redactor on clean and on
// secret-bearing text, against one PCRE2 scan and a byte scan of the same bytes. Allocations of a redaction of
// clean text are counted (malloc itself is counted, so PCRE2's own allocations show too).

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "corpus.hpp"
#include "quarrin/policy/engine.hpp"
#include "quarrin/policy/redactor.hpp"
#include "shell/parser.hpp"
#include "ratio_main.hpp"

// ---- allocation counting -------------------------------------------------------------------

extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);

namespace {
std::atomic<bool> g_counting{false};
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

extern "C" void* malloc(std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void* calloc(std::size_t n, std::size_t m) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, m);
}
extern "C" void* realloc(void* p, std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}

namespace {

using namespace quarrin::policy;

// ---- the command corpus --------------------------------------------------------------------

// The corpus and five variations of each line: other names, paths and numbers in the same shapes.
const std::vector<std::string>& commands() {
  static const std::vector<std::string> all = [] {
    const std::vector<std::string> base = test::load_command_corpus(QUARRIN_POLICY_CORPUS);
    const std::vector<std::pair<std::string, std::vector<std::string>>> swaps{
        {"nginx", {"postgresql", "redis-server", "sshd", "haproxy", "grafana-server"}},
        {"/var/log", {"/srv/app/logs", "/opt/service/log", "/home/deploy/logs", "/data/log", "/var/lib/app"}},
        {"web", {"api", "edge", "worker", "batch", "cache"}},
        {"prod", {"staging", "qa", "eu-west", "canary", "dr"}},
        {".txt", {".csv", ".json", ".out", ".md", ".yaml"}},
    };
    std::vector<std::string> out = base;
    for (std::size_t k = 0; k < 5; ++k) {
      for (std::string c : base) {
        for (const auto& [from, to] : swaps) {
          for (std::size_t at = c.find(from); at != std::string::npos; at = c.find(from, at + to[k].size())) {
            c.replace(at, from.size(), to[k]);
          }
        }
        for (char& ch : c) {
          if (ch >= '1' && ch <= '8') ch = static_cast<char>(ch + 1);
        }
        out.push_back(std::move(c));
      }
    }
    return out;
  }();
  return all;
}

void BM_policy_classify(benchmark::State& state) {
  const PolicyEngine engine{PolicyConfig{}};
  PolicyContext context;
  context.mcp_enabled = true;
  const auto& cmds = commands();
  std::size_t l1 = 0;
  for (auto _ : state) {
    for (const auto& c : cmds) {
      auto r = engine.evaluate_command(c, context);
      l1 += r.risk_level == quarrin::protocol::RiskLevel::L1;
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * cmds.size()));
  state.counters["commands"] = static_cast<double>(cmds.size());
  state.counters["l1_share"] = static_cast<double>(l1) / static_cast<double>(state.iterations() * cmds.size());
}

// The baseline: the same lines parsed in-process by the policy's own bash-dialect parser into
// syntax trees, with no rating. A rating does this parse and then walks the tree against the rules,
// so the ratio shows what the rules cost beyond reading the line.
void BM_shell_parse(benchmark::State& state) {
  const auto& cmds = commands();
  std::size_t trees = 0;
  for (auto _ : state) {
    for (const auto& c : cmds) {
      auto tree = shell::parse_program(c);
      trees += tree.index() == 0;
      benchmark::DoNotOptimize(tree);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * cmds.size()));
  state.counters["parsed_share"] = static_cast<double>(trees) / static_cast<double>(state.iterations() * cmds.size());
}

struct Pcre2 {
  explicit Pcre2(const char* source) {
    int rc = 0;
    PCRE2_SIZE off = 0;
    code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source), PCRE2_ZERO_TERMINATED,
                         PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &rc, &off, nullptr);
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    data = pcre2_match_data_create(4, nullptr);
  }
  ~Pcre2() {
    pcre2_match_data_free(data);
    pcre2_code_free(code);
  }
  int match(std::string_view s) const {
    return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, data, nullptr);
  }
  pcre2_code* code = nullptr;
  pcre2_match_data* data = nullptr;
};

void BM_pcre2_single_scan(benchmark::State& state) {
  const Pcre2 re(R"((?i)\b(?:DROP\s+(?:DATABASE|SCHEMA|TABLE)|TRUNCATE\s+TABLE)\b)");
  const auto& cmds = commands();
  for (auto _ : state) {
    for (const auto& c : cmds) benchmark::DoNotOptimize(re.match(c));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * cmds.size()));
}

// ---- redaction -----------------------------------------------------------------------------

// Terminal text as agents read it: listings, logs, process tables, JSON.
std::string clean_text() {
  const char* lines[] = {
      "drwxr-xr-x  2 deploy deploy  4096 Mar  3 12:01 releases\n",
      "-rw-r--r--  1 root   root   18421 Mar  3 11:58 nginx.conf\n",
      "2024-03-03T12:00:01.123Z INFO  api.request method=GET path=/v1/items status=200 duration_ms=13\n",
      "2024-03-03T12:00:01.456Z WARN  worker.retry job=thumbnail attempt=2 delay=500ms\n",
      "root       1234  0.3  1.2 812340 98232 ?  Ssl  Mar02  12:03 /usr/bin/dockerd -H fd://\n",
      "{\"id\": 42, \"name\": \"alpha\", \"tags\": [\"a\", \"b\"], \"enabled\": true}\n",
      "tcp   LISTEN 0  511  0.0.0.0:443  0.0.0.0:*  users:((\"nginx\",pid=911,fd=6))\n",
      "Mar  3 12:00:02 web1 sshd[2211]: Accepted publickey for deploy from 10.0.0.5 port 52114\n",
  };
  std::string out;
  std::mt19937 rng(3);
  while (out.size() < (4u << 20)) out += lines[rng() % 8];
  return out;
}

std::string dirty_text() {
  std::string out = clean_text();
  const char* secrets[] = {
      "export DB_PASSWORD=\"s3cr3t-Value-9\"\n",
      "Authorization: Bearer abcdef0123456789abcdef\n",
      "postgres://app:pw-12345678@db.internal:5432/main\n",
      "AKIAIOSFODNN7EXAMPLE\n",
  };
  for (std::size_t at = 4096, i = 0; at < out.size(); at += 4096, ++i) {
    const std::size_t nl = out.find('\n', at);
    if (nl == std::string::npos) break;
    out.insert(nl + 1, secrets[i % 4]);
  }
  return out;
}

// Other bytes shown as text, which the redactor reads for what they stand for: an xxd dump of
// the clean text, and base64 of it and of binary bytes, wrapped at 76 as `base64 FILE` wraps.
std::string hex_dump_text() {
  const std::string bytes = clean_text().substr(0, 3u << 19);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t at = 0; at < bytes.size(); at += 16) {
    char offset[24];
    std::snprintf(offset, sizeof offset, "%08zx: ", at);
    out += offset;
    const std::size_t n = std::min<std::size_t>(16, bytes.size() - at);
    for (std::size_t i = 0; i < 16; ++i) {
      if (i < n) {
        const auto c = static_cast<unsigned char>(bytes[at + i]);
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else {
        out += "  ";
      }
      if (i % 2 == 1) out += ' ';
    }
    out += ' ';
    for (std::size_t i = 0; i < n; ++i) {
      const char c = bytes[at + i];
      out += c >= 0x20 && c < 0x7f ? c : '.';
    }
    out += '\n';
  }
  return out;
}

std::string base64_lines(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string encoded;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k) encoded += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
  }
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); i += 76) out.append(encoded, i, 76).append("\n");
  return out;
}

std::string base64_of_text() { return base64_lines(clean_text().substr(0, 3u << 20)); }

std::string base64_of_binary() {
  std::string bytes(3u << 20, '\0');
  std::mt19937 rng(5);
  for (char& c : bytes) c = static_cast<char>(rng());
  return base64_lines(bytes);
}

void redact_clean_text(benchmark::State& state, const std::string& text) {
  const SecretRedactor redactor;
  (void)redactor.redact_cow(text);
  for (auto _ : state) {
    RedactionView v = redactor.redact_cow(text);
    if (v.text.changed()) state.SkipWithError("clean text was changed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_redact_hex_dump(benchmark::State& state) { redact_clean_text(state, hex_dump_text()); }
void BM_redact_base64_text(benchmark::State& state) { redact_clean_text(state, base64_of_text()); }
// Base64 of random bytes is what a key's body looks like once its lines are joined or glued to
// something: the redactor masks it, so it is timed as text with secrets.
void redact_secret_text(benchmark::State& state, const std::string& text);
void BM_redact_base64_binary(benchmark::State& state) { redact_secret_text(state, base64_of_binary()); }

void pcre2_scan(benchmark::State& state, const std::string& text);
void BM_pcre2_scan_hex_dump(benchmark::State& state) { pcre2_scan(state, hex_dump_text()); }
void BM_pcre2_scan_base64_text(benchmark::State& state) { pcre2_scan(state, base64_of_text()); }
void BM_pcre2_scan_base64_binary(benchmark::State& state) { pcre2_scan(state, base64_of_binary()); }

void BM_redact_clean(benchmark::State& state) {
  const std::string text = clean_text();
  const SecretRedactor redactor;
  (void)redactor.redact_cow(text);  // per-thread scratch space is made once
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    g_allocations = 0;
    g_counting = true;
    RedactionView v = redactor.redact_cow(text);
    g_counting = false;
    allocations += g_allocations;
    if (v.text.changed()) state.SkipWithError("clean text was changed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["allocations_per_call"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

// The same text as the MCP gateway redacts it for a session: with the session's own login
// secret looked for in its other forms too.
void BM_redact_clean_known(benchmark::State& state) {
  const std::string text = clean_text();
  const SecretRedactor redactor;
  const quarrin::SecretString known[] = {quarrin::SecretString("Corr3ct-Horse-Battery-Staple")};
  (void)redactor.redact_cow(text, known);
  for (auto _ : state) {
    RedactionView v = redactor.redact_cow(text, known);
    if (v.text.changed()) state.SkipWithError("clean text was changed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Text with secrets in it, counting what was masked.
void redact_secret_text(benchmark::State& state, const std::string& text) {
  const SecretRedactor redactor;
  std::uint64_t count = 0;
  for (auto _ : state) {
    RedactionResult r = redactor.redact(text);
    count = r.count;
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["secrets_masked"] = static_cast<double>(count);
}

void BM_redact_secrets(benchmark::State& state) { redact_secret_text(state, dirty_text()); }

// One scan of the same text with the costliest of the redactor's expressions (secret-named
// settings, which looks at every word), and a byte scan as the floor.
void BM_pcre2_scan_clean(benchmark::State& state) { pcre2_scan(state, clean_text()); }

void pcre2_scan(benchmark::State& state, const std::string& text) {
  const Pcre2 re(
      R"((?i)\b([A-Z0-9_]*(?:PASSWORD|PASSWD|PASSCODE|EPHEMERAL[_-]?CODE|BLIND[_-]?CODE|SECRET|API[_-]?KEY|ACCESS[_-]?KEY|PRIVATE[_-]?KEY|TOKEN|CREDENTIALS?)(?:[_-][A-Z0-9_-]{1,64})?["']?\s*[=:]\s*)(?:(")((?:\\.|[^"\\\r\n]){4,})(")|(')([^'\r\n]{4,})(')|([^\s"'`;,}\])]{4,})))");
  for (auto _ : state) {
    if (re.match(text) != PCRE2_ERROR_NOMATCH) state.SkipWithError("clean text matched");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_memchr_clean(benchmark::State& state) {
  const std::string text = clean_text();
  for (auto _ : state) benchmark::DoNotOptimize(std::memchr(text.data(), '\0', text.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_policy_classify)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_shell_parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pcre2_single_scan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_redact_clean)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_redact_clean_known)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_redact_secrets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pcre2_scan_clean)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_redact_hex_dump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pcre2_scan_hex_dump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_redact_base64_text)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pcre2_scan_base64_text)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_redact_base64_binary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pcre2_scan_base64_binary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_memchr_clean)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return quarrin::bench::run(argc, argv,
                             {{"BM_policy_classify", "BM_shell_parse"},
                              {"BM_policy_classify", "BM_pcre2_single_scan"},
                              {"BM_redact_clean", "BM_pcre2_scan_clean"},
                              {"BM_redact_clean", "BM_memchr_clean"},
                              {"BM_redact_clean_known", "BM_pcre2_scan_clean"},
                              {"BM_redact_secrets", "BM_pcre2_scan_clean"},
                              {"BM_redact_hex_dump", "BM_pcre2_scan_hex_dump"},
                              {"BM_redact_base64_text", "BM_pcre2_scan_base64_text"},
                              {"BM_redact_base64_binary", "BM_pcre2_scan_base64_binary"}});
}
