/*
 * Turns session, tab, connection and sync values into what the workspace window shows: yes-or-no
 * answers about sessions, a session or host to act on, finished sentences, and the look of the
 * sync button. The functions get their input as arguments and return values, so a caller has to
 * ask again when the input changes. The small session tests at the top are the base for the tab
 * and drawer functions, and program_named is shared by the messages that point at another process.
 * Where there is nothing to show, the answer is an absent optional or an empty string.
 */
#include "quarrin/app/workspace/workspace_rules.hpp"

#include "quarrin/app/brand/formatters.hpp"
#include "quarrin/app/records/session_ids.hpp"
#include "quarrin/app/workspace/key_table.hpp"
#include "quarrin/policy/redactor.hpp"

namespace quarrin::app::workspace_rules {

namespace {

// An RDP session can be known by its id or by the protocol in its record, and this is the record
// half. An id with no record gives false, so the callers pair this with is_rdp_session_id.
bool is_rdp_by_record(const Sessions& sessions, std::uint32_t id) {
  auto it = sessions.find(id);
  return it != sessions.end() && it->second.protocol == HostProtocol::Rdp;
}

// Cuts blanks from both ends and keeps those inside: for " a b\n" first is 1 and last is 3, so
// three characters, "a b", remain.
std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  // Text made of blanks alone has no first character to keep. Going on would hand npos to substr,
  // which throws.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return std::string(text.substr(first, last - first + 1));
}

// The session of the active pane, when it may carry a terminal theme.
std::optional<std::uint32_t> active_terminal_session(const Sessions& sessions,
                                                     const std::optional<TerminalTab>& active) {
  if (!active) return std::nullopt;
  auto id = active->active_session_id();
  // Local sessions pass this test, because a local terminal can have a theme too. RDP sessions are
  // dropped, whether the id or the record says so.
  if (!id || is_rdp_session_id(*id) || is_rdp_by_record(sessions, *id)) return std::nullopt;
  return id;
}

}  // namespace

// The id is tested first, so a session whose id marks it as RDP counts even while the map holds no
// record for it. No id gives false.
bool is_rdp_session(const Sessions& sessions, std::optional<std::uint32_t> id) {
  if (!id) return false;
  return is_rdp_session_id(*id) || is_rdp_by_record(sessions, *id);
}

// One pane of another kind is enough for false, so a tab that mixes RDP and terminal panes is not
// RDP-only.
bool tab_is_rdp_only(const Sessions& sessions, const std::optional<TerminalTab>& tab) {
  if (!tab) return false;
  const auto ids = tab->all_session_ids();
  // With no panes the loop below would find nothing against it and the answer would be true.
  if (ids.empty()) return false;
  for (std::uint32_t id : ids)
    if (!is_rdp_session(sessions, id)) return false;
  return true;
}

// Stops at the first pane that is neither local nor RDP. The protocol is not compared with Ssh, so
// a Brisle session counts as well, and so does an id that has no record yet.
bool tab_has_remote_ssh(const Sessions& sessions, const std::optional<TerminalTab>& tab) {
  if (!tab) return false;
  for (std::uint32_t id : tab->all_session_ids()) {
    if (is_rdp_session_id(id) || is_local_session_id(id)) continue;
    if (!is_rdp_by_record(sessions, id)) return true;
  }
  return false;
}

// Looks at the ids alone and needs no records. RDP panes count as remote here, unlike in
// tab_has_remote_ssh.
bool has_remote_tabs(const std::vector<TerminalTab>& tabs) {
  for (const auto& tab : tabs)
    for (std::uint32_t id : tab.all_session_ids())
      if (!is_local_session_id(id)) return true;
  return false;
}

