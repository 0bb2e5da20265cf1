#!/usr/bin/env bash
# POP3 retrieval rate: the same messages served by Postvane and, in the same run, by a private
# Dovecot instance (its own configuration, folders and log, on another loopback port). One
# client logs in to each, retrieves every message with RETR, checks the byte count and quits;
# nothing is deleted, so the servers take turns over several rounds and the medians are
# compared. Two clients are measured: Python's poplib (a real client, line by line) and a raw
# socket reader that takes whole buffers, which shows the servers' own speed.
#
#   bench/pop3_vs_dovecot.sh [messages] [size in bytes]
set -euo pipefail
cd "$(dirname "$0")/.."
MESSAGES=${1:-1000}
SIZE=${2:-102400}
ROUNDS=${ROUNDS:-3}

source bench/lib.sh  # the script runs from the project root
dovecot_bench_start pop3 popbench

# Postvane on its own hive and spool, with one mailbox.
PV_PORT=$(free_port)
postvane_bench_config popport="$PV_PORT"

# Dovecot, private: everything below $WORK/dc, mail in maildirs owned by nobody.
private_dovecot_config "$WORK/dc"
write_bench_messages "$MESSAGES" "$SIZE"
start_bench_servers

rate() {  # port client
  python3 - "$1" "$2" "$MESSAGES" "$SIZE" <<'PY'
import poplib, socket, sys, time
port, client, count, size = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
expected = count * (size + 3)  # every message, then ".\r\n" after each
start = time.perf_counter()
if client == "poplib":
    p = poplib.POP3("127.0.0.1", port, timeout=60)
    p.user("bench")
    p.pass_("secret")
    got = sum(p.retr(i)[2] + 3 for i in range(1, count + 1))
    p.quit()
else:
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    f = s.makefile("rb")
    f.readline()
    for command in (b"USER bench\r\n", b"PASS secret\r\n"):
        s.sendall(command)
        if not f.readline().startswith(b"+OK"):
            sys.exit("login refused")
    f.close()
    got = 0
    buffer = bytearray(1 << 20)
    for i in range(1, count + 1):
        s.sendall(b"RETR %d\r\n" % i)
        status = True  # the first bytes are the status line, not the message
        tail = b""
        while tail != b"\r\n.\r\n":
            n = s.recv_into(buffer)
            if n == 0:
                sys.exit("connection closed during RETR")
            got += n
            if status:
                got -= bytes(buffer[:n]).index(b"\r\n") + 2
                status = False
            tail = (tail + bytes(buffer[max(0, n - 5):n]))[-5:]
    s.sendall(b"QUIT\r\n")
    s.close()
elapsed = time.perf_counter() - start
if got != expected:
    sys.exit(f"received {got} bytes of messages, expected {expected}")
print(f"{got / elapsed:.0f}")
PY
}

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
mb() { python3 -c "print(f'{$1 / 1e6:.1f} MB/s')"; }
echo "$MESSAGES messages of $SIZE bytes, retrieved by one client, $ROUNDS rounds each"
rate "$PV_PORT" raw >/dev/null; rate "$DC_PORT" raw >/dev/null  # warm-up: page cache, first logins
for client in raw poplib; do
  PV=(); DCR=()
  for round in $(seq "$ROUNDS"); do
    PV+=("$(rate "$PV_PORT" "$client")")
    DCR+=("$(rate "$DC_PORT" "$client")")
  done
  PV_RATE=$(median "${PV[@]}")
  DC_RATE=$(median "${DCR[@]}")
  echo "client $client:"
  echo "  Postvane: $PV_RATE bytes/s ($(mb "$PV_RATE")) median of ${PV[*]}"
  echo "  Dovecot:  $DC_RATE bytes/s ($(mb "$DC_RATE")) median of ${DCR[*]}"
  python3 -c "print(f'  ratio Postvane/Dovecot: {$PV_RATE / $DC_RATE:.2f}')"
  echo "  load average (1, 5, 15 min): $(cut -d' ' -f1-3 /proc/loadavg)"
done
