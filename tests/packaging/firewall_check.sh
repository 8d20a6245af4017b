#!/usr/bin/env bash
# Checks the firewall and log steps of docs/packaging.md as written, on this
# machine without changing its firewall or its configuration:
#
#   nftables  contrib/filerecv.nft checked (nft -c) and loaded in network
#             namespaces of its own: a sender of its set and the machine
#             itself reach the receiver, one of another address gets no
#             answer until the table is deleted;
#   ufw       each "sudo ufw allow/delete" line of the page, with --dry-run;
#   firewalld each "sudo firewall-cmd --permanent" line of the page, with
#             firewall-offline-cmd, on a copy of /etc/firewalld that a
#             mount namespace puts in its place;
#   rsyslog   contrib/filerecv-rsyslog.conf, with its commented action too,
#             checked with rsyslogd -N1.
#
# Those whose tools are not installed are skipped, with a line that says
# so. Needs root (network and mount namespaces).
#
#   tests/packaging/firewall_check.sh [BUILD_DIR]     # build/release by default
set -euo pipefail
cd "$(dirname "$0")/../.."

build_dir=$(realpath "${1:-build/release}")
doc=docs/packaging.md
rules=contrib/filerecv.nft
port=46327

fail() {
  echo "firewall_check: $*" >&2
  exit 1
}
ok() { echo "ok: $*"; }
skip() { echo "SKIPPED: $*"; }

[[ $(id -u) -eq 0 ]] || fail "needs root, for network and mount namespaces"
for program in filerecv filesend; do
  [[ -x $build_dir/$program ]] || fail "no $build_dir/$program; build first"
done

work=$(mktemp -d /tmp/filerecv-firewall-XXXXXX)
ns_receiver=frcheck-receiver-$$
ns_sender=frcheck-sender-$$
receiver_pid=""
made_namespaces=()