// The active pane wins when it can serve. Otherwise the first fitting pane is taken, in the order
// all_session_ids gives: with panes 4 (RDP, active), 7 and 9, both of them SSH, the result is 7.
std::optional<std::uint32_t> resolved_sftp_session_id(const Sessions& sessions, const TerminalTab& tab) {
  if (auto id = tab.active_session_id(); id && !is_local_session_id(*id) && !is_rdp_session(sessions, *id)) return id;
  for (std::uint32_t id : tab.all_session_ids()) {
    if (is_rdp_session_id(id) || is_rdp_by_record(sessions, id) || is_local_session_id(id)) continue;
    return id;
  }
  return std::nullopt;
}

namespace {

// Another program as the daemon names it, " (pid <n>, <executable>)", or what of it is known; empty
// when nothing is.
std::string program_named(const std::optional<std::int64_t>& pid, const std::optional<std::string>& path,
                          const LanguageStore& l) {
  // The English forms begin with a space of their own, so callers append the result directly after
  // a noun. When nothing is known the sentence closes up with no gap or empty brackets.
  if (path && pid) {
    return l.t(" (pid " + std::to_string(*pid) + ", " + *path + ")",
               "（进程 " + std::to_string(*pid) + "，" + *path + "）");
  }
  if (pid) return l.t(" (pid " + std::to_string(*pid) + ")", "（进程 " + std::to_string(*pid) + "）");
  if (path) return l.t(" (" + *path + ")", "（" + *path + "）");
  return {};
}

}  // namespace

// Tries the link cut first, since it can say which process was lost and how far the recovery is,
// and falls back to the plain status. An absent result means no banner. Two error texts come in:
// status.error goes with the Error kind, last_error with Disconnected.
std::optional<std::string> offline_banner_message(const CoreConnectionStatus& status,
                                                  const std::optional<std::string>& last_error,
                                                  const std::optional<StoreConnection::LinkCut>& cut,
                                                  bool did_see_non_disconnected, bool has_remote,
                                                  const LanguageStore& l) {
  using K = CoreConnectionStatus::Kind;
  using Stage = StoreConnection::LinkCut::Stage;
  // Connecting again takes the attach and the loads after the socket: told until they are done.
  if (cut && (status.kind != K::Connected || cut->stage == Stage::Reconnecting)) {
    const std::string pid = std::to_string(cut->pid);
    // Each of these cases returns, so the status switch further down is reached only when there is
    // no cut to tell of.
    switch (cut->stage) {
      case Stage::Looking:
        return l.t("The connection to quarrin-core (pid " + pid + ") was cut.",
                   "与 quarrin-core（进程 " + pid + "）的连接被切断了。");
      case Stage::Reconnecting:
        return l.t("The connection to quarrin-core (pid " + pid + ") was cut while it still runs; connecting again…",
                   "与 quarrin-core（进程 " + pid + "）的连接被切断了，而它仍在运行；正在重新连接…");
      case Stage::Replaced: {
        // The cut names two processes: pid is the core this window was connected to, server the
        // program found on its socket afterwards.
        const std::string other = program_named(cut->server, cut->server_path, l);
        // The ended flag decides how the loss is told: the old core is gone, or just the
        // connection to it was cut.
        return cut->ended ? l.t("quarrin-core (pid " + pid + ") ended, and another program" + other +
                                    " serves its socket now: connecting to it…",
                                "quarrin-core（进程 " + pid + "）已结束，另一个程序" + other +
                                    "现在在为它的套接字提供服务：正在连接到它…")
                          : l.t("The connection to quarrin-core (pid " + pid + ") was cut, and another program" +
                                    other + " serves its socket now: connecting to it…",
                                "与 quarrin-core（进程 " + pid + "）的连接被切断了，另一个程序" + other +
                                    "现在在为它的套接字提供服务：正在连接到它…");
      }
      case Stage::Failed: {
        // The error text belongs to the Error kind. With another kind, why stays empty and the
        // sentences below end without a cause.
        const std::string why = status.kind == K::Error ? status.error : std::string();
        // A server that is known and differs from the lost core means that another program was
        // tried. With pid 812, a server of 940 is named in the text, while 812 or 0 leads to the
        // message about connecting to the same core again.
        if (cut->server > 0 && cut->server != cut->pid) {
          const std::string other = program_named(cut->server, cut->server_path, l);
          // Built without closing punctuation, because either a full stop or a colon and the cause
          // follows.
          const std::string head =
              cut->ended ? l.t("quarrin-core (pid " + pid + ") ended; another program" + other +
                                   " serves its socket now, and connecting to it failed",
                               "quarrin-core（进程 " + pid + "）已结束；另一个程序" + other +
                                   "现在在为它的套接字提供服务，连接到它失败了")
                         : l.t("The connection to quarrin-core (pid " + pid +
                                   ") was cut while it still runs; another "
                                   "program" +
                                   other + " serves its socket now, and connecting to it failed",
                               "与 quarrin-core（进程 " + pid + "）的连接被切断了，而它仍在运行；另一个程序" + other +
                                   "现在在为它的套接字提供服务，连接到它失败了");
          return why.empty() ? head + l.t(".", "。") : head + l.t(": ", "：") + why;
        }
        return why.empty()
                   ? l.t("The connection to quarrin-core (pid " + pid +
                             ") was cut while it still runs, and connecting again failed.",
                         "与 quarrin-core（进程 " + pid + "）的连接被切断了，而它仍在运行；重新连接失败。")
                   : l.t("The connection to quarrin-core (pid " + pid +
                             ") was cut while it still runs, and connecting again failed: " + why,
                         "与 quarrin-core（进程 " + pid + "）的连接被切断了，而它仍在运行；重新连接失败：" + why);
      }
    }
  }
  // Reached without a cut to report, so starting and connecting are ordinary progress and need no
  // banner.
  switch (status.kind) {
    case K::Starting:
    case K::Connecting:
    case K::Connected: return std::nullopt;
    case K::Error: return l.t("quarrin-core unavailable: ", "quarrin-core 不可用：") + status.error;
    case K::Disconnected: break;
  }
  // A Disconnected status is no news when no other status has been seen and no remote tab depends
  // on the core. Either of the two is enough to show the banner, so a window that has just opened
  // stays quiet.
  if (!did_see_non_disconnected && !has_remote) return std::nullopt;
  if (last_error) {
    // An error made of blanks counts as none. Without the trim the banner would end in a bare
    // colon.
    if (std::string trimmed = trim(*last_error); !trimmed.empty())
      return l.t("quarrin-core disconnected: ", "quarrin-core 已断开：") + trimmed;
  }
  return l.t("quarrin-core disconnected — background engine is offline", "quarrin-core 已断开 — 后台引擎离线");
}

