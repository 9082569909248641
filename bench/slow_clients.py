#!/usr/bin/env python3
"""What slow senders cost a running dunvel, and whether a till is served meanwhile.

Three phases against `dunvel --run` with a text-file printer, each for SECONDS (default 75):
  heads:  HEADS connections (default 64, the per-address limit) from the till's own address send
          "GET /api/status HTTP/1.1", "Host: x" and then one more header line every 4 s, never ending their
          headers; each one the service closes is opened anew at once, as an attacker keeping the slots
          would.
  silent: as many connections from the till's address that send nothing, opened anew the same way.
  bodies: BODIES print requests (default 12) with a probationer's token announce lengths that, counted as
          JSON bodies are (17 times), leave the body budget (512 MiB) less than a 2 KB job needs: 16 MiB,
          14 MiB and 122,000 bytes, then 1 MiB each; each sends one byte every 5 s; they do not come back.
Once a second the till (a worker's token, same address) asks for /api/status (heads, silent) or posts a 2 KB
print job (bodies), with a 1 s time-out. Printed: the till's answers, how many slow connections are open and
the service's sockets and resident size, at 10 s steps, and when and how the service closed the slow ones.

Usage: bench/slow_clients.py [BUILD_DIR]   (default build/bench; dunvel is built there when missing)
PHASES=heads,silent,bodies (the default) or any of them runs those phases only.
"""
import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "bench")
SECONDS = int(os.environ.get("SECONDS_PER_PHASE", "75"))
HEADS = int(os.environ.get("HEADS", "64"))
BODIES = int(os.environ.get("BODIES", "12"))
PHASES = os.environ.get("PHASES", "heads,silent,bodies").split(",")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) // 1024
    return 0


def request(port, method, path, token=None, body=None, timeout=5.0):
    headers = {"Content-Type": "application/json"}
    if token:
        headers["X-API-KEY"] = token
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=body, method=method, headers=headers)
    try:
        with urllib.request.urlopen(req, timeout=timeout) as reply:
            return reply.status, reply.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()
    except Exception as e:  # refused, reset, timed out
        return 0, type(e).__name__


class SlowClient(threading.Thread):
    """Sends AHead at once, then APiece every AInterval seconds, until stopped; a connection the service closes
    is opened anew at once when AReconnect is set."""

    def __init__(self, port, head, piece, interval, start, reconnect=False):
        super().__init__(daemon=True)
        self.port, self.head, self.piece, self.interval, self.start_time = port, head, piece, interval, start
        self.reconnect = reconnect
        self.closed_at = []  # seconds from start_time at which the service closed a connection of this client
        self.connected = False
        self.reply = b""
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            closed = self.hold()
            if closed:
                self.closed_at.append(time.monotonic() - self.start_time)
            if not (closed and self.reconnect):
                break

    def hold(self):
        """One connection, until the service closes it (True) or the client is stopped."""
        try:
            s = socket.create_connection(("127.0.0.1", self.port))
        except OSError:
            time.sleep(0.1)  # the service is gone: no tight loop
            return True
        s.settimeout(0.2)
        self.connected = True
        closed = False
        try:
            s.sendall(self.head)
            next_send = time.monotonic() + self.interval
            while not self.stop.is_set():
                try:
                    data = s.recv(65536)
                    if not data:
                        closed = True
                        break
                    self.reply += data
                except socket.timeout:
                    pass
                if self.piece and time.monotonic() >= next_send:
                    s.sendall(self.piece)
                    next_send += self.interval
        except OSError:
            closed = True
        self.connected = False
        s.close()
        return closed


def socket_count(pid):
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            count += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except OSError:
            pass
    return count


