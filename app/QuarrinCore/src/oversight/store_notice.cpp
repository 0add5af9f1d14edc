/*
 * Turns a record of changes made to the store from outside into one text for the operator, in
 * English or Chinese as the LanguageStore picks. store_notice_text is the entry point: it makes a
 * small callback that appends sentences to the result, hands it to start_sentences for what the
 * start found, then uses it itself for what happened while running. The helpers above these return
 * fragments, apart from file_text, which returns a whole sentence. No state outlives a call, so
 * the order of the checks alone decides the order of the sentences.
 */
#include "quarrin/app/oversight/store_notice.hpp"

#include <functional>

#include "quarrin/app/support/language.hpp"

namespace quarrin::app::oversight {

namespace {

// As the environment badges write them.
std::string env_word(std::string wire) {
  // Only a to z are shifted, so the bytes of a multi-byte UTF-8 character pass through unchanged.
  for (char& c : wire)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return wire;
}

// A value that matches none of the three names, an empty one included, reads as the default
// policy.
std::string policy_word(const std::string& wire, const LanguageStore& l) {
  if (wire == "readonly_only") return l.t("read-only", "只读");
  if (wire == "strict_approve") return l.t("approve every command", "每条命令都需批准");
  if (wire == "standard") return l.t("standard", "标准");
  return l.t("default", "默认");
}

// Words one changed field as what was found and, where Quarrin held on to another value, what it
// kept. With env found as dev and kept as prod the text is "environment set to DEV, kept PROD";
// equal values mean nothing was held back, so the second half is left out. A field that is neither
// env nor mcp_enabled is read as the AI policy.
std::string field_text(const StoreChangedOutside::Field& f, const LanguageStore& l) {
  if (f.field == "env") {
    if (f.found == f.kept) return l.t("environment set to ", "环境被改为 ") + env_word(f.found);
    return l.t("environment set to ", "环境被改为 ") + env_word(f.found) + l.t(", kept ", "，保持 ") + env_word(f.kept);
  }
  if (f.field == "mcp_enabled") {
    // Only access found on but kept off names the kept value. Access found off is told without it,
    // whatever was kept.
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
    // A write into the file has no outcome to report here, so this returns before error and
    // kept_as are looked at.
    return l.t("Its file was written to by another program.", "另一个程序直接写入了存储文件。");
  }
  // The two outcomes exclude each other: with an error the text ends on its message, and kept_as
  // is not mentioned.
  if (f.error)
    return out + l.t("; Quarrin could not put its own copy back: ", "；Quarrin 无法放回自己的副本：") + *f.error +
           l.t(".", "。");
  out += l.t(": Quarrin put its own copy back", "：Quarrin 已放回自己的副本");
  if (f.kept_as) out += l.t(" and kept the other as ", "，另一个文件保留为 ") + *f.kept_as;
  return out + l.t(".", "。");
}

// Lists hosts with their fields in brackets, as in "web (AI access turned off), db (environment
// set to DEV) and 3 more". The count in more is for hosts that are not in the list, and zero adds
// nothing.
std::string held_hosts_text(const std::vector<StoreChangedOutside::Host>& list, std::uint64_t more,
                            const LanguageStore& l) {
  std::string hosts;
  for (const auto& h : list) {
    std::string fields;
    for (const auto& f : h.fields) fields += (fields.empty() ? "" : l.t("; ", "；")) + field_text(f, l);
    // A host without a name is shown by its id, so no entry is left with bare brackets.
    hosts += (hosts.empty() ? "" : l.t(", ", "，")) + (h.name.empty() ? h.id : h.name) + l.t(" (", "（") + fields +
             l.t(")", "）");
  }
  if (more) hosts += l.t(" and " + std::to_string(more) + " more", "等另外 " + std::to_string(more) + " 台");
  return hosts;
}

// The rows gone, as the start names them.
std::string lost_rows_text(std::int64_t from, std::int64_t through, const LanguageStore& l) {
  // Both ends are inclusive: 41 and 43 read "audit rows 41 to 43", while 41 and 41 take the
  // singular wording.
  const std::string a = std::to_string(from), b = std::to_string(through);
  if (from == through) {
    return l.t("audit row " + a +
                   " is not in it (an earlier copy of the store was put back, or a broken log lost it); new rows "
                   "follow it",
               "其中没有审计日志第 " + a + " 行（存储被换回了较早的副本，或损坏的日志丢失了它）；新记录接在其后");
  }
  return l.t(
      "audit rows " + a + " to " + b +
          " are not in it (an earlier copy of the store was put back, or a broken log lost them); new rows "
          "follow them",
      "其中没有审计日志第 " + a + " 至 " + b + " 行（存储被换回了较早的副本，或损坏的日志丢失了它们）；新记录接在其后");
}

// What the start found against the record kept of the store, each in one plain sentence.
void start_sentences(const StoreChangedOutside::Start& start, const LanguageStore& l,
                     const std::function<void(const std::string&)>& sentence) {
  // The two store values exclude each other, and any other value adds no sentence. The blocks
  // after this one are checked whatever was said here.
  if (start.store == "new_store") {
    // What the one before held, as far as its record says.
    std::string held;
    if (start.earlier_hosts > 0)
      held = l.t(std::to_string(start.earlier_hosts) + " host(s)", std::to_string(start.earlier_hosts) + " 台主机");
    if (start.earlier_audit_id > 0)
      held += (held.empty() ? "" : l.t(", ", "，")) + l.t(std::to_string(start.earlier_audit_id) + " audit row(s)",
                                                          std::to_string(start.earlier_audit_id) + " 行审计日志");
    // With 3 hosts and 120 rows recorded this gives " (3 host(s), 120 audit row(s))". If neither
    // count is above zero, held stays empty and the sentence carries no brackets.
    if (!held.empty()) held = l.t(" (" + held + ")", "（" + held + "）");
    sentence(
        l.t("Quarrin started on a new, empty store: the one it last ran on" + held +
                " is not in its data folder, which was removed or moved away.",
            "Quarrin 以一个新的空存储启动：它上次使用的存储" + held + "不在数据文件夹中，该文件夹已被删除或移走。"));
  } else if (start.store == "other_store") {
    sentence(
        l.t("Quarrin's store is not the one it last ran on: another store was put in its data folder. Its "
            "audit log is taken as it is; hosts Quarrin knew are held at the safer values it kept.",
            "Quarrin 的存储不是它上次使用的那个：数据文件夹中换上了另一个存储。它的审计日志按原样采用；"
            "Quarrin 认识的主机保持它记录的更安全的值。"));
  }
  // A broken log is told even when it cost nothing: zero lost changes select a wording that says
  // so instead of a count of 0.
  if (start.log_cut) {
    const std::string n = std::to_string(start.log_cut->changes_lost);
    std::string text =
        start.log_cut->changes_lost == 0
            ? l.t("At its start Quarrin found its store's write-ahead log broken; nothing was lost with it: what it "
                  "held stood in the store's file.",
                  "启动时 Quarrin 发现存储的预写日志已损坏；没有因此丢失任何内容：它保存的内容已写入存储文件。")
            : l.t("At its start Quarrin found its store's write-ahead log broken, and SQLite dropped the " + n +
                      " change(s) written after the break.",
                  "启动时 Quarrin 发现存储的预写日志已损坏，SQLite 丢弃了损坏处之后写入的 " + n + " 项更改。");
    if (start.log_cut->kept_as)
      text += l.t(" The broken log is kept as " + *start.log_cut->kept_as + ".",
                  "损坏的日志保留为 " + *start.log_cut->kept_as + "。");
    sentence(text);
  }
  // audit_lost_after is the last row before the gap, hence the + 1: 40 with a lost_through of 43
  // names rows 41 to 43. Without it the gap starts at row 1.
  if (start.audit_lost_through) {
    // An earlier copy put back (restored) and a broken log read the same: said once, as what it is.
    std::string text = l.t("Quarrin's store holds less than it last kept: ", "Quarrin 的存储比它上次记录的少：") +
                       lost_rows_text(start.audit_lost_after.value_or(0) + 1, *start.audit_lost_through, l);
    // Hosts join this sentence when rows are missing too. The else branch below gives them a
    // sentence of their own, so they are listed once either way.
    if (!start.hosts.empty())
      text += l.t(", and hosts found lowered are held at the safer values it kept: ",
                  "，发现被降低的主机保持它记录的更安全的值：") +
              held_hosts_text(start.hosts, start.more_hosts, l);
    sentence(text + l.t(".", "。"));
  } else if (!start.hosts.empty()) {
    sentence(l.t("At its start Quarrin found hosts lower than it had kept them and holds them at the safer values: ",
                 "启动时 Quarrin 发现有主机比它记录的低，已保持更安全的值：") +
             held_hosts_text(start.hosts, start.more_hosts, l) + l.t(".", "。"));
  }
  if (start.audit_changed_at) {
    const std::string row = std::to_string(*start.audit_changed_at);
    sentence(l.t("Audit row " + row + " is not as Quarrin kept it: it was changed or removed outside Quarrin.",
                 "审计日志第 " + row + " 行与 Quarrin 记录的不符：它已在 Quarrin 以外被修改或删除。"));
  }
  // A missing record is tested first, so the notice gives one reason at most for a store that
  // could not be checked.
  if (start.record_missing) {
    sentence(
        l.t("Nothing was kept beside Quarrin's data folder where its record of the store belongs, so this "
            "start could not check the store against it: the record was removed, or this is the first start "
            "of a version that keeps one.",
            "Quarrin 数据文件夹旁本应保存的存储记录不存在，因此这次启动无法据此核对存储：记录已被删除，"
            "或这是第一次启动保存该记录的版本。"));
  } else if (start.comparison == "not_compared") {
    sentence(
        l.t("Quarrin's record of the store beside its data folder could not be read, so this start could not "
            "check the store against it; Quarrin keeps a new record in its place.",
            "无法读取 Quarrin 数据文件夹旁的存储记录，因此这次启动无法据此核对存储；Quarrin 已在原处保存新的记录。"));
  }
}

}  // namespace

// Returns nullopt when there is nothing to tell, so callers can take a value as a reason to show
// the notice.
std::optional<std::string> store_notice_text(const StoreChangedOutside& changes, const LanguageStore& l) {
  if (changes.empty()) return std::nullopt;
  std::string out;
  // The separator goes in front of each sentence but the first, so the sentences passed in must
  // not bring one of their own.
  auto sentence = [&](const std::string& s) {
    if (!out.empty()) out += l.t(" ", "");
    out += s;
  };
  start_sentences(changes.start, l, sentence);
  // This lead-in names the store that "Its file" in file_text refers to, so it has to come first.
  // A change to the audit log alone does not need it, as that sentence stands by itself.
  if (!changes.hosts.empty() || !changes.file.empty()) {
    sentence(
        l.t("Another program changed Quarrin's store while it ran.", "Quarrin 运行时，另一个程序改动了它的存储。"));
  }
  // Only the last file event is told; earlier ones in the list are passed over.
  if (!changes.file.empty()) sentence(file_text(changes.file.back(), l));
  if (!changes.hosts.empty()) {
    sentence(l.t("Hosts kept at the safer values: ", "已保持更安全的值的主机：") +
             held_hosts_text(changes.hosts, changes.more_hosts, l) + l.t(".", "。"));
  }
  // Zero or less means that no row before the change is known to be intact, so the text says from
  // the first row; 12 gives "after row 12".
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
