#!/usr/bin/env python3
"""Soak test for filerecv: runs the receiver for a while (10 minutes by
default) in a temporary directory on 127.0.0.1, sends it a mix of good,
truncated and malformed transfers from a few senders at once, and reports
the counts, every failure, and the receiver's resident memory and thread
count over time, which must stay flat.

    tools/soak.py [--binary build/release/filerecv] [--minutes 10]

Exit status 0 when every transfer ended as it should, the receiver is back
to one thread when idle, and its memory did not grow; 1 otherwise. Not part
of CI: it takes as long as it is told to. Needs only Python 3's standard
library."""

import argparse
import os
import random
import shutil
import socket
import sys
import tempfile
import threading
import time

import harness
from harness import proc_status
from transfer_header import HEADER_SIZE, MAGIC, header

CONNECT_TIMEOUT = 10.0
# A sender waits this long for the receiver to close: the backlog, the
# 10-second header limit of a silent peer, and the transfer itself.
CLOSE_TIMEOUT = 150.0


class Soak:
    def __init__(self, port, store, seed):
        self.port = port
        self.store = store
        self.rng = random.Random(seed)
        self.lock = threading.Lock()
        self.serial = 0
        self.counts = {}  # kind -> [sent, as expected]
        self.failures = []

    def next_transfer(self):
        with self.lock:
            self.serial += 1
            kind = self.rng.choices(
                ["good", "empty", "extra", "truncated", "short header", "wrong magic", "no header", "silent"],
                weights=[40, 5, 10, 15, 10, 10, 8, 2],
            )[0]
            size = self.rng.randrange(0, 1 << 20)
            return self.serial, kind, size, self.rng.randrange(1 << 30)

    def record(self, kind, ok, why=""):
        with self.lock:
            c = self.counts.setdefault(kind, [0, 0])
            c[0] += 1
            if ok:
                c[1] += 1
            else:
                self.failures.append(f"{kind}: {why}")

    def exchange(self, data, close_after=True):
        """Sends data and waits for the receiver to close; False on time-out."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=CONNECT_TIMEOUT) as s:
            s.settimeout(CLOSE_TIMEOUT)
            try:
                s.sendall(data)
                if close_after:
                    s.shutdown(socket.SHUT_WR)
                while s.recv(65536):
                    pass
            except (ConnectionResetError, BrokenPipeError):
                pass  # the receiver closed first, with bytes still unread
            except socket.timeout:
                return False
        return True

    def one(self):
        serial, kind, size, seed = self.next_transfer()
        name = f"soak-{serial}".encode()
        path = os.path.join(self.store, name.decode())
        content = random.Random(seed).randbytes(size if kind not in ("empty",) else 0)
        try:
            if kind in ("good", "empty"):
                done = self.exchange(header(name, len(content)) + content)
                expected = content
            elif kind == "extra":
                done = self.exchange(header(name, len(content)) + content + b"beyond the announced size")
                expected = content
            elif kind == "truncated":
                done = self.exchange(header(name, len(content) + 1000) + content)
                path += ".partial"
                expected = content
            elif kind == "short header":
                done = self.exchange(header(name, 10)[: seed % HEADER_SIZE])
                expected = None
            elif kind == "wrong magic":
                magic = seed & 0xFFFF if seed & 0xFFFF != MAGIC else 0x1234
                done = self.exchange(header(name, 10, magic=magic) + b"0123456789")
                expected = None
            elif kind == "no header":
                done = self.exchange(b"")
                expected = None
            else:  # silent: dropped at the header time limit
                done = self.exchange(b"", close_after=False)
                expected = None
        except OSError as e:
            self.record(kind, False, f"{name.decode()}: {e}")
            return
        if not done:
            self.record(kind, False, f"{name.decode()}: not closed within {CLOSE_TIMEOUT:.0f} s")
            return
        if expected is None:
            self.record(kind, not os.path.lexists(path), f"{name.decode()}: stored although refused")
            return
        try:
            with open(path, "rb") as f:
                got = f.read()
            os.unlink(path)  # keeps the disk use flat
        except OSError as e:
            self.record(kind, False, f"{name.decode()}: {e}")
            return
        self.record(kind, got == expected, f"{name.decode()}: {len(got)} bytes stored, {len(expected)} expected")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=os.path.join(here, "..", "build", "release", "filerecv"))
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--senders", type=int, default=4, help="senders at once (default 4)")
    parser.add_argument("--sample", type=float, default=10.0, help="seconds between samples (default 10)")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    if not os.access(args.binary, os.X_OK):
        sys.exit(f"no receiver at {args.binary}: build it with cmake --workflow --preset test")

    root = tempfile.mkdtemp(prefix="filerecv-soak-")
    store = os.path.join(root, "store")
    os.mkdir(store)
    port = harness.free_port()
    out = open(os.path.join(root, "stdout"), "wb")
    err = open(os.path.join(root, "stderr"), "wb")
    rx = harness.start([os.path.abspath(args.binary), str(port)], cwd=store, stdout=out, stderr=err)
    samples = []
    try:
        if not harness.wait_listening(port, rx):
            sys.exit("the receiver did not start listening")

        soak = Soak(port, store, args.seed)
        start = time.monotonic()
        end = start + args.minutes * 60

        def sender():
            while time.monotonic() < end and not harness.ended(rx):
                soak.one()

        senders = [threading.Thread(target=sender, daemon=True) for _ in range(args.senders)]
        for t in senders:
            t.start()
        print(f"soak: {args.minutes:g} min, {args.senders} senders, receiver pid {rx.pid} on port {port}")
        print(f"{'seconds':>8} {'transfers':>10} {'failures':>9} {'RSS KiB':>9} {'threads':>8}")
        next_sample = start
        while any(t.is_alive() for t in senders):
            now = time.monotonic()
            if now >= next_sample:
                status = proc_status(rx.pid)
                if status is None:
                    break
                samples.append((now - start, *status))
                with soak.lock:
                    done, failed = soak.serial, len(soak.failures)
                print(f"{now - start:8.0f} {done:10d} {failed:9d} {status[0]:9d} {status[1]:8d}", flush=True)
                next_sample += args.sample
            time.sleep(0.2)
        for t in senders:
            t.join(CLOSE_TIMEOUT)

        # Idle again: every worker has ended.
        idle = proc_status(rx.pid)
        idle_deadline = time.monotonic() + 15
        while idle is not None and idle[1] != 1 and time.monotonic() < idle_deadline:
            time.sleep(0.2)
            idle = proc_status(rx.pid)
    finally:
        harness.stop(rx)
        out.close()
        err.close()

    with open(os.path.join(root, "stderr"), "rb") as f:
        err_lines = f.read().decode(errors="replace").splitlines()
    shutil.rmtree(root, ignore_errors=True)

    print("\nkind            sent  as expected")
    for kind, (sent, good) in sorted(soak.counts.items()):
        print(f"{kind:14} {sent:5d}  {good:11d}")
    problems = list(soak.failures)
    if idle is None:
        problems.append(f"the receiver ended by itself (status {rx.returncode})")
    elif idle[1] != 1:
        problems.append(f"{idle[1]} threads when idle, not 1")
    unknown = [l for l in err_lines if not l.startswith(("Header packet is incorret size: ", "Invalid magic: ",
                                                         "File ... soak-"))]
    problems += [f"unexpected line on standard error: {l}" for l in unknown[:20]]
    if len(samples) >= 8:
        quarter = len(samples) // 4
        early = sorted(s[1] for s in samples[:quarter])[quarter // 2]
        late = sorted(s[1] for s in samples[-quarter:])[quarter // 2]
        print(f"\nRSS: {early} KiB early, {late} KiB late, {max(s[1] for s in samples)} KiB at most; "
              f"threads at most {max(s[2] for s in samples)}, {idle[1] if idle else '?'} when idle")
        if late > early * 1.1 + 1024:
            problems.append(f"resident memory grew from {early} KiB to {late} KiB")
    else:
        print("\ntoo short a run to judge memory growth")
    for p in problems:
        print("FAILED:", p)
    print(f"{sum(c[0] for c in soak.counts.values())} transfers, {len(problems)} problems")
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
