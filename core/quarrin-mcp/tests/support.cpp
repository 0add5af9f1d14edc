/*
 * Provides in-memory fakes for the session registry, the approval broker and the redactor, plus
 * the test fixture that runs a real McpGateway over them. A test first seeds maps, scripted
 * answers and named failures, then sends JSON-RPC requests through the fixture, and afterwards
 * reads what the fakes recorded. Each fake guards its state with a mutex, and coroutines that wait
 * or call a locking method close the locked block first. Session state, terminal screens and files
 * live in separate maps, so seeding or erasing one does not touch the others. Approval answers
 * must be queued before the request that needs them.
 */
#include "support.hpp"

#include "quarrin/policy/engine.hpp"
#include "quarrin/ssh/error.hpp"

namespace quarrin::mcp::test {

// ---- sessions ----------------------------------------------------------------------------------

std::optional<protocol::SessionInfo> FakeSessions::get_session_info(std::uint32_t session_id) const {
  std::lock_guard lock(mu);
  auto it = sessions.find(session_id);
  if (it == sessions.end()) return std::nullopt;
  return it->second;
}

std::optional<protocol::SessionInfo> FakeSessions::get_session_by_uuid(std::string_view uuid) const {
  std::lock_guard lock(mu);
  for (const auto& [id, info] : sessions) {
    if (info.session_uuid == uuid) return info;
  }
  return std::nullopt;
}

std::vector<protocol::SessionInfo> FakeSessions::list_sessions() const {
  std::lock_guard lock(mu);
  std::vector<protocol::SessionInfo> out;
  for (const auto& [id, info] : sessions) out.push_back(info);
  return out;
}

bool FakeSessions::is_host_connected(std::string_view host_id) const {
  std::lock_guard lock(mu);
  for (const auto& [id, info] : sessions) {
    if (info.host_id == host_id && info.state == protocol::SessionState::Connected) return true;
  }
  return false;
}

std::string FakeSessions::read_terminal(std::uint32_t session_id, std::size_t lines) const {
  std::lock_guard lock(mu);
  // The read is recorded before the lookup, so a test also sees reads that end in
  // session_not_found.
  reads.emplace_back(session_id, lines);
  auto it = screens.find(session_id);
  // The lookup goes by screens, not sessions. Closing a session leaves its screen in place, so its
  // text can still be read afterwards.
  if (it == screens.end()) throw ssh::SshException(ssh::SshError::session_not_found(session_id));
  return it->second;
}

// The third argument is dropped. The entries keep call order, because exec_command looks at the
// last one to decide whether a command ran while activity was marked.
void FakeSessions::set_mcp_activity(std::uint32_t session_id, bool active, std::optional<std::string>,
                                    std::optional<std::string> tool_name, std::optional<std::string> command) {
  std::lock_guard lock(mu);
  activity.push_back({session_id, active, std::move(tool_name), std::move(command)});
}

bool FakeSessions::is_windows_non_posix_shell(std::uint32_t session_id) const {
  std::lock_guard lock(mu);
  return non_posix.contains(session_id);
}

// Throws the error a test stored under this operation name, and keeps it, so the operation goes on
// failing until the entry is removed. It takes mu itself, which is why callers run it before they
// take the lock.
void FakeSessions::maybe_fail(const char* op) const {
  std::lock_guard lock(mu);
  if (auto it = failures.find(op); it != failures.end()) throw ssh::SshException(it->second);
}

rt::awaitable<protocol::SessionInfo> FakeSessions::open_session(std::vector<protocol::Host> chain,
                                                                protocol::SessionOwner owner, std::uint16_t,
                                                                std::uint16_t, std::string client_name) {
  maybe_fail("open");
  std::lock_guard lock(mu);
  protocol::SessionInfo info;
  info.session_id = next_id_++;
  info.session_uuid = "uuid-" + std::to_string(info.session_id);
  // The last host in the chain is the one the session belongs to, so the chain must not be empty.
  // It has to be read here, before the chain is moved into opened.
  info.host_id = chain.back().id;
  info.owner = owner;
  info.active_client_name = std::move(client_name);
  info.state = protocol::SessionState::Connected;
  opened.push_back(std::move(chain));
  screens[info.session_id] = "";
  // Stores the record in the map and hands the caller a separate copy, so later changes to the
  // stored session do not show in the returned value.
  co_return sessions[info.session_id] = info;
}

rt::awaitable<void> FakeSessions::close_session(std::uint32_t session_id, bool by_mcp) {
  // A scripted failure comes ahead of the lookup and the ownership check, so it is thrown even for
  // an unknown id, and the session stays in the map.
  maybe_fail("close");
  {
    std::lock_guard lock(mu);
    auto it = sessions.find(session_id);
    if (it == sessions.end()) throw ssh::SshException(ssh::SshError::session_not_found(session_id));
    // Ownership only matters when the close comes from MCP; with by_mcp false a human-owned
    // session closes like any other. The refusal is thrown before the erase, so the session
    // survives it.
    if (by_mcp && it->second.owner == protocol::SessionOwner::Human) {
      throw ssh::SshException(ssh::SshError::session_forbidden("MCP client cannot close human-owned session " +
                                                               std::to_string(session_id)));
    }
    sessions.erase(it);
  }
  if (hold_execs) signalled.notify_one();  // a close ends what runs in the session
  co_return;
}

rt::awaitable<void> FakeSessions::send_signal(std::uint32_t session_id, protocol::SshSignal signal) {
  // Throwing here leaves nothing in signals, so the list holds only signals that were accepted.
  // The session id is not looked up.
  maybe_fail("signal");
  {
    std::lock_guard lock(mu);
    signals.emplace_back(session_id, signal);
  }
  // Wakes a command held in exec_command, which then ends as cancelled. Without hold_execs nothing
  // waits there, so no notification is sent.
  if (hold_execs) signalled.notify_one();
  co_return;
}

rt::awaitable<protocol::ExecCommandResult> FakeSessions::exec_command(std::uint32_t session_id, std::string command,
                                                                      protocol::ExecMode mode,
                                                                      std::uint64_t timeout_sec, std::size_t max_bytes,
                                                                      std::optional<std::string> mirror) {
  Exec exec{session_id, std::move(command), mode, timeout_sec, max_bytes, std::move(mirror), false};
  {
    std::lock_guard lock(mu);
    // Looks only at the newest activity entry, whichever session it names. If the last call was
    // set_mcp_activity with active true, the command counts as marked; after a clearing call, or
    // with no calls at all, it does not.
    exec.marked = !activity.empty() && activity.back().active;
    execs.push_back(exec);
  }
  // Comes after the command is recorded, so execs also lists commands that fail here. The block
  // above has already released mu, which maybe_fail needs.
  maybe_fail("exec");
  if (hold_execs) {
    // Suspends with mu free, since close_session and send_signal must take it before they can wake
    // this command. Once woken it always throws, so a held command never yields a result.
    co_await signalled.notified();
    throw ssh::SshException(ssh::SshError::cancelled("PTY command interrupted by user"));
  }
  // A test's own handler gets the full record, including marked. With no handler the command text
  // comes back as its output with exit code 0, which lets a test see exactly what was run.
  if (on_exec) co_return on_exec(exec);
  protocol::ExecCommandResult r;
  r.stdout_text = exec.command;
  r.exit_code = 0;
  r.duration_ms = 7;
  co_return r;
}

rt::awaitable<void> FakeSessions::send_pty_input(std::uint32_t session_id, std::string bytes) {
  maybe_fail("input");
  std::lock_guard lock(mu);
  inputs.emplace_back(session_id, std::move(bytes));
  co_return;
}

// Pages through one shared listing; the path is recorded but does not select entries. The cursor
// is the index of the next entry: with five entries and a limit of 2, the pages hold 0-1, 2-3 and
// 4, with cursors "at:2", "at:4" and none.
rt::awaitable<ListingPage> FakeSessions::sftp_list_page(std::uint32_t, std::string path,
                                                        std::optional<std::string> cursor, std::size_t limit,
                                                        std::size_t max_bytes) {
  maybe_fail("list");
  std::lock_guard lock(mu);
  list_calls.push_back(ListCall{path, cursor, limit, max_bytes});
  std::size_t at = 0;
  if (cursor) {
    if (!cursor->starts_with("at:")) throw McpError::invalid_params("parameter 'cursor' is unknown or expired");
    at = std::stoul(cursor->substr(3));
  }
  ListingPage page;
  std::size_t bytes = 0;
  for (; at < listing.size() && page.entries.size() < limit; ++at) {
    const std::size_t size = protocol::encode(listing[at]).dump().size();
    // The first entry goes in whatever its size, so a small byte budget cannot stall paging. With
    // max_bytes 100 and encoded entries of 60 and 50, the first fits, 60 + 50 = 110 stops the
    // loop, and the cursor becomes "at:1".
    if (!page.entries.empty() && bytes + size > max_bytes) break;
    bytes += size;
    page.entries.push_back(listing[at]);
  }
  if (at < listing.size()) page.cursor = "at:" + std::to_string(at);
  co_return page;
}

rt::awaitable<RemoteFileSlice> FakeSessions::sftp_read_file(std::uint32_t, std::string path, std::uint64_t offset,
                                                            std::uint64_t limit) {
  maybe_fail("read");
  std::lock_guard lock(mu);
  file_reads.emplace_back(path, offset, limit);
  // The path must have been seeded: at() throws std::out_of_range for an unknown one, not an SSH
  // error. The attempt is already in file_reads by then.
  const std::string& bytes = files.at(path);
  RemoteFileSlice slice;
  slice.total_size = bytes.size();
  // substr throws when the offset lies past the end, so such a read returns an empty slice
  // instead. For 10 bytes, offset 4 and limit 3 give 3 bytes and truncated, since 7 < 10; offset
  // 12 gives none and not truncated.
  if (offset < bytes.size()) slice.bytes = bytes.substr(offset, limit);
  slice.truncated = offset + slice.bytes.size() < bytes.size();
  co_return slice;
}

// Reports a missing or oversized file in the result rather than by throwing. An oversized file
// gets a refusal text, with outcome left at its default and no bytes or stamp; a file of exactly
// max_bytes is still read.
rt::awaitable<CheckedFile> FakeSessions::read_checked_file(std::uint32_t, std::string path, std::uint64_t max_bytes) {
  std::lock_guard lock(mu);
  checked.push_back(path);
  CheckedFile out;
  auto it = files.find(path);
  if (it == files.end()) {
    out.outcome = CheckedFile::Outcome::Missing;
  } else if (it->second.size() > max_bytes) {
    out.refusal = "too large";
  } else {
    out.outcome = CheckedFile::Outcome::Read;
    out.bytes = it->second;
    out.stamp = fingerprint(it->second);
  }
  co_return out;
}

// Computes the stamp with the same function as read_checked_file, so a file that has not changed
// between the two calls gives the same value. A missing file gives no stamp.
rt::awaitable<std::optional<std::string>> FakeSessions::file_stamp(std::uint32_t, std::string path) {
  std::lock_guard lock(mu);
  auto it = files.find(path);
  if (it == files.end()) co_return std::nullopt;
  co_return fingerprint(it->second);
}

// Only "." is resolved, to a fixed home directory; other paths come back as given, whether or not
// they exist in files.
rt::awaitable<std::string> FakeSessions::real_path(std::uint32_t, std::string path) {
  co_return path == "." ? std::string("/home/agent") : path;
}

// Describes the change without touching files. A new file carries no existing_sha256, which is how
// the later write can tell creation from replacement.
rt::awaitable<PreparedWrite> FakeSessions::sftp_prepare_diff(std::uint32_t, std::string path, std::string content) {
  maybe_fail("prepare");
  std::lock_guard lock(mu);
  PreparedWrite out;
  auto it = files.find(path);
  out.is_new_file = it == files.end();
  const std::string old = out.is_new_file ? std::string() : it->second;
  if (!out.is_new_file) out.existing_sha256 = fingerprint(old);
  // Treats the whole content as a single line, which is why the counts below are fixed. Replacing
  // "x" with "y" in /f gives "--- a/f", "+++ b/f", "-x", "+y"; a new file still gets a bare "-"
  // line, because old is empty.
  out.unified_diff = (out.is_new_file ? "--- /dev/null\n" : "--- a" + path + "\n") + "+++ b" + path + "\n-" + old +
                     "\n+" + content + "\n";
  out.added_lines = 1;
  out.removed_lines = out.is_new_file ? 0 : 1;
  co_return out;
}

rt::awaitable<protocol::SftpWriteResult> FakeSessions::sftp_write_atomic(std::uint32_t, std::string path,
                                                                         std::string content, bool backup,
                                                                         const PreparedWrite& approved) {
  maybe_fail("write");
  std::lock_guard lock(mu);
  // Keeps the hash the caller passed along so that a test can compare it with the one from the
  // prepare step. The value does not decide whether the write goes ahead.
  write_expectations.push_back(approved.existing_sha256);
  protocol::SftpWriteResult result;
  // The reported path has a home prefix that the keys of files lack. A test looks up the written
  // file, and its backup, under the path it passed in, not under result.path or backup_path.
  result.path = "/home/qtest" + path;
  result.bytes_written = content.size();
  result.diff = approved.unified_diff;
  // The old content must be copied before the assignment below replaces it. A new file has nothing
  // to back up, so backup_path stays unset even when a backup was asked for.
  if (auto it = files.find(path); it != files.end() && backup) {
    result.backup_path = result.path + ".quarrin.bak.1";
    files[path + ".quarrin.bak.1"] = it->second;
  }
  files[path] = std::move(content);
  co_return result;
}

// Seeds a connected session with its screen and returns a reference into sessions, so a test can
// go on to set fields such as the owner. The lock ends on return, so make those changes before
// starting work that uses the session.
protocol::SessionInfo& FakeSessions::add(std::uint32_t id, std::string host_id, std::string screen) {
  std::lock_guard lock(mu);
  protocol::SessionInfo info;
  info.session_id = id;
  info.session_uuid = "uuid-" + std::to_string(id);
  info.host_id = std::move(host_id);
  info.state = protocol::SessionState::Connected;
  screens[id] = std::move(screen);
  return sessions[id] = info;
}

// ---- broker ------------------------------------------------------------------------------------

rt::awaitable<protocol::CommandApprovalResponse> FakeBroker::request_command_approval(
    protocol::CommandApprovalRequest request) {
  // Filled under the lock and used after it, so that neither the wait nor the throw below happens
  // while mu_ is held. The question is recorded first and is visible to a test even while it is
  // still unanswered.
  std::optional<Answer> next;
  {
    std::lock_guard lock(mu_);
    questions_.push_back(std::move(request));
    if (!script_.empty()) {
      next = std::move(script_.front());
      script_.pop_front();
    }
  }
  // An empty script stands for a user who has not answered. The request waits for release and then
  // ends as denied; an answer queued meanwhile is kept for the next request and does not wake this
  // one.
  if (!next) {
    co_await release.notified();
    throw protocol::ApprovalError::denied("released");
  }
  if (auto* error = std::get_if<protocol::ApprovalError>(&*next)) throw *error;
  co_return std::get<protocol::CommandApprovalResponse>(*next);
}

// Works like the command approval but draws on its own script, so the two kinds of answers cannot
// use each other up. Both kinds wait on the same release.
rt::awaitable<protocol::SftpDiffApprovalResponse> FakeBroker::request_sftp_diff_approval(
    protocol::SftpDiffApprovalRequest request) {
  std::optional<DiffAnswer> next;
  {
    std::lock_guard lock(mu_);
    diff_questions_.push_back(std::move(request));
    if (!diff_script_.empty()) {
      next = std::move(diff_script_.front());
      diff_script_.pop_front();
    }
  }
  if (!next) {
    co_await release.notified();
    throw protocol::ApprovalError::denied("released");
  }
  if (auto* error = std::get_if<protocol::ApprovalError>(&*next)) throw *error;
  co_return std::get<protocol::SftpDiffApprovalResponse>(*next);
}

rt::awaitable<void> FakeBroker::emit_policy_alert(protocol::PolicyAlertEvent event) {
  std::lock_guard lock(mu_);
  alerts_.push_back(std::move(event));
  co_return;
}

rt::awaitable<void> FakeBroker::emit_audit_logged(protocol::McpAuditLog log) {
  std::lock_guard lock(mu_);
  audit_.push_back(std::move(log));
  co_return;
}

void FakeBroker::answer(Answer a) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(a));
}

