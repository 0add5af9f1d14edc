#!/bin/bash
# A root for sshd's ChrootDirectory as an administrator makes one for shell accounts: the shells,
# the everyday tools and their libraries copied in, /dev/null, /dev/zero and /dev/tty, the
# accounts' own lines of passwd and group and a home for each with a notes.txt, and no /proc.
# The directory and its parents are root's and written by nobody else, as sshd requires.
#
#   chroot_tree.sh <new directory> <user>...
set -euo pipefail
root=$1
shift
mkdir -m 0755 "$root"
mkdir -p "$root"/{usr/bin,usr/lib,usr/lib64,etc,dev,home,tmp}
ln -s usr/bin "$root/bin"
ln -s usr/lib "$root/lib"
ln -s usr/lib64 "$root/lib64"
chmod 1777 "$root/tmp"
for tool in dash bash ls whoami cat uname df grep wc id rm touch sleep; do
  path=$(type -P "$tool") || continue
  path=/usr/bin/$(basename "$(readlink -f "$path")")
  cp -p "$path" "$root$path"
  # The libraries where the program looks for them (the host's /lib is /usr/lib).
  for lib in $(ldd "$path" | grep -o '/[^ ]*'); do
    case $lib in /lib*) lib=/usr$lib ;; esac
    mkdir -p "$root$(dirname "$lib")"
    cp -pL "$lib" "$root$lib"
  done
done
ln -s dash "$root/usr/bin/sh"
mknod -m 666 "$root/dev/null" c 1 3
mknod -m 666 "$root/dev/zero" c 1 5
mknod -m 666 "$root/dev/tty" c 5 0
printf 'passwd: files\ngroup: files\n' >"$root/etc/nsswitch.conf"
grep '^root:' /etc/passwd >"$root/etc/passwd"
grep '^root:' /etc/group >"$root/etc/group"
for user in "$@"; do
  getent passwd "$user" >>"$root/etc/passwd"
  getent group "$user" >>"$root/etc/group"
  home=$(getent passwd "$user" | cut -d: -f6)
  mkdir -p "$root$home"
  printf 'hello\nworld\n' >"$root$home/notes.txt"
  chown -R "$user:$user" "$root$home"
done
