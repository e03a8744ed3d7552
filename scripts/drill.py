#!/usr/bin/env python3
"""Fault drill for the mounted drive.

Runs a seeded random workload through the mount (create, append, rename and move, editor-style
safe save, delete, read-and-compare, mkdir) while it kills the broker and the daemon with SIGKILL
and starts them again. A model keeps what every file holds after a program closed it; at the end
of each round the drill resumes the domain, waits until nothing is pending and checks the broker's
store and the mount against the model, byte for byte.

Usage: drill.py <build-dir> [rounds] [seed]     (exit status 0 only when every check held)
"""

import collections
import errno
import hashlib
import json
import os
import random
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

MiB = 1024 * 1024
OPS_PER_ROUND = 28
SAVE_TIMEOUT = 120
MOUNT_TIMEOUT = 30

# Errors the drive promises for an operation that needs an unreachable broker or that a
# failing upload path ends; anything else is a finding.
PROMISED_ERRNOS = {errno.EHOSTUNREACH, errno.EIO, errno.ETIMEDOUT, errno.ECONNRESET, errno.EINTR}

ANY = object()  # an uncertain path that may hold anything, or nothing


class Finding(Exception):
    pass


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def unescape_mountinfo(field):
    out, i = [], 0
    while i < len(field):
        if field[i] == "\\" and i + 3 < len(field) and field[i + 1:i + 4].isdigit():
            out.append(chr(int(field[i + 1:i + 4], 8)))
            i += 4
        else:
            out.append(field[i])
            i += 1
    return "".join(out)


def mounts_at(path):
    """(mount id, device, fstype) of every mount exactly at path."""
    found = []
    with open("/proc/self/mountinfo") as info:
        for line in info:
            fields = line.split()
            sep = fields.index("-")
            if unescape_mountinfo(fields[4]) == path:
                found.append((fields[0], fields[2], fields[sep + 1]))
    return found