std::vector<protocol::CommandApprovalRequest> FakeBroker::questions() const {
  std::lock_guard lock(mu_);
  return questions_;
}

void FakeBroker::answer_diff(DiffAnswer a) {
  std::lock_guard lock(mu_);
  diff_script_.push_back(std::move(a));
}

std::vector<protocol::SftpDiffApprovalRequest> FakeBroker::diff_questions() const {
  std::lock_guard lock(mu_);
  return diff_questions_;
}

std::vector<protocol::PolicyAlertEvent> FakeBroker::alerts() const {
  std::lock_guard lock(mu_);
  return alerts_;
}

// Builds an approval for FakeBroker::answer. The request id is a fixed "r", not the id of the
// question being answered.
protocol::CommandApprovalResponse approve(std::optional<protocol::ApprovalScope> scope, bool confirmation_verified) {
  protocol::CommandApprovalResponse r;
  r.request_id = "r";
  r.approved = true;
  r.scope = scope;
  r.confirmation_verified = confirmation_verified;
  return r;
}

// Leaves approved and scope at the defaults of the response type and sets only the reason. A
// denial that should arrive as an error is queued as an ApprovalError instead.
protocol::CommandApprovalResponse deny(std::optional<std::string> reason) {
  protocol::CommandApprovalResponse r;
  r.request_id = "r";
  r.reason = std::move(reason);
  return r;
}