// Counts the sessions that the daemon itself holds and that are not over. Two connected daemon
// sessions and one in the Error state give 2.
std::size_t daemon_session_count(const Sessions& sessions) {
  std::size_t n = 0;
  for (const auto& [id, info] : sessions) {
    // Any one of these tests leaves the session out: it sits on the local terminal host, its id is
    // not a daemon id, or it is RDP.
    if (info.host_id == local_terminal::kHostId || !is_daemon_session_id(id) || info.protocol == HostProtocol::Rdp)
      continue;
    // Just these two states count as over. A session in another state is included, even if it is
    // not fully connected.
    if (info.state == SessionState::Disconnected || info.state == SessionState::Error) continue;
    ++n;
  }
  return n;
}


// Tells whether the program that was refused earlier is the one that has the approvals now. It
// goes by pid alone, and both pids must be known: a missing pid on one side and a holder of 0 on
// the other do not match.
bool refused_program_holds_the_place(const std::optional<StoreConnection::RefusedClaim>& refused,
                                     const std::optional<StoreConnection::ApprovalsElsewhere>& elsewhere) {
  using Why = StoreConnection::ApprovalsElsewhere::Why;
  return refused && refused->pid && elsewhere && elsewhere->why == Why::AnotherApplication && elsewhere->holder > 0 &&
         *refused->pid == elsewhere->holder;
}

