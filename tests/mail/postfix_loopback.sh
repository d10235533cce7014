#!/bin/bash
# A private postfix for the mail tests: its own configuration, queue and
# mailboxes in DIR, SMTP on 127.0.0.1 only, nothing leaving the machine.
#
#   postfix_loopback.sh start DIR [COMMAND...]   set up and start; prints the SMTP port
#   postfix_loopback.sh stop DIR                 stop it (waits for its processes to end)
#   postfix_loopback.sh flush DIR                try the deferred mail again now
#   postfix_loopback.sh queue DIR                list the mail waiting in the queue
#
# Mail for USER@localhost is delivered to the mbox file DIR/mail/USER (the
# users of MAIL_USERS, default "alice bob carol dave postmaster kivo"; any
# other local part lands in DIR/mail/other). Mail for NUMBER@fax.localhost
# goes, one recipient per delivery, through the pipe transport `kivofax` to
# COMMAND... with the mail gateway's options, run as MAIL2FAX_USER (default
# nobody, who must be able to reach kivod's socket); without COMMAND that
# domain is refused. The fax domain's settings, its transport and the pipe
# are the lines README.md gives for postfix, for fax.localhost instead of
# fax.example.org, DIR/etc instead of /etc/postfix, and COMMAND... and
# MAIL2FAX_USER in the pipe instead of the installed kivo-mail2fax and
# kivomail: what the README says is what the tests run. The server's log is DIR/maillog, its port DIR/port. Mail leaves
# through no other way: any other domain is refused.
#
# Needs root (postfix's master runs as root, its daemons as user postfix).
# The machine's own postfix (/etc/postfix) is neither read nor changed.
set -euo pipefail

die() {
  echo "postfix_loopback: $*" >&2
  exit 1
}