std::vector<protocol::McpAuditLog> FakeBroker::audit_events() const {
  std::lock_guard lock(mu_);
  return audit_;
}

Redaction FakeRedactor::redact(std::string_view text) const {
  Redaction r;
  r.text = std::string(text);
  constexpr std::string_view kSecret = "s3cret";
  // Resumes at the start of the inserted marker, which is fine because the marker does not contain
  // the secret. Text with two occurrences gives count 2 but a single "TEST" in kinds.
  for (std::size_t at = r.text.find(kSecret); at != std::string::npos; at = r.text.find(kSecret, at)) {
    r.text.replace(at, kSecret.size(), "[REDACTED:TEST]");
    ++r.count;
  }
  if (r.count) r.kinds.push_back("TEST");
  return r;
}

// Applies the fixed pattern first and then the known login secrets to what is left. Login matches
// add to count but not to kinds.
Redaction FakeRedactor::redact_knowing(std::string_view text, std::span<const SecretString> known) const {
  Redaction r = redact(text);
  for (const SecretString& secret : known) {
    const std::string_view k = secret.view();
    // An empty secret is skipped, since find would match it at the same position again and again
    // and the loop would not end.
    for (std::size_t at = r.text.find(k); !k.empty() && at != std::string::npos; at = r.text.find(k, at)) {
      r.text.replace(at, k.size(), "[REDACTED:LOGIN]");
      ++r.count;
    }
  }
  return r;
}

