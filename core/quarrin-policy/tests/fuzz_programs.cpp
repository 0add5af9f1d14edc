// Programs handed to tools (sed scripts, awk programs, find expressions, env's arguments, jq
// filters): each reader accepts any bytes, ends, and never calls read-only what it did not read
// in full.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "programs/programs.hpp"

using namespace quarrin::policy;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

// The first byte picks the reader; the rest is the program, or words parted by NUL bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> words;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find('\0', at), text.size());
    words.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  switch (data[0] % 5) {
    case 0: {
      const std::vector<std::string_view> texts(words.begin(), words.end());
      const programs::SedProgram p = programs::read_sed(texts);
      check(p.understood || !p.problem.empty());
      break;
    }
    case 1: {
      const programs::AwkProgram p = programs::read_awk(text);
      check(p.understood || !p.problem.empty());
      check(p.understood || p.act == programs::AwkAct::None);
      break;
    }
    case 2: {
      const programs::FindExpression e = programs::read_find(words);
      check(e.understood || !e.problem.empty());
      check(!e.deletes || e.first_acting);
      break;
    }
    case 3: {
      const programs::EnvInvocation e = programs::read_env(words);
      check(e.understood || !e.problem.empty());
      break;
    }
    default: {
      const programs::JqFilter f = programs::read_jq(text);
      check(f.understood == f.problem.empty());
      break;
    }
  }
  return 0;
}
