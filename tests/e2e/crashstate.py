"""What a power loss can leave of the files a program writes: its file operations are recorded
by strace, replayed on a model of the file system, and every state the disk may hold at every
point between two operations is built.

The model is POSIX's promise and no more:
- data written to a file since its last fsync or fdatasync may be lost: within each block, a
  prefix of the writes made to it, in program order, survives; blocks independently;
- a truncation since the last sync survives or not, as a whole;
- a directory entry made, removed or renamed since the directory's last sync survives or not,
  independently of the others; a sync of the directory makes every earlier one survive.
A state with nothing dropped is the files as the program left them (a process killed with
SIGKILL), which checks that the replay is faithful.

Standard library only, plus Debian's strace. A flag (or any event the caller names by a byte
string) counts as acknowledged from the first system call that writes those bytes to a
descriptor that is not a tracked file: its entry, not its return, since the peer may read them
from then on. File operations count from their return."""

import hashlib
import itertools
import os
import re

BLOCK = 4096

# What changes files, directories and descriptor tables, and what writes to a peer.
TRACED = (
    "open", "openat", "creat", "close", "dup", "dup2", "dup3", "fcntl", "lseek",
    "write", "pwrite64", "writev", "pwritev", "pwritev2", "ftruncate", "truncate",
    "fsync", "fdatasync", "sync", "syncfs", "unlink", "unlinkat", "rename", "renameat",
    "renameat2", "mkdir", "mkdirat", "rmdir", "symlink", "symlinkat", "link", "linkat",
    "sendmsg", "sendto", "sendmmsg", "clone", "clone3", "fork", "vfork", "chdir", "fchdir",
)

# Enumerating more states than this at one point means the scenario is too big to check.
MAX_STATES_PER_POINT = 200_000


def strace_command(trace_path):
    """The command prefix that records what follows it into `trace_path`."""
    return ["strace", "-f", "-qq", "-xx", "-s", "1048576", "-o", trace_path,
            "-e", "trace=" + ",".join(TRACED)]


# ---- reading strace's lines ----

_LINE = re.compile(r"^(\d+) +(.*)$")
_CALL = re.compile(r"^(\w+)\((.*)$", re.S)
_RESUMED = re.compile(r"^<\.\.\. (\w+) resumed>(.*)$", re.S)
_RESULT = re.compile(r"^(.*)\) += (-?\d+|0x[0-9a-f]+|\?)(?: (\w+).*)?$", re.S)
_STRING = re.compile(r'"((?:\\x[0-9a-f]{2})*)"(\.\.\.)?')


def _unhex(text):
    return bytes.fromhex(text.replace("\\x", ""))


def split_args(text):
    """Top-level arguments of a call as strace prints them."""
    args, depth, start, quoted, i = [], 0, 0, False, 0
    while i < len(text):
        c = text[i]
        if quoted:
            if c == "\\":
                i += 1
            elif c == '"':
                quoted = False
        elif c == '"':
            quoted = True
        elif c in "[{(":
            depth += 1
        elif c in "]})":
            depth -= 1
        elif c == "," and depth == 0:
            args.append(text[start:i].strip())
            start = i + 1
        i += 1
    if text[start:].strip():
        args.append(text[start:].strip())
    return args


def string_arg(arg):
    m = _STRING.fullmatch(arg)
    if not m:
        raise ValueError(f"not a string argument: {arg[:80]}")
    if m.group(2):
        raise ValueError("strace cut a string short: raise its -s")
    return _unhex(m.group(1))


def all_strings(text):
    """Every string in `text`, joined: what a writev or sendmsg sent."""
    out = []
    for m in _STRING.finditer(text):
        if m.group(2):
            raise ValueError("strace cut a string short: raise its -s")
        out.append(_unhex(m.group(1)))
    return b"".join(out)