// Keeps the count and kinds but clears the text, so the caller learns what a file holds without
// getting its content. A NUL byte anywhere marks the content as not wholly text.
Redaction FakeRedactor::inspect_file(std::string_view bytes, std::span<const SecretString> known) const {
  Redaction r = redact_knowing(bytes, known);
  r.text.clear();
  r.whole_text = bytes.find('\0') == std::string_view::npos;
  return r;
}

// A shell set in shells wins; otherwise the base class works it out. The inner block releases mu
// first, so overrides that the base version may call can lock it.
SessionShell FakeSessions::session_shell(std::uint32_t session_id) const {
  {
    std::lock_guard lock(mu);
    if (auto it = shells.find(session_id); it != shells.end()) return it->second;
  }
  return SessionRegistry::session_shell(session_id);
}

rt::awaitable<void> FakeSessions::learn_session_shell(std::uint32_t session_id) {
  std::lock_guard lock(mu);
  ++learns;
  // Moves a prepared answer into shells, where session_shell finds it from then on. With nothing
  // prepared the call is still counted but changes nothing.
  if (auto it = learned.find(session_id); it != learned.end()) shells[session_id] = it->second;
  co_return;
}

std::optional<ssh::ShellIdentity> FakeSessions::exec_shell_identity(std::uint32_t session_id) const {
  std::lock_guard lock(mu);
  if (auto it = exec_shells.find(session_id); it != exec_shells.end()) return it->second;
  return std::nullopt;
}