// The strip has room for one text, and a takeover comes before a refusal, because there approvals
// did go to another program.
std::optional<std::string> place_strip_text(const std::optional<StoreConnection::Takeover>& takeover,
                                            const std::optional<StoreConnection::RefusedClaim>& refused,
                                            const std::optional<StoreConnection::ApprovalsElsewhere>& elsewhere,
                                            const LanguageStore& l) {
  if (takeover) return takeover_message(*takeover, l);
  // When the refused program is also the current holder, approvals_elsewhere_notice adds the
  // refusal to its own message. Showing it here too would tell it twice.
  if (!refused || refused_program_holds_the_place(refused, elsewhere)) return std::nullopt;
  return refused_claim_message(*refused, l);
}

// The reason picks a sentence, and the end of the function joins it with what a restart would
// cost. Two situations return early with a message of their own: a restart under way, and
// WindowOpen.
ApprovalsElsewhereNotice approvals_elsewhere_notice(const StoreConnection::ApprovalsElsewhere& elsewhere,
                                                    std::size_t sessions, const LanguageStore& l,
                                                    const std::optional<StoreConnection::RefusedClaim>& refused) {
  ApprovalsElsewhereNotice notice;
  notice.button = l.t("Restart Background Service", "重启后台服务");
  // Comes before the reasons, since they describe the service that is being replaced. The button
  // is disabled so that it cannot ask for a second restart meanwhile.
  if (elsewhere.restarting) {
    notice.message = l.t("Restarting the background service…", "正在重启后台服务…");
    notice.button_enabled = false;
    return notice;
  }
  const std::string pid = std::to_string(elsewhere.pid);
  // Zero, one and several sessions each need their own wording in English: 3 gives "Restarting it
  // ends its 3 sessions."
  const std::string ends = sessions == 0 ? l.t("Restarting it ends no session.", "重启它不会结束任何会话。")
                           : sessions == 1 ? l.t("Restarting it ends its 1 session.", "重启它会结束其中的 1 个会话。")
                                           : l.t("Restarting it ends its " + std::to_string(sessions) + " sessions.",
                                                 "重启它会结束其中的 " + std::to_string(sessions) + " 个会话。");
  using Why = StoreConnection::ApprovalsElsewhere::Why;
  // Only what this window knows: who answers a daemon's approvals when they do not come here, it
  // cannot tell, so it never says they are refused.
  std::string why;
  const std::string tracer = std::to_string(elsewhere.tracer);
  switch (elsewhere.why) {
    case Why::NotStartedHere: {
      // The sentence below already has the brackets around this part, so program_named, which
      // brings its own, does not fit here.
      const std::string who = elsewhere.path
                                  ? l.t("pid " + pid + ", " + *elsewhere.path, "进程 " + pid + "，" + *elsewhere.path)
                                  : l.t("pid " + pid, "进程 " + pid);
      why = l.t("The running background service (" + who +
                    ") was started by another program, not by this window: its approvals cannot come here, and "
                    "this window cannot tell who answers them.",
                "当前运行的后台服务（" + who +
                    "）由另一个程序启动，不是由此窗口启动的：它的审批不会送到这里，此窗口也无法得知由谁回答。");
      break;
    }
    case Why::AnotherApplication: {
      // The program that holds the place, as the daemon names it (its own choice of executable:
      // plain text).
      const std::string who =
          elsewhere.holder > 0 ? program_named(elsewhere.holder, elsewhere.holder_path, l) : std::string();
      why = l.t("Another program" + who +
                    " is taking the approvals of this window's background service (quarrin-core, "
                    "pid " +
                    pid + "): agents' commands that need approval do not reach you.",
                "另一个程序" + who + "正在接收此窗口后台服务（quarrin-core，进程 " + pid +
                    "）的审批：需要审批的智能体命令不会送到你这里。");
      // The same program was refused while this window held the place, and took it once the window
      // was away: both are said here, in that order.
      if (refused_program_holds_the_place(refused, elsewhere)) {
        // The number is told from the second attempt on: 3 attempts read "refused it 3 times
        // before", a single one "refused it before".
        why += refused->attempts > 1
                   ? l.t(" Quarrin refused it " + std::to_string(refused->attempts) +
                             " times before, while this window held them.",
                         "此前在此窗口持有审批时，Quarrin 已拒绝它 " + std::to_string(refused->attempts) + " 次。")
                   : l.t(" Quarrin refused it before, while this window held them.",
                         "此前在此窗口持有审批时，Quarrin 已拒绝过它。");
      }
      break;
    }
    case Why::KeyRefused:
      why =
          elsewhere.reads_only
              ? l.t("The background service this window started (quarrin-core, pid " + pid +
                        ") did not take its key: it serves only reads, and its approvals cannot come to this window.",
                    "此窗口启动的后台服务（quarrin-core，进程 " + pid +
                        "）没有接受它的密钥：它只提供读取，它的审批也不会送到此窗口。")
              : l.t("The background service this window started (quarrin-core, pid " + pid +
                        ") did not take its key: its approvals cannot come to this window.",
                    "此窗口启动的后台服务（quarrin-core，进程 " + pid + "）没有接受它的密钥：它的审批不会送到此窗口。");
      break;
    case Why::DaemonOpen:
      // A tracer above 0 is named as the process that traces the service. Otherwise the text gives
      // the other cause, that the service was not closed.
      why = l.t("The background service this window started (quarrin-core, pid " + pid +
                    ") could be reached by another program before it took its key (" +
                    (elsewhere.tracer > 0 ? "process " + tracer + " traces it" : std::string("it was not closed")) +
                    "), so it was given none: it serves only reads, and its approvals cannot come to this window.",
                "此窗口启动的后台服务（quarrin-core，进程 " + pid + "）在接受密钥之前可被另一个程序触及（" +
                    (elsewhere.tracer > 0 ? "进程 " + tracer + " 正在跟踪它" : std::string("它未被关闭")) +
                    "），因此没有得到密钥：它只提供读取，它的审批也不会送到此窗口。");
      break;
    case Why::WindowOpen:
      // Restarting the background service would not help: this window itself holds no key.
      notice.button_shown = false;
      // Writes the message directly and returns, which keeps the sentence about the sessions a
      // restart would end out of a notice that offers no restart.
      notice.message = l.t(
          "This window could be reached by another program while it started (" +
              (elsewhere.tracer > 0 ? "process " + tracer + " traced it"
                                    : std::string("its protection was kept from it")) +
              "), so it made no key: its background service serves only reads (nothing can be opened, run or "
              "changed through it) and approvals cannot come to it. Quit Quarrin and start it again.",
          "此窗口在启动时可被另一个程序触及（" +
              (elsewhere.tracer > 0 ? "进程 " + tracer + " 跟踪了它" : std::string("它的防护被阻止了")) +
              "），因此没有生成密钥：它的后台服务只提供读取（无法通过它打开、运行或更改任何内容），审批也不会送到这里。"
              "请退出 Quarrin 后重新启动。");
      return notice;
  }
  // Chinese sentences follow one another without a space, so the gap is empty there.
  const std::string gap = l.t(" ", "");  // between two sentences
  notice.message = why + gap + ends;
  // After a failed restart the message is put together anew: the error first, then the reason.
  // What a restart would end is left out.
  if (elsewhere.restart_error) {
    notice.message = l.t("The background service could not be restarted: ", "无法重启后台服务：") +
                     *elsewhere.restart_error + l.t(". ", "。") + why;
  }
  return notice;
}

