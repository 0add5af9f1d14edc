#!/bin/bash
# Records the byte streams that the differential tests replay: each program runs under
# `script` inside a private tmux server (the terminal it draws on), driven with send-keys.
# Output: NAME.COLSxROWS.vt beside this script (the typescript without script's own lines).
# Needs tmux, vim, htop, vttest. Usage: record.sh [NAME...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export TMUX_TMPDIR=$(mktemp -d /tmp/termrec.XXXXXX)
work=$TMUX_TMPDIR/work
mkdir -p "$work"
T="tmux -L rec$$ -f /dev/null"
trap '$T kill-server 2>/dev/null || true; rm -rf "$TMUX_TMPDIR"' EXIT

# start NAME COLS ROWS COMMAND: runs COMMAND under script in a fresh session.
start() {
  local name=$1 cols=$2 rows=$3 cmd=$4
  $T kill-server 2>/dev/null || true
  rm -f "$work/$name.raw" "$work/done"
  $T new-session -d -s r -x "$cols" -y "$rows" \
    "cd $work && env TERM=xterm-256color LANG=C.UTF-8 script -q -f -c '$cmd' $work/$name.raw; touch $work/done; sleep 30"
  sleep 0.5
}
keys() { $T send-keys -t r "$@"; sleep 0.4; }
finish() {
  local name=$1 cols=$2 rows=$3
  for _ in $(seq 200); do [ -e "$work/done" ] && break; sleep 0.05; done
  [ -e "$work/done" ] || { echo "$name did not finish" >&2; exit 1; }
  # Drop script's first line ("Script started ...") and its closing "Script done ..." line.
  python3 - "$work/$name.raw" "$here/$name.${cols}x${rows}.vt" <<'EOF'
import sys
data = open(sys.argv[1], 'rb').read()
data = data[data.index(b'\n') + 1:]
end = data.rfind(b'\nScript done')
if end >= 0:
    data = data[:end]
open(sys.argv[2], 'wb').write(data)
EOF
  echo "$name: $(stat -c %s "$here/$name.${cols}x${rows}.vt") bytes"
}

want() { [ $# -eq 0 ] || [[ " ${selected[*]} " == *" $1 "* ]]; }
selected=("$@")

# A directory with every kind of entry ls colours.
mkdir -p "$work/files/dir" "$work/files/other-writable" "$work/files/sticky"
chmod o+w "$work/files/other-writable"; chmod +t,o+w "$work/files/sticky"
printf '#!/bin/sh\n' > "$work/files/run.sh"; chmod +x "$work/files/run.sh"
touch "$work/files/archive.tar.gz" "$work/files/photo.jpg" "$work/files/notes.txt" "$work/files/song.flac" \
      "$work/files/élan-日本語.txt"
ln -s notes.txt "$work/files/link"; ln -s missing "$work/files/broken"; mkfifo "$work/files/pipe"

if want ls; then
  start ls 80 24 "ls --color=always -F; ls -l --color=always --time-style=+%Y files; ls --color=always -C files"
  finish ls 80 24
fi

if want tput; then
  cp "$here/tput_script.sh" "$work/"
  start tput 80 24 "bash tput_script.sh"
  finish tput 80 24
fi

if want vim; then
  cat > "$work/sample.c" <<'EOF'
#include <stdio.h>

/* A small program for the editor to colour. */
int main(int argc, char **argv) {
    const char *greeting = "héllo, 世界";
    for (int i = 0; i < argc; ++i) {
        printf("%d: %s\n", i, argv[i]);
    }
    puts(greeting);
    return 0;
}
EOF
  start vim 80 24 "vim -u NONE -i NONE -N -c \"syntax on\" -c \"set number ruler laststatus=2\" sample.c"
  keys j j j
  keys o 'x = 42; // 数字 ünïcode' Escape
  keys ':vsplit' Enter
  keys C-w w
  keys G
  keys gg
  keys ':set nonumber' Enter
  keys ':help' Enter
  keys C-f
  keys ':qa!' Enter
  finish vim 80 24
fi

if want htop; then
  start htop 100 30 "htop -d 5 -u nobody"
  sleep 1
  keys F5
  keys q
  finish htop 100 30
fi

if want vttest; then
  start vttest 80 24 "vttest"
  keys 1 Enter
  for _ in 1 2 3 4 5 6; do keys Enter; done
  keys 2 Enter
  for _ in $(seq 15); do keys Enter; done
  keys 0 Enter
  finish vttest 80 24
fi
