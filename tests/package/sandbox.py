"""Runs a command inside the part of a systemd unit's sandbox that a process can build for itself,
so that the service's binary is tried under the limits its unit sets without systemd as PID 1.

Run by Debian's /usr/bin/python3, which has the seccomp module (python3-seccomp):

    sandbox.py SETTINGS.json

SETTINGS names the command, its environment, working directory, user id, umask, descriptor
limit, the system calls allowed, the address families allowed, whether writable-executable
memory is refused, and the listening sockets to hand over (descriptors open in this process). Everything is set up before the command's own loader runs, as systemd does:
descriptor limit, then the user (which drops every capability), umask, directory, then the filter
(which sets no-new-privileges), then exec. A call outside the filter fails with EPERM, as with
SystemCallErrorNumber=EPERM.
"""

import errno
import fcntl
import json
import os
import resource
import sys

import seccomp

PROT_WRITE = 0x2
PROT_EXEC = 0x4
SHM_EXEC = 0o100000


def build_filter(allowed, families, deny_write_execute):
    f = seccomp.SyscallFilter(defaction=seccomp.ERRNO(errno.EPERM))
    # Rules on arguments replace the plain rule for these calls.
    guarded = {"socket"} | ({"mmap", "mprotect", "pkey_mprotect", "shmat"} if deny_write_execute else set())
    for name in sorted(set(allowed) - guarded):
        try:
            f.add_rule(seccomp.ALLOW, name)
        except RuntimeError:
            pass  # unknown to libseccomp on this architecture; systemd skips these too
    if "socket" in allowed:
        for family in families:
            f.add_rule(seccomp.ALLOW, "socket", seccomp.Arg(0, seccomp.EQ, family))
    if deny_write_execute:
        wx = PROT_WRITE | PROT_EXEC
        if "mmap" in allowed:
            for prot in (0, PROT_WRITE, PROT_EXEC):
                f.add_rule(seccomp.ALLOW, "mmap", seccomp.Arg(2, seccomp.MASKED_EQ, wx, prot))
        for name in ("mprotect", "pkey_mprotect"):
            if name in allowed:
                f.add_rule(seccomp.ALLOW, name, seccomp.Arg(2, seccomp.MASKED_EQ, PROT_EXEC, 0))
        if "shmat" in allowed:
            f.add_rule(seccomp.ALLOW, "shmat", seccomp.Arg(2, seccomp.MASKED_EQ, SHM_EXEC, 0))
    return f


def main():
    with open(sys.argv[1]) as settings_file:
        s = json.load(settings_file)
    resource.setrlimit(resource.RLIMIT_NOFILE, (s["nofile"], s["nofile"]))
    os.setgroups([])
    os.setresgid(s["uid"], s["uid"], s["uid"])
    os.setresuid(s["uid"], s["uid"], s["uid"])
    os.umask(s["umask"])
    os.chdir(s["cwd"])
    env = s["env"]
    # Listening sockets handed over: from fd 3 on, and LISTEN_PID is this process's pid, which
    # the command keeps across exec, as systemd sets it for the process it starts.
    handed = s.get("listen_fds", [])
    if handed:
        # Out of the way of the targets first.
        moved = [fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 3 + len(handed)) for fd in handed]
        for fd in handed:
            os.close(fd)
        for target, fd in enumerate(moved, start=3):
            os.dup2(fd, target)
            os.close(fd)
        env = dict(env, LISTEN_PID=str(os.getpid()), LISTEN_FDS=str(len(handed)))
    build_filter(s["syscalls"], s["families"], s["deny_write_execute"]).load()
    os.execve(s["command"][0], s["command"], env)


if __name__ == "__main__":
    main()