// An empty list gives an empty string, so there is no notice.
std::string loader_injection_notice(const std::vector<std::string>& injections, const LanguageStore& l) {
  if (injections.empty()) return {};
  std::string set;
  for (std::size_t i = 0; i < injections.size(); ++i) {
    // The joiner depends on what follows: "and" before the last name, a comma before the others.
    // Names A, B and C become "A, B and C", and two names become "A and B".
    if (i > 0) set += i + 1 == injections.size() ? l.t(" and ", " 和 ") : l.t(", ", "、");
    set += injections[i];
  }
  // The code ran, or may run, inside this program: the window can only say so.
  if (injections.size() == 1) {
    return l.t(
        "Quarrin was started with " + set +
            " set, which tells the system to load code into this window: that code can read what the "
            "window holds, approvals and passwords among it (the background service was started without "
            "it). Unless you set it yourself, remove it where it is set (a shell start-up file, the desktop "
            "entry) and start Quarrin again.",
        "Quarrin 启动时设置了 " + set +
            "，它让系统把代码载入此窗口：那段代码可以读取窗口持有的内容，包括审批和密码（后台服务启动时未带上它）。"
            "除非是你自己设置的，请在设置它的地方（shell 启动文件、桌面项）删除它，然后重新启动 Quarrin。");
  }
  return l.t(
      "Quarrin was started with " + set +
          " set, which tell the system to load code into this window: that code can read what the window "
          "holds, approvals and passwords among it (the background service was started without them). "
          "Unless you set them yourself, remove them where they are set (a shell start-up file, the desktop "
          "entry) and start Quarrin again.",
      "Quarrin 启动时设置了 " + set +
          "，它们让系统把代码载入此窗口：那段代码可以读取窗口持有的内容，包括审批和密码（后台服务启动时未带上它们）。"
          "除非是你自己设置的，请在设置它们的地方（shell 启动文件、桌面项）删除它们，然后重新启动 Quarrin。");
}

