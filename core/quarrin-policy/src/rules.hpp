#pragma once
// The rule library: pure functions of a command's name and flattened arguments (or of raw
// text), each a table or a one-pass scan. Comparisons are exact and case-sensitive unless a
// rule says otherwise.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarrin/policy/engine.hpp"

namespace quarrin::policy::rules {

using Args = std::span<const std::string>;

struct Finding {
  std::string rule_id;
  std::string reason;
  // The use is read-only and only the form it prints its input in asks: a dump the secret
  // redactor does not read back, a slice, a rewrite. What it reads decides (read_inputs).
  bool shows_input = false;
};

inline Finding finding(std::string_view id, std::string reason) { return Finding{std::string(id), std::move(reason)}; }
inline Finding input_form_finding(std::string_view id, std::string reason) {
  return Finding{std::string(id), std::move(reason), true};
}

// ---- names and word lists ------------------------------------------------------------------

// After the last '/'; the whole name without one.
std::string_view command_basename(std::string_view name);
// A program of the system's own directories (/usr/bin, /bin, /usr/sbin, /sbin) named by its path:
// the directory, a '/' and a name, no "." or "..", nothing more.
bool is_system_program_path(std::string_view name);
bool is_basic_l1_command(std::string_view name);
bool is_network_command(std::string_view name);
bool is_remote_fetcher(std::string_view name);
bool is_sensitive_pipe_sink(std::string_view name);
bool is_base64_decode(std::string_view name, Args args);

// ---- wrappers and inline scripts -----------------------------------------------------------

bool is_shell(std::string_view name);
bool is_shell_or_interpreter(std::string_view name);
bool is_env_assignment_arg(std::string_view text);
bool is_safe_env_prefix_var(std::string_view name);
// Variables the shell or the tools it starts act on after they are set: prompts and the
// prompt command, the command path, history files and sizes, field splitting, start-up files,
// time-outs, cd's search path, editors, pagers, preloaded libraries and the like.
bool is_shell_significant_name(std::string_view name);
bool is_generic_wrapper(std::string_view name);

// Index of the wrapped command in args (its arguments follow it); nothing when there is none.
std::optional<std::size_t> unwrap_env(Args args);
std::optional<std::size_t> unwrap_sudo(Args args);
std::optional<std::size_t> unwrap_xargs(Args args);
std::optional<std::size_t> unwrap_generic_wrapper(std::string_view wrapper, Args args);

std::optional<std::string> extract_env_split_string(Args args);
std::optional<std::string> extract_shell_c_script(std::string_view name, Args args);
std::optional<std::string_view> extract_interpreter_inline_code(std::string_view name, Args args);

// ---- escapes and emitted text --------------------------------------------------------------

std::string decode_ansi_c_escapes(std::string_view text);
// What bash and zsh make of the text between $' and ' as a word: bash's bytes (a NUL ends the
// word there, as it does in every argument a program receives), whether a control character is
// among them (or among zsh's), and whether zsh gives the same bytes in every locale (zsh drops the
// backslash of an escape it does not know, bash keeps it; \c is bash's alone; \u above U+007F is
// the locale's encoding).
struct AnsiCText {
  std::string bytes;
  bool control = false;
  bool same_in_zsh = true;
};
AnsiCText read_ansi_c_quoted(std::string_view text);
std::vector<std::string> extract_emitted_payloads(std::string_view name, Args args);

// ---- destructive commands ------------------------------------------------------------------

std::string normalize_target_path(std::string_view text);
inline constexpr std::size_t kMaxBraceCandidates = 64;
std::vector<std::string> expand_brace_paths(std::string_view text);
bool is_protected_path(std::string_view path, const std::vector<std::string>& extra_protected_paths);
bool is_block_device_path(std::string_view path);

std::optional<Finding> check_rm_l3(Args args, const std::vector<std::string>& extra_protected_paths);
std::optional<Finding> check_dd_l3(Args args);
std::optional<Finding> check_chmod_l3(Args args, const std::vector<std::string>& extra_protected_paths);
std::optional<Finding> check_chown_l3(Args args, const std::vector<std::string>& extra_protected_paths);
std::optional<Finding> check_disk_tool_l3(std::string_view name, Args args);
std::optional<Finding> check_power_l3(std::string_view name, Args args);
std::optional<std::string_view> extract_systemctl_subcommand(Args args);

// ---- read-only uses of inspection tools ----------------------------------------------------

bool check_docker_safe(Args args);
bool check_kubectl_safe(Args args);
bool check_hostname_safe(Args args);
bool check_systemctl_safe(Args args);
bool check_journalctl_safe(Args args);
bool check_rg_safe(Args args);
bool check_yq_safe(Args args);
bool check_ip_safe(Args args);
bool check_top_safe(Args args);
bool check_date_safe(Args args);
bool check_uniq_safe(Args args);
bool check_sort_safe(Args args);
bool check_dmesg_safe(Args args);

struct FindInspection {
  std::vector<std::string> paths;
  std::vector<std::vector<std::string>> exec_commands;
  std::optional<std::string> first_unsafe_flag;
  std::optional<std::string> unproven;  // why the expression was not read in full, as find reads it
  bool safe = true;
  bool deletes = false;
};
FindInspection check_find_safe(Args args);

// The options a read-only tool is known to take without executing, writing or changing state:
// the first other option of `args` (also one the rules have never seen), or nothing.
std::optional<std::string> first_unproven_option(std::string_view tool, Args args);
bool has_option_table(std::string_view tool);
// less is given -L (--no-lessopen) before its first file: no input preprocessor runs.
bool less_preprocessor_off(Args args);
// Written to a terminal, the tool starts a pager (systemd's tools without --no-pager, dmesg -H
// without -P).
bool starts_pager(std::string_view tool, Args args);
// Tools none of whose options or operands writes, deletes or runs anything: an argument the
// walk does not know cannot make them do so.
bool arguments_only_shape_output(std::string_view tool);
// Tools for which "--" ends the options and whatever follows is only read (files, patterns,
// pathspecs, a format to print).
bool operands_after_dashes_only_read(std::string_view tool);
// systemctl, docker and kubectl read as each reads its command line: the subcommand (with the
// one after it where that has options of its own: "image ls", "top pod", "config view"), and the
// first option not proven read-only (one that acts, an abbreviation, or one the tool does not
// have). Nothing for other tools.
struct ToolCommandLine {
  std::vector<std::string_view> verbs;
  std::optional<std::string> unproven;
};
std::optional<ToolCommandLine> read_tool_command_line(std::string_view tool, Args args);
// What the option tables know of a long option ("--name") of `tool` ("sort", "docker ps",
// "kubectl get"), for their test against each tool's --help and manual page: nothing, an option
// without a value of its own (one joined by '=' at most), or one that takes a value.
enum class KnownOption : unsigned char { Unknown, Flag, Value };
KnownOption known_long_option(std::string_view tool, std::string_view name);
// Every long option the tables hold for `tool`, with what they know of it.
std::vector<std::pair<std::string_view, KnownOption>> long_options_of(std::string_view tool);
// Tools that load code named by an option the command controls: kubectl --kubeconfig (exec
// credential plugins), docker -H ssh:// and --config (credential helpers), systemctl -H (ssh).
std::optional<Finding> check_loads_code(std::string_view base, Args args);

// The tools with a rule of their own: their L1 and L2 rule ids and the L2 reason.
struct ToolRule {
  std::string_view tool;
  bool (*safe)(Args);
  std::string_view l2_rule;
  std::string_view l2_reason;
};
const ToolRule* find_tool_rule(std::string_view base);

// A path under /dev/ other than the devices that do nothing when opened (null, zero, full, random,
// urandom, the standard streams, /dev/fd/N): opening one may act (a watchdog arms, a tape rewinds,
// a serial line resets what is attached, a microphone records).
bool is_acting_device_path(std::string_view path);
// Commands that open their file operands to read them.
bool opens_file_operands(std::string_view name, Args args);
// A directory others may write to (/tmp, /var/tmp, /dev/shm), or a path the shell still expands.
bool is_shared_or_unknown_directory(std::string_view path);
// Everyday commands that only read whatever their options (cd, test, who, od, seq, ...).
bool is_daily_read_only_command(std::string_view name);
// Everyday commands read-only in some forms only (git, tar, crontab, sqlite3, sysctl, ping, ...);
// find_tool_rule finds them too.
const ToolRule* find_daily_tool_rule(std::string_view base);
// git: nothing for a form that runs no program the repository names, else the finding (L2).
// `interactive`: typed into a terminal, where git starts a pager.
// `repository`: where the form only reads the repository and asks only because of the programs
// git's configuration may name there, what the caller must check (GitRepositoryRead).
std::optional<Finding> check_git(Args args, bool interactive, std::optional<GitRepositoryRead>* repository = nullptr);

// Files shells and tools read when they start (rules_startup.cpp): a start-up file, git's, ssh's,
// less's, kubectl's or docker's configuration, a folder a login puts first on PATH. A pattern
// counts when a name it matches may be one.
bool is_startup_file(std::string_view path);
// The start-up file a word names: the word, or its value after '=' (of=~/.bashrc).
std::optional<std::string> startup_file_in(std::string_view word);
// The one a command line writes without naming it (git config, kubectl config set-context,
// docker context use, docker login).
std::optional<std::string> implicit_startup_file(std::string_view base, Args args);
// Tools that print bytes in another form (od, xxd, hexdump, hd, cmp -l, cat -v, tr, column): the
// finding (L2) of a layout the secret redactor does not read back, and of a dump that re-lays
// bytes it reads back only where they are text (both decided by what they read); nothing for tr
// and column in a layout read back.
std::optional<Finding> check_unmasked_layout(std::string_view base, Args args);
// cut inside lines, head and tail counting bytes, grep and rg printing matches, column's table cut
// at a letter, diff side by side and jq's and yq's string functions: their output is parts of lines, or text
// changed, which the redactor does not know for a key's or a secret's (rules_slices.cpp).
std::optional<Finding> check_sliced_output(std::string_view base, Args args);
// hexdump and hd in one of the layouts the redactor reads.
bool check_hexdump_safe(Args args);

// sed and awk programs: nothing for a read-only use, else the first finding (L2).
std::optional<Finding> check_sed_safe(Args args);
std::optional<Finding> check_awk_safe(Args args);
// An awk command's program texts, or the finding of an option that loads or writes files.
struct AwkScan {
  std::optional<Finding> option_finding;
  std::vector<std::string_view> programs;
  // Variables set on the command line (-F as FS, -v and --assign, NAME=value operands, which awk
  // sets before reading the files after them): the name and the value as written.
  std::vector<std::pair<std::string_view, std::string_view>> assignments;
};
AwkScan scan_awk_args(Args args);
// A sed command line's program texts (views into args), or the finding of an option that loads,
// writes or is not known.
struct SedScan {
  std::optional<Finding> option_finding;
  std::vector<std::string_view> programs;
  bool extended = false;   // -E, -r
  bool null_data = false;  // -z
  bool debug = false;      // --debug: every line shown again after a label
};
SedScan scan_sed_args(Args args);
bool is_sed(std::string_view base);
bool is_awk(std::string_view base);

// ---- reads rated by what they read (rules_reads.cpp) ----------------------------------------

// What a reading tool's output is made of, for a rating by what it reads: the arguments that name
// the files it opens (indexes into `args`; a word that may be one counts, so a file it really reads
// is never left out), and whether it reads its standard input too. Its own words (a pattern, a
// program, a separator) are the rest of what it prints. Nothing but a reason when its output is
// made of something else as well or its inputs are not its words (a recursive grep, tail -f, xxd's
// or uniq's second operand, which it writes, an awk or jq program reading the environment, a tool
// not read here).
struct ToolInputs {
  std::vector<std::size_t> files;
  bool reads_stdin = false;
  std::string unknown;  // when not empty: why the inputs are not known
};
ToolInputs read_inputs(std::string_view base, Args args);
// base64 given only its own options that shape what it prints (-d, -i, -w) and at most one file.
bool base64_only_reads(Args args);

// ---- raw Windows text ----------------------------------------------------------------------

struct RawHit {
  std::string_view rule_id;
  std::string_view reason;
};
// `limited` is set when a search gave up on its match limit before deciding.
std::optional<RawHit> matches_windows_l3_raw(std::string_view text, bool& limited);
bool matches_windows_root_delete_order_independent(std::string_view lowered);

}  // namespace quarrin::policy::rules