class Call:
    """One system call: its name, argument text, result and the pid that made it; `entry`
    is True for the event at its entry (printed before other threads' calls intervened), and
    `resumed` for the return of a call that gave such an event."""

    def __init__(self, pid, name, args, result, errno, entry, resumed=False):
        self.pid, self.name, self.args, self.result, self.errno = pid, name, args, result, errno
        self.entry, self.resumed = entry, resumed

    def ok(self):
        return self.result is not None and self.result != "?" and not self.result.startswith("-")

    def value(self):
        return int(self.result, 0)

    def __repr__(self):
        return f"{self.pid} {self.name}({self.args[:120]}) = {self.result}"


def read_calls(trace_path):
    """The calls in the order strace saw them: an interrupted call gives an entry event where it
    began (args only) and a full one where it returned."""
    pending = {}
    with open(trace_path, encoding="ascii", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            m = _LINE.match(line)
            if not m:
                continue
            pid, rest = int(m.group(1)), m.group(2)
            if rest.startswith(("---", "+++")):
                continue
            r = _RESUMED.match(rest)
            resumed = r is not None
            if r:
                name, head = pending.pop(pid, (r.group(1), ""))
                text = head + r.group(2)
            else:
                c = _CALL.match(rest)
                if not c:
                    continue
                name, text = c.group(1), c.group(2)
                if text.endswith(" <unfinished ...>"):
                    head = text[: -len(" <unfinished ...>")]
                    pending[pid] = (name, head)
                    yield Call(pid, name, head, None, None, True)
                    continue
            res = _RESULT.match(text)
            if not res:
                continue
            yield Call(pid, name, res.group(1), res.group(2), res.group(3), False, resumed)


# ---- the model ----

class Inode:
    _ids = itertools.count(1)

    def __init__(self, is_dir=False, data=b""):
        self.id = next(Inode._ids)
        self.is_dir = is_dir
        self.durable = bytes(data)
        self.live = bytearray(data)
        self.pending = []  # ("w", offset, bytes) or ("t", size), since the last sync

    def write(self, offset, data):
        if offset > len(self.live):
            self.live.extend(bytes(offset - len(self.live)))
        self.live[offset:offset + len(data)] = data
        self.pending.append(("w", offset, bytes(data)))

    def truncate(self, size):
        if size < len(self.live):
            del self.live[size:]
        else:
            self.live.extend(bytes(size - len(self.live)))
        self.pending.append(("t", size))

    def sync(self, upto=None):
        """Makes the pending changes durable: all of them, or the first `upto` (those made
        before a sync that other threads' writes overlapped began)."""
        if upto is None or upto >= len(self.pending):
            self.durable = bytes(self.live)
            self.pending = []
        else:
            self.durable = _apply(self.durable, self.pending[:upto])
            self.pending = self.pending[upto:]

    def variants(self):
        """Every content a power loss may leave of this file, each once."""
        if not self.pending:
            return [self.durable]
        pieces = []  # (op index, block, op) in program order
        truncs = []
        for i, op in enumerate(self.pending):
            if op[0] == "t":
                truncs.append(i)
                continue
            _, offset, data = op
            pos = 0
            while pos < len(data) or (pos == 0 and not data):
                block = (offset + pos) // BLOCK
                end = min(len(data), (block + 1) * BLOCK - offset)
                pieces.append((i, block, ("w", offset + pos, data[pos:end])))
                if end == pos:
                    break
                pos = end
        blocks = {}
        for i, block, op in pieces:
            blocks.setdefault(block, []).append((i, op))
        order = sorted(blocks)
        count = 2 ** len(truncs)
        for b in order:
            count *= len(blocks[b]) + 1
        if count > MAX_STATES_PER_POINT:
            raise RuntimeError(f"{count} contents of one file at one point: too many to check")
        seen = {}
        for kept_truncs in itertools.product((False, True), repeat=len(truncs)):
            chosen_truncs = {t for t, keep in zip(truncs, kept_truncs) if keep}
            for prefix in itertools.product(*(range(len(blocks[b]) + 1) for b in order)):
                ops = [(i, op) for b, n in zip(order, prefix) for i, op in blocks[b][:n]]
                ops += [(t, self.pending[t]) for t in chosen_truncs]
                ops.sort(key=lambda p: p[0])
                data = _apply(self.durable, [op for _, op in ops])
                seen.setdefault(hashlib.sha1(data).digest(), data)
        return list(seen.values())


def _apply(data, ops):
    """`data` with the writes and truncations `ops` done to it, in order."""
    data = bytearray(data)
    for op in ops:
        if op[0] == "t":
            size = op[1]
            if size < len(data):
                del data[size:]
            else:
                data.extend(bytes(size - len(data)))
        else:
            _, offset, chunk = op
            if offset > len(data):
                data.extend(bytes(offset - len(data)))
            data[offset:offset + len(chunk)] = chunk
    return bytes(data)


class OpenFile:
    """An open file description: shared by dup and fork, with its own offset."""

    def __init__(self, path, inode, append=False):
        self.path, self.inode, self.append, self.offset = path, inode, append, 0


def _flags(text):
    return set(text.split("|"))


class Model:
    """Replays calls on the files under `roots` (absolute directories). `existing` is what is
    there before the program starts (path: bytes, or None for a directory), taken as durable.
    `markers` names events by the bytes a peer receives."""

    def __init__(self, roots, existing=None, markers=None, cwd=None):
        self.roots = [os.path.normpath(r) for r in roots]
        self.cwd = cwd or os.getcwd()  # the program's, when it started
        self.markers = dict(markers or {})
        self.live = {r: Inode(is_dir=True) for r in self.roots}  # path: inode
        for path, data in sorted((existing or {}).items()):
            self.live[path] = Inode(is_dir=data is None, data=data or b"")
        self.durable = dict(self.live)
        self.dir_pending = []  # (parent dirs, op text, apply(entries))
        self.tables = {}       # pid: {fd: OpenFile or None}; threads share one
        self.parents = {}      # child pid: (parent pid, shares the table)
        self.cwds = {}         # pid: working directory
        self.acked = []        # names of the markers seen, in order
        self.points = []       # (fs version, acked count, description of the op)
        self.version = 0
        self.snapshots = {}    # fs version: (durable entries, dir ops, {inode: variants})
        self.changed_outside = []  # operations on tracked paths that the model cannot follow
        self.syncing = {}      # pid: what was pending when its interrupted sync began
        self._snapshot()

    # -- paths --

    def tracked(self, path):
        return any(path == r or path.startswith(r + "/") for r in self.roots)

    def _resolve(self, pid, dirfd, path):
        if path.startswith("/"):
            return os.path.normpath(path)
        if dirfd in ("AT_FDCWD", None):
            base = self._cwd(pid)
        else:
            f = self._table(pid).get(int(dirfd))
            base = f.path if f else self.cwd
        return os.path.normpath(os.path.join(base, path))

    def _cwd(self, pid):
        if pid not in self.cwds:
            parent = self.parents.get(pid)
            self.cwds[pid] = self._cwd(parent[0]) if parent else self.cwd
        return self.cwds[pid]

    def _table(self, pid):
        if pid not in self.tables:
            parent = self.parents.get(pid)
            if parent is None or parent[0] not in self.tables:
                self.tables[pid] = {}
            elif parent[1]:
                self.tables[pid] = self.tables[parent[0]]
            else:
                self.tables[pid] = dict(self.tables[parent[0]])
        return self.tables[pid]

    # -- recording what changed --

    def _changed(self, what):
        self.version += 1
        self.points.append((self.version, len(self.acked), what))
        self._snapshot()

    def _snapshot(self):
        inodes = {}
        for ino in set(self.live.values()) | set(self.durable.values()) | {
                i for _, _, _, ins in self.dir_pending for i in ins}:
            if not ino.is_dir:
                inodes[ino.id] = (ino, tuple(ino.pending), ino.durable)
        self.snapshots[self.version] = (dict(self.durable), list(self.dir_pending),
                                        {k: v for k, v in inodes.items()})

    def _dir_op(self, dirs, what, apply, inodes=()):
        apply(self.live)
        self.dir_pending.append((frozenset(dirs), what, apply, tuple(inodes)))
        self._changed(what)

    def _sync_dir(self, path, only=None):
        kept = []
        for op in self.dir_pending:
            if path in op[0] and (only is None or id(op) in only):
                op[2](self.durable)
            else:
                kept.append(op)
        self.dir_pending = kept

    # -- replay --

    def prepare(self, calls):
        """First pass: which pid each new process or thread came from."""
        calls = list(calls)
        for c in calls:
            if c.name in ("clone", "clone3", "fork", "vfork") and c.ok() and c.value() > 0:
                shares = "CLONE_FILES" in c.args or "CLONE_THREAD" in c.args
                self.parents[c.value()] = (c.pid, shares)
        return calls

    def replay(self, trace_path):
        for c in self.prepare(read_calls(trace_path)):
            self.step(c)
        return self

    def _peer_write(self, data):
        for name, marker in self.markers.items():
            if name not in self.acked and marker in data:
                self.acked.append(name)
                self.points.append((self.version, len(self.acked), f"acknowledged {name}"))

    def step(self, c):
        table = self._table(c.pid)
        name = c.name
        if name in ("write", "writev", "sendmsg", "sendto", "sendmmsg", "pwrite64", "pwritev",
                    "pwritev2"):
            args = split_args(c.args)
            f = table.get(int(args[0])) if args and args[0].isdigit() else None
            if f is None or f.inode is None:
                # The peer may read the bytes from the call's entry on; for an interrupted call
                # that is its entry event, and the second look at its return finds nothing new.
                self._peer_write(all_strings(c.args))
                return
            if c.entry or not c.ok():
                return
            written = c.value()
            if name in ("write", "pwrite64"):
                data = string_arg(args[1])[:written]
                offset = int(args[3]) if name == "pwrite64" else None
            else:
                data = all_strings(args[1])[:written]
                offset = int(args[3]) if name != "writev" else None
            if offset is None:
                offset = len(f.inode.live) if f.append else f.offset
                f.offset = offset + len(data)
            f.inode.write(offset, data)
            self._changed(f"{name} {len(data)} bytes at {offset} of {f.path}")
            return
        if name == "close":
            # The number is free from the call's entry: another thread's open may return it
            # before strace prints this call's return, and must not lose its file to it.
            if not c.resumed:
                table.pop(int(split_args(c.args)[0]), None)
            return
        if name in ("fsync", "fdatasync") and c.entry:
            # A sync promises what was done before it began; what other threads do while it
            # runs may or may not be covered.
            f = table.get(int(split_args(c.args)[0]))
            if f is not None and f.inode is not None:
                self.syncing[c.pid] = ({id(op) for op in self.dir_pending} if f.inode.is_dir
                                       else len(f.inode.pending))
            return
        if c.entry:
            return
        if name in ("clone", "clone3", "fork", "vfork"):
            return
        args = split_args(c.args)
        if name in ("open", "openat", "creat"):
            if not c.ok():
                return
            if name == "openat":
                dirfd, path_arg, rest = args[0], args[1], args[2:]
            else:
                dirfd, path_arg, rest = None, args[0], args[1:]
            path = self._resolve(c.pid, dirfd, string_arg(path_arg).decode("utf-8", "replace"))
            flags = _flags(rest[0]) if name != "creat" else {"O_CREAT", "O_WRONLY", "O_TRUNC"}
            fd = c.value()
            if not self.tracked(path):
                table[fd] = OpenFile(path, None)
                return
            inode = self.live.get(path)
            if inode is None:
                if "O_CREAT" not in flags:
                    self.changed_outside.append(f"opened {path}, which the model does not know")
                    table[fd] = OpenFile(path, None)
                    return
                inode = Inode()
                parent = os.path.dirname(path)

                def create(entries, path=path, inode=inode):
                    entries[path] = inode
                self._dir_op({parent}, f"create {path}", create, (inode,))
            elif "O_TRUNC" in flags and not inode.is_dir and inode.live:
                inode.truncate(0)
                self._changed(f"truncate {path} to 0 (O_TRUNC)")
            table[fd] = OpenFile(path, inode, append="O_APPEND" in flags)
            return
        if name in ("dup", "dup2", "dup3"):
            if c.ok():
                table[c.value()] = table.get(int(args[0]))
            return
        if name == "fcntl":
            if c.ok() and args[1].startswith("F_DUPFD"):
                table[c.value()] = table.get(int(args[0]))
            return
        if name in ("chdir", "fchdir"):
            if c.ok():
                if name == "chdir":
                    self.cwds[c.pid] = self._resolve(c.pid, None, string_arg(args[0]).decode())
                elif table.get(int(args[0])) is not None:
                    self.cwds[c.pid] = table[int(args[0])].path
            return
        if name == "lseek":
            f = table.get(int(args[0]))
            if c.ok() and f is not None:
                f.offset = c.value()
            return
        if not c.ok():
            return
        if name in ("fsync", "fdatasync"):
            f = table.get(int(args[0]))
            began = self.syncing.pop(c.pid, None) if c.resumed else None
            if f is None or f.inode is None:
                return
            if f.inode.is_dir:
                self._sync_dir(f.path, began)
            else:
                f.inode.sync(began)
            self._changed(f"{name} {f.path}")
            return
        if name in ("sync", "syncfs"):
            for ino in set(self.live.values()):
                if not ino.is_dir:
                    ino.sync()
            for d in list(self.live):
                if self.live[d].is_dir:
                    self._sync_dir(d)
            self._changed(name)
            return
        if name in ("ftruncate", "truncate"):
            if name == "ftruncate":
                f = table.get(int(args[0]))
                inode, path = (f.inode, f.path) if f else (None, None)
            else:
                path = self._resolve(c.pid, None, string_arg(args[0]).decode())
                inode = self.live.get(path)
            if inode is not None:
                inode.truncate(int(args[1]))
                self._changed(f"truncate {path} to {args[1]}")
            return
        if name in ("unlink", "unlinkat", "rmdir"):
            if name == "unlinkat":
                path = self._resolve(c.pid, args[0], string_arg(args[1]).decode())
            else:
                path = self._resolve(c.pid, None, string_arg(args[0]).decode())
            if not self.tracked(path):
                return

            def remove(entries, path=path):
                entries.pop(path, None)
            self._dir_op({os.path.dirname(path)}, f"remove {path}", remove)
            return
        if name in ("rename", "renameat", "renameat2"):
            if name == "rename":
                old = self._resolve(c.pid, None, string_arg(args[0]).decode())
                new = self._resolve(c.pid, None, string_arg(args[1]).decode())
            else:
                old = self._resolve(c.pid, args[0], string_arg(args[1]).decode())
                new = self._resolve(c.pid, args[2], string_arg(args[3]).decode())
            if not (self.tracked(old) or self.tracked(new)):
                return
            if not (self.tracked(old) and self.tracked(new)):
                self.changed_outside.append(f"rename {old} -> {new} crosses the tracked roots")
                return

            def rename(entries, old=old, new=new):
                if old not in entries:
                    return
                moved = {p: i for p, i in entries.items()
                         if p == old or p.startswith(old + "/")}
                for p in moved:
                    del entries[p]
                for p in [p for p in entries if p == new or p.startswith(new + "/")]:
                    del entries[p]
                for p, i in moved.items():
                    entries[new + p[len(old):]] = i
            self._dir_op({os.path.dirname(old), os.path.dirname(new)}, f"rename {old} -> {new}",
                         rename)
            for f in [f for t in self.tables.values() for f in t.values() if f]:
                if f.path == old:
                    f.path = new
            return
        if name in ("mkdir", "mkdirat"):
            path = self._resolve(c.pid, args[0] if name == "mkdirat" else None,
                                 string_arg(args[1 if name == "mkdirat" else 0]).decode())
            if not self.tracked(path):
                return
            inode = Inode(is_dir=True)

            def mkdir(entries, path=path, inode=inode):
                entries[path] = inode
            self._dir_op({os.path.dirname(path)}, f"mkdir {path}", mkdir)
            return
        if name in ("symlink", "symlinkat", "link", "linkat"):
            target_arg = args[-1]
            dirfd = args[-2] if name in ("symlinkat", "linkat") else None
            path = self._resolve(c.pid, dirfd, string_arg(target_arg).decode())
            if not self.tracked(path):
                return
            if name.startswith("link"):
                self.changed_outside.append(f"hard link {path}")
                return
            inode = Inode(data=b"symlink:" + string_arg(args[0]))

            def link(entries, path=path, inode=inode):
                entries[path] = inode
            self._dir_op({os.path.dirname(path)}, f"symlink {path}", link, (inode,))
            return

    # -- states --

    def states_at(self, version, relevant=None):
        """Every state the disk may hold after the change numbered `version`: dicts of
        path: bytes (None for a directory), each once. A file for which `relevant(path)` is
        false is not read by the caller: it is there or not as its entry says, with the content
        it had at its last sync, so that its contents are not enumerated for nothing."""
        durable, dir_ops, inodes = self.snapshots[version]
        if 2 ** len(dir_ops) > MAX_STATES_PER_POINT:
            raise RuntimeError(f"{len(dir_ops)} directory operations pending at one point")
        variants = {}
        seen = set()
        for keep in itertools.product((False, True), repeat=len(dir_ops)):
            entries = dict(durable)
            for kept, op in zip(keep, dir_ops):
                if kept:
                    op[2](entries)
            # An entry whose directory is not there is not there either.
            entries = {p: i for p, i in entries.items()
                       if p not in self.roots and self._reachable(p, entries)}
            files = sorted((p, i) for p, i in entries.items())
            choices = []
            for p, ino in files:
                if ino.is_dir:
                    choices.append([(p, None)])
                    continue
                if relevant is not None and not relevant(p):
                    _, _, base = inodes.get(ino.id, (ino, (), ino.durable))
                    choices.append([(p, base)])
                    continue
                if ino.id not in variants:
                    _, pending, base = inodes.get(ino.id, (ino, (), ino.durable))
                    shadow = Inode(data=base)
                    shadow.pending = list(pending)
                    variants[ino.id] = shadow.variants()
                choices.append([(p, v) for v in variants[ino.id]])
            total = 1
            for ch in choices:
                total *= len(ch)
            if total > MAX_STATES_PER_POINT:
                raise RuntimeError(f"{total} states at one point: too many to check")
            for combo in itertools.product(*choices):
                key = tuple((p, None if v is None else hashlib.sha1(v).digest()) for p, v in combo)
                if key in seen:
                    continue
                seen.add(key)
                yield key, dict(combo)

    def _reachable(self, path, entries):
        parent = os.path.dirname(path)
        while parent not in self.roots:
            ino = entries.get(parent)
            if ino is None or not ino.is_dir:
                return False
            parent = os.path.dirname(parent)
        return True

    def live_files(self):
        """The files as the program left them: path: bytes (None for a directory)."""
        return {p: (None if i.is_dir else bytes(i.live)) for p, i in self.live.items()
                if p not in self.roots}

    def crash_points(self):
        """(fs version, names acknowledged by then, what changed) for each version. The
        acknowledgements are those seen before the next change: the most that any state of
        that version must hold."""
        required, what = {0: 0}, {0: "start"}
        for version, acked, desc in self.points:
            required[version] = max(required.get(version, 0), acked)
            what.setdefault(version, desc)
        return [(v, tuple(self.acked[:required[v]]), what[v]) for v in sorted(required)]


def existing_files(roots):
    """What is under `roots` now, for a Model: path: bytes, None for a directory."""
    found = {}
    for root in roots:
        for directory, dirs, files in os.walk(root):
            for d in dirs:
                found[os.path.join(directory, d)] = None
            for f in files:
                path = os.path.join(directory, f)
                if os.path.islink(path):
                    found[path] = b"symlink:" + os.readlink(path).encode()
                else:
                    with open(path, "rb") as fh:
                        found[path] = fh.read()
    return found


def materialize(state, root, target):
    """Writes the files of `state` under `root` into the directory `target`."""
    for path, data in sorted(state.items(), key=lambda kv: kv[0].count("/")):
        rel = os.path.relpath(path, root)
        if rel.startswith(".."):
            continue
        out = os.path.join(target, rel)
        if data is None:
            os.makedirs(out, exist_ok=True)
        else:
            os.makedirs(os.path.dirname(out), exist_ok=True)
            with open(out, "wb") as f:
                f.write(data)
