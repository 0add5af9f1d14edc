// Which of a shell's options the policy reads: those that only change the line editor, history,
// completion, prompts, jobs, which names a pattern matches, or make the shell stop or say more on
// errors. The rest (zsh's globsubst, shwordsplit, rcexpandparam, ksh and sh emulation, bash's
// keyword and posix modes and its compat levels, ...) change what the words of a line are, and
// the policy's reading of the line would not be the shell's.
#include <algorithm>
#include <iterator>

#include "quarrin/policy/engine.hpp"

namespace quarrin::policy {
namespace {

template <std::size_t N>
bool in(const std::string_view (&list)[N], std::string_view name) {
  return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

// bash's shopt options that may be on: matching (dotglob, globstar, nullglob: the walk takes a
// pattern for any number of any names), the interactive shell's own, and stricter error
// handling. extglob is how the policy parses already.
constexpr std::string_view kBashShopt[] = {"autocd",
                                           "cdspell",
                                           "checkhash",
                                           "checkjobs",
                                           "checkwinsize",
                                           "cmdhist",
                                           "complete_fullquote",
                                           "direxpand",
                                           "dirspell",
                                           "dotglob",
                                           "execfail",
                                           "expand_aliases",
                                           "extglob",
                                           "extquote",
                                           "failglob",
                                           "force_fignore",
                                           "globasciiranges",
                                           "globskipdots",
                                           "globstar",
                                           "gnu_errfmt",
                                           "histappend",
                                           "histreedit",
                                           "histverify",
                                           "hostcomplete",
                                           "huponexit",
                                           "inherit_errexit",
                                           "interactive_comments",
                                           "lastpipe",
                                           "lithist",
                                           "login_shell",
                                           "mailwarn",
                                           "no_empty_cmd_completion",
                                           "nocaseglob",
                                           "nocasematch",
                                           "nullglob",
                                           "progcomp",
                                           "progcomp_alias",
                                           "promptvars",
                                           "shift_verbose",
                                           "sourcepath",
                                           "patsub_replacement",
                                           "restricted_shell",
                                           "noexpand_translation",
                                           "varredir_close"};
// bash's set -o options that may be on.
constexpr std::string_view kBashSet[] = {"allexport",
                                         "braceexpand",
                                         "emacs",
                                         "errexit",
                                         "errtrace",
                                         "functrace",
                                         "hashall",
                                         "histexpand",
                                         "history",
                                         "ignoreeof",
                                         "interactive-comments",
                                         "monitor",
                                         "noclobber",
                                         "noexec",
                                         "noglob",
                                         "nolog",
                                         "notify",
                                         "nounset",
                                         "onecmd",
                                         "physical",
                                         "pipefail",
                                         "privileged",
                                         "verbose",
                                         "vi",
                                         "xtrace"};
// zsh's options as setopt lists them (not in their default state; "no" before one turned off)
// that change nothing of what a typed line's words are. extendedglob is read (its #, ~ and ^
// make a word a pattern); nullglob and cshnullglob take a pattern for any number of names, none
// included, as the walk does.
constexpr std::string_view kZsh[] = {
    "interactive", "monitor", "shinstdin", "zle", "login", "privileged", "norcs", "nohashdirs", "hashdirs",
    "noglobalrcs", "singlecommand",
    // history
    "noappendhistory", "extendedhistory", "histallowclobber", "nohistbeep", "histexpiredupsfirst", "histfcntllock",
    "histfindnodups", "histignorealldups", "histignoredups", "histignorespace", "histlexwords", "histnofunctions",
    "histnostore", "histreduceblanks", "nohistsavebycopy", "histsavenodups", "histverify", "incappendhistory",
    "incappendhistorytime", "sharehistory", "nobanghist",
    // the line editor and completion
    "alwaystoend", "noalwayslastprompt", "noautolist", "noautomenu", "noautoparamkeys", "noautoparamslash",
    "noautoremoveslash", "bashautolist", "completealiases", "completeinword", "globcomplete", "nohashlistall",
    "nolistambiguous", "nolistbeep", "listpacked", "listrowsfirst", "nolisttypes", "menucomplete", "recexact", "nobeep",
    "combiningchars", "emacs", "vi", "overstrike", "singlelinezle", "noflowcontrol", "dvorak", "sunkeyboardhack",
    // prompts
    "promptbang", "nopromptcr", "nopromptpercent", "nopromptsp", "promptsubst", "transientrprompt",
    // jobs
    "autocontinue", "autoresume", "nobgnice", "nocheckjobs", "nocheckrunningjobs", "nohup", "longlistjobs", "nonotify",
    "posixjobs",
    // directories
    "autocd", "autopushd", "pushdignoredups", "pushdminus", "pushdsilent", "pushdtohome", "cdsilent", "chasedots",
    "chaselinks",
    // which names a pattern matches, and fewer expansions
    "nocaseglob", "nocasematch", "casepaths", "globdots", "globstarshort", "markdirs", "numericglobsort",
    "extendedglob", "nullglob", "cshnullglob", "nonomatch", "noglob", "noequals", "nobareglobqual", "noaliases",
    // files written, errors, tracing
    "noclobber", "clobberempty", "appendcreate", "nomultios", "ignoreeof", "mailwarning", "printeightbit",
    "printexitvalue", "rmstarsilent", "rmstarwait", "errexit", "errreturn", "warncreateglobal", "warnnestedvar",
    "pipefail", "verbose", "xtrace", "sourcetrace", "typesetsilent", "nounset", "noexec", "continueonerror",
    "localoptions", "localtraps", "localloops", "localpatterns", "noevallineno", "trapsasync", "hashexecutablesonly",
    "nohashcmds", "noshortloops", "kshoptionprint", "shoptionletters", "nodebugbeforecmd", "interactivecomments"};
// The letters of $- that a POSIX shell (dash, posh, yash, BusyBox ash) may show without changing
// the words: 'c' only says the commands came with -c, as an exec channel's do.
constexpr std::string_view kShFlags = "abcCeEfhIilmnpsuvVx";

}  // namespace

std::vector<std::string> unread_shell_options(ShellDialect shell, std::span<const std::string> options,
                                              std::string_view flags, bool interactive) {
  std::vector<std::string> out;
  if (shell == ShellDialect::Unknown) return out;
  if (shell == ShellDialect::Zsh) {
    // The emulation comes first: zsh's own, or the words are sh's or ksh's.
    if (options.empty() || options[0] != "zsh") out.push_back("emulate " + (options.empty() ? "?" : options[0]));
    for (std::size_t i = 1; i < options.size(); ++i) {
      if (!in(kZsh, options[i])) out.push_back(options[i]);
    }
    return out;
  }
  if (options.empty()) {
    // Another POSIX shell: only its $- letters say anything.
    for (const char c : flags) {
      if (kShFlags.find(c) == std::string_view::npos) out.push_back(std::string("-") + c);
    }
    return out;
  }
  for (const std::string& o : options) {
    // Posix mode is what the grammar of bash in posix mode reads.
    if (shell == ShellDialect::BashPosix && o == "posix") continue;
    if (!in(kBashShopt, o) && !in(kBashSet, o)) out.push_back(o);
  }
  // Typed into bash, a word that begins with '#' starts a comment only under interactive_comments.
  if (interactive && std::find(options.begin(), options.end(), "interactive_comments") == options.end())
    out.push_back("nointeractive_comments");
  return out;
}

}  // namespace quarrin::policy
