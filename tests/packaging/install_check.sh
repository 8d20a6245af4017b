#!/usr/bin/env bash
# Installs the release packages of cmake --workflow --preset package and
# uses them as an operator would:
#
#   the .deb    its files' owners and modes and its user checked from the
#               package itself, then installed with dpkg -i on this machine
#               (as root), its programs, manual pages, unit and user
#               checked, its receiver run as the service runs it, then
#               removed with dpkg --purge, after which nothing of it but
#               the user and group may be left (this check removes them);
#   the tarball unpacked into a temporary directory;
#   the zip     unpacked, its programs run under Wine in a prefix of their
#               own (tests/wine/prefix.bash).
#
# Each time the package's receiver is started by hand in a temporary
# directory on a free port, its sender sends a file to 127.0.0.1, and the
# stored file is compared byte for byte; then the receiver is stopped as
# its system stops it (SIGTERM; Ctrl-C under Wine), and must stop in order.
# The .deb's receiver runs once more as the unit runs it, where systemd is
# not running: as the user and group filerecv, with the unit's umask, in
# its state directory; what it stores must be readable by a member of the
# group and by no one else.
#
#   tests/packaging/install_check.sh [PACKAGE_DIR]    # build/package by default
set -euo pipefail
cd "$(dirname "$0")/../.."

package_dir=$(realpath "${1:-build/package}")
as_root=()
if [[ $(id -u) -ne 0 ]]; then
  as_root=(sudo)
fi

fail() {
  echo "install_check: $*" >&2
  exit 1
}
ok() { echo "ok: $*"; }