class Drive:
    """The broker, the daemon and the account, in a temporary XDG environment."""

    label = "drill"  # the prefix of what it says

    def __init__(self, build, work):
        self.build = build
        self.work = work
        self.broker_bin = os.path.join(build, "broker", "korvane-broker")
        self.daemon_bin = os.path.join(build, "platform", "daemon", "korvane-fileproviderd")
        self.host_bin = os.path.join(build, "host", "KorvaneDriveHost")
        self.plugin = os.path.join(build, "provider", "libKorvaneDriveProvider.so")
        self.env = dict(os.environ)
        for name, sub in (("HOME", "home"), ("XDG_STATE_HOME", "state"), ("XDG_DATA_HOME", "data"),
                          ("XDG_CONFIG_HOME", "config"), ("XDG_RUNTIME_DIR", "runtime")):
            self.env[name] = os.path.join(work, sub)
            os.makedirs(self.env[name], exist_ok=True)
        os.chmod(self.env["XDG_RUNTIME_DIR"], 0o700)
        self.store = os.path.join(work, "store")
        self.token_file = os.path.join(work, "token")
        self.daemon_log = os.path.join(work, "daemon.log")
        self.broker = None
        self.daemon = None
        self.port = None
        self.root = None
        self.key = None
        self.auth = None
        self.probes = 0

    # --- broker -----------------------------------------------------------------------------
    def start_broker(self, seed=None):
        args = [self.broker_bin, "serve", "--store", self.store, "--token-file", self.token_file]
        if self.port is not None:
            args += ["--port", str(self.port)]
        if seed is not None:
            args += ["--seed", seed]
        deadline = time.monotonic() + 30
        while True:
            with open(os.path.join(self.work, "broker.log"), "ab") as log:
                proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=log, env=self.env)
            ready, _, _ = select.select([proc.stdout], [], [], 30)
            line = proc.stdout.readline().decode().strip() if ready else ""
            if line.startswith("http://127.0.0.1:"):
                self.broker = proc
                self.port = int(line.rsplit(":", 1)[1])
                return
            proc.kill()
            proc.wait()
            proc.stdout.close()
            # The port or the store's lock may take a moment to be free again after a kill.
            if time.monotonic() > deadline:
                raise Finding("the broker did not start again on port %s; see broker.log" % self.port)
            time.sleep(0.2)

    def kill_broker(self):
        self.broker.kill()
        self.broker.wait()
        self.broker.stdout.close()
        self.broker = None

    def api(self, path):
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path),
                                         headers={"Authorization": "Bearer " + self.auth})
        with urllib.request.urlopen(request, timeout=30) as answer:
            return json.load(answer)

    def wait_seeded(self):
        """Waits until the broker has imported its seed folder (it answers while it still scans)."""
        deadline = time.monotonic() + 30
        while self.api("/catalog-status").get("scanning"):
            if time.monotonic() > deadline:
                raise Finding("the broker was still importing its seed folder after 30 s")
            time.sleep(0.05)

    def broker_tree(self):
        """(files {path: (size, sha256)}, folders {path}, duplicates [path])."""
        files, folders, duplicates = {}, set(), []

        def walk(container, prefix):
            offset, seen = 0, set()
            while True:
                page = self.api("/list?container=%s&offset=%d&limit=1000" % (container, offset))
                for item in page["items"]:
                    path = prefix + item["name"]
                    if item["name"] in seen:
                        duplicates.append(path)
                    seen.add(item["name"])
                    if item["kind"] == "folder":
                        folders.add(path)
                        walk(item["id"], path + "/")
                    else:
                        files[path] = (item["size"], item["sha256"])
                if "nextOffset" not in page:
                    return
                offset = page["nextOffset"]

        walk("root", "")
        return files, folders, duplicates

    # --- daemon -----------------------------------------------------------------------------
    def start_daemon(self):
        with open(self.daemon_log, "ab") as log:
            self.daemon = subprocess.Popen([self.daemon_bin, "--plugin", self.plugin, "--poll", "1"],
                                           stdout=subprocess.DEVNULL, stderr=log, env=self.env)

    def kill_daemon(self):
        self.daemon.kill()
        self.daemon.wait()
        self.daemon = None

    def live(self):
        """Whether exactly one live FUSE mount of the running daemon sits at the root."""
        if self.daemon is None or self.daemon.poll() is not None:
            return False
        mounts = mounts_at(self.root)
        if len(mounts) != 1 or not mounts[0][2].startswith("fuse"):
            return False
        try:
            st = os.stat(self.root)
        except OSError:
            return False
        if "%d:%d" % (os.major(st.st_dev), os.minor(st.st_dev)) != mounts[0][1]:
            return False
        # The root's attributes may come from the kernel's cache even when nobody serves the mount
        # any more; a lookup of a fresh name always reaches the daemon.
        self.probes += 1
        try:
            os.stat(os.path.join(self.root, ".drill-probe-%d" % self.probes))
        except FileNotFoundError:
            return True
        except OSError as e:
            return e.errno in PROMISED_ERRNOS
        return False

    def wait_mounted(self):
        deadline = time.monotonic() + MOUNT_TIMEOUT
        while not self.live():
            if self.daemon is not None and self.daemon.poll() is not None:
                raise Finding("the daemon ended by itself (status %s)" % self.daemon.returncode)
            if time.monotonic() > deadline:
                raise Finding("no live mount at the root within %d s (mounts there: %s)"
                              % (MOUNT_TIMEOUT, mounts_at(self.root)))
            time.sleep(0.05)

    def require_live(self):
        if not self.live():
            mounts = mounts_at(self.root)
            running = "running" if self.daemon and self.daemon.poll() is None else "ended"
            # Whether it was a moment's gap or for good tells where to look.
            time.sleep(1)
            raise Finding("the mount is not live before an operation (mounts there: %s, daemon %s; a second "
                          "later: mounts %s, %s)" % (mounts, running, mounts_at(self.root),
                                                     "live" if self.live() else "not live"))

    # --- host tool --------------------------------------------------------------------------
    def host(self, *args, stdin=b""):
        return subprocess.run([self.host_bin, *args], input=stdin, capture_output=True, env=self.env, timeout=60)

    def connect(self):
        record = subprocess.run([self.broker_bin, "connection", "--port", str(self.port), "--token-file",
                                 self.token_file, "--origin", "https://drive.example", "--tenant", "drill",
                                 "--user-id", "7"], capture_output=True, env=self.env, check=True).stdout
        self.key = json.loads(record)["accountKey"]
        answer = self.host("configure", "-", stdin=record)
        if answer.returncode != 0:
            raise Finding("configure failed: %s" % answer.stderr.decode().strip())
        for line in answer.stdout.decode().splitlines():
            try:
                value = json.loads(line)
            except ValueError:
                continue
            if isinstance(value, dict) and "root" in value:
                self.root = value["root"]
        if self.root is None:
            raise Finding("configure did not tell the root folder: %s" % answer.stdout.decode())

    def wait_saved(self):
        deadline = time.monotonic() + SAVE_TIMEOUT
        last_resume, last = 0.0, ""
        while True:
            now = time.monotonic()
            if now - last_resume > 5:
                # A retry that met the broker while it was down puts the domain in its error state
                # again; resume clears it (as a user would press "try again").
                self.host("resume", self.key)
                last_resume = now
            answer = self.host("status", self.key)
            last = (answer.stdout or answer.stderr).decode().strip()
            try:
                if json.loads(answer.stdout).get("state") == "saved":
                    return
            except ValueError:
                pass
            if now > deadline:
                raise Finding("status did not say saved within %d s; last answer: %s" % (SAVE_TIMEOUT, last))
            time.sleep(0.2)

    def bring_up(self, seed):
        """A new token, the broker serving the seed folder, the daemon, the account connected and mounted."""
        subprocess.run([self.broker_bin, "token", "--out", self.token_file], check=True, env=self.env)
        with open(self.token_file) as f:
            self.auth = f.readline().strip()
        self.start_broker(seed=seed)
        self.wait_seeded()
        self.start_daemon()
        self.connect()
        self.wait_mounted()

    def stop(self):
        for proc in (self.daemon, self.broker):
            if proc is None or proc.poll() is not None:
                continue
            proc.terminate()
            try:
                proc.wait(15)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if self.broker is not None:
            self.broker.stdout.close()
        if self.root is not None and mounts_at(self.root):
            say("%s: %s is still mounted; detaching it" % (self.label, self.root))
            subprocess.run(["fusermount3", "-u", "-z", self.root], stderr=subprocess.DEVNULL)
            if mounts_at(self.root):
                subprocess.run(["umount", "-l", self.root], stderr=subprocess.DEVNULL)

    def discard(self):
        """Stops everything and removes the temporary folder; false when the root stayed mounted."""
        self.stop()
        # Never descend into a mount that is somehow still attached: that would delete remote files.
        subprocess.run(["rm", "-rf", "--one-file-system", self.work])
        if self.root is not None and mounts_at(self.root):
            say("%s: could not detach %s" % (self.label, self.root))
            return False
        return True