std::optional<ssh::ShellIdentity> FakeSessions::terminal_shell_identity(std::uint32_t session_id) const {
  std::lock_guard lock(mu);
  if (auto it = terminals.find(session_id); it != terminals.end()) return it->second;
  return std::nullopt;
}

std::optional<ssh::ShellIdentity> FakeSessions::first_terminal_shell_identity(std::uint32_t session_id) const {
  std::lock_guard lock(mu);
  if (auto it = first_terminals.find(session_id); it != first_terminals.end()) return it->second;
  return std::nullopt;
}

// Names the shell first and runs the command only if that shell's text equals expected. On a
// mismatch the result stays unset while run.shell tells the caller which shell answered. The
// guarded count goes up either way, whereas execs grows only when the command runs.
rt::awaitable<ssh::GuardedRun> FakeSessions::exec_guarded(std::uint32_t session_id, std::string command,
                                                          protocol::ExecMode mode, std::string expected,
                                                          std::uint64_t timeout_sec, std::size_t max_bytes,
                                                          std::optional<std::string> mirror) {
  ssh::GuardedRun run;
  // A shell asked what it is (nothing to run) may fail to answer.
  if (expected.empty()) maybe_fail("ask");
  {
    std::lock_guard lock(mu);
    ++guarded;
    if (mode == protocol::ExecMode::Pty) {
      // With no scripted terminal shell the run ends with neither shell nor result, so nothing is
      // executed.
      if (terminal_says.empty()) co_return run;
      run.shell = terminal_says.front();
      // The last entry is kept and repeats. With A and B queued, the first call sees A and later
      // calls see B; the queue is shared by all sessions.
      if (terminal_says.size() > 1) terminal_says.pop_front();
      // emplace leaves an existing entry alone, so first_terminals keeps the first shell seen
      // while terminals follows the latest one. A test can thus stage a terminal whose shell
      // changes.
      first_terminals.emplace(session_id, *run.shell);
      terminals[session_id] = *run.shell;
    } else if (auto real = exec_runs.find(session_id); real != exec_runs.end()) {
      run.shell = real->second;
      exec_shells[session_id] = real->second;  // as the session learns it from the refusal
    } else if (auto it = exec_shells.find(session_id); it != exec_shells.end()) {
      run.shell = it->second;
    }
  }
  // An identity query passes an empty expected, so a shell with a non-empty text is returned here
  // without running anything.
  if (!run.shell || run.shell->text != expected) co_return run;
  // Must come after the locked block, because exec_command takes mu itself. Going through it means
  // that recording, scripted failures and holding apply to guarded commands as well.
  auto plain = exec_command(session_id, std::move(command), mode, timeout_sec, max_bytes, std::move(mirror));
  run.result = co_await std::move(plain);
  co_return run;
}

