// The rule library: raw prechecks and operator patterns, wrappers and inline scripts,
// destructive commands, read-only uses of inspection tools, Windows patterns, sed and awk.
#include <gtest/gtest.h>

#include "rules.hpp"
#include "support.hpp"
#include "unsafe_uses.hpp"

namespace quarrin::policy {
namespace {

using namespace test;
using V = std::vector<std::string>;


// ---- raw prechecks and operator patterns -----------------------------------------------------

TEST(RawPrechecks, ForkBombsSqlAndOperatorPatterns) {
  // Each row gives a command, the expected level, rules that must match, rules that must not
  // match, and the expected reason; trailing fields may be left out. These checks read the raw
  // text, so a pattern counts even inside quotes: the SQL handed to mysql -e or buried in a
  // python3 -c string is still L3. The SQL pattern needs separate whole words. "drop   table
  // users" matches across three spaces, while DROPTABLE has no gap and "drop tables" runs on past
  // the word, so both stay L1.
  expect_verdicts(default_engine(), {
                                        {":(){ :|:& };:", L3, {"l3:fork_bomb"}, {}, "fork bomb pattern detected"},
                                        {": ( ) { : | : & } ; :", L3, {"l3:fork_bomb"}},
                                        {"mysql -e \"drop   table users\"",
                                         L3,
                                         {"l3:dangerous_sql"},
                                         {},
                                         "destructive SQL DDL/DML statement (DROP/TRUNCATE) detected"},
                                        {"psql -c 'TRUNCATE TABLE sessions'", L3, {"l3:dangerous_sql"}},
                                        {"echo DROPTABLE", L1},
                                        {"echo 'drop tables'", L1},
                                        {"echo $(printf ':(){ :|:& };:')", L3, {"l3:fork_bomb"}},
                                        {"python3 -c 'cur.execute(\"DROP TABLE t\")'", L3, {"l3:dangerous_sql"}},
                                    });

  // The custom patterns are fixed when the engine is built from this config, so a new set of
  // patterns needs a new engine.
  PolicyConfig config;
  // The entries cover both ways a pattern is read. "rm\\s+-rf" and "Wipe-Data" are valid regular
  // expressions and match with case. "(" and "Wipe-Data(" do not compile as expressions, so they
  // are searched for as plain text, and that search ignores case.
  config.extra_l3_patterns = {"rm\\s+-rf", "(", "Wipe-Data", "Wipe-Data("};
  const PolicyEngine custom(config);
  // The case rules show in pairs: RM -RF misses the expression rm\s+-rf and stays L2, while
  // WIPE-DATA(1) hits the literal "Wipe-Data(" but not the expression "Wipe-Data". A rule id
  // carries the pattern exactly as configured. When a built-in check and a custom pattern both
  // hit, as in the last row, both rules are recorded but the reason comes from the built-in one.
  expect_verdicts(custom,
                  {
                      {"rm  -rf /tmp/x",
                       L3,
                       {"l3:custom_pattern:rm\\s+-rf"},
                       {},
                       "command matched custom L3 redline pattern 'rm\\s+-rf'"},
                      {"RM -RF /x", L2, {}, {"l3:custom_pattern:rm\\s+-rf"}},
                      {"echo '(x)'", L3, {"l3:custom_pattern:("}},  // "(" is not a regex: a literal
                      {"echo wipe-data", L1},
                      {"echo Wipe-Data", L3, {"l3:custom_pattern:Wipe-Data"}},
                      {"echo 'WIPE-DATA(1)'", L3, {"l3:custom_pattern:Wipe-Data("}, {"l3:custom_pattern:Wipe-Data"}},
                      {":(){ :|:& };: ; rm -rf x",
                       L3,
                       {"l3:fork_bomb", "l3:custom_pattern:rm\\s+-rf"},
                       {},
                       "fork bomb pattern detected"},
                  });

  PolicyConfig everything;
  everything.extra_l3_patterns = {""};
  // The L3 here comes from configuration alone, since a default engine rates ls as L1. Custom
  // patterns can raise a command that the allowlist would otherwise let through.
  EXPECT_EQ(PolicyEngine(everything).evaluate_command("ls", open_host()).risk_level, L3);
}

// ---- wrappers and inline scripts ---------------------------------------------------------------

TEST(Wrappers, UnwrapAndRateWhatTheyRun) {
  // A bare sudo has nothing to unwrap. It must still be rated for itself, with no invented inner
  // command.
  auto sudo = default_engine().evaluate_command("sudo", open_host());
  // This compares the whole list, unlike the tables, where a row may name only some of the matched
  // rules.
  EXPECT_EQ(sudo.matched_rules, V{"l2:sudo"});
  EXPECT_EQ(sudo.extracted_commands, V{"sudo"});

  // A wrapper adds its own L2 rule, then the command it runs is rated as well, and the highest
  // level wins: timeout 5 rm -rf / is L2 for timeout and L3 for rm. Finding that command means
  // skipping options together with their values. In timeout -s KILL 5 ls, -s takes KILL, 5 is the
  // duration and ls is what runs. Position matters too: in bash script.sh -c reboot, the -c comes
  // after the script name and belongs to the script, so reboot is not rated. Rows may name only
  // part of the matched rules.
  expect_verdicts(
      default_engine(),
      {
          {"sudo -u root rm -rf /",
           L3,
           {"l2:sudo", "l3:rm_protected_path"},
           {},
           "recursive rm targeting protected path '/' is hard-denied"},
          {"sudo FOO=1 ls", L2, {"l2:sudo", "l1:allowlist:ls"}, {}, "privileged sudo execution requires approval"},
          {"env", L1, {"l1:allowlist:env"}},
          {"env -i PATH=/x ls", L2, {"l2:env_exec", "l1:allowlist:ls"}},
          {"env -u NAME ls", L2, {"l2:env_exec", "l1:allowlist:ls"}, {"l2:not_in_l1_allowlist:NAME"}},
          {"env -S 'ls -la'", L2, {"l2:env_split_string", "l1:allowlist:ls"}},
          {"env -Sls", L2, {"l2:env_split_string", "l1:allowlist:ls"}},
          {"env -iS 'rm -rf /'", L3, {"l3:rm_protected_path"}},
          {"env -S", L2, {"l2:env_split_string"}},
          {"env -- -x", L2, {"l2:env_exec", "l2:not_in_l1_allowlist:-x"}},
          {"xargs -n 1 rm", L2, {"l2:xargs", "l2:not_in_l1_allowlist:rm"}},
          {"xargs", L2, {"l2:xargs"}},
          {"timeout 5 rm -rf /", L3, {"l2:wrapper:timeout", "l3:rm_protected_path"}},
          {"timeout -s KILL 5 ls", L2, {"l1:allowlist:ls"}},
          {"timeout -- 5 ls", L2, {"l1:allowlist:ls"}},
          {"nohup nice -n 5 ionice -c3 stdbuf -oL setsid ls",
           L2,
           {"l2:wrapper:nohup", "l2:wrapper:setsid", "l1:allowlist:ls"}},
          {"busybox sh -c 'rm -rf /etc'",
           L3,
           {"l2:wrapper:busybox", "l2:shell_interpreter:sh", "l3:rm_protected_path"}},
          {"exec", L2, {"l2:wrapper:exec"}},
          {"echo 'rm -rf /' | exec", L3, {"l3:rm_protected_path"}},
          {"bash -lc 'reboot'", L3, {"l3:power_control"}},
          {"bash -o pipefail -c 'reboot'", L3, {"l3:power_control"}},
          {"sh -c -- 'reboot'", L3, {"l3:power_control"}},
          {"bash script.sh -c reboot", L2, {"l2:shell_interpreter:bash"}, {"l3:power_control"}},
          {"eval -- -- echo hi", L2, {"l2:shell_interpreter:eval", "l1:allowlist:echo"}},
          {"eval '  '", L2, {"l2:shell_interpreter:eval"}},
          {"source ./x.sh", L2, {"l2:shell_interpreter:source"}},
          {". ./x.sh", L2, {"l2:shell_interpreter:."}},
          {"php -r 'system(\"rm -rf /\");'", L3, {"l3:rm_protected_path"}},
          {"lua -e 'os.execute(\"shutdown now\")'", L3, {"l3:power_control"}},
          {"python3 -c'import os'", L2, {"l2:shell_interpreter:python3"}},
          {"node script.js", L2, {"l2:shell_interpreter:node"}},
          {"command -v docker", L2, {"l2:wrapper:command"}},
      });
}

// The helpers are called directly here, with the arguments that follow the program name. The
// extract functions return the inner script or nothing, and the unwrap functions return the index
// of the argument where the inner command starts.
TEST(Wrappers, ScannersAndPredicates) {
  // In the cluster -lc, the c means that the script is the next argument.
  EXPECT_EQ(rules::extract_shell_c_script("bash", V{"-lc", "x"}), "x");
  // +o takes a value just as -o does, so x is skipped as an option name and is not mistaken for a
  // script file that would end the search.
  EXPECT_EQ(rules::extract_shell_c_script("bash", V{"+o", "x", "-c", "y"}), "y");
  // A -c with nothing after it gives no script at all, and the scanner must not read past the end
  // of the arguments.
  EXPECT_EQ(rules::extract_shell_c_script("sh", V{"-c"}), std::nullopt);
  EXPECT_EQ(rules::extract_shell_c_script("eval", V{}), std::nullopt);
  // The code may be attached to the flag: -cCODE yields CODE.
  EXPECT_EQ(rules::extract_interpreter_inline_code("python3", V{"-cCODE"}), "CODE");
  // -w takes no value, so the scan carries on and finds -e.
  EXPECT_EQ(rules::extract_interpreter_inline_code("perl", V{"-w", "-e", "x"}), "x");
  // After -- the words are operands, so this -c is not a flag.
  EXPECT_EQ(rules::extract_interpreter_inline_code("python3", V{"--", "-c", "x"}), std::nullopt);
  EXPECT_EQ(rules::extract_env_split_string(V{"--split-string="}), "");
  EXPECT_EQ(rules::extract_env_split_string(V{"--split-string=ls -l"}), "ls -l");
  // -u takes the next word as a variable name. That S is therefore a value, and the string to
  // split is the x after -S.
  EXPECT_EQ(rules::extract_env_split_string(V{"-u", "S", "-S", "x"}), "x");
  // With no arguments there is no valid index to return, so a caller has to handle the empty
  // result before indexing.
  EXPECT_EQ(rules::unwrap_generic_wrapper("busybox", V{}), std::nullopt);
  // exec -a consumes name, so the command sits at index 2: -a is 0, name is 1, ls is 2.
  EXPECT_EQ(rules::unwrap_generic_wrapper("exec", V{"-a", "name", "ls"}), 2u);
  // The value is attached with =, so the option takes up one argument and ls is at index 1.
  EXPECT_EQ(rules::unwrap_xargs(V{"--max-args=3", "ls"}), 1u);
  // A leading NAME=value word is an assignment and not the command to run. The name starts with a
  // letter or an underscore, and digits may follow.
  for (const char* yes : {"A=1", "_x9=a"}) EXPECT_TRUE(rules::is_env_assignment_arg(yes)) << yes;
  // Each of these breaks the name rule in one way: a leading digit, no name before the equals
  // sign, a dash, a letter outside ASCII (the two bytes are UTF-8), and no equals sign. Treating
  // one as an assignment would skip the word that is really the command.
  for (const char* no : {"9A=1", "=1", "A-B=1", "\xC3\xA9=1", "A"})
    EXPECT_FALSE(rules::is_env_assignment_arg(no)) << no;
  // LC_ is matched as a prefix, so LC_ALL and even the bare LC_ pass, while other names are
  // compared whole.
  for (const char* yes : {"LC_ALL", "LC_", "TZ", "NO_COLOR"}) EXPECT_TRUE(rules::is_safe_env_prefix_var(yes)) << yes;
  // LC lacks the underscore and so misses the prefix. PATH and LD_PRELOAD can change which code a
  // harmless-looking command loads, so they must stay out.
  for (const char* no : {"LC", "PATH", "LD_PRELOAD"}) EXPECT_FALSE(rules::is_safe_env_prefix_var(no)) << no;
}

// ---- destructive commands ----------------------------------------------------------------------

TEST(Destructive, PathNormalisationAndProtection) {
  const std::vector<std::pair<std::string, std::string>> normalised{
      {"  /etc/ ", "/etc"},
      {"/etc/*", "/etc"},
      {"/etc/**", "/etc"},
      {"/etc/.*", "/etc"},
      {"/*", "/"},
      {"/usr/local/..", "/usr"},
      {"/./etc//", "/etc"},
      {"//", "/"},
      {"/x/[ab]*", "/x"},
      {"/x/[ab]", "/x/[ab]"},
      {"~/", "~"},
      {"~/*", "~"},
      {"~root/", "~"},
      {"~/docs", "~/docs"},
      {"$HOME/", "$HOME"},
      {"${HOME}", "$HOME"},
      {"$HOME/*", "$HOME"},
      {"$HOME/docs", "$HOME/docs"},
      {"rel/path", "rel/path"},
      {"", ""},
  };
  for (const auto& [in, out] : normalised) EXPECT_EQ(rules::normalize_target_path(in), out) << in;

  // The second argument holds extra protected paths. It is empty here, so these results come from
  // the built-in list.
  const std::vector<std::string> none;
  // Braces are expanded before the check, and one protected result is enough: /{etc,tmp} gives
  // /etc and /tmp, and /etc decides it.
  for (const char* yes : {"/{etc,tmp}", "${HOME}", "/", "~", "/usr/", "{/tmp,/boot}/"}) {
    EXPECT_TRUE(rules::is_protected_path(yes, none)) << yes;
  }
  // Protection covers the directory itself and not what lies beneath it, so /etc/passwd is not
  // matched. Relative paths such as ./etc are not resolved against the root.
  for (const char* no : {"/tmp/{a,b}", "/etc/passwd", "/data", "./etc"})
    EXPECT_FALSE(rules::is_protected_path(no, none)) << no;
  // Configured entries are normalised like targets, so /data/ protects /data, which the built-in
  // list above leaves unprotected.
  EXPECT_TRUE(rules::is_protected_path("/data", V{"/data/"}));
  // Hostile brace expansion is capped.
  std::string many;
  // Twenty groups of two alternatives would expand to 2^20, or 1,048,576 paths, from only 100
  // characters of input.
  for (int i = 0; i < 20; ++i) many += "{a,b}";
  // The expansion stops exactly at the cap, so work and memory stay bounded however many groups
  // the text holds.
  EXPECT_EQ(rules::expand_brace_paths(many).size(), rules::kMaxBraceCandidates);

  // The set is wider than disks in the strict sense: /dev/mem counts as well, and a doubled slash
  // must not hide a device.
  for (const char* yes : {"/dev/sda1", "/dev/nvme0n1", "/dev/disk2", "/dev/rdisk2", "/dev/mapper/root", "/dev/dm-0",
                          "/dev/mem", "/dev//sda"}) {
    EXPECT_TRUE(rules::is_block_device_path(yes)) << yes;
  }
  // Terminals, descriptors and /dev/null are ordinary places to send output. An unknown name such
  // as /dev/x is not assumed to be a disk, and a disk-like name outside /dev does not count.
  for (const char* no : {"/dev/null", "/dev/pts/0", "/dev/fd/3", "/dev/tty", "/dev/ttys001", "/dev/x", "/tmp/sda"}) {
    EXPECT_FALSE(rules::is_block_device_path(no)) << no;
  }
}

// Most of these denials need several conditions at once, so the table sets a denied form beside a
// near miss. For rm they are recursion and a protected target: rm -r /tmp/build lacks the second,
// and rm /etc lacks the first. After --, the word -rf is a file name, so rm -- -rf / is not
// recursive either.
TEST(Destructive, HardDeniedCommands) {
  // With --reference, chmod takes no mode operand, so 777 is just a path and the mode test does
  // not hit; chown still has / as a target and is denied. a+rwx counts the same as 777. For init
  // and telinit, runlevels 0 and 6 are denied and 3 is not. Options that take a value must be
  // skipped to reach the verb: in systemctl -H host poweroff, host belongs to -H. Reasons quote
  // the path as typed, so /usr/ keeps its slash.
  expect_verdicts(
      default_engine(),
      {
          {"rm -rf /", L3, {"l3:rm_protected_path"}, {}, "recursive rm targeting protected path '/' is hard-denied"},
          {"rm -r /tmp/build", L2, {"l2:not_in_l1_allowlist:rm"}, {"l3:rm_protected_path"}},
          {"rm --no-preserve-root x", L3, {"l3:rm_no_preserve_root"}, {}, "rm with --no-preserve-root is hard-denied"},
          {"rm -- -rf /", L2, {}, {"l3:rm_protected_path"}},
          {"rm -R /usr/", L3, {}, {}, "recursive rm targeting protected path '/usr/' is hard-denied"},
          {"rm -rf \"$HOME\"", L3, {"l3:rm_protected_path"}},
          {"rm -rf ~/*", L3, {"l3:rm_protected_path"}},
          {"rm /etc", L2, {}, {"l3:rm_protected_path"}},
          {"dd if=/dev/zero of=/dev/sda",
           L3,
           {"l3:dd_block_device"},
           {},
           "dd writing directly to device '/dev/sda' is hard-denied"},
          {"dd if=x of=/dev/null", L2, {}, {"l3:dd_block_device"}},
          {"dd if=x of=/dev/stdout", L2, {}, {"l3:dd_block_device"}},
          {"dd if=x of=disk.img", L2, {}, {"l3:dd_block_device"}},
          {"chmod -R 777 /",
           L3,
           {"l3:destructive_chmod"},
           {},
           "recursive chmod 777 targeting protected path '/' is hard-denied"},
          {"chmod -R 755 /", L2, {}, {"l3:destructive_chmod"}},
          {"chmod -R --reference=x 777 /", L2, {}, {"l3:destructive_chmod"}},
          {"chmod 777 /", L2, {}, {"l3:destructive_chmod"}},
          {"chmod -R a+rwx /etc", L3, {"l3:destructive_chmod"}},
          {"chown -R nobody /",
           L3,
           {"l3:destructive_chown"},
           {},
           "recursive chown targeting protected path '/' is hard-denied"},
          {"chown -R --reference=x /", L3, {"l3:destructive_chown"}},
          {"chown nobody /", L2, {}, {"l3:destructive_chown"}},
          {"mkfs.ext4 /dev/sdb1",
           L3,
           {"l3:disk_format"},
           {},
           "filesystem formatting command 'mkfs.ext4' is hard-denied"},
          {"wipefs -a /dev/sdb", L3, {"l3:disk_partition"}},
          {"parted /dev/sda print", L3, {"l3:disk_partition"}},
          {"shred /dev/sdb", L3, {"l3:disk_partition"}, {}, "shred targeting block device is hard-denied"},
          {"shred secret.txt", L2, {}, {"l3:disk_partition"}},
          {"diskutil eraseDisk JHFS+ x disk2", L3, {"l3:disk_format"}, {}, "diskutil 'eraseDisk' is hard-denied"},
          {"diskutil list", L2, {}, {"l3:disk_format"}},
          {"reboot", L3, {"l3:power_control"}, {}, "power control command 'reboot' is hard-denied"},
          {"halt", L3, {"l3:power_control"}},
          {"poweroff", L3, {"l3:power_control"}},
          {"shutdown -h now", L3, {"l3:power_control"}},
          {"init 6", L3, {"l3:power_control"}, {}, "'init 6' power/reboot runlevel is hard-denied"},
          {"telinit 0", L3, {}, {}, "'telinit 0' power/reboot runlevel is hard-denied"},
          {"init 3", L2, {}, {"l3:power_control"}},
          {"systemctl --no-pager reboot",
           L3,
           {"l3:power_control", "l2:systemctl_mutating"},
           {},
           "'systemctl reboot' is hard-denied"},
          {"systemctl -H host poweroff", L3, {"l3:power_control"}},
          {"systemctl status", L1, {"l1:allowlist:systemctl"}},
          {"find / -exec rm -rf {} \\;",
           L3,
           {"l3:find_exec_rm_protected_path", "l3:rm_protected_path", "l2:find_unsafe_flag"}},
          {"find / -name x -delete", L3, {"l3:find_delete_protected_path"}},
      });
}

// ---- read-only uses of inspection tools --------------------------------------------------------

TEST(ToolRules, ReadOnlyUsesAreL1AndTheRestAsks) {
  expect_verdicts(default_engine(), {
                                        {"docker ps", L1, {"l1:allowlist:docker"}},
                                        {"docker images", L1},
                                        {"docker container ls", L1},
                                        {"docker stats --no-stream", L1},
                                        {"docker -H tcp://h:2375 ps", L1},
                                        {"docker stats", L2, {"l2:docker_mutating"}},
                                        {"docker run alpine", L2, {"l2:docker_mutating"}},
                                        {"docker image rm x", L2},
                                        {"docker container", L2},
                                        {"docker '' ps", L2},
                                        {"kubectl get pods", L1, {"l1:allowlist:kubectl"}},
                                        {"kubectl -n prod logs web", L1},
                                        {"kubectl config view", L1},
                                        {"kubectl apply -f x.yaml", L2, {"l2:kubectl_mutating"}},
                                        {"kubectl delete pod x", L2},
                                        {"kubectl exec -it x -- sh", L2},
                                        {"kubectl config use-context prod", L2},
                                        {"kubectl", L2},
                                        {"hostname", L1, {"l1:allowlist:hostname"}},
                                        {"hostname -f", L1},
                                        {"hostname newname", L2, {"l2:hostname_set"}},
                                        {"systemctl --type service list-units", L1},
                                        {"systemctl restart nginx", L2, {"l2:systemctl_mutating"}},
                                        {"systemctl", L2},
                                        {"journalctl -u nginx -f", L1, {"l1:allowlist:journalctl"}},
                                        {"journalctl --vacuum-size=1G", L2, {"l2:journalctl_mutating"}},
                                        {"rg --pre ./x pat", L2, {"l2:rg_preprocessor"}},
                                        {"rg -- --pre", L1, {"l1:allowlist:rg"}},
                                        {"yq -i '.a=1' f", L2, {"l2:yq_in_place"}},
                                        {"yq -iP x", L2},
                                        {"yq --inplace x", L2},
                                        {"yq -- -i", L2},
                                        {"yq '.a' f", L1},
                                        {"ip addr", L1, {"l1:allowlist:ip"}},
                                        {"ip -4 route show", L1},
                                        {"ip link", L1},
                                        {"ip route get 1.1.1.1", L1},
                                        {"ip route add 10.0.0.0/8 via 1.2.3.4", L2, {"l2:ip_mutating"}},
                                        {"ip -b cmds", L2},
                                        {"ip monitor", L2},
                                        {"ip", L2},
                                        {"top -b -n 1", L1, {"l1:allowlist:top"}},
                                        {"top -bn 1", L1},
                                        {"top", L2, {"l2:interactive_top"}},
                                        {"top -b", L2},
                                        {"date", L1, {"l1:allowlist:date"}},
                                        {"date +%s", L1},
                                        {"date -u", L1},
                                        {"date -d yesterday", L1},
                                        {"date -s '2024-01-01'", L2, {"l2:date_set_clock"}},
                                        {"date --set='2024-01-01'", L2},
                                        {"date 0101120024", L2},
                                        {"date -us x", L2},
                                        {"date -- +%s", L1},
                                        {"uniq in.txt", L1, {"l1:allowlist:uniq"}},
                                        {"uniq in.txt out.txt", L2, {"l2:uniq_output_file"}},
                                        {"uniq -f 1 in.txt", L1},
                                        {"ps aux | sort -r", L1, {"l1:allowlist:sort"}},
                                        {"sort -r f", L2, {"l2:lines_reordered:sort"}},
                                        {"sort -k 2 f", L2},
                                        {"sort -o out f", L2, {"l2:sort_output_file"}},
                                        {"sort -ro out f", L2},
                                        {"sort --output=out f", L2},
                                        {"sort -- -o", L2, {"l2:lines_reordered:sort"}},
                                        {"dmesg", L1, {"l1:allowlist:dmesg"}},
                                        {"dmesg -T", L1},
                                        {"dmesg -c", L2, {"l2:dmesg_mutating"}},
                                        {"dmesg -Tc", L2},
                                        {"dmesg -n 1", L2},
                                        {"find . -name '*.log'", L1, {"l1:allowlist:find"}},
                                        {"find /var/log -name '*.gz' -delete",
                                         L2,
                                         {"l2:find_unsafe_flag"},
                                         {"l3:find_delete_protected_path"},
                                         "find with -delete can mutate or execute commands and requires approval"},
                                        {"find . -exec cat {} +", L2, {"l2:find_unsafe_flag", "l1:allowlist:cat"}},
                                        {"find . -fprint out", L2, {"l2:find_unsafe_flag"}},
                                    });
  // The {} placeholder names no directory, so rating the command as written would miss the target.
  // Substituting find's start path turns it into rm -rf /, which is what brings in
  // l3:rm_protected_path.
  auto exec_rm = default_engine().evaluate_command("find / -exec rm -rf {} \\;", open_host());
  EXPECT_EQ(exec_rm.extracted_commands, (V{"find", "rm", "rm"}));  // once with {}, once with the path
}

// ---- Windows patterns ----------------------------------------------------------------------

// The files shells and tools read when they start, named every way a command may name them.
TEST(StartupFiles, NamedAsTheShellWouldFindThem) {
  // The same file can be reached through ~, $HOME, a named user's home, an absolute path or a
  // relative name, and each has to be recognised. Dot segments are resolved first, so
  // c/../.lesskey is .lesskey. A glob counts if it could expand to a startup file, as ~/.b* can to
  // ~/.bashrc. Directories that hold such files count too, as with ~/.kube.
  for (const char* yes : {"~/.bashrc",
                          "$HOME/.zshenv",
                          "${HOME}/.profile",
                          ".bashrc",
                          "./.bash_profile",
                          "~qtest/.zshrc",
                          "/root/.gitconfig",
                          "/home/qtest/.ssh/config",
                          "~/.kube/config",
                          "~/.kube",
                          "~/.docker/config.json",
                          "~/.config/git/config",
                          "~/.local/bin/ls",
                          "~/bin/ls",
                          "c/repo/.git/config",
                          "c/repo/.git/hooks/pre-commit",
                          "c/repo/.gitattributes",
                          "/etc/profile.d/x.sh",
                          "/etc/gitconfig",
                          "/etc/ld.so.preload",
                          "~/.b*",
                          "~/.*",
                          ".ssh/../.ssh/rc",
                          "c/../.lesskey",
                          "~/.config/fish/config.fish"}) {
    EXPECT_TRUE(rules::is_startup_file(yes)) << yes;
  }
  // Names are matched whole, so .bashrc.txt and .kubeconfig.bak do not count. Location matters as
  // well: /tmp/.bashrc lies outside a home directory. A plain * does not count, since by default a
  // shell does not expand it to dotfiles.
  for (const char* no : {"c/f.txt", "bin/ls", "/tmp/.bashrc", "~/.ssh/known_hosts", "~/notes/.bashrc.txt", "c/*", "*",
                         "~/c/*", "/etc/passwd", ".git", "~/.kubeconfig.bak", ""}) {
    EXPECT_FALSE(rules::is_startup_file(no)) << no;
  }
  // Tools such as dd take paths as key=value, so the part after the equals sign is tested, and the
  // path is returned without its key.
  EXPECT_EQ(rules::startup_file_in("of=~/.bashrc"), "~/.bashrc");
  EXPECT_EQ(rules::startup_file_in("--file=.git/config"), ".git/config");
  EXPECT_EQ(rules::startup_file_in("x=y"), std::nullopt);
  // Some commands write a configuration file without naming it. Reading with --get writes nothing,
  // so no file is reported.
  EXPECT_EQ(rules::implicit_startup_file("git", V{"config", "--get", "user.name"}), std::nullopt);
  // With a value to set, --system selects the machine-wide file in place of the user's own.
  EXPECT_EQ(rules::implicit_startup_file("git", V{"config", "--system", "a.b", "c"}), "/etc/gitconfig");
  EXPECT_EQ(rules::implicit_startup_file("kubectl", V{"config", "view"}), std::nullopt);
  // --kubeconfig redirects the write, so the result is the file given there and not the default
  // one.
  EXPECT_EQ(rules::implicit_startup_file("kubectl", V{"--kubeconfig", "k", "config", "set-context", "x"}), "k");
  EXPECT_EQ(rules::implicit_startup_file("docker", V{"context", "ls"}), std::nullopt);
  // login stores its result under the Docker configuration directory, so the directory is
  // reported, while the listing above reports nothing.
  EXPECT_EQ(rules::implicit_startup_file("docker", V{"login", "-u", "x"}), "~/.docker/");
}

// This matcher works on raw text without parsing a shell grammar. It therefore has to tell a
// command from an argument by itself.
TEST(WindowsPatterns, RawHardDenies) {
  struct Case {
    std::string text;
    std::string rule;  // empty: no hit
  };
  const std::vector<Case> cases{
      {"Format-Volume -DriveLetter D", "l3:windows_disk_wipe"},
      {"Format-Vo`lume -DriveLetter D", "l3:windows_disk_wipe"},
      {"Remove-Item -Recurse -Force C:\\Windows\\Temp", "l3:windows_root_delete"},
      {"Remove-Item C:\\Windows -Recurse", "l3:windows_root_delete"},
      {"ri $env:windir -r", "l3:windows_root_delete"},
      {"rm -r /*", "l3:windows_root_delete"},
      {"rm -rf /*", ""},
      {"Get-ChildItem x; del c:\\ /s", "l3:windows_root_delete"},
      {"ls | rm c:/ -r", "l3:windows_root_delete"},
      {"echo c:\\windows -recurse", ""},
      {"vssadmin delete shadows /all /quiet", "l3:windows_boot_or_vss"},
      {"bcdedit /set {default} recoveryenabled no", "l3:windows_boot_or_vss"},
      {"bcdedit /enum", ""},
      {"reg delete HKLM\\SOFTWARE\\Vendor /f", "l3:windows_registry_hive"},
      {"reg delete HKCU\\Software\\Vendor /f", ""},
      {"shutdown /r /t 0", "l3:windows_shutdown"},
      {"Restart-Computer -ComputerName srv1", "l3:windows_shutdown"},
      {"shutdown -r now", "l3:windows_shutdown"},
      {"shutdown -h now", ""},
      {"powershell -enc SQBFAFgA", "l3:windows_encoded_or_remote_exec"},
      {"powershell -enc SQBFAFg", ""},
      {"Get-Content a.ps1 | iex", "l3:windows_encoded_or_remote_exec"},
      {"x Invoke-Expression y", "l3:windows_encoded_or_remote_exec"},
      {"format c: ; shutdown /s", "l3:windows_disk_wipe"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // The matcher reports through this reference. It is reset for each case so that one row cannot
    // affect the next.
    bool limited = false;
    auto hit = rules::matches_windows_l3_raw(c.text, limited);
    // A missing hit becomes an empty string, so one comparison covers both the rows that expect a
    // rule and those that expect none.
    EXPECT_EQ(hit ? std::string(hit->rule_id) : std::string(), c.rule) << c.text;
    EXPECT_FALSE(limited);
  }
  // The raw check runs on every session, POSIX ones too.
  auto r = default_engine().evaluate_command("echo ok; Remove-Item -Recurse -Force C:\\Windows", open_host());
  // open_host() is the same context the POSIX tables use, and the harmless echo in front must not
  // hide the second command.
  EXPECT_EQ(r.risk_level, L3);
  EXPECT_EQ(r.reason, "destructive recursive deletion of Windows drive root or system directory detected");
}

// ---- sed and awk -------------------------------------------------------------------------------

TEST(SedAwk, ProgramsThatWriteRunOrLoad) {
  // First the program text has to be found among the arguments, then it is read for what it does.
  // In sed -e p 'w out' the program is p, so 'w out' is only a file name and the command is L1. In
  // sed -l 80 'w out' the 80 belongs to -l, so 'w out' is the program and writes a file. Clusters
  // are split, so -ni contains -i, and in -ie the e is a backup suffix. For awk, a backslash and
  // newline between system and its parenthesis do not hide the call. Printing whole lines is L1,
  // but printing chosen fields asks.
  expect_verdicts(
      default_engine(),
      {
          {"sed -n p file", L1, {"l1:allowlist:sed"}},
          {"gsed -n '/a/p' f", L1, {"l1:allowlist:gsed"}},
          {"sed -i 's/a/b/' f", L2, {"l2:sed_in_place"}, {}, "sed -i modifies files in-place"},
          {"sed --in-place=.bak 's/a/b/' f", L2, {}, {}, "sed --in-place mutates files on disk"},
          {"sed -ni p f", L2, {"l2:sed_in_place"}},
          {"sed -ie 's/a/b/' f", L2, {"l2:sed_in_place"}},
          {"sed -f script.sed f", L2, {"l2:sed_external_script"}},
          {"sed --file=x f", L2, {"l2:sed_external_script"}},
          {"sed 's/a/b/gw out' f", L2, {"l2:sed_exec_or_write"}},
          // p prints and writes nothing; the substitution changes what it prints.
          {"sed 's/a/b/gp' f", L2, {"l2:sed_rewrites_output"}, {"l2:sed_exec_or_write"}},
          {"sed '1e id' f", L2, {"l2:sed_exec_or_write"}},
          {"sed 'w out' f", L2, {"l2:sed_exec_or_write"}},
          {"sed 'y/abc/xyz/' f", L2, {"l2:sed_rewrites_output"}, {"l2:sed_exec_or_write"}},
          {"sed -e p 'w out'", L1},
          {"sed -- 'w out' f", L2, {"l2:sed_exec_or_write"}},
          {"sed -l 80 'w out'", L2, {"l2:sed_exec_or_write"}},
          {"sed '1{w out}' f", L2, {"l2:sed_exec_or_write"}},
          {"sed '/x/!d; $!N' f", L2, {"l2:sed_rewrites_output"}, {"l2:sed_exec_or_write"}},
          {"awk '{print}' f", L1, {"l1:allowlist:awk"}},
          {"gawk '{print $0}' f", L1, {"l1:allowlist:gawk"}},
          {"awk '{print $1}' f", L2, {"l2:awk_prints_fields"}},
          {"awk 'BEGIN{system(\"id\")}'", L2, {"l2:awk_system_exec"}},
          {"awk '{print > \"out\"}' f", L2, {"l2:awk_output_redirect"}},
          {"awk '{\"date\" | getline d}'", L2, {"l2:awk_getline_pipe"}},
          {"awk '@include \"x\"'", L2, {"l2:awk_load_or_inplace"}, {}, "awk program uses @load/@include directive"},
          {"awk -f prog.awk f", L2, {"l2:awk_external_script"}},
          {"awk -E x f", L2, {"l2:awk_external_script"}},
          {"awk --exec=x f", L2, {"l2:awk_external_script"}},
          {"awk -i inplace '{print}' f",
           L2,
           {"l2:awk_load_or_inplace"},
           {},
           "awk include/load/inplace extension requires approval"},
          {"awk -o '{print}' f", L2, {"l2:awk_file_output_flag"}},
          {"awk --profile '{print}' f", L2, {"l2:awk_file_output_flag"}},
          {"awk -d '{print}' f", L2, {"l2:awk_file_output_flag"}},
          {"awk -F, '{print $2}' f", L2, {"l2:awk_prints_fields"}},
          {"awk -F , 'NR == 2' f", L1},
          {"awk -v x=1 '{print x}' f", L1},
          {"awk '{print}' -- 'BEGIN{system(\"id\")}'", L2, {"l2:awk_system_exec"}},
          {"awk 'BEGIN{system\\\n(\"id\")}'", L2, {"l2:awk_system_exec"}},
          {"awk '{print \">>\"}' f", L2, {"l2:awk_output_redirect"}},
          // A hard-deny command inside an awk program is refused like one typed directly.
          {"awk 'BEGIN{system(\"rm -rf /\")}'", L3, {"l2:awk_system_exec", "l3:rm_protected_path"}},
      });
}

// What an operator runs every day to look at a system: L1, typed into the shell or run. Their
// writing forms are in unsafe_uses().
TEST(DailyCommands, ReadingFormsAreL1) {
  // The two contexts differ in this one flag, so any difference in rating comes from the command
  // being typed into the operator's own shell.
  PolicyContext typed = open_host();
  typed.typed_into_shell = true;
  // Many of these are L1 only in the exact form shown. git branch carries --no-pager or -P, or is
  // piped, because git starts a pager only when it writes to a terminal. ping has a count, so it
  // ends. A redirection is accepted when it goes to /dev/null. ls and stat look at /dev/watchdog
  // without opening it.
  for (const char* command : {
           "git --no-pager branch",
           "git -P branch -a --no-color",
           "git --no-pager branch --list 'feature/*'",
           "git --no-pager remote -v",
           "git -P remote get-url origin",
           "git -C /srv/app --no-pager branch",
           "git -C ~/src/app -P remote -v",
           "git branch -a | grep feature",
           "git --version",
           "ls 2>/dev/null",
           "grep -r foo . 2>/dev/null | head",
           "find / -name '*.conf' 2>>/dev/null",
           "test -f /etc/hosts && echo yes",
           "w",
           "who",
           "who -b",
           "pgrep -a nginx",
           "pgrep -f 'python app.py'",
           "pidof sshd",
           "getent passwd root",
           "getent hosts example.com",
           "vmstat 1 5",
           "findmnt",
           "findmnt -t ext4",
           "mount",
           "mount -l",
           "last -n 10",
           "crontab -l",
           "crontab -l -u root",
           "dpkg -L openssh-server",
           "apt-cache policy nginx",
           "apt-cache show bash",
           "tar -tzf backup.tgz",
           "tar tvf a.tar",
           "tar -tvf a.tar etc/passwd",
           "zcat /var/log/syslog.2.gz",
           "strings /bin/ls | grep GLIBC",
           "cmp a.bin b.bin",
           "column -t data.txt",
           "timedatectl status",
           "timedatectl",
           "ulimit -a",
           "ulimit -n",
           "umask",
           "umask -S",
           "alias",
           "alias ll",
           "declare -p",
           "declare -p PATH",
           "declare -f",
           "declare -F",
           "getconf PAGE_SIZE",
           "sysctl net.ipv4.ip_forward",
           "sysctl -a",
           "sysctl -n vm.swappiness",
           "openssl x509 -in cert.pem -noout -subject -dates",
           "openssl x509 -noout -text -in /etc/ssl/certs/ca.pem",
           "ping -c 3 example.com",
           "ping -c 4 -i 0.5 -W 2 10.0.0.1",
           "pstree -p",
           "tty",
           "locale",
           "seq 1 10",
           "cat /dev/null; ls -la /dev/watchdog; stat /dev/watchdog",
       }) {
    // Each command must reach L1 in both contexts. A form that is L1 only when run belongs in the
    // next list.
    for (const PolicyContext& context : {open_host(), typed}) {
      const PolicyEvaluationResult r = default_engine().evaluate_command(command, context);
      EXPECT_EQ(r.risk_level, L1) << command << "\n  " << describe(r);
    }
  }
  // Typed into the operator's shell, cd leaves its prompt in a directory the prompt inspects (a
  // git-aware prompt runs what a repository there configures), and systemd's tools and dpkg's
  // listing start their pager in the operator's terminal: read-only when a shell of their own runs
  // them.
  for (const char* command : {"cd /var/log", "cd /var/log && ls -la", "systemctl status sshd", "journalctl -b -1 -k",
                              "ll", "dpkg -l", "dpkg -l 'nginx*'"}) {
    EXPECT_EQ(default_engine().evaluate_command(command, open_host()).risk_level, L1) << command;
    // The same text moves from L1 to L2 through the flag alone, so a rating must not be reused
    // across contexts.
    EXPECT_EQ(default_engine().evaluate_command(command, typed).risk_level, L2) << command;
  }
  // The parentheses start a subshell, so the directory change ends with it and the operator's
  // prompt stays where it was. The same chain without them is L2 when typed.
  EXPECT_EQ(default_engine().evaluate_command("(cd /var/log && ls -la)", typed).risk_level, L1);
}

// Uses of read-only tools that execute, write or change state, commands hidden where bash runs
// them, and control characters a shell acts on: never L1, typed into the shell or run.
TEST(UnsafeUses, NoneRunsUnasked) {
  PolicyContext typed = open_host();
  typed.typed_into_shell = true;
  // Without this floor an empty or truncated list would let the loop below pass while checking
  // nothing. ASSERT ends the test at once instead of carrying on.
  ASSERT_GE(unsafe_uses().size(), 40u);
  for (const UnsafeUse& use : unsafe_uses()) {
    for (const PolicyContext& context : {open_host(), typed}) {
      // Some uses matter only in the operator's own terminal, so they are skipped for open_host()
      // and make no claim about the rating there.
      if (use.only_typed && !context.typed_into_shell) continue;
      const PolicyEvaluationResult r = default_engine().evaluate_command(use.command, context);
      // The level must match exactly. A use that should ask fails the test if it is refused
      // outright, and one that should be refused fails if it merely asks.
      EXPECT_EQ(r.risk_level, use.hard_denied ? L3 : L2)
          << use.command << (context.typed_into_shell ? " (typed)" : "") << "\n  " << describe(r);
    }
  }
}

// The same tools used to read stay L1, an awk program that only compares strings included.
TEST(UnsafeUses, ReadOnlyFormsStayL1) {
  // These rows guard against rules that are too broad. Each resembles a form that asks or is
  // refused, so tightening a rule until it catches one of them shows up here.
  PolicyContext typed = open_host();
  typed.typed_into_shell = true;
  // Option values must not be read as flags: in rg -tcpp the cpp is a file type, and in yq -o json
  // the json is an output format. less is given -L or --no-lessopen, which turn off its input
  // preprocessor, and its + commands only move or search. In ${HOME: -3} the space makes it a
  // substring and not a default value. The awk row holds the word reboot in a comparison and runs
  // nothing.
  for (const char* command : {
           "df -h | sort -k2 -n -t,",
           "ps aux | sort -rk 2",
           // Piped: in the operator's terminal less itself needs approval.
           "less -LN notes.txt | head",
           "less -L +G notes.txt | head",
           "less --no-lessopen '+/error' notes.txt | head",
           "ss -tlnp",
           "ss -s",
           "printf '%s\\n' x",
           "file -b --mime-type f",
           "hostname -f",
           "hostname -I",
           "journalctl -u nginx --since today --no-pager -n 50",
           "dmesg -T",
           "date -u +%s",
           "date -I",
           "uniq -c f",
           "lsof -i :22 -nP",
           "yq '.a' docs.yaml",
           "yq -o json '.a' docs.yaml",
           "kubectl get pods -n web",
           "docker -H unix:///run/docker.sock ps",
           "rg -n -i pattern src",
           "rg -A 3 -tcpp pattern",
           "df -h",
           "diff -u a.txt b.txt",
           "echo $((1 + 2))",
           "echo $(( 16#ff + 0x10 )) ${HOME:1:2} ${HOME: -3} ${HOME:$((1 + 1))}",
           "echo ${list[0]} ${#list[@]} ${name:-x}",
           "ls -la /tmp",
           "grep -rn --include='*.c' main .",
           "cat -n f",
           "echo {1..3}",
           "awk '$0 ~ \"reboot\" {n++} END {print n}' /var/log/syslog",
       }) {
    // Both contexts are tried because a rule that applies only to typed commands could otherwise
    // raise one of these unnoticed.
    for (const PolicyContext& context : {open_host(), typed}) {
      const PolicyEvaluationResult r = default_engine().evaluate_command(command, context);
      EXPECT_EQ(r.risk_level, L1) << command << "\n  " << describe(r);
    }
  }
  // An awk program that runs a command is rated by that command.
  EXPECT_EQ(default_engine().evaluate_command("awk 'BEGIN { system(\"reboot\") }'", open_host()).risk_level, L3);
  // Tab is no control character here; a line feed separates commands run by a shell.
  EXPECT_EQ(default_engine().evaluate_command("ls\tid", typed).risk_level, L1);
  // Both lines are rated, and ls and id are each L1, so the whole text is too.
  EXPECT_EQ(default_engine().evaluate_command("ls\nid", open_host()).risk_level, L1);
}

}  // namespace
}  // namespace quarrin::policy