[ $# -ge 2 ] || die "usage: $0 start|stop|flush|queue DIR [COMMAND...]"
action=$1
dir=$2
shift 2
etc=$dir/etc

readme=$(cd "$(dirname "$0")/../.." && pwd)/README.md

# readme_lines PATTERN: the README's indented block (a file's lines or a
# command) that begins with the line matching PATTERN, less the indent of
# its first line.
readme_lines() {
  awk -v pattern="$1" '
    !found && $0 ~ pattern { found = 1; indent = match($0, /[^ ]/) - 1 }
    found && (length($0) <= indent || substr($0, 1, indent) ~ /[^ ]/) { exit }
    found { print substr($0, indent + 1) }' "$readme"
}

# The README's lines for the tests' own domain and folder.
readme_for_test() {
  readme_lines "$1" | sed -e 's/fax\.example\.org/fax.localhost/g' -e "s|/etc/postfix/|$etc/|g"
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

setup() {
  [ "$(id -u)" -eq 0 ] || die "needs root"
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  etc=$dir/etc
  # postfix's daemons (user postfix) and the delivery user go through DIR.
  chmod 0755 "$dir"
  mkdir -p "$etc" "$dir/queue" "$dir/data" "$dir/mail"
  chown postfix "$dir/data"
  chown nobody:nogroup "$dir/mail"
  local port
  port=$(free_port)
  echo "$port" > "$dir/port"

  local users=${MAIL_USERS:-alice bob carol dave postmaster kivo} u
  : > "$etc/mailboxes"
  for u in $users; do printf '%s@localhost %s\n' "$u" "$u" >> "$etc/mailboxes"; done
  printf '@localhost other\n' >> "$etc/mailboxes"
  if [ $# -gt 0 ]; then
    readme_for_test '^ +fax\.example\.org kivofax:$' > "$etc/transport"
    [ "$(cat "$etc/transport")" = "fax.localhost kivofax:" ] || die "README.md: no transport line for the fax domain"
  else
    printf 'fax.localhost error:no fax command configured\n' > "$etc/transport"
  fi

  # main.cf from scratch: only the settings below and postfix's built-in
  # defaults.
  : > "$etc/main.cf"
  postconf -c "$etc" -e \
    "compatibility_level = 3.6" \
    "queue_directory = $dir/queue" \
    "data_directory = $dir/data" \
    "mail_owner = postfix" \
    "setgid_group = postdrop" \
    "myhostname = localhost" \
    "mydomain = localhost" \
    "myorigin = localhost" \
    "mydestination =" \
    "append_dot_mydomain = no" \
    "inet_interfaces = loopback-only" \
    "inet_protocols = ipv4" \
    "mynetworks = 127.0.0.0/8" \
    "smtpd_relay_restrictions = permit_mynetworks, reject_unauth_destination" \
    "virtual_mailbox_domains = localhost" \
    "virtual_mailbox_base = $dir/mail" \
    "virtual_mailbox_maps = texthash:$etc/mailboxes" \
    "virtual_uid_maps = static:$(id -u nobody)" \
    "virtual_gid_maps = static:$(id -g nobody)" \
    "virtual_minimum_uid = 100" \
    "alias_maps =" \
    "alias_database =" \
    "local_recipient_maps =" \
    "default_transport = error:the test mail server sends no mail out" \
    "relayhost =" \
    "disable_dns_lookups = yes" \
    "smtp_dns_support_level = disabled" \
    "biff = no" \
    "queue_run_delay = 30s" \
    "minimal_backoff_time = 30s" \
    "maximal_backoff_time = 60s" \
    "maillog_file = $dir/maillog" \
    "maillog_file_prefixes = $dir" \
    "smtputf8_enable = no"

  # The fax domain's settings in main.cf, as the README gives them.
  local setting settings=0
  while IFS= read -r setting; do
    postconf -c "$etc" -e "$setting"
    settings=$((settings + 1))
  done < <(readme_for_test '^ +relay_domains = fax\.example\.org$')
  [ "$settings" -eq 3 ] || die "README.md: not the three main.cf settings of the fax domain"
  postmap -c "$etc" "$etc/transport"

  local pipe_user=${MAIL2FAX_USER:-nobody} word
  for word in "$@"; do
    [[ $word != *[[:space:]]* && $word != *[\|\&]* ]] || die "a word of the command has a space, | or &: $word"
  done
  cat > "$etc/master.cf" <<MASTER
127.0.0.1:$port inet n - n - - smtpd
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
virtual   unix  -       n       n       -       -       virtual
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
MASTER
  if [ $# -gt 0 ]; then
    readme_lines '^ +kivofax +unix ' |
      sed -e "s|user=kivomail |user=$pipe_user |" -e "s|argv=/usr/bin/kivo-mail2fax |argv=$* |" > "$etc/pipe.cf"
    grep -q "^kivofax .* pipe$" "$etc/pipe.cf" && grep -qF " user=$pipe_user argv=$* -" "$etc/pipe.cf" ||
      die "README.md: no pipe to kivo-mail2fax as kivomail for master.cf: $(cat "$etc/pipe.cf")"
    cat "$etc/pipe.cf" >> "$etc/master.cf"
  fi
  postfix -c "$etc" check 2>> "$dir/setup.log" || die "postfix check: $(tail -3 "$dir/setup.log")"
}

case $action in
start)
  setup "$@"
  postfix -c "$etc" start 2>> "$dir/setup.log" || die "postfix start: $(tail -3 "$dir/setup.log")"
  # Ready once smtpd answers.
  port=$(cat "$dir/port")
  for _ in $(seq 100); do
    if python3 -c "import smtplib; smtplib.SMTP('127.0.0.1', $port, timeout=2).quit()" 2> /dev/null; then
      echo "$port"
      exit 0
    fi
    sleep 0.1
  done
  die "smtpd does not answer on 127.0.0.1:$port"
  ;;
stop)
  pidfile=$dir/queue/pid/master.pid
  pid=$(tr -d ' ' < "$pidfile" 2> /dev/null || true)
  postfix -c "$etc" stop 2> /dev/null || true
  if [ -n "$pid" ]; then
    for _ in $(seq 100); do
      kill -0 "$pid" 2> /dev/null || exit 0
      sleep 0.1
    done
    kill -9 "$pid" 2> /dev/null || true
  fi
  ;;
flush) postqueue -c "$etc" -f ;;
queue) postqueue -c "$etc" -p ;;
*) die "unknown action $action" ;;
esac