# The one file of the package dir that matches $1.
one_package() {
  local matches=()
  local f
  for f in "$package_dir"/$1; do
    [[ -e $f ]] && matches+=("$f")
  done
  ((${#matches[@]} == 1)) || fail "want one $1 in $package_dir, found ${#matches[@]}: ${matches[*]}"
  echo "${matches[0]}"
}

deb=$(one_package 'filerecv_*_amd64.deb')
tarball=$(one_package 'filerecv-*-linux-x86_64.tar.gz')
zip=$(one_package 'filerecv-*-windows-x86_64.zip')
debian_version=$(dpkg-deb -f "$deb" Version)
version=${debian_version%-*}
[[ $(basename "$deb") == "filerecv_${debian_version}_amd64.deb" ]] || fail "$deb: not version $debian_version"
[[ $(basename "$tarball") == "filerecv-$version-linux-x86_64.tar.gz" ]] || fail "$tarball: not version $version"
[[ $(basename "$zip") == "filerecv-$version-windows-x86_64.zip" ]] || fail "$zip: not version $version"
ok "the three packages carry version $version: $(basename "$deb") $(basename "$tarball") $(basename "$zip")"

work=$(mktemp -d /tmp/filerecv-install-XXXXXX)
receiver_pid=""
deb_installed=""
# The users and groups this check made, and the state directory.
made_users=()
made_groups=()
made_state_dir=""
source tests/wine/prefix.bash

cleanup() {
  local status=$?
  if [[ -n $receiver_pid ]]; then
    kill -KILL "$receiver_pid" 2>/dev/null || true
    wait "$receiver_pid" 2>/dev/null || true
  fi
  if [[ -n $deb_installed ]]; then
    echo "install_check: removing the package it installed" >&2
    "${as_root[@]}" dpkg --purge filerecv >&2 || status=1
  fi
  remove_made_users || status=1
  wine_prefix_stop
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

# Removes the state directory, the users and the groups this check made.
remove_made_users() {
  local status=0 name
  if [[ -n $made_state_dir ]]; then
    "${as_root[@]}" rm -rf -- "$made_state_dir" || status=1
    made_state_dir=""
  fi
  # The last made first: a group goes only once no user is in it.
  local i
  for ((i = ${#made_users[@]} - 1; i >= 0; i--)); do
    name=${made_users[i]}
    if getent passwd "$name" >/dev/null; then
      "${as_root[@]}" userdel "$name" || status=1
    fi
  done
  for name in "${made_groups[@]}"; do
    if getent group "$name" >/dev/null; then
      "${as_root[@]}" groupdel "$name" || status=1
    fi
  done
  made_users=()
  made_groups=()
  return "$status"
}

# The file every receiver gets: 4 MiB that no other file has.
mkdir "$work/source"
head -c $((4 << 20)) /dev/urandom >"$work/source/payload.bin"

# Whether some socket listens on TCP port $1.
port_is_listening() {
  local slot local_address remote state rest
  while read -r slot local_address remote state rest; do
    if [[ $state == 0A && $((16#${local_address##*:})) -eq $1 ]]; then
      return 0
    fi
  done < <(tail -q -n +2 /proc/net/tcp /proc/net/tcp6 2>/dev/null)
  return 1
}

# Whether $2 appears in file $1 within $3 seconds.
wait_for_line() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -qF -- "$2" "$1" && return 0
    sleep 0.1
  done
  return 1
}

# stop_receiver SIGNAL: ends the receiver with SIGNAL, waiting at most
# 10 s; its exit status is left in receiver_status.
stop_receiver() {
  local i
  kill -"$1" "$receiver_pid" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    kill -0 "$receiver_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$receiver_pid" 2>/dev/null; then
    fail "the receiver did not end within 10 s of SIG$1"
  fi
  receiver_status=0
  wait "$receiver_pid" 2>/dev/null || receiver_status=$?
  receiver_pid=""
}

# transfer WHAT RECEIVER SENDER START_SECONDS SIGNAL STOP_LINE [INTO]:
# starts RECEIVER in directory INTO (by default one of its own) on a free
# port (below the range the system hands out to connections), sends the
# payload to it with SENDER over 127.0.0.1 and checks that it is stored
# whole; then stops the receiver with SIGNAL, on which it must stop in
# order: STOP_LINE last, and exit status 0.
transfer() {
  local what=$1 receiver=$2 sender=$3 start_limit=$4 signal=$5 stop_line=$6
  local dir=$work/run-$what
  local into=${7:-$dir/received}
  mkdir "$dir"
  [[ -n ${7:-} ]] || mkdir "$into"
  local out=$dir/receiver.out err=$dir/receiver.err port="" attempt i
  for ((attempt = 0; attempt < 20; attempt++)); do
    port=$((20000 + RANDOM % 12000))
    port_is_listening "$port" && continue
    # Started as a shell starts it in the foreground: a background job of
    # a script has SIGINT and SIGQUIT ignored, env puts them back.
    (cd "$into" && exec env --default-signal=INT,QUIT "$receiver" "$port") \
      </dev/null >"$out" 2>"$err" &
    receiver_pid=$!
    for ((i = 0; i < start_limit * 10; i++)); do
      port_is_listening "$port" && break
      kill -0 "$receiver_pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$receiver_pid" 2>/dev/null && port_is_listening "$port"; then
      break
    fi
    stop_receiver KILL
    grep -q "^Cannot listen on port $port" "$err" ||
      fail "$what: the receiver did not listen on port $port within $start_limit s: $(cat "$out" "$err")"
    port=""
  done
  [[ -n $port ]] || fail "$what: no free port in 20 tries"
  tr -d '\r' <"$out" | grep -qx "Listening on port $port" || fail "$what: no 'Listening on port $port' line: $(cat "$out")"

  (cd "$work/source" && timeout 120 env --default-signal=INT,QUIT "$sender" -q "127.0.0.1:$port" payload.bin) \
    </dev/null >"$dir/sender.out" 2>"$dir/sender.err" ||
    fail "$what: the sender failed ($?): $(cat "$dir/sender.out" "$dir/sender.err")"
  [[ ! -s $dir/sender.out && ! -s $dir/sender.err ]] ||
    fail "$what: the quiet sender wrote: $(cat "$dir/sender.out" "$dir/sender.err")"
  wait_for_line "$out" "File ... payload.bin ... received." 10 ||
    fail "$what: no received line: $(cat "$out" "$err")"
  cmp "$work/source/payload.bin" "$into/payload.bin" ||
    fail "$what: the stored file differs from the one sent"
  kill -0 "$receiver_pid" 2>/dev/null || fail "$what: the receiver ended after the transfer"
  stop_receiver "$signal"
  [[ ! -s $err ]] || fail "$what: the receiver wrote on standard error: $(cat "$err")"
  local last
  last=$(tail -n 1 "$out" | tr -d '\r')
  [[ $receiver_status -eq 0 && $last == "$stop_line" ]] ||
    fail "$what: no orderly stop on SIG$signal: status $receiver_status, last line '$last', not '$stop_line'"
  ok "$what: sent with $(basename "$sender") to $(basename "$receiver") on port $port, stored byte for byte; SIG$signal: '$last', status 0"
}

# Whether dpkg has any record of the package, installed or not purged.
package_known() {
  local status
  status=$(dpkg-query -W -f='${Status}' filerecv 2>/dev/null) || return 1
  [[ -n $status && $status != *" not-installed" ]]
}

# check_version WHAT FILESEND: whether FILESEND --version names the
# packages' version. Windows' console ends lines with CR.
check_version() {
  local said
  said=$("$2" --version </dev/null | tr -d '\r')
  [[ $said == "filesend $version" ]] || fail "$1: filesend --version says '$said', not 'filesend $version'"
  ok "$1: filesend --version says $said"
}

echo
echo "--- the .deb: $(basename "$deb")"
if package_known; then
  fail "dpkg knows filerecv already; this check installs and purges it, so purge it first"
fi
mapfile -t control_files < <(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed -e 's|^\./||' -e '/^$/d' | sort)
[[ ${control_files[*]} == "control md5sums postinst" ]] ||
  fail "the .deb has control files ${control_files[*]}, not control, md5sums and postinst"
postinst=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./postinst)
grep -q '^  systemd-sysusers .* filerecv\.conf$' <<<"$postinst" ||
  fail "the postinst does not run systemd-sysusers on filerecv.conf: $postinst"
! grep -qE 'systemctl|deb-systemd' <<<"$postinst" ||
  fail "the postinst touches the unit: $postinst"
ok "one maintainer script, the postinst: it runs systemd-sysusers, and does not touch the unit"

# Every path of the .deb is root's, with the mode Debian gives its kind;
# the ones named here must be there.
declare -A want_mode=(
  [/usr/bin/filerecv]=-rwxr-xr-x [/usr/bin/filesend]=-rwxr-xr-x
  [/usr/lib/systemd/system/filerecv.service]=-rw-r--r--
  [/usr/lib/sysusers.d/filerecv.conf]=-rw-r--r--
  [/usr/share/man/man1/filerecv.1.gz]=-rw-r--r-- [/usr/share/man/man1/filesend.1.gz]=-rw-r--r--
)
declare -A seen_mode=()
while read -r mode owner _ _ _ path; do
  path=${path#.}
  path=${path%/}
  [[ -n $path ]] || continue
  [[ $owner == root/root ]] || fail "$path in the .deb is owned by $owner, not root/root"
  case $mode in
    d*) [[ $mode == drwxr-xr-x ]] || fail "directory $path in the .deb has mode $mode" ;;
    -rwx*)
      [[ $path == /usr/bin/* && $mode == -rwxr-xr-x ]] || fail "$path in the .deb has mode $mode"
      ;;
    *) [[ $mode == -rw-r--r-- ]] || fail "$path in the .deb has mode $mode" ;;
  esac
  seen_mode[$path]=$mode
done < <(dpkg-deb -c "$deb")
for path in "${!want_mode[@]}"; do
  [[ ${seen_mode[$path]:-} == "${want_mode[$path]}" ]] ||
    fail "$path in the .deb: mode '${seen_mode[$path]:-absent}', not ${want_mode[$path]}"
done
ok "dpkg-deb -c: the ${#seen_mode[@]} paths are root's; programs and directories 0755, the rest 0644"

# The user the package's sysusers.d file makes, into an empty root.
sysusers_root=$work/sysusers-root
mkdir -p "$sysusers_root/etc"
dpkg-deb -x "$deb" "$sysusers_root"
made=$(systemd-sysusers --root "$sysusers_root" 2>&1) ||
  fail "systemd-sysusers --root $sysusers_root failed on the .deb's files: $made"
user_line='^filerecv:x:[0-9]+:[0-9]+:[^:]*:/var/lib/filerecv:/usr/sbin/nologin$'
grep -qE "$user_line" "$sysusers_root/etc/passwd" ||
  fail "systemd-sysusers made no user filerecv: $(cat "$sysusers_root/etc/passwd")"
grep -qE '^filerecv:x:[0-9]+:$' "$sysusers_root/etc/group" ||
  fail "systemd-sysusers made no group filerecv: $(cat "$sysusers_root/etc/group")"
ok "systemd-sysusers --root on the .deb's files: $(grep '^filerecv:' "$sysusers_root/etc/passwd")"

# Which of the package's paths are there before it is installed: the
# directories it shares with the system stay after the purge, the rest
# must go.
mapfile -t deb_paths < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' -e '/^$/d' | sort)
declare -A existed
for path in "${deb_paths[@]}"; do
  [[ -e $path || -L $path ]] && existed[$path]=1
done
for path in /usr/bin/filerecv /usr/bin/filesend /var/lib/filerecv /var/lib/private/filerecv; do
  [[ -z ${existed[$path]:-} && ! -e $path && ! -L $path ]] ||
    fail "$path exists already; remove it before this check"
done
for name in filerecv frcheck-member frcheck-other; do
  if getent passwd "$name" >/dev/null || getent group "$name" >/dev/null; then
    fail "a user or group $name exists already; remove it before this check"
  fi
done

deb_installed=yes
made_users+=(filerecv)
made_groups+=(filerecv)
"${as_root[@]}" dpkg -i "$deb"
mapfile -t listed < <(dpkg -L filerecv | grep -vx '/\.' | sort)
[[ ${listed[*]} == "${deb_paths[*]}" ]] ||
  fail "dpkg -L filerecv lists other paths than the .deb holds: ${listed[*]}"
ok "installed; dpkg -L lists the ${#listed[@]} paths of the .deb"

check_version deb /usr/bin/filesend
enabled=$(find /etc/systemd /run/systemd -name 'filerecv.service' 2>/dev/null || true)
[[ -z $enabled ]] || fail "the unit is enabled after the install: $enabled"
ok "filerecv.service is not enabled (no link to it under /etc/systemd or /run/systemd)"

# SIGTERM, as systemd stops the service.
transfer deb /usr/bin/filerecv /usr/bin/filesend 10 TERM "Stopping on SIGTERM."

for page in filerecv filesend; do
  found=$(man -w "$page") || fail "man -w $page failed"
  [[ $found == "/usr/share/man/man1/$page.1.gz" ]] || fail "man -w $page finds $found"
  ok "man -w $page: $found"
done

unit=/usr/lib/systemd/system/filerecv.service
verify=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify $unit: $verify"
[[ -z $verify ]] || fail "systemd-analyze verify $unit: $verify"
ok "systemd-analyze verify $unit: no complaint"

# The user and group, a system user's, whose home is the state directory.
IFS=: read -r _ _ uid gid _ home shell < <(getent passwd filerecv) ||
  fail "the install made no user filerecv"
[[ $(getent group filerecv | cut -d: -f3) == "$gid" ]] ||
  fail "the user filerecv's group $gid is not the group filerecv: $(getent group filerecv)"
((uid < 1000)) || fail "the user filerecv has UID $uid, not a system user's"
[[ $home == /var/lib/filerecv && $shell == /usr/sbin/nologin ]] ||
  fail "the user filerecv has home $home and shell $shell"
ok "the install made the system user filerecv ($uid) and group filerecv ($gid)"

# What the unit runs the receiver with; the check takes it from there.
unit_setting() {
  local value
  value=$(sed -n "s/^$1=//p" "$unit")
  [[ -n $value && $value != *$'\n'* ]] || fail "$unit: want one $1=, found '$value'"
  echo "$value"
}
[[ $(unit_setting User) == filerecv && $(unit_setting Group) == filerecv ]] ||
  fail "$unit does not run as the user and group filerecv"
[[ $(unit_setting StateDirectory) == filerecv ]] &&
  [[ $(unit_setting WorkingDirectory) == /var/lib/filerecv ]] ||
  fail "$unit does not receive into its state directory /var/lib/filerecv"
! grep -q '^DynamicUser=' "$unit" || fail "$unit has DynamicUser="
unit_umask=$(unit_setting UMask)
state_mode=$(unit_setting StateDirectoryMode)

# The state directory as systemd makes it, and the receiver as systemd
# runs it, where systemd is not running.
made_state_dir=/var/lib/filerecv
"${as_root[@]}" install -d -o filerecv -g filerecv -m "$state_mode" /var/lib/filerecv
printf '#!/bin/sh
umask %s
exec setpriv --reuid filerecv --regid filerecv --init-groups %s "$@"
' \
  "$unit_umask" /usr/bin/filerecv >"$work/as-the-service"
chmod 755 "$work/as-the-service"
transfer service "$work/as-the-service" /usr/bin/filesend 10 TERM "Stopping on SIGTERM." \
  /var/lib/filerecv
stored=/var/lib/filerecv/payload.bin
[[ $(stat -c '%U:%G %a' "$stored") == "filerecv:filerecv 640" ]] ||
  fail "$stored is $(stat -c '%U:%G %a' "$stored"), not filerecv:filerecv 640"
[[ $(stat -c '%U:%G %a' /var/lib/filerecv) == "filerecv:filerecv 750" ]] ||
  fail "/var/lib/filerecv is $(stat -c '%U:%G %a' /var/lib/filerecv), not filerecv:filerecv 750"
ok "service: stored as filerecv:filerecv 640 (UMask=$unit_umask), in filerecv:filerecv 750"

# A member of the group reads it, made one as docs/packaging.md says; a
# user of no group of the service reads neither it nor the directory.
for name in frcheck-member frcheck-other; do
  made_users+=("$name")
  made_groups+=("$name")
  "${as_root[@]}" useradd --system --no-create-home --shell /usr/sbin/nologin --user-group "$name"
done
"${as_root[@]}" adduser --quiet frcheck-member filerecv
as_user() {
  local name=$1
  shift
  "${as_root[@]}" setpriv --reuid "$name" --regid "$name" --init-groups "$@"
}
as_user frcheck-member cat "$stored" | cmp - "$work/source/payload.bin" ||
  fail "a member of the group filerecv cannot read $stored whole"
ok "service: frcheck-member, of the group filerecv, reads $stored byte for byte"
denied=$(as_user frcheck-other cat "$stored" 2>&1 >/dev/null) &&
  fail "frcheck-other, of no group of the service, read $stored"
[[ $denied == *"Permission denied"* ]] || fail "frcheck-other: cat $stored: $denied"
denied=$(as_user frcheck-other ls /var/lib/filerecv 2>&1 >/dev/null) &&
  fail "frcheck-other, of no group of the service, listed /var/lib/filerecv"
[[ $denied == *"Permission denied"* ]] || fail "frcheck-other: ls /var/lib/filerecv: $denied"
ok "service: frcheck-other, of no group of the service, can read neither $stored nor its directory"

"${as_root[@]}" dpkg --purge filerecv
deb_installed=""
if package_known; then
  fail "dpkg still knows filerecv after the purge"
fi
leftover_info=$(find /var/lib/dpkg/info -name 'filerecv.*')
[[ -z $leftover_info ]] || fail "dpkg's files of the package are left: $leftover_info"
left=()
for path in "${listed[@]}"; do
  if [[ -z ${existed[$path]:-} ]] && [[ -e $path || -L $path ]]; then
    left+=("$path")
  fi
done
((${#left[@]} == 0)) || fail "left after dpkg --purge: ${left[*]}"
ok "purged: the $((${#listed[@]} - ${#existed[@]})) paths it brought are gone; the ${#existed[@]} directories there before it stay"
# A package that made a system user leaves it when purged, since files it
# owns may stay; this check made it, and removes it.
getent passwd filerecv >/dev/null || fail "the purge removed the user filerecv"
remove_made_users
ok "the user and group filerecv stay after the purge; this check removed them and its own users"

echo
echo "--- the tarball: $(basename "$tarball")"
top=filerecv-$version-linux-x86_64
mkdir "$work/tarball"
tar -xzf "$tarball" -C "$work/tarball"
for path in bin/filerecv bin/filesend man/man1/filerecv.1 man/man1/filesend.1 filerecv.service \
  filerecv.sysusers README.md; do
  [[ -f $work/tarball/$top/$path ]] || fail "$(basename "$tarball") has no $top/$path"
done
ok "unpacked: the programs, manual pages, unit, sysusers.d file and README are in $top/"
for program in filerecv filesend; do
  needed=$(readelf -d "$work/tarball/$top/bin/$program" | grep -c '(NEEDED)' || true)
  if ((needed == 0)); then
    ok "bin/$program is statically linked"
  else
    fail "bin/$program is linked against $needed shared libraries, not the static build"
  fi
done
check_version tarball "$work/tarball/$top/bin/filesend"

# The tarball's unit verifies for its programs and manual pages, and the
# files that the steps of its first comment install are in the tarball.
tarball_unit=$work/tarball-unit/filerecv.service
mkdir "$work/tarball-unit"
sed "s|^ExecStart=/usr/local/bin/filerecv |ExecStart=$work/tarball/$top/bin/filerecv |" \
  "$work/tarball/$top/filerecv.service" >"$tarball_unit"
verify=$(MANPATH=$work/tarball/$top/man systemd-analyze verify "$tarball_unit" 2>&1) ||
  fail "systemd-analyze verify, the tarball's unit: $verify"
[[ -z $verify ]] || fail "systemd-analyze verify, the tarball's unit: $verify"
installed=()
while read -r -a words; do
  [[ ${words[*]:0:3} == "# sudo install" ]] || continue
  for word in "${words[@]:3:${#words[@]}-4}"; do
    [[ $word == -* || $word == [0-9]* ]] && continue
    [[ -f $work/tarball/$top/$word ]] || fail "the tarball's unit installs $word, which it lacks"
    installed+=("$word")
  done
done <"$work/tarball/$top/filerecv.service"
[[ ${installed[*]} == "bin/filerecv bin/filesend filerecv.sysusers filerecv.service" ]] ||
  fail "the tarball's unit installs ${installed[*]}, not the programs, its sysusers.d file and itself"
ok "tarball: its unit verifies; its first comment installs ${installed[*]}, all in $top/"
transfer tarball "$work/tarball/$top/bin/filerecv" "$work/tarball/$top/bin/filesend" 10 TERM "Stopping on SIGTERM."

echo
echo "--- the zip: $(basename "$zip")"
top=filerecv-$version-windows-x86_64
mkdir "$work/zip"
(cd "$work/zip" && cmake -E tar xf "$zip")
for path in filerecv.exe filesend.exe README.md; do
  [[ -f $work/zip/$top/$path ]] || fail "$(basename "$zip") has no $top/$path"
done
ok "unpacked: the two programs and the README are in $top/"
wine_prefix_start || fail "no Wine prefix"
for program in filerecv filesend; do
  printf '#!/bin/sh\nexec "%s" "%s" "$@"\n' "$wine" "$work/zip/$top/$program.exe" >"$work/zip/$program.exe-under-wine"
  chmod +x "$work/zip/$program.exe-under-wine"
done
check_version zip "$work/zip/filesend.exe-under-wine"
# On Windows the stop comes from the console: Wine turns SIGINT into Ctrl-C,
# while SIGTERM would end the process without its knowing.
transfer zip "$work/zip/filerecv.exe-under-wine" "$work/zip/filesend.exe-under-wine" 60 INT "Stopping on Ctrl-C."

echo
echo "install check passed"
