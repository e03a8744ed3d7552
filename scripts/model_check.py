#!/usr/bin/env python3
"""Model-based random test of the mounted drive.

Each sequence starts a fresh drive (broker, daemon, account, mount; see drill.py) whose broker is
seeded with a small tree, and a plain folder on the local disk holding the same tree. A seeded
random sequence of file operations is applied to both in lockstep: open and create with several
handles open at once, write and pwrite (also past the end), read and pread, lseek, ftruncate and
truncate up and down, fstat and stat, reads and writes through a shared mapping, fsync, close,
rename (over existing files, of open files, of folders), unlink (also of open files), mkdir, rmdir,
directory listings, whole-file reads, and the editor's safe save (write a temporary file, fsync,
rename it over the original); symbolic links (symlink, readlink, lstat, and renames, unlinks and
follows of them); and, in a folder kept on this device only ("k", marked before the first
operation), hard links and pipes. Every return value, errno, byte read, size and listing must be
the same on both sides. At the end of a sequence all handles are closed, the drive must reach
"saved", the mount's tree (names, kinds, SHA-256 of every file, link targets) must equal the
local folder, and so must the broker's, less what stays on this device: links, pipes, files with
several names and everything in a folder marked local-only.

A rename into the local-only folder of something whose content is not all on this device is
refused with EXDEV (mv copies instead): the mount's side then reads what it moves, as mv's copy
would, and renames again.

A finding is shrunk: the sequence is replayed on a fresh drive each time, cut after the failing
operation and reduced by delta debugging, and the shortest sequence that still fails the same way
is printed, with a JSON file for --replay.

Usage: model_check.py <build-dir> [--seconds N] [--seed S] [--sequences K] [--no-open-unlink]
                      [--shrink-seconds N] [--replay FILE]
"""

import argparse
import errno
import hashlib
import json
import mmap
import os
import pickle
import random
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from drill import Drive, Finding, say  # noqa: E402

KiB = 1024
MAX_SIZE = 256 * KiB    # no operation makes a file larger than this
HANDLES = 6             # handle slots h0..h5
MAX_FOLDERS = 6
OP_TIMEOUT = 60         # an operation that takes longer is a hang: the daemon is killed
FILE_NAMES = ("a", "b", "c.txt", "doc.md", "data.bin")
FOLDER_NAMES = ("d", "e")
KEPT = "k"              # the folder marked local-only before the first operation
LINK_TARGETS = ("a", "b", "c.txt", "../a", "../doc.md", "d", "../d", "missing", "d/b")
LOCAL_ONLY = "user.korvane.local-only"

ACCESS = {"O_RDONLY": os.O_RDONLY, "O_WRONLY": os.O_WRONLY, "O_RDWR": os.O_RDWR}
FLAGS = {"O_CREAT": os.O_CREAT, "O_EXCL": os.O_EXCL, "O_TRUNC": os.O_TRUNC, "O_APPEND": os.O_APPEND}
WHENCE = {"SEEK_SET": os.SEEK_SET, "SEEK_CUR": os.SEEK_CUR, "SEEK_END": os.SEEK_END}


def payload(seed, n):
    return random.Random(seed).randbytes(n)


def digest(data):
    return hashlib.sha256(data).hexdigest()


def join(folder, name):
    return name if folder == "" else folder + "/" + name


def errname(e):
    return errno.errorcode.get(e.errno, str(e.errno))


def describe(op):
    k = op["op"]
    h = "h%d" % op["h"] if "h" in op else ""
    if k == "open":
        return "open %s %s %s" % (h, op["path"], "|".join(op["flags"]))
    if k in ("close", "fstat", "fsync"):
        return "%s %s" % (k, h)
    if k == "write":
        return "write %s len=%d" % (h, op["n"])
    if k == "read":
        return "read %s len=%d" % (h, op["n"])
    if k in ("pwrite", "pread", "mmap-read"):
        return "%s %s off=%d len=%d" % (k, h, op["off"], op["n"])
    if k == "mmap-write":
        return "mmap-write %s off=%d len=%d%s" % (h, op["off"], op["n"], " msync" if op["sync"] else "")
    if k == "lseek":
        return "lseek %s %d %s" % (h, op["off"], op["whence"])
    if k == "ftruncate":
        return "ftruncate %s %d" % (h, op["size"])
    if k == "truncate":
        return "truncate %s %d" % (op["path"], op["size"])
    if k == "rename":
        return "rename %s -> %s" % (op["path"], op["dst"])
    if k == "safe-save":
        return "safe-save %s via %s len=%d (open, write, fsync, close, rename)" % (op["path"], op["tmp"], op["n"])
    if k == "symlink":
        return "symlink %s -> %s" % (op["path"], op["target"])
    if k == "link":
        return "link %s as %s" % (op["path"], op["dst"])
    return "%s %s" % (k, op["path"])


def show(result):
    """A result, short enough for a report line (bytes by length and hash)."""
    if isinstance(result, bytes):
        return "%d bytes sha256 %s" % (len(result), digest(result)[:16])
    if isinstance(result, tuple):
        return "(" + ", ".join(show(r) for r in result) + ")"
    return repr(result)


def first_difference(a, b):
    if isinstance(a, tuple) and isinstance(b, tuple):
        for x, y in zip(a, b):
            if isinstance(x, bytes) and isinstance(y, bytes) and x != y:
                at = next((i for i in range(min(len(x), len(y))) if x[i] != y[i]), min(len(x), len(y)))
                return "; first differing byte at %d" % at
    return ""


