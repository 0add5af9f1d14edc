#pragma once
// What the MCP gateway needs of the engines around it, as narrow interfaces: the terminal session
// registry with its remote files, and the secret redactor. The daemon plugs the real engines in
// (ssh_registry.hpp for the sessions); tests plug in the real ones or small fakes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/base/secret.hpp"
#include "quarrin/protocol/models/hosts.hpp"
#include "quarrin/protocol/models/oversight.hpp"
#include "quarrin/protocol/models/session.hpp"
#include "quarrin/protocol/models/sftp.hpp"
#include "quarrin/runtime/runtime.hpp"
#include "quarrin/ssh/error.hpp"
#include "quarrin/ssh/guarded_run.hpp"
#include "quarrin/ssh/terminal_holder.hpp"

namespace quarrin::mcp {

// A slice of a remote file as read, before it becomes text.
struct RemoteFileSlice {
  std::string bytes;
  std::uint64_t total_size = 0;
  bool truncated = false;  // the file goes on after the slice
};

// A remote file read whole for a check of what it holds (a read rated by what it reads): only a
// plain file reached by its own name, no larger than the bound, the same before and after.
// `Missing`: there is no such file; `Refused`: anything else, with the reason.
struct CheckedFile {
  enum class Outcome : std::uint8_t { Read, Missing, Refused };
  Outcome outcome = Outcome::Refused;
  std::string bytes;
  std::string stamp;  // what it was when read (type, size, time), to be compared later
  std::string refusal;
};

// One page of a directory listing, and where the next begins.
struct ListingPage {
  std::vector<protocol::SftpEntry> entries;  // sorted within the page
  std::optional<std::string> cursor;         // none after the last page
};

// What replacing a remote file would change, as the operator approves it before the write.
struct PreparedWrite {
  std::string unified_diff;
  std::uint64_t added_lines = 0;
  std::uint64_t removed_lines = 0;
  bool is_new_file = false;
  // Fingerprint of the bytes the diff was made from (none for a new file). The write goes ahead
  // only while the file still holds them.
  std::optional<std::string> existing_sha256;
};

// What runs a session's commands, for the policy.
enum class SessionShell : std::uint8_t {
  Posix,     // sh, bash and the like
  Zsh,       // POSIX with zsh's expansions
  NonPosix,  // fish, csh, PowerShell, cmd, or of no known kind
  Unknown,   // not learned
};

// The live terminal sessions. Failures are thrown as ssh::SshException.
class SessionRegistry {
 public:
  virtual ~SessionRegistry() = default;
  virtual std::optional<protocol::SessionInfo> get_session_info(std::uint32_t session_id) const = 0;
  // Exact, case-sensitive.
  virtual std::optional<protocol::SessionInfo> get_session_by_uuid(std::string_view uuid) const = 0;
  // Ascending by id.
  virtual std::vector<protocol::SessionInfo> list_sessions() const = 0;
  virtual bool is_host_connected(std::string_view host_id) const = 0;
  // The last `lines` lines of the terminal without escape sequences.
  virtual std::string read_terminal(std::uint32_t session_id, std::size_t lines) const = 0;
  // Marks whether an AI client drives the session, with what it runs, for the operator to see.
  virtual void set_mcp_activity(std::uint32_t session_id, bool active, std::optional<std::string> client_name,
                                std::optional<std::string> tool_name, std::optional<std::string> command) = 0;
  // True when the session's remote shell is not a POSIX shell.
  virtual bool is_windows_non_posix_shell(std::uint32_t session_id) const = 0;
  // What runs the session's commands, as far as it is known.
  virtual SessionShell session_shell(std::uint32_t session_id) const {
    return is_windows_non_posix_shell(session_id) ? SessionShell::NonPosix : SessionShell::Posix;
  }
  // Learns the session's shell from the remote side when it is not known yet (bounded; never
  // throws). Nothing by default.
  virtual rt::awaitable<void> learn_session_shell(std::uint32_t session_id) { co_return; }