rt::awaitable<std::optional<ssh::TerminalHolder>> FakeSessions::terminal_holder(std::uint32_t session_id) {
  std::lock_guard lock(mu);
  ++holder_reads;
  auto it = holders.find(session_id);
  if (it == holders.end() || it->second.empty()) co_return std::nullopt;
  ssh::TerminalHolder holder = it->second.front();
  // Successive reads step through the queued holders and then repeat the last one, so a test can
  // show the terminal changing hands between two checks.
  if (it->second.size() > 1) it->second.pop_front();
  co_return holder;
}

std::vector<SecretString> FakeSessions::login_secrets(std::uint32_t session_id) const {
  std::lock_guard lock(mu);
  std::vector<SecretString> out;
  if (auto it = logins.find(session_id); it != logins.end()) {
    for (const auto& s : it->second) out.emplace_back(s);
  }
  return out;
}

protocol::UpsertHostInput host_input(std::string id, std::string name, bool mcp_enabled,
                                     protocol::HostProtocol protocol) {
  protocol::UpsertHostInput in;
  in.id = std::move(id);
  in.name = std::move(name);
  in.hostname = "127.0.0.1";
  in.username = "qtest";
  in.protocol = protocol;
  in.mcp_enabled = mcp_enabled;
  return in;
}

// ---- fixture -----------------------------------------------------------------------------------

GatewayTest::GatewayTest() : store(storage::Storage::open((dir / "quarrin.db").string())) {
  gateway = gateway_with_timeout(60);
}

