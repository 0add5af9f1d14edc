#include "quarrin/sftp/diff.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace quarrin::sftp {
namespace {

using Id = std::uint32_t;

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      lines.push_back(text.substr(start, i + 1 - start));
      start = i + 1;
    } else if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) {
      lines.push_back(text.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Marks a longest common subsequence of two id sequences: Myers' linear-space bisection, the
// common prefix and suffix of every part taken first.
//
// Myers' cost grows with the size times the number of differences, which two adversarial 2 MiB
// texts (a million short lines, every one of them on both sides, in another order) drive to
// hours. Once the budget of diagonal steps is spent, the parts still open are not searched
// further: each becomes a deletion and an insertion. The script stays correct and its counts
// match its hunks; only such inputs lose minimality, and the diff ends within seconds.
class Lcs {
 public:
  Lcs(const std::vector<Id>& a, const std::vector<Id>& b, std::vector<bool>& keep_a, std::vector<bool>& keep_b,
      std::uint64_t budget)
      : a_(a), b_(b), keep_a_(keep_a), keep_b_(keep_b), budget_(budget) {}

  void run(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1) {
    // An explicit stack: the parts of a bisection are done one after the other.
    std::vector<Part> stack{{a0, a1, b0, b1}};
    while (!stack.empty()) {
      Part p = stack.back();
      stack.pop_back();
      while (p.a0 < p.a1 && p.b0 < p.b1 && a_[p.a0] == b_[p.b0]) keep(p.a0++, p.b0++);
      while (p.a0 < p.a1 && p.b0 < p.b1 && a_[p.a1 - 1] == b_[p.b1 - 1]) keep(--p.a1, --p.b1);
      if (p.a0 == p.a1 || p.b0 == p.b1) continue;
      std::size_t x = 0, y = 0;
      if (!bisect(p, x, y)) continue;  // nothing in common
      stack.push_back({p.a0 + x, p.a1, p.b0 + y, p.b1});
      stack.push_back({p.a0, p.a0 + x, p.b0, p.b0 + y});
    }
  }

 private:
  struct Part {
    std::size_t a0, a1, b0, b1;
  };

  void keep(std::size_t i, std::size_t j) {
    keep_a_[i] = true;
    keep_b_[j] = true;
  }

  // The point (x, y) where a middle snake of a shortest edit path of the part starts; false
  // when the part has no common element at all.
  bool bisect(const Part& p, std::size_t& out_x, std::size_t& out_y) {
    const auto n = static_cast<std::ptrdiff_t>(p.a1 - p.a0);
    const auto m = static_cast<std::ptrdiff_t>(p.b1 - p.b0);
    const Id* a = a_.data() + p.a0;
    const Id* b = b_.data() + p.b0;
    const std::ptrdiff_t max_d = (n + m + 1) / 2;
    const std::ptrdiff_t offset = max_d;
    const std::ptrdiff_t length = 2 * max_d + 2;
    v1_.assign(static_cast<std::size_t>(length), -1);
    v2_.assign(static_cast<std::size_t>(length), -1);
    v1_[static_cast<std::size_t>(offset + 1)] = 0;
    v2_[static_cast<std::size_t>(offset + 1)] = 0;
    const std::ptrdiff_t delta = n - m;
    const bool front = (delta % 2) != 0;
    std::ptrdiff_t k1start = 0, k1end = 0, k2start = 0, k2end = 0;
    auto v1 = [&](std::ptrdiff_t i) -> std::ptrdiff_t& { return v1_[static_cast<std::size_t>(i)]; };
    auto v2 = [&](std::ptrdiff_t i) -> std::ptrdiff_t& { return v2_[static_cast<std::size_t>(i)]; };
    for (std::ptrdiff_t d = 0; d < max_d; ++d) {
      if (spent_ > budget_) return false;
      spent_ += static_cast<std::uint64_t>(2 * d + 2);
      for (std::ptrdiff_t k1 = -d + k1start; k1 <= d - k1end; k1 += 2) {
        const std::ptrdiff_t k1o = offset + k1;
        std::ptrdiff_t x1 = (k1 == -d || (k1 != d && v1(k1o - 1) < v1(k1o + 1))) ? v1(k1o + 1) : v1(k1o - 1) + 1;
        std::ptrdiff_t y1 = x1 - k1;
        const std::ptrdiff_t snake_from = x1;
        while (x1 < n && y1 < m && a[x1] == b[y1]) ++x1, ++y1;
        spent_ += static_cast<std::uint64_t>(x1 - snake_from);
        v1(k1o) = x1;
        if (x1 > n) {
          k1end += 2;
        } else if (y1 > m) {
          k1start += 2;
        } else if (front) {
          const std::ptrdiff_t k2o = offset + delta - k1;
          if (k2o >= 0 && k2o < length && v2(k2o) != -1 && x1 >= n - v2(k2o)) {
            out_x = static_cast<std::size_t>(x1);
            out_y = static_cast<std::size_t>(y1);
            return true;
          }
        }
      }
      for (std::ptrdiff_t k2 = -d + k2start; k2 <= d - k2end; k2 += 2) {
        const std::ptrdiff_t k2o = offset + k2;
        std::ptrdiff_t x2 = (k2 == -d || (k2 != d && v2(k2o - 1) < v2(k2o + 1))) ? v2(k2o + 1) : v2(k2o - 1) + 1;
        std::ptrdiff_t y2 = x2 - k2;
        const std::ptrdiff_t snake_from = x2;
        while (x2 < n && y2 < m && a[n - x2 - 1] == b[m - y2 - 1]) ++x2, ++y2;
        spent_ += static_cast<std::uint64_t>(x2 - snake_from);
        v2(k2o) = x2;
        if (x2 > n) {
          k2end += 2;
        } else if (y2 > m) {
          k2start += 2;
        } else if (!front) {
          const std::ptrdiff_t k1o = offset + delta - k2;
          if (k1o >= 0 && k1o < length && v1(k1o) != -1) {
            const std::ptrdiff_t x1 = v1(k1o);
            const std::ptrdiff_t y1 = offset + x1 - k1o;
            if (x1 >= n - x2) {
              out_x = static_cast<std::size_t>(x1);
              out_y = static_cast<std::size_t>(y1);
              return true;
            }
          }
        }
      }
    }
    return false;
  }

  const std::vector<Id>& a_;
  const std::vector<Id>& b_;
  std::vector<bool>& keep_a_;
  std::vector<bool>& keep_b_;
  std::vector<std::ptrdiff_t> v1_, v2_;
  const std::uint64_t budget_;
  std::uint64_t spent_ = 0;  // diagonal steps so far, over every part
};

enum class Op : std::uint8_t { Equal, Delete, Insert };

struct Step {
  Op op;
  std::uint32_t line;  // index into the old lines (Equal, Delete) or the new lines (Insert)
};

// A shortest edit script from `old_lines` to `new_lines`.
std::vector<Step> edit_script(const std::vector<std::string_view>& old_lines,
                              const std::vector<std::string_view>& new_lines, std::uint64_t budget) {
  // Lines become ids, compared in O(1).
  std::unordered_map<std::string_view, Id> ids;
  ids.reserve(old_lines.size() + new_lines.size());
  std::vector<Id> a, b;
  a.reserve(old_lines.size());
  b.reserve(new_lines.size());
  std::vector<std::uint8_t> seen;  // bit 1: in the old text, bit 2: in the new text
  auto intern = [&](std::string_view line, std::uint8_t side) {
    auto [it, added] = ids.try_emplace(line, static_cast<Id>(ids.size()));
    if (added) seen.push_back(0);
    seen[it->second] |= side;
    return it->second;
  };
  for (auto l : old_lines) a.push_back(intern(l, 1));
  for (auto l : new_lines) b.push_back(intern(l, 2));

  // A line that the other side does not have can never be kept: leaving such lines out of the
  // search keeps the result shortest and makes wholesale rewrites cheap.
  std::vector<Id> ra, rb;
  std::vector<std::uint32_t> ia, ib;
  for (std::uint32_t i = 0; i < a.size(); ++i) {
    if (seen[a[i]] == 3) ra.push_back(a[i]), ia.push_back(i);
  }
  for (std::uint32_t j = 0; j < b.size(); ++j) {
    if (seen[b[j]] == 3) rb.push_back(b[j]), ib.push_back(j);
  }
  std::vector<bool> rkeep_a(ra.size()), rkeep_b(rb.size());
  Lcs(ra, rb, rkeep_a, rkeep_b, budget).run(0, ra.size(), 0, rb.size());
  std::vector<bool> keep_a(a.size()), keep_b(b.size());
  for (std::size_t i = 0; i < ra.size(); ++i) keep_a[ia[i]] = rkeep_a[i];
  for (std::size_t j = 0; j < rb.size(); ++j) keep_b[ib[j]] = rkeep_b[j];

  // The kept lines pair up in order; between two pairs the deletions come first.
  std::vector<Step> script;
  script.reserve(a.size() + b.size());
  std::uint32_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && !keep_a[i]) {
      script.push_back({Op::Delete, i++});
    } else if (j < b.size() && !keep_b[j]) {
      script.push_back({Op::Insert, j++});
    } else {
      script.push_back({Op::Equal, i});
      ++i, ++j;
    }
  }
  return script;
}

