// What a repository on a host holds, read before a git command may run unasked: a configuration
// file, a .git or commondir link, an index. Any bytes are read or refused, never past their end;
// the first byte picks which reader, and what one reads it reads the same way again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quarrin/policy/git_repository.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarrin::policy;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      const auto entries = parse_git_config(text);
      if (!entries) break;
      for (bool typed : {false, true}) {
        for (bool worktree : {false, true}) (void)git_config_names_program(*entries, {typed, worktree, !worktree});
      }
      (void)git_config_includes(*entries);
      (void)git_config_hash_bytes(*entries);
      check(parse_git_config(text)->size() == entries->size());
      break;
    }
    case 1: (void)parse_git_link_file(text, data[0] & 4); break;
    default: {
      const auto first = git_index_has_submodule(text, data[0] & 4 ? 32 : 20);
      check(first == git_index_has_submodule(text, data[0] & 4 ? 32 : 20));
      break;
    }
  }
  return 0;
}