std::shared_ptr<McpGateway> GatewayTest::gateway_with_timeout(std::uint64_t approval_timeout_secs) {
  // Built once, on first use, and shared by the gateways of all tests in the process, which works
  // because it is const. The store, sessions and broker are the fixture's own, while each gateway
  // gets a new redactor.
  static const auto policy = std::make_shared<const policy::PolicyEngine>(policy::PolicyConfig{});
  return McpGateway::with_config(GatewayServices{store, sessions, broker, std::make_shared<FakeRedactor>(), policy},
                                 approval_timeout_secs, true);
}

// Runs one tool call and returns its structured content, or an object with "error" and "code" when
// the gateway answers with an error. A null through or client selects the fixture's own gateway or
// client id. The response is written out and parsed again, so the checks see the serialised form.
nlohmann::json GatewayTest::tool(const std::string& name, const nlohmann::json& arguments, McpGateway* through,
                                 const std::string* client) {
  McpGateway* g = through ? through : gateway.get();
  protocol::RpcRequest parsed =
      protocol::read_request(request(1, "tools/call", nlohmann::json{{"name", name}, {"arguments", arguments}}));
  auto response = run(g->handle_jsonrpc(std::move(parsed), "http", "claude", client ? *client : client_id));
  std::string text;
  protocol::write_response(*response, text);
  const nlohmann::json message = nlohmann::json::parse(text);
  if (message.contains("error")) {
    return {{"error", message["error"]["message"]}, {"code", message["error"]["code"]}};
  }
  const nlohmann::json& result = message["result"];
  EXPECT_EQ(result["isError"], false);
  // The text block must hold the same JSON as the structured content, so each successful call made
  // this way checks that the two agree.
  EXPECT_EQ(nlohmann::json::parse(result["content"][0]["text"].get<std::string>()), result["structuredContent"]);
  return result["structuredContent"];
}

nlohmann::json GatewayTest::call(const nlohmann::json& req, std::string transport, std::string client) {
  protocol::RpcRequest parsed = protocol::read_request(req);
  auto response = run(gateway->handle_jsonrpc(std::move(parsed), std::move(transport), std::move(client), client_id));
  // A request that gets no response, such as a notification, yields JSON null, which a test can
  // tell apart from an error object.
  if (!response) return nullptr;
  std::string text;
  protocol::write_response(*response, text);
  return nlohmann::json::parse(text);
}

// The request needs an id: value() works only on objects and throws on the null that call returns
// when there is no response. If the response is an object without an error, the test is marked
// failed and null is returned.
nlohmann::json GatewayTest::error_of(const nlohmann::json& req) {
  nlohmann::json response = call(req);
  EXPECT_TRUE(response.contains("error")) << response.dump();
  EXPECT_FALSE(response.contains("result")) << response.dump();
  return response.value("error", nlohmann::json());
}

std::vector<protocol::McpAuditLog> GatewayTest::audit_rows() { return store.query_audit_logs({}).rows; }

protocol::McpAuditLog GatewayTest::last_row() {
  const auto rows = audit_rows();
  EXPECT_FALSE(rows.empty());
  // EXPECT_FALSE does not stop the test, so an empty log needs its own branch; front() on an empty
  // vector is undefined.
  return rows.empty() ? protocol::McpAuditLog{} : rows.front();  // newest first
}

// Uses the id as the name too and takes the remaining fields from host_input. An absent
// policy_override is stored as absent.
void GatewayTest::save_host(const std::string& id, protocol::HostEnv env,
                            std::optional<protocol::McpPolicyOverride> policy_override) {
  auto in = host_input(id, id);
  in.env = env;
  in.mcp_policy_override = policy_override;
  store.create_host(in);
}

nlohmann::json request(const nlohmann::json& id, const std::string& method,
                       const std::optional<nlohmann::json>& params) {
  nlohmann::json r = {{"jsonrpc", "2.0"}, {"method", method}};
  // A null id is left out altogether, which in JSON-RPC makes the message a notification. Params
  // are likewise omitted when not given, but an explicit JSON null is written.
  if (!id.is_null()) r["id"] = id;
  if (params) r["params"] = *params;
  return r;
}

}  // namespace quarrin::mcp::test