def phase(name, port, pid, clients, till):
    start = time.monotonic()
    for c in clients:
        c.start_time = start
        c.start()
    answers = {}
    print(f"--- {name}: {len(clients)} slow clients")
    idle_sockets = None
    for second in range(SECONDS):
        status = till()
        answers[status] = answers.get(status, 0) + 1
        if second % 10 == 0 or second == SECONDS - 1:
            open_clients = sum(1 for c in clients if c.connected)
            print(f"  t={second:3d} s  slow clients open {open_clients:3d}  service sockets {socket_count(pid):3d}"
                  f"  resident {rss_mib(pid):4d} MiB  till answers so far {dict(sorted(answers.items()))}")
        time.sleep(max(0.0, start + second + 1 - time.monotonic()))
    for c in clients:
        c.stop.set()
    first = sorted(c.closed_at[0] for c in clients if c.closed_at)
    closes = sum(len(c.closed_at) for c in clients)
    statuses = {}
    for c in clients:
        line = c.reply.split(b"\r\n", 1)[0].decode(errors="replace") or "(nothing)"
        statuses[line] = statuses.get(line, 0) + 1
    if first:
        print(f"  closed by the service: {len(first)} of {len(clients)} clients, {closes} connections in all, "
              f"each client's first after {first[0]:.1f} to {first[-1]:.1f} s; replies {statuses}")
    else:
        print(f"  closed by the service: none of {len(clients)} within {SECONDS} s")
    for c in clients:
        c.join(2)


def main():
    dunvel = os.path.join(BUILD, "dunvel", "dunvel")
    if not os.access(dunvel, os.X_OK):
        subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release", "-DKOVIRA_BUILD_BENCH=ON",
                        "-DKOVIRA_BUILD_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", BUILD, "-j", "3", "--target", "dunvel"], check=True,
                       stdout=subprocess.DEVNULL)
    scratch = tempfile.mkdtemp()
    port = free_port()
    os.makedirs(f"{scratch}/local/Kovira")
    os.makedirs(f"{scratch}/data")
    with open(f"{scratch}/local/Kovira/dunvel.ini", "w", newline="") as f:
        f.write(f"[main]\r\nport={port}\r\nwhitelist=127.0.0.1\r\nlogfile=dunvel.log\r\n"
                f"[device_files]\r\nname=P\r\ntype=printer\r\nsubtype=dummy\r\ntarget_dir={scratch}/receipts\r\n")
    env = dict(os.environ, LOCALAPPDATA=f"{scratch}/local", ProgramData=f"{scratch}/data", APPDATA="")
    proc = subprocess.Popen([dunvel, "--run"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            if request(port, "GET", "/api/status")[0] != 0:
                break
            time.sleep(0.1)
        admin = json.loads(request(port, "GET", "/api/admin/initialise")[1])["admin_token"]

        def token(role):
            body = json.dumps({"role": role, "description": "bench"}).encode()
            return json.loads(request(port, "POST", "/api/admin/tokens", admin, body)[1])["token"]

        till, probationer = token("worker"), token("probationer")
        print(f"dunvel on port {port}; resident size idle {rss_mib(proc.pid)} MiB, "
              f"{socket_count(proc.pid)} sockets")

        status = lambda: request(port, "GET", "/api/status", till, timeout=1.0)[0]
        if "heads" in PHASES:
            heads = [SlowClient(port, b"GET /api/status HTTP/1.1\r\nHost: x\r\n", b"X-Slow: 1\r\n", 4.0, 0, True)
                     for _ in range(HEADS)]
            phase("heads that never end, opened anew when closed", port, proc.pid, heads, status)
            time.sleep(2)
        if "silent" in PHASES:
            silent = [SlowClient(port, b"", b"", 4.0, 0, True) for _ in range(HEADS)]
            phase("connections that send nothing, opened anew when closed", port, proc.pid, silent, status)
            time.sleep(2)
        if "bodies" not in PHASES:
            return

        job = json.dumps({"header": {"title": "x" * 1800}, "content": []})
        print_body = json.dumps({"content": base64.b64encode(job.encode()).decode()}).encode()
        bodies = []
        for i in range(BODIES):
            declared = [16 << 20, 14 << 20, 122000][i] if i < 3 else 1 << 20
            head = (f"POST /api/printer/P/print HTTP/1.1\r\nHost: x\r\nX-API-KEY: {probationer}\r\n"
                    f"Content-Type: application/json\r\nContent-Length: {declared}\r\n\r\n").encode()
            bodies.append(SlowClient(port, head, b"{", 5.0, 0))
        phase("bodies that never end", port, proc.pid, bodies,
              lambda: request(port, "POST", "/api/printer/P/print", till, print_body, timeout=1.0)[0])
    finally:
        proc.terminate()
        proc.wait(20)
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