// Names the program as far as pid and path are known, and adds the number of attempts from the
// second one on, so a single refusal stays one sentence.
std::string refused_claim_message(const StoreConnection::RefusedClaim& claim, const LanguageStore& l) {
  const std::string who = program_named(claim.pid, claim.path, l);
  std::string text = l.t("Quarrin refused another program" + who + " that tried to take this window's approvals.",
                         "Quarrin 拒绝了试图接管此窗口审批的另一个程序" + who + "。");
  if (claim.attempts > 1) {
    text += l.t(" " + std::to_string(claim.attempts) + " attempts.", "共 " + std::to_string(claim.attempts) + " 次。");
  }
  return text;
}

// Tells of a takeover that happened while the window was away. Place_strip_text prefers this text
// to a refusal.
std::string takeover_message(const StoreConnection::Takeover& t, const LanguageStore& l) {
  const std::string who = program_named(t.pid, t.path, l);
  const std::string from = formatters::timestamp_ms(t.from_ms);
  // Without until_ms the span stays open and gives just its start. The spaces differ by language
  // because the span follows "approvals" in English but stands before the verb in Chinese.
  const std::string span = t.until_ms ? l.t(" from " + from + " to " + formatters::timestamp_ms(*t.until_ms),
                                            "从 " + from + " 到 " + formatters::timestamp_ms(*t.until_ms) + " ")
                                      : l.t(" from " + from, "从 " + from + " 起");
  std::string text =
      l.t("While this window was away, another program" + who + " took its approvals" + span +
              ": agents' commands that needed approval went to that program, not to you.",
          "此窗口不在时，另一个程序" + who + span + "接管了它的审批：需要审批的智能体命令送到了那个程序，而不是你。");
  // Here others counts further programs besides the one already named, so 0 adds nothing and 2
  // adds " 2 other programs did so before it."
  if (t.others > 0) {
    text += t.others == 1 ? l.t(" 1 other program did so before it.", "在它之前还有 1 个程序这样做过。")
                          : l.t(" " + std::to_string(t.others) + " other programs did so before it.",
                                "在它之前还有 " + std::to_string(t.others) + " 个程序这样做过。");
  }
  return text;
}

