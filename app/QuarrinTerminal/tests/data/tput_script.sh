#!/bin/bash
# Drawn by record.sh into tput.80x24.vt: terminfo capabilities (tput) and the sequences that
# terminfo does not name (printf), on an 80x24 xterm-256color screen.
e=$'\e'
tput clear
# Colours and attributes.
for i in 0 1 2 3 4 5 6 7; do tput setaf $i; printf 'f%d' $i; tput setab $((7 - i)); printf 'b '; done; tput sgr0; echo
for i in 8 9 10 11 12 13 14 15 100 196 231 244; do tput setaf $i; printf '%d ' $i; done; tput sgr0; echo
tput bold; printf bold; tput sgr0; tput dim; printf ' dim'; tput sgr0; tput sitm; printf ' italic'; tput sgr0
tput smul; printf ' under'; tput rmul; tput rev; printf ' rev'; tput sgr0; tput blink; printf ' blink'; tput sgr0
tput invis; printf ' hidden'; tput sgr0; printf ' %s' "${e}[9mstrike${e}[29m" "${e}[53mover${e}[55m"; echo
printf '%s\n' "${e}[38;2;255;128;0mtrue${e}[48;2;0;64;128m colour${e}[0m ${e}[38:2::10:20:30mcolon${e}[38:5:208m idx${e}[m"
printf '%s\n' "${e}[4:3mcurly${e}[4:0m ${e}[21mdouble${e}[24m ${e}[1;3;4;7mmix${e}[22;23;24;27mplain${e}[0m"
printf '%s\n' "${e}[91;102mbright${e}[39;49m ${e}[38;5;16;48;5;255mcube${e}[m ${e}[1;31mbold-red${e}[22mred${e}[m"
# Cursor movement, erasing, insert and delete.
tput cup 8 0; printf 'ABCDEFGHIJKLMNOPQRSTUVWXYZ'; tput cup 8 5; tput ich 3; printf '123'
tput cup 8 20; tput dch 2; tput cup 8 10; tput ech 4
tput cup 9 0; printf 'erase-to-end-of-line-here'; tput cup 9 8; tput el
tput cup 10 0; printf 'erase-to-start-of-line'; tput cup 10 8; tput el1
printf '%s' "${e}[11;1Hright${e}[12;70Hpast-the-edge-wraps${e}[14;3Hcol3${e}[5C+5${e}[2D<2${e}[A^${e}[2B_"
printf '%s' "${e}[15;1Hrep:x${e}[5b ${e}[16;1Htab${e}[I|${e}[2I|${e}[Z<"
# Tab stops.
tput cup 17 0; tput tbc; printf '   '; tput hts; printf '\r\t*\t*'
printf '%s' "${e}[18;1H"; tput smir; printf 'insert'; tput cup 17 0; printf 'INS'; tput rmir
# Scroll region: lines 19-22 scroll, the rest stays.
tput csr 18 21; tput cup 18 0; printf 'r1\nr2\nr3\nr4\nr5\nr6'; tput cup 19 0; tput il 1; printf 'inserted'
tput cup 20 0; tput dl 1; tput ri 2>/dev/null; printf '%s' "${e}[19;1H${e}M${e}[S${e}[T"; tput csr 0 23
# Saving the cursor; origin mode.
tput cup 22 0; tput sc; printf 'saved'; tput cup 0 70; tput rc; printf '+restored'
printf '%s' "${e}[5;10r${e}[?6h${e}[1;1Horigin${e}[?6l${e}[r"
# Line drawing, wide and combining characters.
tput cup 23 0; tput smacs; printf 'lqqk x mqqj n'; tput rmacs; printf ' 日本 e\xcc\x81 a\xcc\x8a\xcc\x81 🎉 ｗ'
# Alternate screen, drawn and left again.
tput smcup; tput clear; printf 'on the alternate screen'; tput rmcup
# No wrapping at the edge.
printf '%s' "${e}[?7l${e}[7;70Hno-wrap-at-all-here${e}[?7h"
# Title, link, modes.
printf '%s' "${e}]2;the title${e}\\" "${e}]8;;https://example.org/${e}\\link${e}]8;;${e}\\"
printf '%s' "${e}[?1h${e}[?2004h${e}[?1000h${e}[?1006h${e}[4h${e}[4l${e}[?25l"
tput cup 3 40
