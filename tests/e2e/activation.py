"""systemd's side of a service's start and stop, played by a test as systemd documents it:
a listening socket the test keeps open across restarts and hands to each process as fd 3
(sd_listen_fds(3): LISTEN_FDS, LISTEN_PID, LISTEN_FDNAMES), and the datagram socket that
sd_notify(3) writes to (NOTIFY_SOCKET), read with the sender's credentials as systemd reads it.
Standard library only."""

import array
import fcntl
import os
import shutil
import socket
import struct
import tempfile
import threading
import time

from harness import Service

# The first descriptor systemd hands over (SD_LISTEN_FDS_START).
FIRST_FD = 3
# The name systemd gives a socket unit's descriptor when FileDescriptorName= is not set.
SOCKET_NAME = "flagvault.socket"


def listening_socket(host="127.0.0.1", backlog=4096):
    """A TCP socket listening on a free port of `host`, as a socket unit holds it."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((host, 0))
    sock.listen(backlog)
    return sock


class Activated(Service):
    """A flagvault started as systemd starts a socket-activated service: `sockets` (listening
    sockets, named by `names`) become fds 3, 4, ..., LISTEN_PID is the service's own pid, and
    NOTIFY_SOCKET is `notify`'s path if given. bash moves the descriptors into place and execs
    the binary, so the pid is the one systemd would see; PORT is set to a port nothing uses,
    which the service must leave alone."""

    def __init__(self, sockets, names=None, notify=None, env=None, **kwargs):
        names = names or [SOCKET_NAME] * len(sockets)
        # Descriptors above any that the moves overwrite.
        high = [fcntl.fcntl(s.fileno(), fcntl.F_DUPFD_CLOEXEC, 100) for s in sockets]
        moves = " ".join(f"{FIRST_FD + i}<&{fd} {fd}<&-" for i, fd in enumerate(high))
        script = f'exec {moves}; LISTEN_PID=$$ exec "$0"'
        environment = {"LISTEN_FDS": str(len(sockets)), "LISTEN_FDNAMES": ":".join(names),
                       **({"NOTIFY_SOCKET": notify.path} if notify else {}), **(env or {})}
        try:
            super().__init__(env=environment, wrapper=["/bin/bash", "-c", script],
                             pass_fds=high, **kwargs)
        finally:
            for fd in high:
                os.close(fd)
        self.env_port = self.port  # PORT: the service must not bind it
        self.port = sockets[0].getsockname()[1]


class Notifications:
    """The notify socket: a Unix datagram socket in a directory of its own, read by a thread
    that keeps every assignment with the time it came and the pid that sent it (SCM_CREDENTIALS,
    as systemd checks NotifyAccess=main). Unknown assignments are kept too; readers pick theirs.
    """

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="flagvault-notify-")
        os.chmod(self.dir, 0o755)  # a service under another user id must reach the socket
        self.path = os.path.join(self.dir, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        self.sock.bind(self.path)
        os.chmod(self.path, 0o777)
        self.messages = []  # (monotonic time, pid, "NAME=value")
        self.marks = 0
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        creds = struct.calcsize("iII")
        while True:
            data, ancillary, _, _ = self.sock.recvmsg(4096, socket.CMSG_SPACE(creds))
            pid = None
            for level, kind, value in ancillary:
                if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                    pid = struct.unpack("iII", value[:creds])[0]
            now = time.monotonic()
            with self.cond:
                if pid == os.getpid():
                    if data == b"close":
                        self.cond.notify_all()
                        return
                    self.marks += 1  # a mark(): everything sent before it has been read
                else:
                    self.messages.extend((now, pid, line)
                                         for line in data.decode("utf-8", "replace").split("\n")
                                         if line)
                self.cond.notify_all()

    def _send_own(self, data):
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
            s.sendto(data, self.path)

    def mark(self, timeout=30):
        """Returns once every datagram sent before this call has been read: the socket keeps
        their order, so a datagram of our own behind them comes out last."""
        with self.cond:
            target = self.marks + 1
        self._send_own(b"mark")
        with self.cond:
            if not self.cond.wait_for(lambda: self.marks >= target, timeout):
                raise AssertionError("the notify socket's reader is stuck")

    def received(self, line, pid=None, after=0.0):
        """Times at which `line` came (from `pid` if given), later than `after`."""
        with self.cond:
            return [t for t, p, text in self.messages
                    if text == line and (pid is None or p == pid) and t > after]

    def senders(self, line):
        with self.cond:
            return {p for _, p, text in self.messages if text == line}

    def wait_for(self, line, pid, after=0.0, timeout=60, process=None):
        """The time at which `line` came from `pid` after `after`; fails if it has not come
        within `timeout` seconds, or if `process` (a Popen) ends first."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                times = [t for t, p, text in self.messages
                         if text == line and p == pid and t > after]
                if times:
                    return times[0]
                if process is not None and process.poll() is not None:
                    raise AssertionError(f"the service exited {process.returncode} before {line}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {line} from pid {pid} within {timeout} s")
                self.cond.wait(min(left, 0.1))

    def close(self):
        self._send_own(b"close")
        self.thread.join(timeout=10)
        self.sock.close()
        shutil.rmtree(self.dir, ignore_errors=True)
