// Command lines from an AI agent: the parser and the word splitter accept any bytes, never
// recurse past their nesting limit, and the whole engine always gives a verdict that fails
// closed (nothing unproven is read-only).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quarrin/policy/engine.hpp"
#include "shell/parser.hpp"

using namespace quarrin::policy;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const PolicyEngine& engine() {
  static const PolicyEngine e = [] {
    PolicyConfig c;
    c.extra_l3_patterns = {"rm\\s+-rf", "(unclosed"};
    c.extra_protected_paths = {"/data"};
    return PolicyEngine(std::move(c));
  }();
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)shell::parse_program(text);
  (void)shell::split_word(text, shell::SplitMode::Word);
  (void)shell::split_word(text, shell::SplitMode::HereDoc);

  PolicyContext context;
  context.mcp_enabled = true;
  context.non_posix_shell = size > 0 && (data[0] & 1);
  context.typed_into_shell = size > 0 && (data[0] & 2);
  context.shell = static_cast<ShellDialect>(size > 0 ? (data[0] >> 2) % 8 : 0);
  const auto r = engine().evaluate_command(text, context);
  check(!r.parse_failed || r.risk_level != quarrin::protocol::RiskLevel::L1);
  check(!r.reason.empty());
  for (std::size_t i = 0; i < r.matched_rules.size(); ++i) {
    check(std::count(r.matched_rules.begin(), r.matched_rules.end(), r.matched_rules[i]) == 1);
  }
  if (r.risk_level == quarrin::protocol::RiskLevel::L1) check(!r.extracted_commands.empty());
  return 0;
}