constexpr std::size_t kContext = 3;

std::string range(std::size_t before, std::size_t count) {
  if (count == 1) return fmt::format("{}", before + 1);
  if (count == 0) return fmt::format("{},0", before);
  return fmt::format("{},{}", before + 1, count);
}

std::string_view without_leading_slashes(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

}  // namespace

PreparedSftpDiff compute_unified_diff(std::string_view path, std::string_view old_text, std::string_view new_text,
                                      bool is_new_file, std::optional<std::uint32_t> existing_mode) {
  return detail::compute_unified_diff(path, old_text, new_text, is_new_file, existing_mode, kDiffStepBudget);
}

PreparedSftpDiff detail::compute_unified_diff(std::string_view path, std::string_view old_text,
                                              std::string_view new_text, bool is_new_file,
                                              std::optional<std::uint32_t> existing_mode, std::uint64_t step_budget) {
  PreparedSftpDiff out;
  out.remote_path = std::string(path);
  out.existing_mode = existing_mode;
  out.is_new_file = is_new_file;

  const auto old_lines = split_lines(old_text);
  const auto new_lines = split_lines(new_text);
  const std::vector<Step> script = edit_script(old_lines, new_lines, step_budget);

  std::vector<std::size_t> changes;  // positions in the script of every non-equal step
  for (std::size_t k = 0; k < script.size(); ++k) {
    if (script[k].op == Op::Delete) ++out.removed_lines;
    if (script[k].op == Op::Insert) ++out.added_lines;
    if (script[k].op != Op::Equal) changes.push_back(k);
  }
  if (changes.empty()) return out;

  // Old and new line numbers before each script position.
  std::vector<std::size_t> old_before(script.size() + 1), new_before(script.size() + 1);
  for (std::size_t k = 0; k < script.size(); ++k) {
    old_before[k + 1] = old_before[k] + (script[k].op != Op::Insert);
    new_before[k + 1] = new_before[k] + (script[k].op != Op::Delete);
  }

  std::string& text = out.unified_diff;
  text += fmt::format("--- {}\n",
                      is_new_file ? std::string("/dev/null") : fmt::format("a/{}", without_leading_slashes(path)));
  text += fmt::format("+++ b/{}\n", without_leading_slashes(path));
  auto write_line = [&](char sign, std::string_view line) {
    text.push_back(sign);
    text.append(line);
    if (!line.ends_with('\n') && !line.ends_with('\r')) text += "\n\\ No newline at end of file\n";
  };

  for (std::size_t c = 0; c < changes.size();) {
    // Changes whose gaps hold at most twice the context share a hunk.
    std::size_t last = c;
    while (last + 1 < changes.size() && changes[last + 1] - changes[last] - 1 <= 2 * kContext) ++last;
    const std::size_t begin = changes[c] >= kContext ? changes[c] - kContext : 0;
    const std::size_t end = std::min(script.size(), changes[last] + 1 + kContext);
    text += fmt::format("@@ -{} +{} @@\n", range(old_before[begin], old_before[end] - old_before[begin]),
                        range(new_before[begin], new_before[end] - new_before[begin]));
    for (std::size_t k = begin; k < end; ++k) {
      const Step& s = script[k];
      switch (s.op) {
        case Op::Equal: write_line(' ', old_lines[s.line]); break;
        case Op::Delete: write_line('-', old_lines[s.line]); break;
        case Op::Insert: write_line('+', new_lines[s.line]); break;
      }
    }
    c = last + 1;
  }
  return out;
}

}  // namespace quarrin::sftp