class Drill:
    def __init__(self, build, rounds, seed):
        self.build = build
        self.rounds = rounds
        self.seed = seed
        self.rng = random.Random(seed)
        self.work = tempfile.mkdtemp(prefix="korvane-drill.")
        self.drive = Drive(build, self.work)
        # path -> bytes (certain) or a list of accepted states (bytes, None for absent, ANY).
        self.files = {}
        self.folders = {""}
        self.uncertain_folders = set()
        self.leftover_tmp = set()  # temporary files a failed safe save could not remove yet
        self.counter = 0
        self.op_number = 0
        self.totals = collections.Counter()
        self.failures = []
        self.trace = collections.deque(maxlen=40)  # the latest steps, printed with a failure

    # --- model helpers ------------------------------------------------------------------------
    def certain_files(self):
        return sorted(p for p, v in self.files.items() if isinstance(v, bytes))

    def new_name(self, prefix="f", ext=".bin"):
        self.counter += 1
        return "%s%04d%s" % (prefix, self.counter, ext)

    def random_folder(self):
        return self.rng.choice(sorted(self.folders))

    def join(self, folder, name):
        return name if folder == "" else folder + "/" + name

    def random_bytes(self, size):
        return self.rng.randbytes(size)

    def abs(self, rel):
        return os.path.join(self.drive.root, rel)

    def failed(self, kind, rel, error):
        self.trace.append("  %s of %s failed: %s" % (kind, rel, error))
        if not isinstance(error, OSError) or error.errno not in PROMISED_ERRNOS:
            daemon = self.drive.daemon
            state = "running" if daemon.poll() is None else "ended with status %s" % daemon.returncode
            raise Finding("%s of %s failed with an error the drive does not promise: %r (the daemon: %s)"
                          % (kind, rel, error, state))
        self.stats["failed " + kind] += 1

    # --- operations ---------------------------------------------------------------------------
    def note(self, text):
        self.trace[-1] += " " + text

    def write_file(self, rel, data, mode="wb"):
        with open(self.abs(rel), mode) as f:
            view = memoryview(data)
            for start in range(0, len(data), 256 * 1024):
                f.write(view[start:start + 256 * 1024])

    def op_create(self):
        rel = self.join(self.random_folder(), self.new_name())
        size = self.rng.randint(3 * MiB, 6 * MiB) if self.rng.random() < 0.1 else self.rng.randint(0, 2 * MiB)
        data = self.random_bytes(size)
        self.note("%s (%d bytes)" % (rel, size))
        try:
            self.write_file(rel, data)
        except OSError as e:
            self.files[rel] = [None, ANY]
            self.failed("create", rel, e)
            return False
        self.files[rel] = data
        self.stats["create"] += 1
        return True

    def op_append(self):
        candidates = self.certain_files()
        if not candidates:
            return self.op_create()
        rel = self.rng.choice(candidates)
        extra = self.random_bytes(self.rng.randint(1, 256 * 1024))
        self.note("%s (+%d bytes)" % (rel, len(extra)))
        try:
            self.write_file(rel, extra, "ab")
        except OSError as e:
            self.files[rel] = [self.files[rel], ANY]
            self.failed("append", rel, e)
            return False
        self.files[rel] = self.files[rel] + extra
        self.stats["append"] += 1
        return True

    def op_rename(self):
        candidates = self.certain_files()
        if not candidates:
            return False
        rel = self.rng.choice(candidates)
        folder = self.random_folder() if self.rng.random() < 0.6 else os.path.dirname(rel)
        target = self.join(folder, self.new_name("r"))
        data = self.files[rel]
        self.note("%s -> %s" % (rel, target))
        try:
            os.rename(self.abs(rel), self.abs(target))
        except OSError as e:
            self.files[rel] = [data, None]
            self.files[target] = [data, None]
            self.failed("rename", rel, e)
            return False
        del self.files[rel]
        self.files[target] = data
        self.stats["rename" if folder == os.path.dirname(rel) else "move"] += 1
        return True

    def op_safe_save(self):
        candidates = self.certain_files()
        if not candidates:
            return self.op_create()
        rel = self.rng.choice(candidates)
        old = self.files[rel]
        # An editor writes the whole new content beside the original, then renames it over.
        new = old[: self.rng.randint(0, len(old))] + self.random_bytes(self.rng.randint(0, 512 * 1024))
        tmp = self.join(os.path.dirname(rel), ".%s.tmp%03d" % (os.path.basename(rel), self.rng.randint(0, 999)))
        self.note("%s via %s (%d bytes)" % (rel, tmp, len(new)))
        try:
            self.write_file(tmp, new)
        except OSError as e:
            self.leftover_tmp.add(tmp)
            self.failed("safe save", rel, e)
            return False
        try:
            os.rename(self.abs(tmp), self.abs(rel))
        except OSError as e:
            self.files[rel] = [old, new]
            self.leftover_tmp.add(tmp)
            self.failed("safe save", rel, e)
            return False
        self.files[rel] = new
        self.stats["safe save"] += 1
        return True

    def op_delete(self):
        candidates = self.certain_files()
        if len(candidates) < 4:
            return False
        rel = self.rng.choice(candidates)
        self.note(rel)
        try:
            os.unlink(self.abs(rel))
        except OSError as e:
            self.files[rel] = [self.files[rel], None]
            self.failed("delete", rel, e)
            return False
        del self.files[rel]
        self.stats["delete"] += 1
        return False

    def op_read(self):
        candidates = self.certain_files()
        if not candidates:
            return False
        rel = self.rng.choice(candidates)
        self.note(rel)
        try:
            with open(self.abs(rel), "rb") as f:
                data = f.read()
        except OSError as e:
            self.failed("read", rel, e)
            return False
        if data != self.files[rel]:
            raise Finding("read of %s gave %d bytes (sha256 %s), expected %d bytes (sha256 %s)"
                          % (rel, len(data), sha256(data), len(self.files[rel]), sha256(self.files[rel])))
        self.stats["read"] += 1
        return False

    def op_mkdir(self):
        if len(self.folders) > 8:
            return False
        rel = self.join(self.random_folder(), self.new_name("d", ""))
        self.note(rel)
        try:
            os.mkdir(self.abs(rel))
        except OSError as e:
            self.uncertain_folders.add(rel)
            self.failed("mkdir", rel, e)
            return False
        self.folders.add(rel)
        self.stats["mkdir"] += 1
        return False

    OPS = (("create", 5), ("append", 3), ("rename", 3), ("safe save", 3), ("delete", 2), ("read", 3),
           ("mkdir", 1))

    def run_op(self):
        """Runs one random operation; true when it ended with a successful close of written bytes."""
        kind = self.rng.choices([k for k, _ in self.OPS], [w for _, w in self.OPS])[0]
        self.drive.require_live()
        self.trace.append("op %d: %s" % (self.op_number, kind))
        self.op_number += 1
        return {"create": self.op_create, "append": self.op_append, "rename": self.op_rename,
                "safe save": self.op_safe_save, "delete": self.op_delete, "read": self.op_read,
                "mkdir": self.op_mkdir}[kind]()

    # --- kills --------------------------------------------------------------------------------
    def kill_broker(self):
        self.trace.append("kill broker")
        self.drive.kill_broker()
        self.stats["broker kills"] += 1

    def restart_broker(self):
        self.trace.append("restart broker")
        self.drive.start_broker()

    def kill_daemon(self):
        self.trace.append("kill daemon, start it again")
        self.drive.kill_daemon()
        self.stats["daemon kills"] += 1
        self.drive.start_daemon()
        self.drive.wait_mounted()

    # --- a round ------------------------------------------------------------------------------
    def round(self, number):
        self.stats = collections.Counter()
        rng = self.rng
        broker_kill_at = rng.randrange(0, OPS_PER_ROUND - 2)
        broker_down_for = rng.randint(1, 8)
        daemon_kills = sorted(rng.sample(range(OPS_PER_ROUND), rng.randint(1, 2)))
        broker_back_at = None
        for i in range(OPS_PER_ROUND):
            if i == broker_kill_at:
                self.kill_broker()
                broker_back_at = i + broker_down_for
            if i == broker_back_at:
                self.restart_broker()
                broker_back_at = None
            closed_written = self.run_op()
            # The daemon dies right after a close, while the upload that close started is in
            # flight; a kill that found no write to follow comes after the next one that does.
            if daemon_kills and i >= daemon_kills[0] and (closed_written or i == OPS_PER_ROUND - 1):
                daemon_kills.pop(0)
                self.kill_daemon()
        while daemon_kills:
            daemon_kills.pop(0)
            self.kill_daemon()
        if self.drive.broker is None:
            self.restart_broker()
        self.check(number)

    def check(self, number):
        drive = self.drive
        drive.wait_mounted()
        for tmp in sorted(self.leftover_tmp):
            try:
                os.unlink(self.abs(tmp))
                self.leftover_tmp.discard(tmp)
            except FileNotFoundError:
                self.leftover_tmp.discard(tmp)
            except OSError as e:
                self.failed("temporary file removal", tmp, e)
        problems = []
        try:
            drive.wait_saved()
        except Finding as finding:
            # What the broker holds by then still tells where the unsent change is.
            problems.append(str(finding))
        files, folders, duplicates = drive.broker_tree()
        for path in duplicates:
            problems.append("duplicate name on the broker: %s" % path)
        for path in sorted(files):
            name = os.path.basename(path)
            if ".tmp" in name:
                problems.append("temporary file left on the broker: %s" % path)
            if "Konflikt" in name:
                problems.append("conflict copy on the broker although nobody else edits: %s" % path)
        # Files of the model against the broker's store.
        for path, want in sorted(self.files.items()):
            have = files.get(path)
            options = [want] if isinstance(want, bytes) else want
            ok = False
            for option in options:
                if option is ANY or (option is None and have is None) or \
                        (isinstance(option, bytes) and have == (len(option), sha256(option))):
                    ok = True
            if not ok:
                problems.append("%s: broker has %s, model expects %s" % (
                    path, "nothing" if have is None else "%d bytes sha256 %s" % have,
                    " or ".join("nothing" if o is None else "anything" if o is ANY else
                                "%d bytes sha256 %s" % (len(o), sha256(o)) for o in options)))
        for path in sorted(set(files) - set(self.files)):
            if ".tmp" not in os.path.basename(path):
                problems.append("file on the broker that the model does not know: %s (%d bytes)" % (path, files[path][0]))
        for path in sorted(folders - self.folders - self.uncertain_folders):
            problems.append("folder on the broker that the model does not know: %s" % path)
        for path in sorted(self.folders - folders - {""}):
            problems.append("folder missing on the broker: %s" % path)
        # The mount: alive, one mount, same tree, every file byte for byte.
        if not drive.live():
            problems.append("the mount is not live after the round (mounts at the root: %s)" % mounts_at(drive.root))
        else:
            seen_files, seen_folders = set(), set()
            for dirpath, dirnames, filenames in os.walk(drive.root):
                rel_dir = os.path.relpath(dirpath, drive.root)
                rel_dir = "" if rel_dir == "." else rel_dir
                for name in dirnames:
                    seen_folders.add(self.join(rel_dir, name))
                for name in filenames:
                    seen_files.add(self.join(rel_dir, name))
            if seen_files != set(files):
                problems.append("the mount's files differ from the broker's: only in the mount %s, only on the "
                                "broker %s" % (sorted(seen_files - set(files)), sorted(set(files) - seen_files)))
            if seen_folders != folders:
                problems.append("the mount's folders differ from the broker's: only in the mount %s, only on the "
                                "broker %s" % (sorted(seen_folders - folders), sorted(folders - seen_folders)))
            for path in sorted(seen_files & set(files)):
                try:
                    with open(self.abs(path), "rb") as f:
                        data = f.read()
                except OSError as e:
                    problems.append("reading %s back through the mount failed: %s" % (path, e))
                    continue
                if (len(data), sha256(data)) != files[path]:
                    problems.append("%s reads back as %d bytes sha256 %s through the mount, the broker has %d "
                                    "bytes sha256 %s" % (path, len(data), sha256(data), *files[path]))
                model = self.files.get(path)
                if isinstance(model, bytes) and data != model:
                    problems.append("%s reads back differently from what was written" % path)
                self.stats["files checked"] += 1
                self.stats["bytes checked"] += len(data)
        if problems:
            raise Finding("round %d: %d problem(s):\n  %s" % (number, len(problems), "\n  ".join(problems)))
        # Uncertain paths are settled by what the broker holds: the next round starts certain.
        for path, want in list(self.files.items()):
            if not isinstance(want, bytes):
                if path in files:
                    with open(self.abs(path), "rb") as f:
                        self.files[path] = f.read()
                else:
                    del self.files[path]
        for path in list(self.uncertain_folders):
            if path in folders:
                self.folders.add(path)
        self.uncertain_folders.clear()

    # --- the whole drill ----------------------------------------------------------------------
    def seed_tree(self):
        seed = os.path.join(self.work, "seed")
        os.makedirs(os.path.join(seed, "Projekte"))
        for rel, data in (("Willkommen.txt", b"Hallo aus dem Laufwerk.\n"),
                          ("Projekte/Plan.md", b"# Plan\n\n1. Laufwerk einbinden\n"),
                          ("Projekte/daten.bin", self.random_bytes(300 * 1024))):
            with open(os.path.join(seed, rel), "wb") as f:
                f.write(data)
            self.files[rel] = data
        self.folders.add("Projekte")
        return seed

    def report(self, label, stats):
        ops = {k: v for k, v in sorted(stats.items()) if k not in
               ("broker kills", "daemon kills", "files checked", "bytes checked", "rounds", "failures")}
        print("%s: rounds %d, broker kills %d, daemon kills %d, operations %d (%s), files checked %d, "
              "bytes checked %d, failures %d" % (
                  label, stats["rounds"], stats["broker kills"], stats["daemon kills"], sum(ops.values()),
                  ", ".join("%s %d" % kv for kv in ops.items()) or "none", stats["files checked"],
                  stats["bytes checked"], stats["failures"]), flush=True)

    def run(self):
        drive = self.drive
        print("drill: seed %d, %d round(s) (replay: bash scripts/drill.sh %s %d %d)"
              % (self.seed, self.rounds, self.build, self.rounds, self.seed), flush=True)
        drive.bring_up(self.seed_tree())
        self.stats = collections.Counter()
        for number in range(1, self.rounds + 1):
            try:
                self.round(number)
            except Finding as finding:
                self.stats["failures"] += 1
                self.failures.append(str(finding))
                print("drill: FAILURE in round %d: %s" % (number, finding), file=sys.stderr, flush=True)
            self.stats["rounds"] = 1
            self.totals.update(self.stats)
            self.report("round %d" % number, self.stats)
            if self.failures:
                break
        self.report("total", self.totals)
        return not self.failures

    def keep_log(self):
        # Stopped first, so that the log holds what the daemon wrote after the failure as well.
        self.drive.stop()
        kept = os.path.join(tempfile.gettempdir(), "korvane-drill-%d-daemon.log" % self.seed)
        if os.path.exists(self.drive.daemon_log):
            shutil.copyfile(self.drive.daemon_log, kept)
            with open(kept, errors="replace") as f:
                lines = f.readlines()
            say("drill: the daemon's log is kept in %s; its last 50 lines:\n%s" % (kept, "".join(lines[-50:]).rstrip()))
        # The daemon's replica (what it knew and had on record) for a look afterwards.
        replicas = os.path.join(self.work, "data", "korvane", "file-provider")
        if os.path.isdir(replicas):
            kept = os.path.join(tempfile.gettempdir(), "korvane-drill-%d-replica" % self.seed)
            shutil.rmtree(kept, ignore_errors=True)
            shutil.copytree(replicas, kept, ignore=shutil.ignore_patterns("cache", "*.cache"))
            say("drill: the daemon's replica is kept in %s" % kept)

    def cleanup(self):
        return self.drive.discard()


def say(text):
    """Prints to standard error; a reader that has gone away must not stop the clean-up."""
    try:
        print(text, file=sys.stderr, flush=True)
    except OSError:
        pass


def main():
    if len(sys.argv) < 2 or len(sys.argv) > 4 or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    build = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else random.SystemRandom().randrange(1, 2 ** 31)
    if not os.path.exists("/dev/fuse"):
        print("drill: /dev/fuse is missing; the drive cannot be mounted on this machine", file=sys.stderr)
        return 1

    def terminated(signum, _frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, terminated)
    drill = Drill(build, rounds, seed)
    ok = False
    try:
        try:
            ok = drill.run()
        except Finding as finding:
            drill.failures.append(str(finding))
            say("drill: FAILURE: %s" % finding)
        except KeyboardInterrupt:
            say("drill: interrupted")
        except BrokenPipeError:
            pass  # whoever read the output is gone; clean up all the same
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        if not ok and drill.failures:
            say("drill: the latest steps:\n  " + "\n  ".join(drill.trace))
            drill.keep_log()
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        clean = drill.cleanup()
    if ok and clean:
        print("drill: every check held", flush=True)
        return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
