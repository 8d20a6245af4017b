"""What the benchmark (bench/throughput) and the soak test (tools/soak.py)
share beside the header (transfer_header.py): ports on 127.0.0.1, a
check that a receiver listens which does not connect to it, /proc figures
of a running process, and the processes they start, each stopped and reaped
(with its CPU time, from wait4) before they exit.

Python 3's standard library only; Linux, for /proc.
"""

import os
import signal
import socket
import subprocess
import sys
import threading
import time

def log(*args):
    print(*args, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """True when something listens on port (from /proc/net/tcp, without
    connecting, which would use up one of the receiver's accepts)."""
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[3] == "0A" and int(fields[1].split(":")[1], 16) == port:
                return True
    return False


def wait_listening(port, p, limit=10):
    """Waits up to limit seconds for port to be listened on; False when it
    was not, or p ended first."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if listening(port):
            return True
        if ended(p):
            return False
        time.sleep(0.002)
    return False


def proc_status(pid):
    """(resident KiB, threads) of the process, or None once it is gone."""
    rss = threads = None
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
                elif line.startswith("Threads:"):
                    threads = int(line.split()[1])
    except OSError:
        return None
    return rss, threads


def children(pid):
    """Process ids of pid's children that it has not reaped yet."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


# --- processes ------------------------------------------------------------
#
# Reaping goes through os.wait4 rather than Popen.wait, for the CPU time of
# the process and of the children it reaped itself. Popen.poll and .wait
# must not be used on these processes, nor Popen.kill and .send_signal,
# which poll first: whichever reaps first takes the status from the other.
# os.kill is safe: a pid that is not reaped yet is not reused.

started = []  # every process started here and not yet reaped
_lock = threading.Lock()  # the soak test watches its receiver from several threads


def start(argv, **kwargs):
    """Popen with standard input from /dev/null unless told otherwise."""
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    p = subprocess.Popen(argv, **kwargs)
    p.cpu = None
    with _lock:
        started.append(p)
    return p


def ended(p):
    """True when p has ended; then p.returncode and p.cpu (its CPU seconds,
    user + system, all its threads and reaped children) are set and p is
    reaped."""
    with _lock:
        if p.returncode is not None:
            return True
        pid, status, usage = os.wait4(p.pid, os.WNOHANG)
        if pid != p.pid:
            return False
        p.returncode = os.waitstatus_to_exitcode(status)
        p.cpu = usage.ru_utime + usage.ru_stime
        started.remove(p)
        return True


def reap(p, limit):
    """Waits up to limit seconds for p to end; returns its CPU seconds, or
    None when it had to be killed."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if ended(p):
            return p.cpu
        time.sleep(0.002)
    kill(p)
    return None


def kill(p):
    with _lock:
        if p.returncode is not None:
            return
        os.kill(p.pid, signal.SIGKILL)
        _, status, _ = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        started.remove(p)


def stop(p, limit=10):
    """Stops p with SIGTERM (if it still runs) and reaps it, killing it
    after limit seconds; returns its CPU seconds, or None when it had to be
    killed."""
    if not ended(p):
        os.kill(p.pid, signal.SIGTERM)
    return reap(p, limit)


def stop_all():
    for p in list(started):
        kill(p)
