/*
 * Tells regular files from other kinds and keeps one process-wide list of refusals, at most one
 * per path, with the first kept.
 */
#include "quarrin/app/settings_file/own_files.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace quarrin::app::own_files {

namespace {

std::vector<Refusal>& noted() {
  static std::vector<Refusal> list;
  return list;
}

}  // namespace

std::optional<mode_t> foreign_kind(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows links: a link to a regular file gives nullopt, like a missing path.
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  return st.st_mode & S_IFMT;
}

void refuse(Refusal refusal) {
  auto& list = noted();
  if (std::none_of(list.begin(), list.end(), [&](const Refusal& r) { return r.path == refusal.path; }))
    list.push_back(std::move(refusal));
}

std::vector<Refusal> refusals() { return noted(); }

void forget_refusals() { noted().clear(); }

}  // namespace quarrin::app::own_files
