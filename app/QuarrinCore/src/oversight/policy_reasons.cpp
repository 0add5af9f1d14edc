/*
 * Turns an English policy reason into its Chinese wording by looking it up in tables of paired
 * texts. The lookup goes from the most exact to the loosest: a reason found whole among the fixed
 * sentences is answered at once, and otherwise it is tried against sentences with numbered gaps,
 * whose filled parts are carried over into the Chinese sentence. A few of those parts are
 * themselves reworded on the way, one kind through a small table of phrases. The tables are
 * constant and the function keeps nothing between calls, so the answer depends on the reason text
 * alone.
 */
#include "quarrin/app/oversight/policy_reasons.hpp"

#include "quarrin/app/support/text_forms.hpp"

namespace quarrin::app::oversight {

namespace {

using Pair = TextForm;

// Reasons written out whole.
constexpr Pair kFixed[] = {
    {"all commands match L1 read-only allowlist", "所有命令均在 L1 只读白名单内"},
    {"command requires human approval", "命令需要人工审批"},
    {"command violates L3 hard-deny security redline", "命令触犯 L3 硬拒绝安全红线"},
    {"rm with --no-preserve-root is hard-denied", "带 --no-preserve-root 的 rm 被硬拒绝"},
    {"shred targeting block device is hard-denied", "针对块设备的 shred 被硬拒绝"},
    {"sed -i modifies files in-place", "sed -i 会就地修改文件"},
    {"sed --in-place mutates files on disk", "sed --in-place 会修改磁盘上的文件"},
    {"sed loading external script file (-f) requires approval", "sed 加载外部脚本文件 (-f) 需要审批"},
    {"sed expression uses execute (e), file write (w/W) or file read (r/R) command",
     "sed 表达式使用了执行 (e)、写文件 (w/W) 或读文件 (r/R) 命令"},
    {"awk program invokes system() command execution", "awk 程序调用 system() 执行命令"},
    {"awk program uses piped getline command execution", "awk 程序通过管道 getline 执行命令"},
    {"awk program performs file output redirection or command piping", "awk 程序进行文件输出重定向或命令管道"},
    {"awk program uses @load/@include directive", "awk 程序使用 @load/@include 指令"},
    {"awk loading external script file (-f / -E) requires approval", "awk 加载外部脚本文件 (-f / -E) 需要审批"},
    {"awk include/load/inplace extension requires approval", "awk 的 include/load/inplace 扩展需要审批"},
    {"awk profile/pretty-print/dump flag writes output files to disk",
     "awk 的 profile/pretty-print/dump 选项会向磁盘写文件"},
    {"awk program given by -e / --source requires approval", "通过 -e / --source 给出的 awk 程序需要审批"},
    {"awk program calls a function named by a value (@name()), which may be system or another that runs or writes; "
     "requires approval",
     "awk 程序调用由值指定名称的函数 (@name())，它可能是 system 或其他会运行或写入的函数，需要审批"},
    {"an expansion such as ${(e)x}, ${${x}}, ${=x} or ${:-x} is an error in bash but expanded by zsh (parameter "
     "flags such as (e) evaluate the value again, a nested expansion runs the substitutions inside it); requires "
     "approval",
     "${(e)x}、${${x}}、${=x} 或 ${:-x} 这类展开在 bash 中是错误，但 zsh 会执行它（(e) 等参数标志会再次求值，嵌套展开会运行"
     "其中的命令替换），需要审批"},
    {"an expansion flag ($=name, $~name, $^name, $+name) is an error in bash but expanded by zsh (parameter flags "
     "such as (e) evaluate the value again, a nested expansion runs the substitutions inside it); requires approval",
     "展开标志（$=name、$~name、$^name、$+name）在 bash 中是错误，但 zsh 会执行它（(e) 等参数标志会再次求值，嵌套展开会"
     "运行其中的命令替换），需要审批"},
    {"a named directory ~[...] is an error in bash but expanded by zsh (parameter flags such as (e) evaluate the "
     "value again, a nested expansion runs the substitutions inside it); requires approval",
     "命名目录 ~[...] 在 bash 中是错误，但 zsh 会执行它（(e) 等参数标志会再次求值，嵌套展开会运行其中的命令替换），需要审批"},
    {"an expansion that replaces a variable's whole value with a text of its own (${x/*/text}) is a word disguised "
     "as an expansion; requires approval",
     "用自己的文本替换变量整个值的展开 (${x/*/text}) 是伪装成展开的单词，需要审批"},
    {"docker -H in a group of options may name an ssh:// host; requires approval",
     "选项组中的 docker -H 可能指定 ssh:// 主机，需要审批"},
    {"docker -H ssh:// runs ssh to reach the daemon and requires approval",
     "docker -H ssh:// 会运行 ssh 连接守护进程，需要审批"},
    {"docker --config loads a configuration that may run credential helpers; requires approval",
     "docker --config 加载的配置可能运行凭据助手，需要审批"},
    {"systemctl -H runs ssh to reach another host and requires approval",
     "systemctl -H 会运行 ssh 连接其他主机，需要审批"},
    {"host policy is strict_approve; all commands require approval", "主机策略为 strict_approve：所有命令都需要审批"},
    {"host policy is readonly_only; write/mutating commands are denied",
     "主机策略为 readonly_only：写入或修改类命令被拒绝"},
    {"host policy is strict_approve; opening an MCP session requires operator approval",
     "主机策略为 strict_approve：打开 MCP 会话需要操作员审批"},
    {"interactive PTY input requires L2 operator approval", "交互式 PTY 输入需要 L2 操作员审批"},
    {"empty or whitespace-only command cannot be auto-allowed", "空命令或仅含空白的命令不能自动放行"},
    {"no executable commands extracted from input; fail-closed to L2", "未能从输入中提取可执行命令；按失败关闭升为 L2"},
    {"command nests more scripts than the policy examines; fail-closed to L2",
     "命令嵌套的脚本超出策略的检查范围；按失败关闭升为 L2"},
    {"raw text pattern check exceeded its match limit; fail-closed to L2",
     "原始文本模式检查超出匹配上限；按失败关闭升为 L2"},
    {"failed to parse shell word expansion (fail-closed to L2)", "无法解析 shell 单词展开（按失败关闭升为 L2）"},
    {"a control character in the command is acted on by the shell or its line editor (Enter, erase, escape "
     "sequences) unlike what the policy reads; requires approval",
     "命令中的控制字符会被 shell 或其行编辑器执行（回车、删除、转义序列），与策略读到的不同，需要审批"},
    {"non-POSIX shell (PowerShell / CMD / Fish) session cannot be AST-proven read-only; L2 operator approval is "
     "required",
     "非 POSIX shell（PowerShell / CMD / Fish）会话无法通过语法树证明只读，需要 L2 操作员审批"},
    {"this session's shell is zsh or not known; requires approval", "此会话的 shell 是 zsh 或未知，需要审批"},
    {"the shell that runs the command did not say what it is; requires approval",
     "运行命令的 shell 没有说明自己是什么，需要审批"},
    {"the shell that runs the command did not say which program it is (its host does not show it); requires "
     "approval",
     "运行命令的 shell 没有说明它是哪个程序（它的主机不显示这一点），需要审批"},
    {"privileged sudo execution requires approval", "以 sudo 特权执行需要审批"},
    {"xargs executes dynamic commands from stdin and requires approval",
     "xargs 会执行来自标准输入的动态命令，需要审批"},
    {"tee writes output to files and requires approval", "tee 会把输出写入文件，需要审批"},
    {"env executing a subcommand requires approval", "env 执行子命令需要审批"},
    {"env -S / --split-string executes parsed arguments and requires approval",
     "env -S / --split-string 会执行解析出的参数，需要审批"},
    {"command 'env' is blocked from L1 allowlist", "命令 'env' 不属于 L1 白名单"},
    {"command 'base64' requires approval", "命令 'base64' 需要审批"},
    {"asynchronous background execution (&) requires approval", "异步后台执行 (&) 需要审批"},
    {"asynchronous coprocess command requires approval", "异步协进程命令需要审批"},
    {"arithmetic evaluation command ((...)) requires approval", "算术求值命令 ((...)) 需要审批"},
    {"arithmetic for-loop requires approval", "算术 for 循环需要审批"},
    {"while/until loop construct requires approval", "while/until 循环需要审批"},
    {"combined output redirection (&>, &>>) requires approval", "合并输出重定向 (&>, &>>) 需要审批"},
    {"output redirection (>, >>, >|, <>) requires approval", "输出重定向 (>, >>, >|, <>) 需要审批"},
    {"output redirection to a file requires approval", "向文件的输出重定向需要审批"},
    {"overriding non-locale environment variables before command execution requires approval",
     "在命令执行前覆盖非区域设置类环境变量需要审批"},
    {"piping data into a shell, interpreter, network tool, xargs, or tee requires approval",
     "把数据通过管道传给 shell、解释器、网络工具、xargs 或 tee 需要审批"},
    {"shell variable assignment modifies session state and requires approval",
     "shell 变量赋值会改变会话状态，需要审批"},
    {"write process substitution >(...) requires approval", "写入型进程替换 >(...) 需要审批"},
    {"git in a directory others may write to runs what that repository's configuration names; requires approval",
     "在他人可写的目录中运行 git 会执行该仓库配置指定的程序，需要审批"},
    {"nested command wrappers exceeded maximum recursion depth", "嵌套的命令包装器超出最大递归深度"},
    {"destructive SQL DDL/DML statement (DROP/TRUNCATE) detected", "检测到破坏性的 SQL DDL/DML 语句（DROP/TRUNCATE）"},
    {"fork bomb pattern detected", "检测到 fork 炸弹模式"},
    {"apt-cache other than its query subcommands requires approval", "apt-cache 除查询子命令外都需要审批"},
    {"crontab without -l installs or edits a table and requires approval",
     "不带 -l 的 crontab 会安装或编辑计划表，需要审批"},
    {"declare setting variables or their attributes requires approval", "用 declare 设置变量或其属性需要审批"},
    {"defining an alias requires approval", "定义别名需要审批"},
    {"dpkg other than its query actions requires approval", "dpkg 除查询操作外都需要审批"},
    {"git with a subcommand or option that can write, run configured programs or read a repository others may write requires approval",
     "git 的子命令或选项可能写入、运行配置的程序或读取他人可写的仓库，需要审批"},
    {"mount other than listing mounts requires approval", "mount 除列出挂载外都需要审批"},
    {"openssl other than reading a certificate (x509 without -out) requires approval",
     "openssl 除读取证书（不带 -out 的 x509）外都需要审批"},
    {"ping without a count, or flooding, preloading, broadcasting or carrying a pattern, requires approval",
     "不带次数，或泛洪、预加载、广播、携带填充模式的 ping 需要审批"},
    {"sysctl writing or loading kernel settings requires approval", "sysctl 写入或加载内核参数需要审批"},
    {"tar other than listing an archive (-t), or with an option that runs a program or writes, requires approval",
     "tar 除列出归档 (-t) 外，或带有运行程序、写入的选项，都需要审批"},
    {"timedatectl other than its status views requires approval", "timedatectl 除查看状态外都需要审批"},
    {"typeset setting variables or their attributes requires approval", "用 typeset 设置变量或其属性需要审批"},
    {"ulimit setting a limit requires approval", "用 ulimit 设置限制需要审批"},
    {"umask setting the file mode mask requires approval", "用 umask 设置文件权限掩码需要审批"},
    {"xxd writing to an output file requires approval", "xxd 写入输出文件需要审批"},
    {"date -s / --set mutates system time and requires approval", "date -s / --set 会修改系统时间，需要审批"},
    {"dmesg clear/console flags require approval", "dmesg 的清除或控制台选项需要审批"},
    {"docker non-readonly subcommand requires approval", "docker 的非只读子命令需要审批"},
    {"ip command with non-readonly subcommand or action requires approval", "ip 命令的非只读子命令或操作需要审批"},
    {"journalctl vacuum/rotate/flush flags require approval", "journalctl 的 vacuum/rotate/flush 选项需要审批"},
    {"kubectl non-readonly subcommand requires approval", "kubectl 的非只读子命令需要审批"},
    {"rg --pre / --pre-glob executes external preprocessor commands and requires approval",
     "rg --pre / --pre-glob 会执行外部预处理命令，需要审批"},
    {"setting system hostname requires approval", "设置系统主机名需要审批"},
    {"sort -o / --output writes to a file and requires approval", "sort -o / --output 会写入文件，需要审批"},
    {"systemctl non-readonly action requires approval", "systemctl 的非只读操作需要审批"},
    {"top without batch mode (-b -n) requires approval", "不带批处理模式 (-b -n) 的 top 需要审批"},
    {"uniq writing to an output file requires approval", "uniq 写入输出文件需要审批"},
    {"yq -i modifies files in-place and requires approval", "yq -i 会就地修改文件，需要审批"},
    {"destructive Windows BCD boot configuration or VSS shadow copy deletion detected",
     "检测到破坏性的 Windows BCD 启动配置或 VSS 卷影副本删除"},
    {"destructive Windows volume/disk format or wipe command detected",
     "检测到破坏性的 Windows 卷或磁盘格式化、擦除命令"},
    {"destructive deletion of critical Windows HKLM registry hive detected",
     "检测到删除关键 Windows HKLM 注册表配置单元的破坏性操作"},
    {"destructive recursive deletion of Windows drive root or system directory detected",
     "检测到递归删除 Windows 驱动器根目录或系统目录的破坏性操作"},
    {"encoded PowerShell payload or remote script piped into Invoke-Expression is hard-denied",
     "编码的 PowerShell 载荷或通过管道传入 Invoke-Expression 的远程脚本被硬拒绝"},
    {"remote Windows host shutdown/restart command is hard-denied", "远程 Windows 主机关机或重启命令被硬拒绝"},
    {"a '(' in a word runs a command in fish and zsh (command substitution, glob qualifiers) and this session's shell is zsh or not known; requires approval",
     "单词中的 '(' 在 fish 和 zsh 中会运行命令（命令替换、通配限定符），而此会话的 shell 是 zsh 或未知，需要审批"},
    {"base64-decoded payload piped directly into a shell or interpreter",
     "base64 解码的内容被直接通过管道传给 shell 或解释器"},
    {"base64-decoded script executed via process substitution into shell/interpreter",
     "base64 解码的脚本通过进程替换交给 shell 或解释器执行"},
    {"indirect expansion ${!var} evaluates a name taken from a value (a subscript in it may run commands) and requires approval",
     "间接展开 ${!var} 会对取自变量值的名称求值（其中的下标可能运行命令），需要审批"},
    {"nested shell command exceeded maximum AST recursion depth", "嵌套的 shell 命令超出语法树的最大递归深度"},
    {"prompt expansion ${var@P} runs the command substitutions in the variable's value and requires approval",
     "提示符展开 ${var@P} 会运行变量值中的命令替换，需要审批"},
    {"remote content fetched and piped directly into a shell or interpreter",
     "获取的远程内容被直接通过管道传给 shell 或解释器"},
    {"remote script executed via process substitution into shell/interpreter",
     "远程脚本通过进程替换交给 shell 或解释器执行"},
    {"a NUL or control character inside a word ($'...\\0...'): bash and zsh end the word at the NUL (find c "
     "$'-delete\\0' deletes), and each shell reads the others its own way; requires approval",
     "单词中的 NUL 或控制字符 ($'...\\0...')：bash 和 zsh 在 NUL 处结束单词（find c $'-delete\\0' 会删除），其他控制字符"
     "各个 shell 的读法也不同，需要审批"},
    {"a variable name the shell evaluates (test -v, [[ -v ]]) that is not a plain name written out: a subscript in it "
     "runs the commands it holds; requires approval",
     "shell 会求值的变量名（test -v、[[ -v ]]）不是直接写出的普通名称：其中的下标会运行所含的命令，需要审批"},
    {"'ll' is an alias or a function of the session's shell, which runs whatever its definition says; requires "
     "approval",
     "'ll' 是会话 shell 的别名或函数，会运行其定义所写的任何内容，需要审批"},
    {"cd in the operator's own shell leaves it in a directory its prompt then inspects (a git-aware prompt runs the "
     "programs a repository there configures); requires approval",
     "在操作员自己的 shell 中 cd 会让它停在提示符随后检查的目录（识别 git 的提示符会运行该处仓库配置的程序），需要审批"},
    {"less without -L (--no-lessopen) before its files runs the input preprocessor LESSOPEN names, which the "
     "environment or a start-up file (~/.lesskey) sets; requires approval",
     "文件之前未带 -L (--no-lessopen) 的 less 会运行 LESSOPEN 指定的输入预处理程序，它由环境或启动文件 (~/.lesskey) 设置，需要"
     "审批"},
    {"a comment typed into zsh is a word there unless interactive_comments is set: the words after '#' reach the "
     "command; requires approval",
     "除非设置了 interactive_comments，输入到 zsh 的注释在那里是单词：'#' 之后的单词会传给命令，需要审批"},
    {"$${ is $$ and a brace in bash, but zsh reads it as one word up to the brace that closes it; requires approval",
     "$${ 在 bash 中是 $$ 加一个花括号，但 zsh 把它直到闭合花括号读作一个单词，需要审批"},
};

// Reasons that quote the command's words: %1 and %2 stand for the quoted parts, which the
// Chinese form keeps as they are (or words itself, for the phrases below).
constexpr Pair kQuoting[] = {
    {"the command would be typed into %1, a shell started inside the session's own login shell; requires approval",
     "命令将输入到 %1，这是在会话自己的登录 shell 内启动的 shell，需要审批"},
    {"the command would be typed into %1, reached from the session's terminal over another connection (another "
     "account or host); requires approval",
     "命令将输入到 %1，它是从会话终端经另一连接（其他账户或主机）到达的，需要审批"},
    {"the command would be typed into %1, which cannot be told to be the session's own login shell; requires "
     "approval",
     "命令将输入到 %1，无法确认它是会话自己的登录 shell，需要审批"},
    {"the shell that runs the command (%1) has options the policy does not read (%2); requires approval",
     "运行命令的 shell（%1）带有策略不读取的选项（%2），需要审批"},
    {"'%1' is read by shells or tools when they start: changing it changes what later commands run, unasked; "
     "requires approval",
     "'%1' 会在 shell 或工具启动时被读取：修改它会改变之后未经询问运行的命令，需要审批"},
    {"argument %1 of '%2' is a pattern the shell replaces with every name it matches, and a name may be an "
     "assignment ('key=value') that it carries out; requires approval",
     "'%2' 的第 %1 个参数是通配模式，shell 会把它替换为所有匹配的名称，而名称可能是它会执行的赋值（'key=value'），需要审批"},
    {"argument %1 of '%2' is a pattern the shell replaces with every name it matches, and a file's name then stands "
     "where its program is read; requires approval",
     "'%2' 的第 %1 个参数是通配模式，shell 会把它替换为所有匹配的名称，文件名随之会出现在读取程序的位置，需要审批"},
    {"argument %1 of '%2' is a pattern the shell replaces with every name it matches, and more names than one move "
     "the words after it (into the place of a verb, a program or a file it writes); requires approval",
     "'%2' 的第 %1 个参数是通配模式，shell 会把它替换为所有匹配的名称，多于一个名称会使其后的单词移位（移到子命令、程序或它写入的"
     "文件的位置），需要审批"},
    {"option '%1' of '%2' is not proven read-only (it may execute, write or change state) and requires approval",
     "'%2' 的选项 '%1' 未被证明为只读（可能执行、写入或改变状态），需要审批"},
    {"dynamically expanded or globbed command '%1' requires approval", "动态展开或通配的命令 '%1' 需要审批"},
    {"command '%1' is a file outside /usr/bin, /bin, /usr/sbin and /sbin, which may be any program of that name; "
     "requires approval",
     "命令 '%1' 是 /usr/bin、/bin、/usr/sbin 和 /sbin 之外的文件，可能是同名的任何程序，需要审批"},
    {"'%1' in the operator's own terminal starts a pager (less), which keeps reading keys after the command's time "
     "is up and whose prompts run commands; with --no-pager it does not; requires approval",
     "在操作员自己的终端中 '%1' 会启动分页器 (less)，它在命令时限到后仍继续读取按键，其提示会运行命令；带 --no-pager 时不会，"
     "需要审批"},
    {"'%1' before a redirection names a variable for the descriptor in zsh, which takes it out of the command's "
     "words; requires approval",
     "在 zsh 中重定向前的 '%1' 为描述符指定变量，并把它从命令的单词中移除，需要审批"},
    {"command '%1' is configured as an L3 hard-deny command", "命令 '%1' 被配置为 L3 硬拒绝命令"},
    {"command '%1' is explicitly excluded from L1 allowlist", "命令 '%1' 被明确排除在 L1 白名单之外"},
    {"command '%1' is not in the L1 read-only allowlist", "命令 '%1' 不在 L1 只读白名单内"},
    {"remote script substituted directly into '%1'", "远程脚本被直接代入 '%1'"},
    {"base64-decoded payload substituted directly into '%1'", "base64 解码的内容被直接代入 '%1'"},
    {"command wrapper '%1' requires approval", "命令包装器 '%1' 需要审批"},
    {"shell or scripting interpreter '%1' requires approval", "shell 或脚本解释器 '%1' 需要审批"},
    {"network transfer command '%1' requires approval", "网络传输命令 '%1' 需要审批"},
    {"tee writing to block device '%1' is hard-denied", "tee 写入块设备 '%1' 被硬拒绝"},
    {"redirecting output to block device '%1' is hard-denied", "把输出重定向到块设备 '%1' 被硬拒绝"},
    {"dd writing directly to device '%1' is hard-denied", "dd 直接写入设备 '%1' 被硬拒绝"},
    {"opening device '%1' can act on it (a watchdog arms, a tape rewinds, a serial line resets what is attached, a "
     "microphone records); requires approval",
     "打开设备 '%1' 会对其产生作用（看门狗启动、磁带倒带、串口复位所连设备、麦克风录音），需要审批"},
    {"find -delete targeting protected path '%1' is hard-denied", "针对受保护路径 '%1' 的 find -delete 被硬拒绝"},
    {"find -exec rm targeting protected path '%1' is hard-denied", "针对受保护路径 '%1' 的 find -exec rm 被硬拒绝"},
    {"recursive rm targeting protected path '%1' is hard-denied", "针对受保护路径 '%1' 的递归 rm 被硬拒绝"},
    {"recursive chown targeting protected path '%1' is hard-denied", "针对受保护路径 '%1' 的递归 chown 被硬拒绝"},
    {"recursive chmod %1 targeting protected path '%2' is hard-denied", "针对受保护路径 '%2' 的递归 chmod %1 被硬拒绝"},
    {"filesystem formatting command '%1' is hard-denied", "文件系统格式化命令 '%1' 被硬拒绝"},
    {"disk/partition manipulation command '%1' is hard-denied", "磁盘或分区操作命令 '%1' 被硬拒绝"},
    {"power control command '%1' is hard-denied", "电源控制命令 '%1' 被硬拒绝"},
    {"diskutil '%1' is hard-denied", "diskutil '%1' 被硬拒绝"},
    {"'%1' power/reboot runlevel is hard-denied", "'%1' 电源或重启运行级别被硬拒绝"},
    {"'%1' is hard-denied", "'%1' 被硬拒绝"},
    {"defining shell function '%1' requires approval", "定义 shell 函数 '%1' 需要审批"},
    {"recursive fork bomb detected in function '%1'", "在函数 '%1' 中检测到递归 fork 炸弹"},
    {"command matched custom L3 redline pattern '%1'", "命令匹配自定义 L3 红线模式 '%1'"},
    {"host policy is strict_approve; '%1' on session %2 requires operator approval",
     "主机策略为 strict_approve：会话 %2 上的 '%1' 需要操作员审批"},
    {"'send_signal' on session %1 would interrupt a command of another MCP client ('%2')",
     "会话 %1 上的 'send_signal' 会中断另一个 MCP 客户端（'%2'）的命令"},
    {"'close_session' on session %1 would end the work of another MCP client in it",
     "会话 %1 上的 'close_session' 会结束其中另一个 MCP 客户端的工作"},
    {"'send_signal' on session %1 reaches the program running in the terminal, which no command of this MCP client "
     "started",
     "会话 %1 上的 'send_signal' 会作用于终端中正在运行的程序，而它不是此 MCP 客户端的命令启动的"},
    {"%1 is evaluated by the shell, which runs commands hidden in the values it reads; requires approval",
     "%1会被 shell 求值，而 shell 会运行其读取的值中隐藏的命令，需要审批"},
    {"argument %1 of '%2' is not known before the shell runs it (a substitution's output, an expansion with an "
     "operator or of a variable set elsewhere, a brace expansion) and may be an option that writes, deletes or runs a "
     "program; requires approval",
     "'%2' 的第 %1 个参数在 shell 运行前无法确定（命令替换的输出、带运算符的展开或在别处设置的变量、花括号展开），可能成为写入、"
     "删除或运行程序的选项，需要审批"},
    {"argument %1 of '%2' is a pattern whose file names may begin with '-' and be read as options that write, delete "
     "or run a program (write it as ./* or after --); requires approval",
     "'%2' 的第 %1 个参数是通配模式，其匹配的文件名可能以 '-' 开头而被当作写入、删除或运行程序的选项（请写成 ./* 或放在 -- "
     "之后），需要审批"},
    {"'%1' sets the variable '%2' in the operator's own shell, which keeps it for the commands and prompts that "
     "follow; requires approval",
     "'%1' 会在操作员自己的 shell 中设置变量 '%2'，该 shell 会为之后的命令和提示符保留它，需要审批"},
    {"'%1' sets the variable '%2', which the shell acts on later (prompts, the command path, history, field "
     "splitting, start-up files, the programs tools start); requires approval",
     "'%1' 会设置变量 '%2'，shell 之后会据此行事（提示符、命令路径、历史、字段分割、启动文件、工具启动的程序），需要审批"},
    {"'%1' is a history designator in the operator's shell, which puts text of earlier lines (the daemon's own among "
     "them) into this one before anything runs; requires approval",
     "'%1' 在操作员的 shell 中是历史引用，会在执行前把之前各行（包括守护进程自己的行）的文本放入本行，需要审批"},
    {"the terminal is held by %1, not a shell: what is typed goes to that program; requires approval",
     "终端被 %1 占用，它不是 shell：输入的内容会交给该程序，需要审批"},
    {"sed program is not proven read-only (%1); requires approval", "sed 程序未被证明为只读（%1），需要审批"},
    {"awk program is not proven read-only (%1); requires approval", "awk 程序未被证明为只读（%1），需要审批"},
    {"awk program changes %1, which the programs it starts or gawk itself act on; requires approval",
     "awk 程序修改了 %1，它启动的程序或 gawk 本身会据此行事，需要审批"},
    {"awk program reaches variables or functions by name (%1); requires approval",
     "awk 程序按名称访问变量或函数（%1），需要审批"},
    {"find expression is not proven read-only (%1); requires approval", "find 表达式未被证明为只读（%1），需要审批"},
    {"env arguments are not proven (%1); requires approval", "env 的参数未被证明无害（%1），需要审批"},
    {"argument %1 of '%2' is not known before the shell runs it and may be an option that runs a program; requires "
     "approval",
     "'%2' 的第 %1 个参数在 shell 运行前无法确定，可能成为运行程序的选项，需要审批"},
    {"git %1 runs programs the repository's configuration names (core.fsmonitor, filter and diff drivers from "
     ".gitattributes, diff.external, textconv, gpg.program), which whoever wrote the repository chose; requires "
     "approval",
     "git %1 会运行仓库配置指定的程序（core.fsmonitor、.gitattributes 中的过滤器和 diff 驱动、diff.external、textconv、"
     "gpg.program），这些程序由仓库的写入者选定，需要审批"},
    {"git %1 in a terminal starts the pager the repository's configuration names (core.pager, pager.<command>); "
     "with --no-pager it does not; requires approval",
     "在终端中运行 git %1 会启动仓库配置指定的分页器（core.pager、pager.<command>）；带 --no-pager 则不会，需要审批"},
};

// What the shell evaluates, as the reason above names it.
constexpr Pair kEvaluated[] = {
    {"a subscript of a variable name given to '%1'", "传给 '%1' 的变量名下标"},
    {"a let expression", "let 表达式"},
    {"an array subscript", "数组下标"},
    {"an arithmetic command", "算术命令"},
    {"an arithmetic loop", "算术循环"},
    {"a substring offset or length", "子串的偏移或长度"},
    {"an arithmetic expansion", "算术展开"},
    {"a count, time-out or descriptor given to 'read'", "传给 'read' 的计数、超时或描述符"},
    {"test -t's descriptor", "test -t 的描述符"},
    {"[[ -t ]]'s descriptor", "[[ -t ]] 的描述符"},
};

}  // namespace

// The English text is itself the lookup key, so a reason has to arrive exactly as the tables spell
// it, down to semicolons, quotes and blanks. If a sentence is reworded where it is built but not
// in its row here, it no longer matches and the result is nullopt instead of a Chinese text. The
// result owns its characters, so it stays valid after the buffer behind the reason is gone. An
// empty reason equals no fixed row, since each of those holds text.
std::optional<std::string> policy_reason_in_chinese(std::string_view reason) {
  for (const auto& [en, zh] : kFixed)
    if (reason == en) return std::string(zh);
  // Reached only when no fixed row was equal. The rows are tried in the order they are listed and
  // the first that fits returns, so if two forms could both fit a text, the earlier one decides;
  // put a narrower form above a broader one when adding rows. A quoted part can hold almost
  // anything a command holds, so the words around the gap are what tell one row from another.
  for (const auto& [en, zh] : kQuoting) {
    // The slots hold the pieces of the reason that stood in the gaps, with %1 at index 0. For
    // "recursive chmod 777 targeting protected path '/etc' is hard-denied" they are "777" and
    // "/etc"; the quotes around the path belong to the form, so they are not part of the slot. The
    // Chinese row has to use the same numbers for the same parts, though it may place them in
    // another order, as it does here by naming %2 before %1.
    auto slots = match_text_form(en, reason);
    // A form that does not fit is passed over, and the lines below may read the slots only because
    // of this test. The rewording that follows is chosen by how the form begins, not the reason,
    // so index 0 is touched only for rows that have a %1. It also means that changing the opening
    // words of such a row, without changing the prefix tested here, turns its rewording off
    // without an error: the sentence would still come out in Chinese, but with an English phrase
    // in the gap. One row begins with "%1 is evaluated", three with the "typed into" prefix and
    // one with the "(%1)" prefix.
    if (!slots) continue;
    // The thing the shell evaluates is worded too; a part the table does not know stays.
    if (en.starts_with("%1 is evaluated"))
      if (auto what = chinese_by_forms(kEvaluated, (*slots)[0])) (*slots)[0] = *what;
    // A shell named with its account ("zsh 5.9 as ops@web-1 (pid 42)") is worded as the card's
    // terminal line words it; the last " as " is ours, as an account name holds no blank.
    if (en.starts_with("the command would be typed into %1") || en.starts_with("the shell that runs the command (%1)"))
      if (const auto as = (*slots)[0].rfind(" as "); as != std::string::npos) (*slots)[0].replace(as, 4, "，用户 ");
    // Filling comes last because the rewording above works on single slots, which can no longer be
    // told apart once they are inside the sentence. With "an array subscript is evaluated by the
    // shell, ..." slot 0 has become "数组下标" by now, which is why that Chinese row has no blank
    // after %1. With "zsh 5.9 as ops@web-1 (pid 42)" the blank before "as" is at position 7, the
    // four characters from there are replaced, and the slot reads "zsh 5.9，用户 ops@web-1 (pid 42)".
    // A shell text without " as " goes in unchanged, and so does %2, the options, in the row that
    // has both.
    return fill_text_form(zh, *slots);
  }
  // Neither table knew the reason. An empty optional, rather than an empty string or the English
  // text, lets the caller tell "no Chinese wording" apart from a translation and decide what to
  // show. A reason that joins two known sentences into one text also fails the equality test
  // above, since that compares the whole text and does not search within it.
  return std::nullopt;
}

}  // namespace quarrin::app::oversight
