/*
 * Turns the outcome of a paste from the remote desktop into a message for the user, or into
 * nothing if all went well. A notice first says how many files were left out, then gives one line
 * for each failed file. Each line's explanation comes from matching the helper's English error
 * text against known phrases, so those phrases must stay in step with what the helper sends.
 */
#include "quarrin/app/rdp/remote_paste.hpp"

#include <cinttypes>
#include <cstdio>

#include "quarrin/app/brand/formatters.hpp"
#include "quarrin/app/support/language.hpp"

namespace quarrin::app::remote_paste {

namespace {

// 50000 as "50,000".
std::string grouped(std::uint64_t v) {
  std::string digits = std::to_string(v), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits still to come are a multiple of three: in "50000" that
    // is at index 2, with three left.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// substr stops at the end of the text, so a text shorter than the prefix compares unequal.
bool starts(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string reason(std::string_view error) {
  // "Not enough free space: PATH needs N bytes, M bytes are free" (the path is the entry's own).
  if (starts(error, "Not enough free space: ")) {
    // The search runs from the end because the path itself may contain " needs ".
    const std::size_t at = error.rfind(" needs ");
    std::uint64_t needed = 0, free = 0;
    // Both numbers have to be read; otherwise the text goes on to the table and, failing that, is
    // returned unchanged.
    if (at != std::string_view::npos &&
        std::sscanf(std::string(error.substr(at)).c_str(), " needs %" SCNu64 " bytes, %" SCNu64 " bytes are free",
                    &needed, &free) == 2) {
      // 23 is the length of "Not enough free space: ", so the path is what lies between that and "
      // needs ".
      const std::string path(error.substr(23, at - 23));
      return TL(path + " needs " + formatters::bytes(needed) + ", and the folder it is staged in has " +
                    formatters::bytes(free) + " to spare",
                path + " 需要 " + formatters::bytes(needed) + "，而暂存它的文件夹只能腾出 " + formatters::bytes(free));
    }
  }
  // An entry marked as a prefix matches the start of an error and may be followed by details; the
  // others must match the whole text.
  struct Words {
    std::string_view english, chinese;
    bool prefix;
  };
  static constexpr Words kWords[] = {
      {"Remote file exceeds 4 GiB clipboard transfer limit", "远程文件超过剪贴板传输的 4 GiB 上限", false},
      {"Clipboard folder transfer exceeds 4 GiB limit", "文件夹超过剪贴板传输的 4 GiB 上限", false},
      {"Remote file exceeds 4 GiB without huge file support", "远程文件达到 4 GiB，而服务器不支持大文件", false},
      {"Timed out waiting for remote", "等待远程文件超时", true},
      {"Clipboard file transfer cancelled", "剪贴板文件传输已取消", false},
      {"Clipboard offer expired or unavailable", "远程剪贴板内容已过期", false},
      {"RDP session reconnected; clipboard offer expired", "RDP 会话已重连，远程剪贴板内容已过期", false},
      {"RDP session is not connected", "RDP 会话未连接", false},
      {"RDP session disconnected", "RDP 会话已断开", false},
      {"Remote host rejected file contents request", "远程主机拒绝提供文件内容", false},
      {"Remote file transfer stalled prematurely", "远程文件传输中途停止", false},
      {"Failed to write destination file", "无法写入暂存文件", true},
  };
  for (const auto& w : kWords) {
    if (w.prefix ? starts(error, w.english) : error == w.english) {
      // The English side keeps the helper's full text; only the Chinese side takes its words from
      // the table.
      std::string english(error), chinese(w.chinese);
      // What the system said after the helper's words ("...: No space left on device") stays.
      if (w.prefix && starts(error.substr(w.english.size()), ": "))
        chinese += "：" + std::string(error.substr(w.english.size() + 2));
      return TL(english, chinese);
    }
  }
  return std::string(error);
}

std::optional<std::string> notice(const Outcome& outcome) {
  std::string out;
  // With 5000 files listed and 4096 offered, the notice opens with "4,096 of 5,000". Failures
  // follow on lines of their own.
  if (outcome.listed > outcome.offered) {
    const std::string of = grouped(outcome.offered), all = grouped(outcome.listed);
    out = TL("Pasted " + of + " of " + all + " files from the remote desktop: one paste carries at most 4,096.",
             "已从远程桌面粘贴 " + all + " 个文件中的 " + of + " 个：一次粘贴最多 4,096 个。");
  }
  for (const auto& f : outcome.failed) {
    if (!out.empty()) out += "\n";
    out += TL("Not pasted: \u201c" + f.name + "\u201d (" + reason(f.error) + ").",
              "未粘贴：\u201c" + f.name + "\u201d（" + reason(f.error) + "）。");
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace quarrin::app::remote_paste
