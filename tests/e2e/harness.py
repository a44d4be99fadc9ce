"""Starts the built flagvault binary in a fresh temporary directory on a free loopback port and
speaks raw HTTP/1.1 to it. Standard library only."""

import base64
import fcntl
import os
import re
import shutil
import socket
import subprocess
import struct
import sys
import tempfile
import termios
import time
import unittest
import weakref

BINARY = os.environ.get("FLAGVAULT_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "default", "flagvault")

FATAL_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n$")


def sanitized():
    """Whether the binary is built with AddressSanitizer or ThreadSanitizer."""
    with open(BINARY, "rb") as f:
        data = f.read()
    return b"libasan.so" in data or b"libtsan.so" in data


def free_port():
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
        s.bind(("::", 0))
        return s.getsockname()[1]


def basic(user, password):
    raw = user + b":" + password if isinstance(user, bytes) else (user + ":" + password).encode()
    return "Basic " + base64.b64encode(raw).decode()


class Response:
    def __init__(self, status, reason, headers, body):
        self.status = status
        self.reason = reason
        self.headers = headers  # list of (name, value) as sent
        self.body = body

    def header(self, name):
        values = [v for n, v in self.headers if n.lower() == name.lower()]
        return values[0] if values else None

    def names(self):
        return [n for n, _ in self.headers]

    def __repr__(self):
        return f"<Response {self.status} {self.headers} {self.body[:200]!r}>"


class Conn:
    """One client connection that reads answers framed by Content-Length."""

    def __init__(self, port, host="127.0.0.1", family=socket.AF_INET):
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.settimeout(30)
        try:
            self.sock.connect((host, port))
        except BaseException:
            self.sock.close()
            raise
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed")
        self.buf += chunk

    def read_response(self, head=False):
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        block, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = block.decode("latin-1").split("\r\n")
        _, status, reason = (lines[0].split(" ", 2) + [""])[:3]
        headers = [tuple(line.split(": ", 1)) for line in lines[1:]]
        response = Response(int(status), reason, headers, b"")
        length = response.header("Content-Length")
        if head or length is None or response.status < 200:
            return response
        while len(self.buf) < int(length):
            self._fill()
        response.body, self.buf = self.buf[:int(length)], self.buf[int(length):]
        return response

    def closed(self, timeout=5):
        """True when the server has closed the connection (EOF with nothing more)."""
        self.sock.settimeout(timeout)
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return True
                self.buf += chunk
        except (ConnectionResetError, BrokenPipeError):
            return True
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()


# Services not yet cleaned up, so that a failing test can show what they printed.
_live_services = weakref.WeakSet()
TAIL_LINES = 40


def _tail(path, lines=TAIL_LINES):
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", "replace")
    except OSError as e:
        return f"<{e}>"
    return "\n".join(text.splitlines()[-lines:])


def _report_services(test):
    for service in list(_live_services):
        sys.stderr.write(f"\n---- {test}: service on port {service.port}, exit status "
                         f"{service.proc.poll()}, in {service.dir}\n"
                         f"---- last {TAIL_LINES} lines of standard error:\n"
                         f"{_tail(service.stderr_path)}\n"
                         f"---- last {TAIL_LINES} lines of standard output:\n"
                         f"{_tail(service.stdout_path)}\n----\n")


def _with_report(add):
    # A failure is reported as it happens, before the test's clean-ups stop its services.
    def wrapped(self, test, err):
        _report_services(test)
        return add(self, test, err)
    return wrapped


def _sub_test_with_report(add):
    def wrapped(self, test, subtest, err):
        if err is not None:
            _report_services(subtest)
        return add(self, test, subtest, err)
    return wrapped


unittest.TestResult.addFailure = _with_report(unittest.TestResult.addFailure)
unittest.TestResult.addError = _with_report(unittest.TestResult.addError)
unittest.TestResult.addSubTest = _sub_test_with_report(unittest.TestResult.addSubTest)


def wait_until(predicate, timeout, what):
    """Returns once `predicate()` is true; fails the test if it is still false after `timeout`
    seconds, saying it was waiting for `what`."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"still waiting after {timeout} s for {what}")
        time.sleep(0.02)  # the poll interval
    return True


def _tcp_sockets():
    """(local port, remote port, state, bytes received and not yet read) of every TCP socket
    in this network namespace, IPv4 and IPv6."""
    rows = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                rows.append((int(fields[1].rsplit(":", 1)[1], 16),
                             int(fields[2].rsplit(":", 1)[1], 16), fields[3],
                             int(fields[4].split(":")[1], 16)))
    return rows


ESTABLISHED, CLOSE_WAIT = "01", "08"


def _unacknowledged(sock):
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]


def unread(sock):
    """Bytes that have reached client socket `sock` and that the test has not read."""
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.FIONREAD, b"\0" * 4))[0]


def read_by_server(port, socks):
    """Whether the server on `port` has read all that was sent on each of the client sockets
    `socks` (and so accepted each that sent anything): it waits for more, wherever in a request
    the client stopped."""
    if any(_unacknowledged(s) for s in socks):
        return False  # still on its way
    queued = {remote: rx for local, remote, state, rx in _tcp_sockets()
              if local == port and state == ESTABLISHED}
    return all(queued.get(s.getsockname()[1]) == 0 for s in socks)


def server_connections(port):
    """The connections to `port` that the server still holds (or has not accepted yet)."""
    return [remote for local, remote, state, _ in _tcp_sockets()
            if local == port and state in (ESTABLISHED, CLOSE_WAIT)]


def close_waiting(port):
    """The connections to `port` whose client has closed and that the server has not."""
    return [remote for local, remote, state, _ in _tcp_sockets()
            if local == port and state == CLOSE_WAIT]


def on_cpus(count):
    """A preexec for Service that runs it on the first `count` of this process's CPUs: tests
    about a standing queue need fewer derivation workers than requests, on any machine."""
    cpus = sorted(os.sched_getaffinity(0))[:count]
    return lambda: os.sched_setaffinity(0, cpus)


def wait_listening(proc, port, stderr, timeout=20):
    """Returns once `port` takes connections; fails if `proc` exits first, with `stderr()`."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            raise AssertionError(f"service exited {proc.returncode}: {stderr()}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)  # the poll interval
    raise AssertionError("service did not start listening")