cleanup() {
  local status=$? ns
  if [[ -n $receiver_pid ]]; then
    kill -KILL "$receiver_pid" 2>/dev/null || true
    wait "$receiver_pid" 2>/dev/null || true
  fi
  for ns in "${made_namespaces[@]}"; do
    ip netns delete "$ns" || status=1
  done
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

# The lines of the page that start with $1, with "sudo " taken away.
doc_lines() {
  local line
  while IFS= read -r line; do
    if [[ $line == "$1"* ]]; then
      echo "${line#sudo }"
    fi
  done <"$doc"
}

# in_sender SECONDS COMMAND...: COMMAND in the sender's namespace, ended
# after SECONDS.
in_sender() {
  local seconds=$1
  shift
  timeout "$seconds" ip netns exec "$ns_sender" "$@"
}

# Whether a TCP connection to $1:$port opens from the sender's namespace
# within 2 s.
connects() {
  in_sender 2 bash -c "exec 3<>/dev/tcp/$1/$port" 2>/dev/null
}

echo "--- nftables: $rules"
if ! command -v nft >/dev/null; then
  skip "nft is not installed"
else
  for ns in "$ns_receiver" "$ns_sender"; do
    ip netns add "$ns"
    made_namespaces+=("$ns")
    ip -n "$ns" link set lo up
  done
  # One link between the two; the sender has an address of the table's set
  # (192.168.1.0/24) and one outside it, each the source of the
  # connections to the receiver's address of its subnet.
  ip link add frcheck-r netns "$ns_receiver" type veth peer name frcheck-s netns "$ns_sender"
  ip -n "$ns_receiver" address add 192.168.1.1/24 dev frcheck-r
  ip -n "$ns_receiver" address add 198.51.100.1/24 dev frcheck-r
  ip -n "$ns_sender" address add 192.168.1.2/24 dev frcheck-s
  ip -n "$ns_sender" address add 198.51.100.2/24 dev frcheck-s
  ip -n "$ns_receiver" link set frcheck-r up
  ip -n "$ns_sender" link set frcheck-s up

  checked=$(ip netns exec "$ns_receiver" nft -c -f "$rules" 2>&1) ||
    fail "nft -c -f $rules: $checked"
  [[ -z $(ip netns exec "$ns_receiver" nft list ruleset) ]] || fail "nft -c -f $rules loaded rules"
  ok "nft -c -f $rules: no complaint, nothing loaded"
  # Twice: the second load replaces the first.
  ip netns exec "$ns_receiver" nft -f "$rules"
  ip netns exec "$ns_receiver" nft -f "$rules"
  listed=$(ip netns exec "$ns_receiver" nft list ruleset)
  tables=$(grep -c '^table ' <<<"$listed")
  drops=$(grep -c "tcp dport $port drop" <<<"$listed")
  ((tables == 1 && drops == 1)) ||
    fail "loaded twice, the rule set is not one table with one drop: $listed"
  ok "nft -f $rules, twice: one table inet filerecv"

  mkdir "$work/received" "$work/source"
  head -c $((1 << 20)) /dev/urandom >"$work/source/payload.bin"
  (cd "$work/received" && exec ip netns exec "$ns_receiver" "$build_dir/filerecv" "$port") \
    </dev/null >"$work/receiver.out" 2>"$work/receiver.err" &
  receiver_pid=$!
  for ((i = 0; i < 100; i++)); do
    grep -q "^Listening on port $port" "$work/receiver.out" && break
    kill -0 "$receiver_pid" 2>/dev/null || fail "the receiver ended: $(cat "$work/receiver.err")"
    sleep 0.1
  done
  grep -q "^Listening on port $port" "$work/receiver.out" ||
    fail "the receiver did not listen within 10 s"

  # A file from the sender's address in the set, and one from the
  # receiver's own machine, arrive whole.
  (cd "$work/source" && in_sender 30 "$build_dir/filesend" -q "192.168.1.1:$port" payload.bin) ||
    fail "the send from 192.168.1.2, of the set, failed"
  cmp "$work/source/payload.bin" "$work/received/payload.bin" ||
    fail "the file from 192.168.1.2 differs"
  rm "$work/received/payload.bin"
  (cd "$work/source" &&
    timeout 30 ip netns exec "$ns_receiver" "$build_dir/filesend" -q "127.0.0.1:$port" payload.bin) ||
    fail "the send over loopback failed"
  cmp "$work/source/payload.bin" "$work/received/payload.bin" ||
    fail "the file over loopback differs"
  ok "with the table: a file from 192.168.1.2 (of the set) and one over loopback are stored whole"

  # From an address outside the set: no answer, and the receiver sees
  # nothing; the same connection opens once the table is deleted.
  lines_before=$(wc -l <"$work/receiver.out")
  if connects 198.51.100.1; then
    fail "a connection from 198.51.100.2, outside the set, opened"
  fi
  [[ $(wc -l <"$work/receiver.out") -eq $lines_before ]] ||
    fail "the receiver saw the connection from outside the set: $(tail -n 2 "$work/receiver.out")"
  ip netns exec "$ns_receiver" nft delete table inet filerecv
  connects 198.51.100.1 || fail "without the table, the connection from 198.51.100.2 does not open"
  ok "with the table, 198.51.100.2 (outside the set) gets no answer in 2 s; without it, it connects"

  kill -TERM "$receiver_pid"
  wait "$receiver_pid" || fail "the receiver exited with $? on SIGTERM"
  receiver_pid=""
fi

echo
echo "--- ufw: the lines of $doc"
if ! command -v ufw >/dev/null; then
  skip "ufw is not installed"
else
  mapfile -t commands < <(doc_lines "sudo ufw allow from "; doc_lines "sudo ufw delete allow from ")
  ((${#commands[@]} == 2)) ||
    fail "$doc: want one ufw allow and one ufw delete line, found: ${commands[*]}"
  for command in "${commands[@]}"; do
    read -r -a words <<<"$command"
    said=$(ufw --dry-run "${words[@]:1}" 2>&1) || fail "ufw --dry-run ${words[*]:1}: $said"
    if [[ ${words[1]} != delete ]]; then
      grep -qx -- "-A ufw-user-input -p tcp --dport $port -s 192.168.1.0/24 -j ACCEPT" <<<"$said" ||
        fail "ufw --dry-run ${words[*]:1} makes no rule for the port: $said"
    fi
    ok "ufw --dry-run ${words[*]:1}"
  done
fi

echo
echo "--- firewalld: the lines of $doc"
if ! command -v firewall-offline-cmd >/dev/null; then
  skip "firewall-offline-cmd is not installed"
else
  mapfile -t commands < <(doc_lines "sudo firewall-cmd --permanent ")
  ((${#commands[@]} == 1)) ||
    fail "$doc: want one firewall-cmd --permanent line, found: ${commands[*]}"
  # The rule as the shell gives it: the page quotes it.
  eval "words=(${commands[0]})"
  [[ ${words[*]:0:2} == "firewall-cmd --permanent" && ${words[2]} == --add-rich-rule=* ]] ||
    fail "$doc: not a firewall-cmd --permanent --add-rich-rule line: ${commands[0]}"
  rule=${words[2]#--add-rich-rule=}
  mkdir "$work/firewalld"
  cp -a /etc/firewalld/. "$work/firewalld/"
  said=$(unshare --mount bash -c '
    set -e
    mount --bind "$1" /etc/firewalld
    firewall-offline-cmd --add-rich-rule="$2"
    firewall-offline-cmd --list-rich-rules
    firewall-offline-cmd --remove-rich-rule="$2"
    echo "left: $(firewall-offline-cmd --list-rich-rules)"
  ' check "$work/firewalld" "$rule" 2>&1) || fail "firewall-offline-cmd: $said"
  grep -qxF -- "$rule" <<<"$said" ||
    fail "firewall-offline-cmd --list-rich-rules lacks the rule: $said"
  grep -qx 'left: ' <<<"$said" || fail "the rule stayed after --remove-rich-rule: $said"
  ok "firewall-offline-cmd --add-rich-rule='$rule', listed, removed, on a copy of /etc/firewalld"
fi

echo
echo "--- rsyslog: contrib/filerecv-rsyslog.conf"
if ! command -v rsyslogd >/dev/null; then
  skip "rsyslogd is not installed"
else
  sed 's/^\t#action(/\taction(/' contrib/filerecv-rsyslog.conf >"$work/rsyslog-forwarding.conf"
  ! cmp -s contrib/filerecv-rsyslog.conf "$work/rsyslog-forwarding.conf" ||
    fail "contrib/filerecv-rsyslog.conf has no commented action"
  for conf in contrib/filerecv-rsyslog.conf "$work/rsyslog-forwarding.conf"; do
    said=$(rsyslogd -N1 -f "$conf" 2>&1) || fail "rsyslogd -N1 -f $conf: $said"
    ! grep -qi 'error\|warning' <<<"$said" || fail "rsyslogd -N1 -f $conf: $said"
  done
  ok "rsyslogd -N1: contrib/filerecv-rsyslog.conf, and with its commented action"
fi

echo
echo "firewall check passed"
