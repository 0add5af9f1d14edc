#include "quarrin/app/oversight/store_notice.hpp"

#include "quarrin/app/support/language.hpp"

namespace quarrin::app::oversight {

namespace {

// As the environment badges write them.
std::string env_word(std::string wire) {
  for (char& c : wire)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return wire;
}

std::string policy_word(const std::string& wire, const LanguageStore& l) {
  if (wire == "readonly_only") return l.t("read-only", "只读");
  if (wire == "strict_approve") return l.t("approve every command", "每条命令都需批准");
  if (wire == "standard") return l.t("standard", "标准");
  return l.t("default", "默认");
}

std::string field_text(const StoreChangedOutside::Field& f, const LanguageStore& l) {
  if (f.field == "env") {
    if (f.found == f.kept) return l.t("environment set to ", "环境被改为 ") + env_word(f.found);
    return l.t("environment set to ", "环境被改为 ") + env_word(f.found) + l.t(", kept ", "，保持 ") + env_word(f.kept);
  }
  if (f.field == "mcp_enabled") {
    if (f.found == "true" && f.kept == "false") return l.t("AI access turned on, kept off", "AI 访问被打开，保持关闭");
    if (f.found == "false") return l.t("AI access turned off", "AI 访问被关闭");
    return l.t("AI access turned on", "AI 访问被打开");
  }
  if (f.found == f.kept) return l.t("AI policy set to ", "AI 策略被改为") + policy_word(f.found, l);
  return l.t("AI policy set to ", "AI 策略被改为") + policy_word(f.found, l) + l.t(", kept ", "，保持") +
         policy_word(f.kept, l);
}

std::string file_text(const StoreChangedOutside::File& f, const LanguageStore& l) {
  std::string out;
  if (f.change == "replaced") {
    out = l.t("Its file was replaced by another file", "存储文件被另一个文件替换");
  } else if (f.change == "removed") {
    out = l.t("Its file was removed", "存储文件被删除");
  } else {
    return l.t("Its file was written to by another program.", "另一个程序直接写入了存储文件。");
  }
  if (f.error)
    return out + l.t("; Quarrin could not put its own copy back: ", "；Quarrin 无法放回自己的副本：") + *f.error +
           l.t(".", "。");
  out += l.t(": Quarrin put its own copy back", "：Quarrin 已放回自己的副本");
  if (f.kept_as) out += l.t(" and kept the other as ", "，另一个文件保留为 ") + *f.kept_as;
  return out + l.t(".", "。");
}

}  // namespace

std::optional<std::string> store_notice_text(const StoreChangedOutside& changes, const LanguageStore& l) {
  if (changes.empty()) return std::nullopt;
  std::string out;
  auto sentence = [&](const std::string& s) {
    if (!out.empty()) out += l.t(" ", "");
    out += s;
  };
  if (!changes.hosts.empty() || !changes.file.empty()) {
    sentence(
        l.t("Another program changed Quarrin's store while it ran.", "Quarrin 运行时，另一个程序改动了它的存储。"));
  }
  if (!changes.file.empty()) sentence(file_text(changes.file.back(), l));
  if (!changes.hosts.empty()) {
    std::string hosts;
    for (const auto& h : changes.hosts) {
      std::string fields;
      for (const auto& f : h.fields) fields += (fields.empty() ? "" : l.t("; ", "；")) + field_text(f, l);
      hosts += (hosts.empty() ? "" : l.t(", ", "，")) + (h.name.empty() ? h.id : h.name) + l.t(" (", "（") + fields +
               l.t(")", "）");
    }
    if (changes.more_hosts)
      hosts += l.t(" and " + std::to_string(changes.more_hosts) + " more",
                   "等另外 " + std::to_string(changes.more_hosts) + " 台");
    sentence(l.t("Hosts kept at the safer values: ", "已保持更安全的值的主机：") + hosts + l.t(".", "。"));
  }
  if (changes.audit_changed_after) {
    const std::int64_t after = *changes.audit_changed_after;
    sentence(after <= 0 ? l.t("The audit log was changed outside Quarrin from its first row.",
                              "审计日志从第一行起被 Quarrin 以外的程序改动。")
                        : l.t("The audit log was changed outside Quarrin after row " + std::to_string(after) + ".",
                              "审计日志在第 " + std::to_string(after) + " 行之后被 Quarrin 以外的程序改动。"));
  }
  return out;
}

}  // namespace quarrin::app::oversight