// Writes one sentence group for each service, in the order given, and returns an empty string for
// an empty list. With 5 rows and 1 approval a group says that it recorded 5 agent calls, 1 of them
// approved by that service's own application.
std::string other_services_message(const std::vector<StoreConnection::OtherService>& services, const LanguageStore& l) {
  std::string text;
  const std::string gap = l.t(" ", "");
  for (const auto& service : services) {
    // A pid of 0 is turned into an absent one, as program_named would otherwise print "(pid 0)".
    const std::string who =
        program_named(service.pid ? std::optional<std::int64_t>(service.pid) : std::nullopt, service.path, l);
    std::string when;
    // The start decides whether a time is given at all. An end without a start leaves the time
    // out.
    if (service.from_ms && service.until_ms) {
      when = l.t("From " + formatters::timestamp_ms(*service.from_ms) + " to " +
                     formatters::timestamp_ms(*service.until_ms) + ", ",
                 "从 " + formatters::timestamp_ms(*service.from_ms) + " 到 " +
                     formatters::timestamp_ms(*service.until_ms) + "，");
    } else if (service.from_ms) {
      when = l.t("From " + formatters::timestamp_ms(*service.from_ms) + ", ",
                 "从 " + formatters::timestamp_ms(*service.from_ms) + " 起，");
    }
    const std::string n = std::to_string(service.rows);
    // When more is set the row count is a lower bound: 200 rows then read "at least 200 agent
    // calls".
    const std::string calls = service.rows == 0
                                  ? l.t("it recorded no agent calls", "它没有记录智能体调用")
                                  : l.t("it recorded " + std::string(service.more ? "at least " : "") + n +
                                            (service.rows == 1 ? " agent call" : " agent calls"),
                                        "它记录了" + std::string(service.more ? "至少 " : " ") + n + " 次智能体调用");
    const std::string approved =
        service.approvals == 0 ? std::string()
        : service.approvals == 1
            ? l.t(", 1 of them approved by that service's own application, not by you",
                  "，其中 1 次由那个服务自己的应用批准，而不是由你批准")
            : l.t(", " + std::to_string(service.approvals) +
                      " of them approved by that service's own application, not by you",
                  "，其中 " + std::to_string(service.approvals) + " 次由那个服务自己的应用批准，而不是由你批准");
    // With no recorded calls there is nothing for the audit log to mark, so the pointer to it is
    // left out.
    const std::string marked =
        service.rows == 0 ? std::string() : l.t(" The audit log marks them.", "审计日志中标出了这些记录。");
    // The time, when known, opens the English sentence, so the word after it starts in lower case:
    // "From …, another background service", but "Another background service" without a time.
    std::string sentence =
        l.t(when + (when.empty() ? "A" : "a") + "nother background service" + who +
                ", not one this window started, served its data folder: " + calls + approved + "." + marked,
            when + "另一个后台服务" + who + "（不是此窗口启动的）在为它的数据文件夹提供服务：" + calls + approved +
                "。" + marked);
    // The gap goes between groups, so the text neither starts nor ends with it.
    if (!text.empty()) text += gap;
    text += sentence;
  }
  return text;
}

std::string redact_command_for_display(std::string_view command) {
  // Built on the first call and kept for the later ones, so its setup is paid for once.
  static const policy::SecretRedactor redactor;
  return redactor.redact(command).text;
}

std::string security_alert_text(const PolicyAlertEvent& alert, const LanguageStore& l) {
  const std::string host = alert.host_name ? *alert.host_name : l.t("host", "主机");
  // The command line can hold passwords or keys, so it is redacted before it becomes part of a
  // text on screen. Both languages below must use this copy and not alert.command.
  const std::string command = redact_command_for_display(alert.command);
  // Asks for the language directly, so just one of the two texts is put together.
  if (*l.language == UiLanguage::SimplifiedChinese)
    return "策略已拦截（" + alert.client_name + " 于 " + host + "）：" + command;
  return "Blocked by Policy (" + alert.client_name + " on " + host + "): " + command;
}

// A local terminal gets an id here but no host from theme_drawer_host, so a caller can meet an id
// without a host and must handle that.
std::optional<std::uint32_t> theme_drawer_session_id(const Sessions& sessions,
                                                     const std::optional<TerminalTab>& active) {
  return active_terminal_session(sessions, active);
}