  // Whether the sessions can run a command guarded (exec_guarded): the shell that runs it says,
  // in the same round trip, what it is. Without that a command is rated by session_shell alone.
  virtual bool guards_commands() const { return false; }
  // What the shell of the session's exec channels said of itself when it was learned (none for a
  // peer session, a shell that is not POSIX, or one that did not answer).
  virtual std::optional<ssh::ShellIdentity> exec_shell_identity(std::uint32_t session_id) const { return std::nullopt; }
  // What the shell holding the session's terminal said at the last guarded command, and at the
  // first (a peer session's own shell is the one it showed first).
  virtual std::optional<ssh::ShellIdentity> terminal_shell_identity(std::uint32_t session_id) const {
    return std::nullopt;
  }
  virtual std::optional<ssh::ShellIdentity> first_terminal_shell_identity(std::uint32_t session_id) const {
    return std::nullopt;
  }
  // What holds the session's terminal now, read without typing into it (an SSH session's exec
  // channel, on a Linux server); none where it cannot be read. Never throws.
  virtual rt::awaitable<std::optional<ssh::TerminalHolder>> terminal_holder(std::uint32_t session_id) {
    co_return std::nullopt;
  }
  // exec_command run only where the shell that runs it says it is `expected`
  // (ssh::SessionManager::exec_guarded). By default it runs unguarded.
  virtual rt::awaitable<ssh::GuardedRun> exec_guarded(std::uint32_t session_id, std::string command,
                                                      protocol::ExecMode mode, std::string expected,
                                                      std::uint64_t timeout_sec, std::size_t max_bytes,
                                                      std::optional<std::string> mirror) {
    ssh::GuardedRun run;
    auto plain = exec_command(session_id, std::move(command), mode, timeout_sec, max_bytes, std::move(mirror));
    run.result = co_await std::move(plain);
    co_return run;
  }
  // The secrets the session logged in with (wiping storage): masked in all the gateway hands out.
  virtual std::vector<SecretString> login_secrets(std::uint32_t session_id) const { return {}; }

  // `chain`: jump hosts first, the target last. Registered once connected; `client_name` is the
  // AI client the operator sees driving it from the start.
  virtual rt::awaitable<protocol::SessionInfo> open_session(std::vector<protocol::Host> chain,
                                                            protocol::SessionOwner owner, std::uint16_t cols,
                                                            std::uint16_t rows, std::string client_name) = 0;
  // An AI client (`by_mcp`) may close only sessions it owns.
  virtual rt::awaitable<void> close_session(std::uint32_t session_id, bool by_mcp) = 0;
  virtual rt::awaitable<void> send_signal(std::uint32_t session_id, protocol::SshSignal signal) = 0;
  // `mirror` is echoed into the session's terminal before the command runs.
  virtual rt::awaitable<protocol::ExecCommandResult> exec_command(std::uint32_t session_id, std::string command,
                                                                  protocol::ExecMode mode, std::uint64_t timeout_sec,
                                                                  std::size_t max_bytes,
                                                                  std::optional<std::string> mirror) = 0;
  // Typed into the session's terminal; counts as input for the typing guard of PTY commands.
  virtual rt::awaitable<void> send_pty_input(std::uint32_t session_id, std::string bytes) = 0;

