# Shared by the benchmark scripts: ports on loopback.

# A loopback port that nothing listens on right now.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Waits up to ten seconds for a listener on the loopback port.
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2; return 1
}

# A Dovecot POP3 (or, with $2 = imap, IMAP) configuration of its own below the folder $1 (run,
# state, log, a passwd-file with the user "bench", password "secret", maildirs under home/) on
# a free loopback port. Sets DC (the folder) and DC_PORT; start it with:
# dovecot -F -c "$DC/dovecot.conf".
private_dovecot_config() {
  DC=$1
  local protocol=${2:-pop3}
  DC_PORT=$(free_port)
  mkdir -p "$DC/run" "$DC/state" "$DC/home"
  echo "bench:{PLAIN}secret::::::" > "$DC/passwd"
  cat > "$DC/dovecot.conf" <<CONF
protocols = $protocol
listen = 127.0.0.1
base_dir = $DC/run
state_dir = $DC/state
log_path = $DC/dovecot.log
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
first_valid_uid = 1
passdb {
  driver = passwd-file
  args = scheme=PLAIN $DC/passwd
}
userdb {
  driver = static
  args = uid=nobody gid=nogroup home=$DC/home/%u
}
mail_location = maildir:~/Maildir
service $protocol-login {
  inet_listener $protocol {
    port = $DC_PORT
  }
}
CONF
}

# The start every comparison with a private Dovecot shares: root (Dovecot changes user for mail
# access), Dovecot's $1 service (pop3 or imap) installed, the Release build, and a work folder
# $WORK below /tmp (named after $2) that the exit removes with both servers stopped (KEEP_WORK=1
# keeps it). Start the servers with start_bench_servers.
dovecot_bench_start() {
  local protocol=$1 name=$2
  [ "$(id -u)" -eq 0 ] || { echo "The Dovecot side needs root (it changes user for mail access); run as root." >&2; exit 1; }
  if [ ! -x /usr/sbin/dovecot ] || [ ! -e "/usr/lib/dovecot/$protocol" ]; then
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "dovecot-${protocol}d"
  fi
  cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DPOSTVANE_TESTS=OFF >/dev/null
  cmake --build build-rel >/dev/null
  WORK=$(mktemp -d "/tmp/pv-$name-XXXXXX")
  chmod 755 "$WORK"  # Dovecot reads its user's mail as that user
  PV_PID=""
  DC_PID=""
  trap dovecot_bench_cleanup EXIT
}

dovecot_bench_cleanup() {
  [ -n "$PV_PID" ] && kill "$PV_PID" 2>/dev/null || true
  [ -n "$DC_PID" ] && kill "$DC_PID" 2>/dev/null || true
  sleep 1
  [ -n "${KEEP_WORK:-}" ] && echo "kept $WORK" || rm -rf "$WORK"
}

# Postvane on its own hive and spool below $WORK/pv, its services on free ports (the ones named
# as "key=port" arguments on those), no per-line log, and the mailbox "bench" (password
# "secret") whose folder is $PV_BOX.
postvane_bench_config() {
  export POSTVANE_HIVE="$WORK/pv/registry.db"
  build-rel/bin/postvane-wizard --defaults --maildrop "$WORK/pv/spool" --domain example.test >/dev/null
  local key port
  for key in smtpinport popport imapport fingerport; do
    port=$(free_port)
    for given in "$@"; do [ "${given%%=*}" = "$key" ] && port=${given#*=}; done
    build-rel/bin/postvane-reg add AdvCon /v "$key" /t REG_DWORD /d "$port" >/dev/null
  done
  build-rel/bin/postvane-reg add "" /v LogAll /t REG_DWORD /d 0 >/dev/null
  build-rel/bin/postvane-admin mailbox add bench --password secret >/dev/null
  local number
  number=$(build-rel/bin/postvane-reg query 'mailbox\bench' /v Number | awk '/Number/ {print $NF}')
  PV_BOX=$(printf '%s/pv/spool/mailbox/M%07X' "$WORK" "$((number))")
}

# The same $1 messages of $2 bytes for both servers: in $PV_BOX, and in the private Dovecot's
# maildir for "bench". Postvane keeps CR LF on disk, a maildir keeps LF; both send CR LF, so the
# bytes on the wire are the same.
write_bench_messages() {
  local maildir="$DC/home/bench/Maildir"
  mkdir -p "$maildir/cur" "$maildir/new" "$maildir/tmp"
  python3 - "$1" "$2" "$PV_BOX" "$maildir/cur" <<'PY'
import base64, os, random, sys
count, size, pv_box, maildir = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
rng = random.Random(1)
for i in range(1, count + 1):
    head = f"From: sender@remote.test\r\nTo: bench@example.test\r\nSubject: message {i}\r\n\r\n".encode()
    lines, total = [head], len(head)
    while total < size:
        line = base64.b64encode(rng.randbytes(57)) + b"\r\n"
        line = line[: size - total - 2] + b"\r\n" if total + len(line) > size else line
        lines.append(line)
        total += len(line)
    text = b"".join(lines)
    with open(os.path.join(pv_box, "f%07X.txt" % i), "wb") as f:
        f.write(text)
    with open(os.path.join(maildir, f"1700000000.M{i}P1.bench:2,S"), "wb") as f:
        f.write(text.replace(b"\r\n", b"\n"))
PY
  chown -R nobody:nogroup "$DC/home"
}

# Starts both servers and waits until $PV_PORT and $DC_PORT take connections.
start_bench_servers() {
  build-rel/bin/postvane --headless >/dev/null 2>&1 &
  PV_PID=$!
  /usr/sbin/dovecot -F -c "$DC/dovecot.conf" &
  DC_PID=$!
  wait_port "$PV_PORT"
  wait_port "$DC_PORT"
}