def category(result):
    """What kind of answer a result is, for telling one finding from another while shrinking."""
    if isinstance(result, tuple) and result and result[0] == "err":
        return result[-1]
    if isinstance(result, tuple) and result and result[0] == "signal":
        return result[1]
    return "ok"


def in_child(work):
    """Runs work() in a forked child and returns its result: a mapping that meets a failing page
    kills the process with SIGBUS, which must end that child and not the test."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            try:
                data = pickle.dumps(work())
            except OSError as e:
                data = pickle.dumps(("err", errname(e)))
            view = memoryview(data)
            while view:
                view = view[os.write(w, view):]
        finally:
            os._exit(0)
    os.close(w)
    chunks = []
    while True:
        chunk = os.read(r, 1 << 16)
        if not chunk:
            break
        chunks.append(chunk)
    os.close(r)
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        return ("signal", signal.Signals(os.WTERMSIG(status)).name)
    return pickle.loads(b"".join(chunks))


class Side:
    """One tree with its handles: the mount or the local folder."""

    def __init__(self, name, root):
        self.name = name
        self.root = root
        self.fds = {}

    def path(self, rel):
        return os.path.join(self.root, rel)

    def close_all(self):
        results = {}
        for slot in sorted(self.fds):
            try:
                os.close(self.fds.pop(slot))
                results[slot] = ("ok",)
            except OSError as e:
                results[slot] = ("err", errname(e))
        return results


def kind_of(st):
    return "dir" if stat.S_ISDIR(st.st_mode) else "file" if stat.S_ISREG(st.st_mode) else "other"


def lkind_of(st):
    if stat.S_ISLNK(st.st_mode):
        return "link"
    if stat.S_ISFIFO(st.st_mode):
        return "fifo"
    return kind_of(st)


def fetch_all(path):
    """Reads every regular file at or below path (what mv's copy would read)."""
    targets = [path] if not os.path.isdir(path) or os.path.islink(path) else []
    if not targets:
        for dirpath, _, filenames in os.walk(path):
            targets += [os.path.join(dirpath, n) for n in filenames]
    for each in targets:
        if os.path.islink(each) or not stat.S_ISREG(os.lstat(each).st_mode):
            continue
        with open(each, "rb") as f:
            while f.read(1 << 20):
                pass


def perform(op, side):
    """Applies one operation to one side and returns what it answered."""
    k = op["op"]
    try:
        if "h" in op and k != "open":
            fd = side.fds.get(op["h"])
            if fd is None:
                return ("no handle",)  # a shrunk sequence dropped the open: skipped on both sides
            if k == "close":
                del side.fds[op["h"]]
                os.close(fd)
                return ("ok",)
            if k == "write":
                return ("ok", os.write(fd, payload(op["data"], op["n"])))
            if k == "pwrite":
                return ("ok", os.pwrite(fd, payload(op["data"], op["n"]), op["off"]))
            if k == "read":
                return ("ok", os.read(fd, op["n"]))
            if k == "pread":
                return ("ok", os.pread(fd, op["n"], op["off"]))
            if k == "lseek":
                return ("ok", os.lseek(fd, op["off"], WHENCE[op["whence"]]))
            if k == "ftruncate":
                os.ftruncate(fd, op["size"])
                return ("ok",)
            if k == "fstat":
                st = os.fstat(fd)
                return ("ok", kind_of(st), st.st_size)
            if k == "fsync":
                os.fsync(fd)
                return ("ok",)
            if k in ("mmap-read", "mmap-write"):
                return in_child(lambda: mapped(fd, op))
            raise ValueError("unknown operation %r" % k)
        if k == "open":
            old = side.fds.pop(op["h"], None)
            if old is not None:
                os.close(old)
            flags = 0
            for name in op["flags"]:
                flags |= ACCESS.get(name, 0) | FLAGS.get(name, 0)
            # Without waiting for a writer of a pipe; nothing else minds the flag.
            fd = os.open(side.path(op["path"]), flags | os.O_NONBLOCK, 0o644)
            kind = kind_of(os.fstat(fd))
            if kind != "file":
                os.close(fd)  # handles hold files only; a folder opened for reading is closed again
            else:
                side.fds[op["h"]] = fd
            return ("ok", kind)
        if k == "truncate":
            os.truncate(side.path(op["path"]), op["size"])
            return ("ok",)
        if k == "stat":
            st = os.stat(side.path(op["path"]))
            return ("ok", kind_of(st), st.st_size if stat.S_ISREG(st.st_mode) else None)
        if k == "rename":
            try:
                os.rename(side.path(op["path"]), side.path(op["dst"]))
            except OSError as e:
                if e.errno != errno.EXDEV or side.name != "mount":
                    raise
                # Into the local-only folder only once all of it is here (see the top).
                fetch_all(side.path(op["path"]))
                os.rename(side.path(op["path"]), side.path(op["dst"]))
            return ("ok",)
        if k == "symlink":
            os.symlink(op["target"], side.path(op["path"]))
            return ("ok",)
        if k == "readlink":
            return ("ok", os.readlink(side.path(op["path"])))
        if k == "lstat":
            st = os.lstat(side.path(op["path"]))
            kind = lkind_of(st)
            return ("ok", kind, st.st_size if kind in ("file", "link") else None, st.st_nlink if kind == "file" else None)
        if k == "link":
            os.link(side.path(op["path"]), side.path(op["dst"]))
            return ("ok",)
        if k == "mkfifo":
            os.mkfifo(side.path(op["path"]), 0o644)
            return ("ok",)
        if k == "unlink":
            os.unlink(side.path(op["path"]))
            return ("ok",)
        if k == "mkdir":
            os.mkdir(side.path(op["path"]), 0o755)
            return ("ok",)
        if k == "rmdir":
            os.rmdir(side.path(op["path"]))
            return ("ok",)
        if k == "listdir":
            return ("ok", tuple(sorted(os.listdir(side.path(op["path"])))))
        if k == "readfile":
            step = "open"
            try:
                fd = os.open(side.path(op["path"]), os.O_RDONLY | os.O_NONBLOCK)
                try:
                    step, chunks = "read", []
                    while True:
                        chunk = os.read(fd, 64 * KiB)
                        if not chunk:
                            break
                        chunks.append(chunk)
                finally:
                    step = "close"
                    os.close(fd)
                return ("ok", b"".join(chunks))
            except OSError as e:
                return ("err", step, errname(e))
        if k == "safe-save":
            step = "open"
            try:
                fd = os.open(side.path(op["tmp"]), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
                try:
                    step = "write"
                    data = memoryview(payload(op["data"], op["n"]))
                    while data:
                        data = data[os.write(fd, data):]
                    step = "fsync"
                    os.fsync(fd)
                finally:
                    step = "close" if step == "fsync" else step
                    os.close(fd)
                step = "rename"
                os.rename(side.path(op["tmp"]), side.path(op["path"]))
                return ("ok",)
            except OSError as e:
                return ("err", step, errname(e))
        raise ValueError("unknown operation %r" % k)
    except OSError as e:
        return ("err", errname(e))


def mapped(fd, op):
    """Maps the whole file shared; an empty file is not mapped (on either side)."""
    size = os.fstat(fd).st_size
    if size == 0:
        return ("ok", "empty file, not mapped")
    write = op["op"] == "mmap-write"
    with mmap.mmap(fd, size, mmap.MAP_SHARED,
                   mmap.PROT_READ | (mmap.PROT_WRITE if write else 0)) as m:
        off = op["off"] % size
        n = min(op["n"], size - off)
        if not write:
            return ("ok", size, m[off:off + n])
        m[off:off + n] = payload(op["data"], n)
        if op["sync"]:
            m.flush()
        return ("ok", size, n)


class Generator:
    """Picks the next operation from the local folder's state, so that a seed gives the same
    sequence whatever the mount answers."""

    def __init__(self, rng, local, open_unlink):
        self.rng = rng
        self.local = local
        self.open_unlink = open_unlink
        self.access = {}  # slot -> the access mode it was opened with
        self.kept = {KEPT}  # where the folders marked local-only are now

    def scan(self):
        files, folders, links = [], [""], []
        for dirpath, dirnames, filenames in os.walk(self.local.root):
            rel = os.path.relpath(dirpath, self.local.root)
            rel = "" if rel == "." else rel
            for n in list(dirnames):
                if os.path.islink(os.path.join(dirpath, n)):
                    links.append(join(rel, n))  # a link to a folder: not walked into
                    dirnames.remove(n)
            folders += [join(rel, n) for n in dirnames]
            for n in filenames:
                (links if os.path.islink(os.path.join(dirpath, n)) else files).append(join(rel, n))
        # Links count as names like files: renamed, unlinked, opened (and so followed).
        self.files, self.folders, self.links = sorted(files + links), sorted(folders), sorted(links)

    def in_kept(self, rel):
        return any(rel == r or rel.startswith(r + "/") for r in self.kept)

    def kept_folders(self):
        return [f for f in self.folders if self.in_kept(f)]

    def after(self, op, result):
        """Follows the marked folders through what the local side did."""
        if result[0] != "ok":
            return
        if op["op"] == "rmdir":
            self.kept.discard(op["path"])
        if op["op"] == "rename" and op["path"] != op["dst"]:
            src, dst = op["path"], op["dst"]
            self.kept.discard(dst)  # an empty folder replaced: the mark went with it
            self.kept = {dst + r[len(src):] if r == src or r.startswith(src + "/") else r for r in self.kept}

    def open_inodes(self):
        found = set()
        for fd in self.local.fds.values():
            st = os.fstat(fd)
            found.add((st.st_dev, st.st_ino))
        return found

    def is_open(self, rel):
        try:
            st = os.stat(self.local.path(rel))
        except OSError:
            return False
        return (st.st_dev, st.st_ino) in self.open_inodes()

    def size_of(self, slot):
        return os.fstat(self.local.fds[slot]).st_size

    def length(self):
        r = self.rng.random()
        if r < 0.5:
            return self.rng.randint(1, 8 * KiB)
        if r < 0.85:
            return self.rng.randint(8 * KiB, 64 * KiB)
        return self.rng.randint(64 * KiB, 160 * KiB)

    def new_size(self, current):
        r = self.rng.random()
        if r < 0.15:
            return 0
        if r < 0.5:
            return self.rng.randint(0, current)  # down
        return min(MAX_SIZE, current + self.rng.randint(1, 64 * KiB))  # up

    def any_path(self, kinds=FILE_NAMES):
        folder = self.rng.choice(self.folders)
        r = self.rng.random()
        if r < 0.03 and self.files:
            folder = self.rng.choice(self.files)        # a file as a folder: ENOTDIR
        elif r < 0.06:
            folder = join(folder, "missing")            # ENOENT
        return join(folder, self.rng.choice(kinds))

    def closed_name(self, folder, base):
        """A name in folder that no handle holds open: base, or base with a number."""
        for number in range(HANDLES + 1):
            rel = join(folder, base if number == 0 else "%s%d" % (base, number))
            if not self.is_open(rel):
                return rel
        raise AssertionError("more open files than handles")

    def existing_file(self, closed_only=False):
        files = [f for f in self.files if not (closed_only and self.is_open(f))]
        if files and self.rng.random() < 0.9:
            return self.rng.choice(files)
        return self.any_path()

    WEIGHTS = (("open", 12), ("close", 6), ("write", 6), ("pwrite", 10), ("read", 5), ("pread", 8),
               ("lseek", 2), ("ftruncate", 4), ("truncate", 3), ("fstat", 4), ("stat", 3),
               ("mmap-read", 3), ("mmap-write", 4), ("fsync", 3), ("rename", 7), ("unlink", 4),
               ("mkdir", 3), ("rmdir", 3), ("listdir", 3), ("readfile", 3), ("safe-save", 3),
               ("symlink", 4), ("readlink", 2), ("lstat", 3), ("link", 3), ("mkfifo", 2))
    HANDLE_OPS = {"close", "write", "pwrite", "read", "pread", "lseek", "ftruncate", "fstat", "mmap-read",
                  "mmap-write", "fsync"}

    def next(self):
        rng = self.rng
        self.scan()
        k = rng.choices([k for k, _ in self.WEIGHTS], [w for _, w in self.WEIGHTS])[0]
        if k in self.HANDLE_OPS and not self.local.fds:
            k = "open"
        if k == "open" and len(self.local.fds) == HANDLES:
            k = "close"
        if k == "mkdir" and len(self.folders) > MAX_FOLDERS:
            k = "rmdir"
        if k in ("link", "mkfifo") and not self.kept_folders():
            k = "symlink"
        op = {"op": k}
        if k in self.HANDLE_OPS:
            if k in ("mmap-read", "mmap-write"):
                # Mapped access wants a handle opened read-write; others show the error on both sides.
                rdwr = [s for s, a in sorted(self.access.items()) if a == "O_RDWR" and s in self.local.fds]
                op["h"] = rng.choice(rdwr) if rdwr and rng.random() < 0.9 else rng.choice(sorted(self.local.fds))
            else:
                # Mostly a handle that allows the operation; the others show EBADF or EINVAL on both sides.
                wanted = ("O_WRONLY", "O_RDWR") if k in ("write", "pwrite", "ftruncate") else \
                    ("O_RDONLY", "O_RDWR") if k in ("read", "pread") else tuple(ACCESS)
                fitting = [s for s in sorted(self.local.fds) if self.access.get(s) in wanted]
                op["h"] = rng.choice(fitting) if fitting and rng.random() < 0.9 else \
                    rng.choice(sorted(self.local.fds))
            size = self.size_of(op["h"])
            if k in ("write", "pwrite", "mmap-write"):
                op["n"] = self.length()
                op["data"] = rng.getrandbits(32)
            if k == "write":
                pos = os.lseek(self.local.fds[op["h"]], 0, os.SEEK_CUR)
                op["n"] = max(1, min(op["n"], MAX_SIZE - max(pos, size)))
            if k == "pwrite":
                op["n"] = min(op["n"], MAX_SIZE // 2)
                op["off"] = rng.randint(0, max(0, min(size + 32 * KiB, MAX_SIZE - op["n"])))
            if k in ("read", "pread", "mmap-read"):
                op["n"] = rng.choice((1, 4096, self.length(), MAX_SIZE))
            if k in ("pread", "mmap-read", "mmap-write"):
                op["off"] = rng.randint(0, size + 8 * KiB)
            if k == "mmap-write":
                op["sync"] = rng.random() < 0.5
            if k == "lseek":
                op["whence"] = rng.choice(sorted(WHENCE))
                op["off"] = rng.randint(0, 16 * KiB) if op["whence"] != "SEEK_SET" else rng.randint(0, size + 16 * KiB)
            if k == "ftruncate":
                op["size"] = self.new_size(size)
            if k == "close":
                self.access.pop(op["h"], None)
            return op
        if k == "open":
            op["h"] = min(set(range(HANDLES)) - set(self.local.fds))
            r = rng.random()
            if r < 0.35:
                flags = [rng.choice(("O_WRONLY", "O_RDWR")), "O_CREAT"]
                if rng.random() < 0.5:
                    flags.append("O_TRUNC")
                if rng.random() < 0.2:
                    flags.append("O_EXCL")
                op["path"] = self.any_path() if rng.random() < 0.6 else self.existing_file()
            else:
                access = rng.choices(("O_RDONLY", "O_WRONLY", "O_RDWR"), (3, 2, 5))[0]
                flags = [access]
                if access != "O_RDONLY" and rng.random() < 0.15:
                    flags.append("O_TRUNC")
                if access != "O_RDONLY" and rng.random() < 0.1:
                    flags.append("O_APPEND")
                op["path"] = self.existing_file() if rng.random() < 0.95 else rng.choice(self.folders)
            op["flags"] = flags
            self.access[op["h"]] = flags[0]
            return op
        if k == "truncate":
            op["path"] = self.existing_file()
            try:
                current = os.stat(self.local.path(op["path"])).st_size
            except OSError:
                current = 0
            op["size"] = self.new_size(current)
            return op
        if k in ("stat", "readfile"):
            op["path"] = self.existing_file() if rng.random() < 0.85 else rng.choice(self.folders)
            return op
        if k == "listdir":
            op["path"] = rng.choice(self.folders) if rng.random() < 0.9 else self.existing_file()
            return op
        if k == "unlink":
            r = rng.random()
            op["path"] = self.existing_file(closed_only=not self.open_unlink) if r < 0.92 else \
                rng.choice(self.folders[1:] or [""])
            if not self.open_unlink and self.is_open(op["path"]):
                op["path"] = join(rng.choice(self.folders), "missing")
            return op
        if k == "mkdir":
            shallow = [f for f in self.folders if f.count("/") < 2]
            op["path"] = join(rng.choice(shallow), rng.choice(FOLDER_NAMES)) if rng.random() < 0.85 else \
                self.any_path()
            return op
        if k == "rmdir":
            inner = self.folders[1:]
            op["path"] = rng.choice(inner) if inner and rng.random() < 0.9 else self.existing_file()
            return op
        if k == "rename":
            if rng.random() < 0.75 or len(self.folders) < 2:
                opened = [f for f in self.files if self.is_open(f)]
                op["path"] = rng.choice(opened) if opened and rng.random() < 0.35 else self.existing_file()
                op["dst"] = self.existing_file() if rng.random() < 0.4 else self.any_path()
            else:
                op["path"] = rng.choice(self.folders[1:])
                shallow = [f for f in self.folders if f.count("/") < 2]
                r = rng.random()
                op["dst"] = join(rng.choice(shallow), rng.choice(FOLDER_NAMES)) if r < 0.85 else \
                    self.existing_file()
            if not self.open_unlink and self.is_open(op["dst"]) and op["dst"] != op["path"]:
                op["dst"] = self.closed_name(os.path.dirname(op["dst"]), "moved")
            return op
        if k == "symlink":
            op["path"] = self.any_path() if rng.random() < 0.8 else self.existing_file()
            op["target"] = rng.choice(LINK_TARGETS)
            return op
        if k in ("readlink", "lstat"):
            op["path"] = rng.choice(self.links) if self.links and rng.random() < 0.7 else \
                self.existing_file() if rng.random() < 0.8 else rng.choice(self.folders)
            return op
        if k == "link":
            # Hard links only within local-only folders: elsewhere the drive refuses them (EPERM).
            kept = self.kept_folders()
            sources = [f for f in self.files if self.in_kept(f) and f not in self.links and
                       stat.S_ISREG(os.lstat(self.local.path(f)).st_mode)]
            op["path"] = rng.choice(sources) if sources else join(rng.choice(kept), "missing")
            op["dst"] = join(rng.choice(kept), rng.choice(FILE_NAMES))
            return op
        if k == "mkfifo":
            op["path"] = join(rng.choice(self.kept_folders()), rng.choice(FILE_NAMES))
            return op
        if k == "safe-save":
            target = self.existing_file(closed_only=not self.open_unlink)
            if not self.open_unlink and self.is_open(target):
                target = self.closed_name(os.path.dirname(target), "saved")
            op["path"] = target
            op["tmp"] = join(os.path.dirname(target), ".%s.tmp" % os.path.basename(target))
            op["n"] = self.length()
            op["data"] = rng.getrandbits(32)
            return op
        raise AssertionError(k)


class Watchdog(threading.Thread):
    """Kills the daemon when an operation hangs, so that the operation returns (ENOTCONN) and is
    reported instead of stopping the whole run."""

    def __init__(self):
        super().__init__(daemon=True)
        self.lock = threading.Lock()
        self.started = None
        self.daemon_proc = None
        self.fired = False

    def begin(self, daemon_proc):
        with self.lock:
            self.started, self.daemon_proc, self.fired = time.monotonic(), daemon_proc, False

    def end(self):
        with self.lock:
            self.started = None
            fired, self.fired = self.fired, False
            return fired

    def run(self):
        while True:
            time.sleep(1)
            with self.lock:
                if self.started is not None and not self.fired and time.monotonic() - self.started > OP_TIMEOUT:
                    self.fired = True
                    if self.daemon_proc is not None and self.daemon_proc.poll() is None:
                        self.daemon_proc.kill()


WATCHDOG = Watchdog()


class Outcome:
    def __init__(self):
        self.ops = []          # what ran, in order
        self.skipped = set()   # indices of handle operations whose slot was not open: no-ops
        self.on_removed = 0    # operations on a handle of a file that was unlinked or replaced
        self.failed_at = None  # index of the operation whose answers differed
        self.signature = None  # what kind of finding, to keep shrinking on the same one
        self.details = []
        self.known_gap = None
        self.daemon_log = None
        self.kept = set()      # the folders marked local-only at the end


def tree_of(root, marked=None):
    """(files, folders): a file's (size, sha256), a link's ("link", target), a pipe's ("fifo",), and
    with `marked` the folders whose local-only attribute is set (into that set)."""
    files, folders = {}, set()
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        rel = "" if rel == "." else rel
        for name in list(dirnames):
            if os.path.islink(os.path.join(dirpath, name)):
                dirnames.remove(name)
                filenames.append(name)
        folders.update(join(rel, n) for n in dirnames)
        if marked is not None:
            for name in dirnames:
                try:
                    if os.getxattr(os.path.join(dirpath, name), LOCAL_ONLY) == b"1":
                        marked.add(join(rel, name))
                except OSError:
                    pass
        for name in filenames:
            path, full = join(rel, name), os.path.join(dirpath, name)
            st = os.lstat(full)
            if stat.S_ISLNK(st.st_mode):
                files[path] = ("link", os.readlink(full))
            elif stat.S_ISFIFO(st.st_mode):
                files[path] = ("fifo",)
            else:
                with open(full, "rb") as f:
                    data = f.read()
                files[path] = (len(data), digest(data)) + (("links", st.st_nlink),) if st.st_nlink > 1 else \
                    (len(data), digest(data))
    return files, folders


def on_broker(files, folders, marked):
    """What of a local tree the broker is to hold: no links, pipes or files with several names,
    nothing in a marked folder."""
    def inside(path):
        return any(path == m or path.startswith(m + "/") for m in marked)
    kept_files = {p: v for p, v in files.items() if len(v) == 2 and isinstance(v[0], int) and not inside(p)}
    return kept_files, {f for f in folders if not inside(f)}


def compare_trees(label, have_files, have_folders, want_files, want_folders):
    problems = []
    def text(entry):
        if entry is None:
            return "nothing"
        if isinstance(entry[0], str):
            return " ".join(entry)
        return "%d bytes sha256 %s%s" % (entry[0], entry[1][:16], " (%d names)" % entry[2][1] if len(entry) > 2 else "")
    for path in sorted(set(want_files) | set(have_files)):
        have, want = have_files.get(path), want_files.get(path)
        if have != want:
            problems.append("%s: %s has %s, the local folder %s" % (path, label, text(have), text(want)))
    for path in sorted(have_folders ^ want_folders):
        problems.append("folder %s: %s" % (path, ("only in " + label) if path in have_folders else
                                            "in the local folder, missing in " + label))
    return problems


class Runner:
    def __init__(self, build, open_unlink):
        self.build = build
        self.open_unlink = open_unlink

    def seed_tree(self, rng, folder):
        os.makedirs(os.path.join(folder, "d"))
        for rel in ("a", "doc.md", "d/b", "d/data.bin"):
            size = rng.choice((0, rng.randint(1, 4 * KiB), rng.randint(4 * KiB, 200 * KiB)))
            with open(os.path.join(folder, rel), "wb") as f:
                f.write(rng.randbytes(size))

    def run(self, seed, ops=None, signature=None, keep_log=False):
        """One sequence on a fresh drive: generated from seed, or the given operations. With a
        signature, the final check is only made when the finding sought is a final one."""
        outcome = Outcome()
        rng = random.Random(seed)
        work = tempfile.mkdtemp(prefix="korvane-model.")
        drive = Drive(self.build, work)
        drive.label = "model_check"
        local = Side("local", os.path.join(work, "local"))
        mount = None
        try:
            seed_dir = os.path.join(work, "seed")
            self.seed_tree(rng, seed_dir)
            shutil.copytree(seed_dir, local.root)
            drive.bring_up(seed_dir)
            mount = Side("mount", drive.root)
            # The local-only folder: made on both sides, marked on the mount (deleted on the broker
            # should its creation have gone already).
            os.mkdir(local.path(KEPT), 0o755)
            os.mkdir(mount.path(KEPT), 0o755)
            os.setxattr(mount.path(KEPT), LOCAL_ONLY, b"remove-from-cloud")
            generator = Generator(rng, local, self.open_unlink)
            count = rng.randint(200, 400) if ops is None else len(ops)
            for i in range(count):
                op = generator.next() if ops is None else ops[i]
                outcome.ops.append(op)
                fd = local.fds.get(op.get("h")) if op["op"] != "open" else None
                if fd is not None and os.fstat(fd).st_nlink == 0:
                    outcome.on_removed += 1
                WATCHDOG.begin(drive.daemon)
                want = perform(op, local)
                have = perform(op, mount)
                hung = WATCHDOG.end()
                generator.after(op, want)
                if want == have == ("no handle",):
                    outcome.skipped.add(i)
                if want != have or hung:
                    self.op_finding(outcome, i, op, want, have, local, hung, drive)
                    break
            else:
                WATCHDOG.begin(drive.daemon)
                want, have = local.close_all(), mount.close_all()
                WATCHDOG.end()
                if want != have:
                    outcome.failed_at = len(outcome.ops)
                    outcome.signature = ("close at the end",)
                    outcome.details.append("closing the handles at the end: local %s, mount %s" % (want, have))
                elif signature is None or signature[0] == "final":
                    outcome.kept = set(generator.kept)
                    self.final_check(outcome, drive, local, mount)
        except (Finding, OSError, subprocess.SubprocessError) as finding:
            # The drive could not be started, or its broker stopped answering.
            outcome.signature = ("drive", type(finding).__name__)
            outcome.details.append("the drive: %s" % finding)
        finally:
            local.close_all()
            if mount is not None:
                mount.close_all()
            drive.stop()
            if keep_log and outcome.signature is not None and os.path.exists(drive.daemon_log):
                kept = os.path.join(tempfile.gettempdir(), "korvane-model-%d-daemon.log" % seed)
                shutil.copyfile(drive.daemon_log, kept)
                outcome.daemon_log = kept
            if not drive.discard():
                raise SystemExit("model_check: the mount at %s could not be detached" % drive.root)
        return outcome

    def op_finding(self, outcome, i, op, want, have, local, hung, drive):
        outcome.failed_at = i
        outcome.signature = (op["op"], category(want), category(have))
        text = "operation %d, %s: local %s, mount %s%s" % (i, describe(op), show(want), show(have),
                                                           first_difference(want, have))
        if hung:
            text += " (it hung for %d s; the daemon was killed to end it)" % OP_TIMEOUT
            outcome.signature += ("hang",)
        if drive.daemon.poll() is not None and not hung:
            text += " (the daemon had ended with status %s)" % drive.daemon.returncode
        outcome.details.append(text)
        fd = local.fds.get(op.get("h")) if op["op"] != "open" else None
        if fd is not None:
            try:
                unlinked = os.fstat(fd).st_nlink == 0
            except OSError:
                unlinked = False
            if unlinked and category(have) == "ENOENT":
                outcome.known_gap = "known gap (1): a handle of a file that was unlinked or replaced while open"

    def final_check(self, outcome, drive, local, mount):
        outcome.failed_at = len(outcome.ops)
        try:
            drive.wait_saved()
        except Finding as finding:
            outcome.signature = ("final", "not saved")
            outcome.details.append(str(finding))
            return
        want_files, want_folders = tree_of(local.root)
        WATCHDOG.begin(drive.daemon)
        marked = set()
        try:
            mount_files, mount_folders = tree_of(mount.root, marked)
            mount_problems = compare_trees("the mount", mount_files, mount_folders, want_files, want_folders)
        except OSError as e:
            mount_problems = ["reading the mount's tree failed: %s" % e]
        if marked != outcome.kept:
            mount_problems.append("folders marked local-only: the mount %s, where the operations left %s" % (
                sorted(marked), sorted(outcome.kept)))
        files, folders, duplicates = drive.broker_tree()
        problems = ["duplicate name on the broker: %s" % p for p in duplicates]
        broker_files, broker_folders = on_broker(want_files, want_folders, outcome.kept)
        problems += compare_trees("the broker", {p: (s, h) for p, (s, h) in files.items()}, folders,
                                  broker_files, broker_folders)
        if WATCHDOG.end():
            mount_problems.append("reading the mount's tree hung; the daemon was killed after %d s" % OP_TIMEOUT)
        problems += mount_problems
        if problems:
            # Whether the mount shows the difference too can depend on timing: one kind for both.
            outcome.signature = ("final", "trees differ")
            outcome.details.append("after all handles were closed and the drive said saved:\n      " +
                                   "\n      ".join(problems))
        else:
            outcome.failed_at = None

    # --- shrinking --------------------------------------------------------------------------------
    def shrink(self, seed, outcome, budget):
        """Delta debugging over the operations, each try on a fresh drive; returns every failing
        list it accepted, longest first (empty when the finding did not show again), and how many
        replays it took."""
        deadline = time.monotonic() + budget
        signature = outcome.signature
        best = outcome.ops[:outcome.failed_at + 1] if signature[0] != "final" else list(outcome.ops)
        tries = 0

        def fails(candidate):
            # A finding that depends on timing may not show on every run: a candidate gets two.
            nonlocal tries
            for _ in range(2):
                tries += 1
                result = self.run(seed, candidate, signature)
                if result.signature == signature:
                    break
            else:
                return None
            ran = result.ops[:result.failed_at + 1] if signature[0] != "final" else candidate
            # An operation on a handle that was not open did nothing on either side.
            return [op for i, op in enumerate(ran) if i not in result.skipped]

        # The cut sequence must fail again first.
        again = fails(best)
        if again is None:
            return [], tries
        best = again
        history = [best]
        if signature[0] == "final":
            # The shortest prefix that still ends in the same difference, by bisection.
            low, high = 0, len(best)
            while low + 1 < high and time.monotonic() < deadline:
                middle = (low + high) // 2
                if fails(best[:middle]) is not None:
                    high = middle
                    history.append(best[:middle])
                else:
                    low = middle
            best = best[:high]
        n = 2
        while len(best) >= 2 and time.monotonic() < deadline:
            chunk = (len(best) + n - 1) // n
            reduced = False
            for start in range(0, len(best), chunk):
                if time.monotonic() >= deadline:
                    break
                candidate = best[:start] + best[start + chunk:]
                shorter = fails(candidate)
                if shorter is not None:
                    best, reduced = shorter, True
                    history.append(best)
                    n = max(n - 1, 2)
                    break
            if not reduced:
                if n >= len(best):
                    break
                n = min(len(best), n * 2)
        return history, tries


def save_ops(seed, label, open_unlink, ops):
    path = os.path.join(tempfile.gettempdir(), "korvane-model-%d-%s.json" % (seed, label))
    with open(path, "w") as f:
        json.dump({"seed": seed, "open_unlink": open_unlink, "ops": ops}, f)
    return path


def require_environment(build):
    if os.geteuid() != 0:
        return "it mounts the drive through FUSE, which needs root"
    if not os.path.exists("/dev/fuse"):
        return "/dev/fuse is missing"
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--seconds", type=float, help="start no new sequence after this many seconds")
    parser.add_argument("--seed", type=int, help="seed of the first sequence (sequence i uses seed + i)")
    parser.add_argument("--sequences", type=int, help="at most this many sequences")
    parser.add_argument("--no-open-unlink", action="store_true",
                        help="never unlink, rename over or safe-save over a file that a handle holds open")
    parser.add_argument("--shrink-seconds", type=float, default=300, help="time for shrinking one finding")
    parser.add_argument("--replay", help="run the operations of a JSON file written for a finding")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1, 2 ** 31)
    flag = " --no-open-unlink" if args.no_open_unlink else ""
    print("model_check: seed %d (replay sequence i: bash scripts/model_check.sh %s --seed <%d+i> "
          "--sequences 1%s)" % (seed, args.build, seed, flag), flush=True)
    missing = require_environment(build)
    if missing:
        print("model_check: SKIPPED: %s" % missing, flush=True)
        return 0
    for part in ("broker/korvane-broker", "platform/daemon/korvane-fileproviderd", "host/KorvaneDriveHost",
                 "provider/libKorvaneDriveProvider.so"):
        if not os.path.exists(os.path.join(build, part)):
            print("model_check: %s is missing in %s; build it first" % (part, build), file=sys.stderr)
            return 2
    if args.seconds is None and args.sequences is None:
        args.seconds = 60

    def terminated(signum, _frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, terminated)
    WATCHDOG.start()
    runner = Runner(build, not args.no_open_unlink)
    began = time.monotonic()
    sequences = operations = on_removed = 0
    findings = []
    shrunk = set()
    try:
        if args.replay:
            with open(args.replay) as f:
                record = json.load(f)
            runner.open_unlink = record.get("open_unlink", True)
            plan = [(record["seed"], record["ops"])]
        else:
            plan = None
        index = 0
        while True:
            if plan is not None:
                if index == len(plan):
                    break
                seq_seed, ops = plan[index]
            else:
                if args.sequences is not None and index >= args.sequences:
                    break
                if args.seconds is not None and time.monotonic() - began >= args.seconds:
                    break
                seq_seed, ops = seed + index, None
            index += 1
            started = time.monotonic()
            outcome = runner.run(seq_seed, ops, keep_log=True)
            sequences += 1
            operations += len(outcome.ops)
            on_removed += outcome.on_removed
            if outcome.signature is None:
                print("sequence %d (seed %d): %d operations, every answer and both trees matched (%.1f s)"
                      % (index, seq_seed, len(outcome.ops), time.monotonic() - started), flush=True)
                continue
            findings.append(outcome)
            print("sequence %d (seed %d): FINDING after %d operations%s:\n    %s" % (
                index, seq_seed, len(outcome.ops), " [%s]" % outcome.known_gap if outcome.known_gap else "",
                "\n    ".join(outcome.details)), flush=True)
            if outcome.daemon_log:
                print("    the daemon's log is kept in %s" % outcome.daemon_log, flush=True)
            if outcome.signature[0] == "drive":
                continue
            kind = outcome.known_gap or outcome.signature
            if kind in shrunk:
                print("    (a finding of this kind was shrunk already in this run)", flush=True)
                continue
            shrunk.add(kind)
            print("    shrinking (at most %d s, a fresh drive for every try) ..." % args.shrink_seconds, flush=True)
            full = outcome.ops[:(outcome.failed_at or len(outcome.ops)) + 1]
            print("    replay of the whole sequence: bash scripts/model_check.sh %s --replay %s" % (
                args.build, save_ops(seq_seed, "full", runner.open_unlink, full)), flush=True)
            history, tries = runner.shrink(seq_seed, outcome, args.shrink_seconds)
            if not history:
                print("    it did not fail the same way again on a fresh drive (%d tries); it depends on "
                      "timing" % tries, flush=True)
                continue
            # A finding that depends on timing can shrink to a sequence that seldom shows it: from
            # the shortest on, the first sequence that fails again in three runs is the one shown.
            for best in reversed(history[-6:]):
                failing = []
                for _ in range(3):
                    # The daemon's log is kept of the first run that fails.
                    r = runner.run(seq_seed, best, outcome.signature, keep_log=not failing)
                    if r.signature == outcome.signature:
                        failing.append(r)
                if failing:
                    break
            print("    shortest failing sequence (%d operations, %d tries), seed %d; run 3 more times, it "
                  "failed %d time(s) the same way%s:" % (len(best), tries, seq_seed, len(failing),
                                                        "" if failing else " (it depends on timing)"), flush=True)
            for number, op in enumerate(best):
                print("      %3d  %s" % (number, describe(op)), flush=True)
            for r in failing[:1]:
                print("    it fails with%s: %s" % (" [%s]" % r.known_gap if r.known_gap else "",
                                                 "\n    ".join(r.details)), flush=True)
                if r.daemon_log:
                    print("    the daemon's log of a failing run is kept in %s" % r.daemon_log, flush=True)
            print("    replay: bash scripts/model_check.sh %s --replay %s" % (
                args.build, save_ops(seq_seed, "short", runner.open_unlink, best)), flush=True)
    except KeyboardInterrupt:
        say("model_check: interrupted")
        findings.append(None)
    known = sum(1 for f in findings if f is not None and f.known_gap)
    print("model_check: seed %d, sequences %d, operations %d (%d on handles of unlinked or replaced files), "
          "findings %d (%d of a known gap, %d new), %.0f s"
          % (seed, sequences, operations, on_removed, len(findings), known, len(findings) - known,
             time.monotonic() - began), flush=True)
    return 0 if not findings else 1


if __name__ == "__main__":
    sys.exit(main())
