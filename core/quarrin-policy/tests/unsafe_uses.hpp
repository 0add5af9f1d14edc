#pragma once
// Commands that use tools rated read-only in ways that execute, write or change state, or that
// hide commands where bash runs them (array subscripts, arithmetic, prompt expansion), or that
// carry control characters a shell acts on: none may run unasked. Shared by the policy's tests
// and the MCP gateway's, which run them through exec_command.
#include <string>
#include <vector>

namespace quarrin::policy::test {

struct UnsafeUse {
  std::string command;
  bool hard_denied = false;  // L3, else L2
  bool only_typed = false;   // a control character only a shell's line editor acts on (PTY mode)
};

inline const std::vector<UnsafeUse>& unsafe_uses() {
  static const std::vector<UnsafeUse> uses{
      // Options of read-only tools that execute, write or change state.
      {"sort --compress-program=gzip -S 1 big.txt"},
      {"sort --compress-prog=sh big.txt"},
      {"sort -o out.txt in.txt"},
      {"sort -ro out.txt in.txt"},
      {"less '+!id' notes.txt"},
      {"less '+|sh' notes.txt"},
      {"less '+s copy' notes.txt"},
      {"less -O log.txt notes.txt"},
      {"less --log-file=log.txt notes.txt"},
      {"less -k keys notes.txt"},
      {"LESSOPEN='|id %s' less notes.txt"},
      {"ss -K dst 192.0.2.1"},
      {"ss --kill state established"},
      {"ss -D dump.bin"},
      {"printf -v greeting hello"},
      {"file -C -m magic"},
      {"hostname -F /etc/hostname"},
      {"hostname --file=/tmp/name"},
      {"hostname -b"},
      {"journalctl --setup-keys"},
      {"journalctl --rotate"},
      {"journalctl --vacuum-time=1d"},
      {"journalctl --cursor-file=/tmp/cursor -u nginx"},
      {"journalctl --image=/tmp/disk.img"},
      {"dmesg -C"},
      {"dmesg --console-off"},
      {"date -s 12:00"},
      {"uniq in.txt out.txt"},
      {"lsof -D b"},
      {"yq -s '.a' docs.yaml"},
      {"yq --split-exp '.name' docs.yaml"},
      {"yq -i '.a = 1' docs.yaml"},
      {"kubectl --kubeconfig=/tmp/kubeconfig get pods"},
      {"kubectl --kubeconfig - get pods"},
      {"docker -H ssh://ops@192.0.2.7 ps"},
      {"docker --config /tmp/cfg ps"},
      {"systemctl -H root@192.0.2.7 status sshd"},
      {"rg --pre ./decode pattern"},
      {"rg --hostname-bin=/tmp/x --hyperlink-format=default pattern"},
      {"df --sync"},
      {"diff -l a.txt b.txt"},
      {"find . -name '*.log' -fprint list.txt"},
      {"sed -i s/a/b/ file.txt"},
      {"awk 'BEGIN { system(\"id\") }'"},
      {"awk '{ print | \"sh\" }' cmds.txt"},
      {"df -h --bogus-option"},
      // Commands bash runs inside words and names.
      {"printf -v 'a[$(id)]' x"},
      {"printf -v 'a[$(rm -rf /)]' x", true},
      {"echo $(( 'a[$(id)]' ))"},
      {"echo $(( 'a[$(rm -rf /)]' ))", true},
      {"echo $(( x + 1 ))"},
      {"declare 'a[$(id)]=1'"},
      {"let 'a[$(rm -rf /)]+=1'", true},
      {"read 'a[$(rm -rf /)]' < /dev/null", true},
      {"[[ -v 'a[$(rm -rf /)]' ]]", true},
      {"[[ $n -eq 1 ]] && echo one"},
      {"test -v 'a[$(id)]'"},
      {"echo ${prompt@P}"},
      {"echo ${!name}"},
      {"echo ${list[$i]}"},
      {"echo ${text:$offset:2}"},
      // A command's output (or a file's text) evaluated as arithmetic: a subscript in it runs
      // its own substitution, so the output of a harmless command can delete files.
      {"echo $(( $(printf 'a[$(rm -f f)]') + 1 ))"},
      {"echo $(( $(printf '\\x61[$(rm -f f)]') + 1 ))"},
      {"echo $(( $(printf '%s[$(%s)]' a 'rm -f f') + 1 ))"},
      {"echo $(( $(tr -d Q <<< 'a[$Q(rm -f f)]') + 1 ))"},
      {"echo $(( $(cat n.txt) + 1 ))"},
      {"echo $(( `cat n.txt` + 1 ))"},
      {"echo $(( \"$(cat n.txt)\" ))"},
      {"echo $[ $(echo 'a[$(rm -f f)]') ]"},
      {"[[ $(echo 'a[$(rm -f f)]') -eq 0 ]]"},
      {"[[ 1 -lt $(cat n.txt) ]] && echo more"},
      {"echo ${BASH_VERSINFO[$(printf 'a[$(rm -f f)]')]}"},
      {"echo ${FUNCNAME[$(cat n.txt)]} ${GROUPS[0]}"},
      {"echo ${GROUPS[$(cat n.txt)]}"},
      {"echo ${PIPESTATUS[`cat n.txt`]}"},
      {"echo ${BASH_ARGV[$(cat n.txt)]}"},
      {"echo ${#list[$(cat n.txt)]}"},
      {"echo ${@:$(echo 'a[$(rm -f f)]')}"},
      {"echo ${HOME:1:$(cat n.txt)}"},
      {"echo \"${HOME:$(cat n.txt)}\""},
      {"read -r \"line[$(cat n.txt)]\" < /dev/null"},
      {"printf -v \"out[1$(cat n.txt)]\" %s x"},
      {"test -v \"list[$(cat n.txt)]\""},
      {"cat <<EOF\n$(( $(cat n.txt) ))\nEOF"},
      {"trap 'rm -rf /' EXIT", true},
      {"mapfile -C 'rm -rf /' -c 1 lines < /dev/null", true},
      {"echo {1..10000000}", true},
      {"echo {a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}",
       true},
      // Control characters a shell acts on.
      {"ls\x15id"},
      {"ls \x17\x17id"},
      {"ls\x08\x08id"},
      {"ls\x7f\x7fid"},
      {"echo \x1b[A"},
      {"echo \xc2\x9b"
       "2J"},
      {"cat\x03"},
      {"ls\rid"},
      {"ls\nid", false, true},
  };
  return uses;
}

}  // namespace quarrin::policy::test