// Goes from the active pane to its session record and from there to the saved host. A missing link
// on the way, such as a host that is no longer in the map, gives no result.
std::optional<HostItem> theme_drawer_host(const Sessions& sessions, const HostsById& hosts,
                                          const std::optional<TerminalTab>& active) {
  auto id = active_terminal_session(sessions, active);
  if (!id) return std::nullopt;
  auto it = sessions.find(*id);
  // The record is needed for its host_id, so a session without one ends here. Local sessions,
  // which active_terminal_session lets through, are dropped at this point.
  if (it == sessions.end() || is_local(it->second) || is_rdp(it->second)) return std::nullopt;
  auto host = hosts.find(it->second.host_id);
  if (host == hosts.end()) return std::nullopt;
  return host->second;
}

// Takes over the conditions of theme_drawer_host and narrows them to the two protocols accepted
// here.
std::optional<std::string> port_forward_drawer_host_id(const Sessions& sessions, const HostsById& hosts,
                                                       const std::optional<TerminalTab>& active) {
  auto host = theme_drawer_host(sessions, hosts, active);
  if (!host || !(host->protocol == HostProtocol::Ssh || host->protocol == HostProtocol::Brisle)) return std::nullopt;
  return host->id;
}

// The state kind picks icon, colours and tooltip, while enabled and presented adjust them. What a
// case does not set keeps the default of SyncButtonLook, such as the badge while syncing.
SyncButtonLook sync_button_look(const SyncRuntimeState& state, bool enabled, bool presented, const LanguageStore& l) {
  using K = SyncRuntimeState::Kind;
  SyncButtonLook look;
  // Taken from the key table and not written out, so the tooltips follow the binding of
  // SyncSettings.
  const std::string key = " (" + std::string(key_for(WindowCommand::SyncSettings).value_or("")) + ")";
  switch (state.kind) {
    case K::Synced:
      look.highlighted = enabled;
      look.icon = "sync";
      look.icon_colour = BrandColour::LuminousCursor;
      if (enabled) look.badge_dot = BrandColour::LuminousCursor;
      // The detail stands at the end in English but inside the phrase in Chinese, which is why the
      // second part is empty in English.
      look.tooltip = l.t("Sync: Synced via ", "同步：已通过 ") + state.detail + l.t("", " 同步") + key;
      break;
    case K::Unavailable:
      // If sync is switched off, being unavailable is no warning: the plain icon in muted colour
      // is shown without a badge.
      look.icon = enabled ? "sync-off" : "sync";
      look.icon_colour = enabled ? BrandColour::WarnAmber : BrandColour::MutedText;
      if (enabled) look.badge_dot = BrandColour::WarnAmber;
      look.tooltip = l.t("Sync Unavailable: ", "同步不可用：") + state.detail + key;
      break;
    case K::Error:
      look.icon = "sync-error";
      look.icon_colour = BrandColour::ProdCrimson;
      // Set regardless of enabled, unlike the badges of the other kinds, so an error shows even
      // with sync switched off.
      look.badge_dot = BrandColour::ProdCrimson;
      look.tooltip = l.t("Sync Error: ", "同步错误：") + state.detail + key;
      break;
    case K::Idle:
      look.icon = "sync";
      look.icon_colour = presented ? BrandColour::LuminousCursor : BrandColour::MutedText;
      if (enabled) look.badge_dot = BrandColour::SeaGlassTeal;
      look.tooltip = (enabled ? l.t("Sync Enabled", "同步已开启") : l.t("Sync Settings", "同步设置")) + key;
      break;
    case K::Syncing:
      look.highlighted = true;
      look.spinner = true;
      look.icon = "sync";
      look.icon_colour = BrandColour::LuminousCursor;
      look.tooltip = l.t("Sync: Syncing...", "同步：正在同步...") + key;
      break;
  }
  // Done after the switch so that presented highlights the button for each kind without removing a
  // highlight that a case has set.
  look.highlighted = look.highlighted || presented;
  return look;
}

}  // namespace quarrin::app::workspace_rules