  // A page of the directory at `path`: its first without `cursor`, else the one after the page
  // that gave the cursor. At most `limit` entries and `max_bytes` of their JSON text (but one
  // entry at least), so that no directory is read or held whole. A cursor belongs to its session
  // and path and lives for a while between pages: an unknown, expired or foreign one is refused
  // (McpError::InvalidParams).
  virtual rt::awaitable<ListingPage> sftp_list_page(std::uint32_t session_id, std::string path,
                                                    std::optional<std::string> cursor, std::size_t limit,
                                                    std::size_t max_bytes) = 0;
  virtual rt::awaitable<RemoteFileSlice> sftp_read_file(std::uint32_t session_id, std::string path,
                                                        std::uint64_t offset, std::uint64_t limit) = 0;
  // For a read rated by what it reads, on the session's own file access. `path` is from the root,
  // as the command's bytes name it. By default no session's files can be read so.
  virtual rt::awaitable<CheckedFile> read_checked_file(std::uint32_t session_id, std::string path,
                                                       std::uint64_t max_bytes) {
    CheckedFile refused;
    refused.refusal = "this session's files cannot be read for a check of what they hold";
    co_return refused;
  }
  // The same, the bytes handed to `consume` as they arrive instead (CheckedFile::bytes stays
  // empty), so that a large file is never held whole; `consume` returning false stops the read,
  // which is then Refused. By default the file is read whole and handed over at once.
  virtual rt::awaitable<CheckedFile> read_checked_file_in_parts(std::uint32_t session_id, std::string path,
                                                                std::uint64_t max_bytes,
                                                                std::function<bool(std::string_view)> consume) {
    auto reading = read_checked_file(session_id, std::move(path), max_bytes);
    CheckedFile read = co_await std::move(reading);
    if (read.outcome == CheckedFile::Outcome::Read) {
      const bool taken = consume(read.bytes);
      secure_wipe(read.bytes);
      read.bytes.clear();
      if (!taken) {
        read.outcome = CheckedFile::Outcome::Refused;
        read.refusal = "the check stopped reading it";
      }
    }
    co_return read;
  }
  // What `path` is now, as CheckedFile::stamp says it; none when there is no such file.
  virtual rt::awaitable<std::optional<std::string>> file_stamp(std::uint32_t session_id, std::string path) {
    throw ssh::SshException(ssh::SshError::sftp("this session's files cannot be looked at"));
    co_return std::nullopt;  // a coroutine: the failure reaches the caller's co_await
  }
  // `path` with its links and ".." resolved by the remote side ("." is the login's home, where
  // commands on exec channels start; "/proc/<pid>/cwd" the directory a process is in).
  virtual rt::awaitable<std::string> real_path(std::uint32_t session_id, std::string path) {
    throw ssh::SshException(ssh::SshError::sftp("this session's paths cannot be resolved"));
    co_return std::string();  // a coroutine: the failure reaches the caller's co_await
  }
  virtual rt::awaitable<PreparedWrite> sftp_prepare_diff(std::uint32_t session_id, std::string path,
                                                         std::string content) = 0;
  // Writes only over the file `approved` was prepared from.
  virtual rt::awaitable<protocol::SftpWriteResult> sftp_write_atomic(std::uint32_t session_id, std::string path,
                                                                     std::string content, bool backup,
                                                                     const PreparedWrite& approved) = 0;
};

struct Redaction {
  std::string text;
  std::uint64_t count = 0;           // secrets masked
  std::vector<std::string> kinds{};  // each kind found, once
  // Of a file's bytes (Redactor::inspect_file): false when they are not text the redactor reads
  // whole (binary, compressed, an archive, a key store), where finding nothing proves nothing.
  bool whole_text = true;
};

// A file's bytes inspected as they arrive (Redactor::scan_file).
class FileScan {
 public:
  virtual ~FileScan() = default;
  virtual void feed(std::string_view bytes) = 0;
  // What was read decides already: a secret, or bytes that are not text.
  virtual bool settled() const = 0;
  // The file's answer (Redactor::inspect_file's), once its last bytes were fed.
  virtual Redaction finish() = 0;
};

// Masks secrets in text handed back to AI clients. Stateless and safe for concurrent use.
class Redactor {
 public:
  virtual ~Redactor() = default;
  virtual Redaction redact(std::string_view text) const = 0;
  // The same, with secrets the caller knows (a session's login) masked wherever they appear.
  virtual Redaction redact_knowing(std::string_view text, std::span<const SecretString> known) const {
    return redact(text);
  }
  // What a file's bytes hold, read whole as a command that prints them in another form would
  // read them (policy::SecretRedactor::inspect_file): the count and kinds, no text.
  virtual Redaction inspect_file(std::string_view bytes, std::span<const SecretString> known) const {
    Redaction r = redact_knowing(bytes, known);
    secure_wipe(r.text);
    return r;
  }
  // The same of bytes that arrive in parts. By default they are held, wiped after, and inspected
  // whole at the end.
  virtual std::unique_ptr<FileScan> scan_file(std::span<const SecretString> known) const {
    class Held final : public FileScan {
     public:
      Held(const Redactor& r, std::span<const SecretString> known) : r_(r), known_(known.begin(), known.end()) {}
      ~Held() override { secure_wipe(bytes_); }
      void feed(std::string_view bytes) override { bytes_.append(bytes); }
      bool settled() const override { return false; }
      Redaction finish() override {
        Redaction r = r_.inspect_file(bytes_, known_);
        secure_wipe(bytes_);
        return r;
      }

     private:
      const Redactor& r_;
      std::vector<SecretString> known_;
      std::string bytes_;
    };
    return std::make_unique<Held>(*this, known);
  }
};

}  // namespace quarrin::mcp