class Service:
    """A running flagvault in its own temporary working directory."""

    def __init__(self, mode="release", port=None, env=None, cwd=None, preexec=None, user=None,
                 stdout_fd=None, wrapper=(), pass_fds=()):
        self.dir = cwd or tempfile.mkdtemp(prefix="flagvault-e2e-")
        self.port = free_port() if port is None else port
        # systemd's variables of whatever runs the tests are not the service's.
        environment = {k: v for k, v in os.environ.items() if k not in (
            "PORT", "FLAGVAULT_MODE", "LISTEN_FDS", "LISTEN_PID", "LISTEN_FDNAMES",
            "NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID")}
        environment["PORT"] = str(self.port)
        if mode is not None:
            environment["FLAGVAULT_MODE"] = mode
        environment.update(env or {})
        self.stdout_path = os.path.join(tempfile.mkdtemp(prefix="flagvault-out-"), "stdout")
        self.stderr_path = self.stdout_path[:-6] + "stderr"
        command = list(wrapper) + [os.path.abspath(BINARY)]
        if user:
            command = ["setpriv", "--reuid", user, "--regid", user, "--clear-groups"] + command
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(command, cwd=self.dir, env=environment,
                                         stdout=out if stdout_fd is None else stdout_fd,
                                         stderr=err, stdin=subprocess.DEVNULL, preexec_fn=preexec,
                                         pass_fds=pass_fds)
        _live_services.add(self)

    @property
    def ledger(self):
        return os.path.join(self.dir, "specimen_ledger.db")

    def wait_listening(self, timeout=20):
        wait_listening(self.proc, self.port, self.stderr, timeout)
        return self

    def wait_exit(self, timeout=20):
        return self.proc.wait(timeout=timeout)

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def conn(self, **kwargs):
        return Conn(self.port, **kwargs)

    def request(self, method, path, headers=(), body=b"", auth=None, version="HTTP/1.1"):
        """One request on a new connection; returns the answer."""
        lines = [f"{method} {path} {version}", "Host: localhost"]
        if auth:
            lines.append(f"Authorization: {auth}")
        lines += [f"{n}: {v}" for n, v in headers]
        if body or method == "POST":
            lines.append(f"Content-Length: {len(body)}")
        raw = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body
        c = self.conn()
        try:
            c.send(raw)
            return c.read_response(head=(method == "HEAD"))
        finally:
            c.close()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def cleanup(self):
        _live_services.discard(self)
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)
        shutil.rmtree(os.path.dirname(self.stdout_path), ignore_errors=True)


class ServiceTest(unittest.TestCase):
    """One service for the whole class, started in release mode."""

    mode = "release"

    @classmethod
    def setUpClass(cls):
        cls.service = Service(mode=cls.mode).wait_listening()

    @classmethod
    def tearDownClass(cls):
        cls.service.cleanup()
