#include "quarrin/ssh/shell_exports.hpp"

#include <algorithm>

namespace quarrin::ssh {
namespace {

std::string marker_prefix(std::string_view id) { return "__QN_V_" + std::string(id); }

// Wipes and empties a std::string that held a part of the block.
void drop(std::string& s) { secure_wipe(s); }

}  // namespace

std::string shell_directory_script() {
  // A directory the same as the home is known as the home is; any other has its characters walked
  // as the home's are. Only a name that is the shell's directory counts: a start-up file may
  // assign PWD without moving (posh's test cannot tell: its directory is not known).
  return R"q(__qn_d=${PWD:--}; if [ "$__qn_d" = "${HOME-}" ]; then __qn_d=$__qn_h; else __qn_r=$__qn_d; )q"
         R"q(while :; do case $__qn_r in '') break;; [A-Za-z0-9._/@%+=:-]*) __qn_r=${__qn_r#?};; )q"
         R"q(*) __qn_d=-; break;; esac; done; fi; case $__qn_d in /*) [ . -ef "$__qn_d" ] 2>/dev/null || __qn_d=-;; )q"
         R"q(*) __qn_d=-;; esac; )q";
}

std::string shell_exports_print_script(std::string_view marker_id) {
  const std::string id(marker_id);
  return R"q(\printf '__QN_V_%s__\n' ')q" + id + R"q('; \export -p; \printf '\n__QN_V_%s_e__\n' ')q" + id + "'; ";
}

ShellExportsCut::ShellExportsCut(std::string_view marker_id)
    : start_(marker_prefix(marker_id) + "__\n"), end_("\n" + marker_prefix(marker_id) + "_e__\n") {}

std::string ShellExportsCut::feed(std::string_view bytes) {
  if (phase_ == Phase::Done) return std::string(bytes);
  std::string out;
  std::string rest;  // what follows the start marker, for the block
  if (phase_ == Phase::Looking) {
    held_.append(bytes);
    const std::string_view prefix = std::string_view(start_).substr(0, start_.size() - 3);
    for (;;) {
      const std::size_t at = held_.find(prefix);
      if (at == std::string::npos) {
        // All but what may begin the marker passes.
        const std::size_t keep = std::min(held_.size(), prefix.size() - 1);
        out.append(held_, 0, held_.size() - keep);
        held_.erase(0, held_.size() - keep);
        return out;
      }
      const std::string_view from = std::string_view(held_).substr(at);
      const auto is = [&](const std::string& marker) { return from.starts_with(marker); };
      const auto may_be = [&](const std::string& marker) {
        return from.size() < marker.size() && std::string_view(marker).starts_with(from);
      };
      if (is(start_)) {
        out.append(held_, 0, at);
        rest = held_.substr(at + start_.size());
        drop(held_);
        phase_ = Phase::Block;
        bytes = rest;
        break;
      }
      if (may_be(start_)) {
        out.append(held_, 0, at);
        held_.erase(0, at);
        return out;
      }
      // Another text that begins as a marker does: output.
      out.append(held_, 0, at + 1);
      held_.erase(0, at + 1);
    }
  }
  // The block, up to its end line; what follows it is the command's.
  block_.append(bytes);
  drop(rest);
  const std::string_view text = block_.view();
  const std::size_t end = text.find(end_);
  if (end == std::string_view::npos) {
    if (block_.size() > kMaxExportsBytes + end_.size()) {
      // Too much to be the shell's own: dropped, and only its end looked for from here.
      exports_ = ShellExports{SecretString(), true};
      block_ = SecretString(text.substr(text.size() - end_.size()));
    }
    return out;
  }
  if (!exports_) {
    exports_ = end > kMaxExportsBytes ? ShellExports{SecretString(), true}
                                      : ShellExports{SecretString(text.substr(0, end)), false};
  }
  out.append(text.substr(end + end_.size()));
  block_.clear();
  phase_ = Phase::Done;
  return out;
}

std::string ShellExportsCut::finish() {
  std::string out;
  if (phase_ == Phase::Looking) out = std::move(held_);
  drop(held_);
  block_.clear();
  phase_ = Phase::Done;
  return out;
}

std::optional<ShellExports> shell_exports_before(std::string_view text, std::string_view marker_id) {
  const std::string prefix = marker_prefix(marker_id);
  const std::size_t at = text.find(prefix + "__");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view body = text.substr(at + prefix.size() + 2);
  const std::size_t end = body.find(prefix + "_e__");
  if (end == std::string_view::npos) return std::nullopt;
  body = body.substr(0, end);
  if (body.size() > kMaxExportsBytes) return ShellExports{SecretString(), true};
  // The terminal wrote each line feed as CR LF.
  ShellExports out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    out.text.push_back(body[i]);
  }
  return out;
}

}  // namespace quarrin::ssh
