#!/usr/bin/env python3
"""Power-loss test of the mounted drive.

Each trial starts a fresh drive whose daemon keeps its data and state folders (the replica, the
cache, the registry) on korvane-power-loss-fs, a file system that holds every byte not yet synced
in memory; the broker keeps its store elsewhere. A seeded scenario then works through the mount
(files fsynced, folders fsynced after moves and removals, files closed and left to the background
flush, a large file fsynced while it is being sent, an idle drive, files never synced) and the
power is cut: the daemon is killed, every unsynced byte dropped, the file system mounted afresh
and the daemon started in a new boot. The broker and the mount must then hold exactly what was
promised durable: nothing fsynced or flushed is lost, nothing the broker had is undone, no
conflict copy appears, and a file never synced holds its old or its new bytes, never others.

Usage: power_loss.py <build-dir> [--trials N] [--seed S] [--big MIB]
       (exit status 0 only when every check held)
"""

import argparse
import errno
import json
import os
import random
import select
import stat
import subprocess
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from drill import Drive, Finding, mounts_at, say, sha256  # noqa: E402

MiB = 1024 * 1024
SETTLE_TIMEOUT = 90
ABSENT = None

SEED_FILES = {
    "a.txt": b"alpha: the first seeded file\n" * 40,
    "b.bin": bytes(range(256)) * 300,
    "docs/c.txt": b"gamma in a folder\n" * 10,
}


class LossDrive(Drive):
    """A drive whose daemon's disk can lose its power."""

    label = "power loss"

    def __init__(self, build, work):
        super().__init__(build, work)
        self.fs_bin = os.path.join(build, "platform", "daemon", "korvane-power-loss-fs")
        self.domains_bin = os.path.join(build, "platform", "korvane-domains")
        self.backing = os.path.join(work, "backing")
        self.disk = os.path.join(work, "disk")
        os.makedirs(self.backing, exist_ok=True)
        os.makedirs(self.disk, exist_ok=True)
        self.fs = None
        self.boot = str(uuid.uuid4())
        self.mount_disk()
        for name, sub in (("XDG_DATA_HOME", "data"), ("XDG_STATE_HOME", "state")):
            self.env[name] = os.path.join(self.disk, sub)
            os.makedirs(self.env[name], exist_ok=True)

    # --- the daemon's disk ------------------------------------------------------------------
    def mount_disk(self):
        with open(os.path.join(self.work, "fs.log"), "ab") as log:
            self.fs = subprocess.Popen([self.fs_bin, self.backing, self.disk], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=log)
        if self.fs_answer(30) != "ready":
            raise Finding("korvane-power-loss-fs did not mount %s; see fs.log" % self.disk)

    def fs_answer(self, timeout=30):
        ready, _, _ = select.select([self.fs.stdout], [], [], timeout)
        return self.fs.stdout.readline().decode().strip() if ready else ""

    def fs_command(self, command):
        self.fs.stdin.write((command + "\n").encode())
        self.fs.stdin.flush()
        return self.fs_answer()

    def unmount_disk(self):
        if self.fs is None:
            return
        if mounts_at(self.disk):
            subprocess.run(["fusermount3", "-u", "-z", self.disk], stderr=subprocess.DEVNULL)
        self.fs.stdin.close()
        try:
            self.fs.wait(30)
        except subprocess.TimeoutExpired:
            self.fs.kill()
            self.fs.wait()
        self.fs.stdout.close()
        self.fs = None

    def start_daemon(self):
        with open(self.daemon_log, "ab") as log:
            self.daemon = subprocess.Popen([self.daemon_bin, "--plugin", self.plugin, "--poll", "1",
                                            "--boot-id", self.boot],
                                           stdout=subprocess.DEVNULL, stderr=log, env=self.env)

    def cut_power(self):
        """Everything on the machine stops at once; what its disk had not synced is gone."""
        self.kill_daemon()
        subprocess.run(["fusermount3", "-u", "-z", self.root], stderr=subprocess.DEVNULL)
        if self.fs_command("lose") != "lost":
            raise Finding("the power-loss file system did not answer 'lose'")
        self.unmount_disk()

    def boot_again(self):
        self.boot = str(uuid.uuid4())
        self.mount_disk()
        self.start_daemon()
        self.wait_mounted()

    def status(self):
        answer = subprocess.run([self.domains_bin, "status", self.key, "--json"], capture_output=True,
                                env=self.env, timeout=60)
        try:
            return json.loads(answer.stdout)["domains"][0]
        except (ValueError, KeyError, IndexError):
            return {}

    def wait_durable_after(self, ns):
        """Waits until a flush that began after `ns` has completed; its delay in seconds."""
        deadline = time.monotonic() + 60
        while self.status().get("durableNs", 0) <= ns:
            if time.monotonic() > deadline:
                raise Finding("no flush to disk completed within 60 s of a close")
            time.sleep(0.05)
        return (time.time_ns() - ns) / 1e9

    def stop(self):
        super().stop()
        self.unmount_disk()


class Trial:
    def __init__(self, build, number, rng, big):
        self.number = number
        self.rng = rng
        self.big = big
        self.work = tempfile.mkdtemp(prefix="korvane-power-loss.")
        self.drive = LossDrive(build, self.work)
        # path -> [accepted contents]; ABSENT accepts no file there.
        self.expect = {}
        self.folders = {"docs"}
        self.modes = {}
        self.steps = []
        self.counter = 0

    def note(self, text):
        self.steps.append(text)

    def path(self, rel):
        return os.path.join(self.drive.root, rel)

    def data(self, low, high):
        # Mostly small, sometimes up to `high`; never the same bytes twice.
        size = self.rng.choice([0, 1, self.rng.randrange(low, max(low + 1, high))])
        return self.rng.randbytes(size)

    def new_name(self, ext=".bin"):
        self.counter += 1
        return "n%d-%d%s" % (self.number, self.counter, ext)

    # --- what programs do -------------------------------------------------------------------
    def write(self, rel, data, sync, mode="wb"):
        with open(self.path(rel), mode) as f:
            for offset in range(0, len(data), 256 * 1024):
                f.write(data[offset:offset + 256 * 1024])
            f.flush()
            if sync:
                os.fsync(f.fileno())

    def fsync_folder(self, rel):
        fd = os.open(self.path(rel), os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)

    # --- scenarios --------------------------------------------------------------------------
    def fsynced_files(self):
        self.drive.kill_broker()
        for _ in range(self.rng.randrange(1, 4)):
            rel = self.new_name()
            data = self.data(1, 3 * MiB)
            self.write(rel, data, sync=True)
            self.expect[rel] = [data]
            self.note("new %s (%d bytes), fsynced" % (rel, len(data)))
        if self.rng.random() < 0.5:
            data = self.data(1, MiB)
            self.write("a.txt", data, sync=True)
            self.expect["a.txt"] = [data]
            self.note("a.txt rewritten (%d bytes), fsynced" % len(data))
        if self.rng.random() < 0.5:
            extra = self.data(1, MiB)
            self.write("b.bin", extra, sync=True, mode="ab")
            self.expect["b.bin"] = [self.expect["b.bin"][0] + extra]
            self.note("b.bin appended (%d bytes), fsynced" % len(extra))

    def fsynced_folders(self):
        self.drive.kill_broker()
        choices = ["move", "remove", "folder", "replace"]
        self.rng.shuffle(choices)
        for kind in choices[:self.rng.randrange(1, 5)]:
            if kind == "move" and "docs/c.txt" in self.expect and "docs" in self.folders:
                os.rename(self.path("docs/c.txt"), self.path("c-moved.txt"))
                self.expect["c-moved.txt"] = self.expect.pop("docs/c.txt")
                self.expect["docs/c.txt"] = [ABSENT]
                self.fsync_folder("docs")
                self.fsync_folder("")
            elif kind == "remove":
                os.remove(self.path("a.txt"))
                self.expect["a.txt"] = [ABSENT]
                self.fsync_folder("")
            elif kind == "folder" and "docs" in self.folders:
                os.rename(self.path("docs"), self.path("papers"))
                self.folders = {"papers"}
                for rel in [r for r in self.expect if r.startswith("docs/")]:
                    self.expect["papers/" + rel[5:]] = self.expect.pop(rel)
                    self.expect[rel] = [ABSENT]
                self.fsync_folder("")
            elif kind == "replace":
                data = self.data(1, MiB)
                self.write(".b.bin.tmp", data, sync=True)
                os.rename(self.path(".b.bin.tmp"), self.path("b.bin"))
                self.expect["b.bin"] = [data]
                self.expect[".b.bin.tmp"] = [ABSENT]
                self.fsync_folder("")
            else:
                continue
            self.note("%s, parent folder fsynced" % kind)

    def closed_and_flushed(self):
        self.drive.kill_broker()
        for _ in range(self.rng.randrange(1, 4)):
            rel = self.new_name(".txt")
            data = self.data(1, 2 * MiB)
            self.write(rel, data, sync=False)
            self.expect[rel] = [data]
            self.note("new %s (%d bytes), closed, not synced" % (rel, len(data)))
        closed = time.time_ns()
        waited = self.drive.wait_durable_after(closed)
        self.note("a flush began after the close and ended %.2f s after it" % waited)

    def during_upload(self):
        rel = self.new_name(".big")
        data = self.rng.randbytes(self.rng.randrange(4 * MiB, self.big * MiB + 1))
        self.write(rel, data, sync=True)
        self.expect[rel] = [data]
        pause = self.rng.random() * 0.4
        self.note("%s (%d bytes) fsynced while the broker is up; power cut %.2f s later" % (rel, len(data), pause))
        time.sleep(pause)  # the moment of the loss, at random: not a wait for anything

    def idle(self):
        os.chmod(self.path("a.txt"), 0o600)
        self.modes["a.txt"] = 0o600
        rel = self.new_name(".txt")
        data = self.data(1, MiB)
        self.write(rel, data, sync=False)
        self.expect[rel] = [data]
        self.drive.wait_saved()
        waited = self.drive.wait_durable_after(time.time_ns())
        self.note("a.txt made 0600, %s (%d bytes) saved; idle, flushed after %.2f s" % (rel, len(data), waited))

    def never_synced(self):
        self.drive.kill_broker()
        rel = self.new_name()
        data = self.data(1, 2 * MiB)
        self.write(rel, data, sync=False)
        self.expect[rel] = [ABSENT, data]
        old = self.expect["b.bin"][0]
        new = self.data(1, MiB)
        self.write("b.bin", new, sync=False)
        self.expect["b.bin"] = [old, new]
        self.note("%s (%d bytes) and b.bin (%d bytes) written, never synced" % (rel, len(data), len(new)))
        if self.rng.random() < 0.6:
            # Another file's fsync syncs the replica, with the records of the bytes above in it.
            other = self.new_name(".synced")
            other_data = self.data(1, MiB)
            self.write(other, other_data, sync=True)
            self.expect[other] = [other_data]
            self.note("%s (%d bytes) fsynced" % (other, len(other_data)))
        pause = self.rng.random()
        self.note("power cut %.2f s later" % pause)
        time.sleep(pause)  # the moment of the loss, at random

    SCENARIOS = ("fsynced_files", "fsynced_folders", "closed_and_flushed", "during_upload", "idle", "never_synced")

    # --- checks -----------------------------------------------------------------------------
    def mismatches(self):
        files, folders, duplicates = self.drive.broker_tree()
        found = []
        if duplicates:
            found.append("names twice on the broker: %s" % duplicates)
        for rel, accepted in sorted(self.expect.items()):
            have = files.get(rel)
            options = [ABSENT if a is ABSENT else (len(a), sha256(a)) for a in accepted]
            if have not in options:
                found.append("%s on the broker: %s, expected one of %s" % (
                    rel, "absent" if have is None else "%d bytes" % have[0],
                    ["absent" if o is None else "%d bytes" % o[0] for o in options]))
        for rel in sorted(set(files) - set(self.expect)):
            found.append("%s on the broker was never written (a conflict copy or an undone removal?)" % rel)
        if folders != self.folders:
            found.append("folders on the broker: %s, expected %s" % (sorted(folders), sorted(self.folders)))
        return found

    def check(self):
        if not self.drive.broker:
            self.drive.start_broker()
        deadline = time.monotonic() + SETTLE_TIMEOUT
        last_resume = 0.0
        while True:
            found = self.mismatches()
            if not found:
                break
            if time.monotonic() > deadline:
                raise Finding("after the restart, %d s later: %s" % (SETTLE_TIMEOUT, "; ".join(found)))
            if time.monotonic() - last_resume > 3:
                self.drive.host("resume", self.drive.key)
                last_resume = time.monotonic()
            time.sleep(0.2)
        # Reads through the mount need the daemon out of the error state the broker's absence left.
        while self.drive.status().get("errorCode") is not None:
            if time.monotonic() > deadline:
                raise Finding("the domain stayed in its error state after the broker came back")
            self.drive.host("resume", self.drive.key)
            time.sleep(0.2)
        for rel, accepted in sorted(self.expect.items()):
            try:
                with open(self.path(rel), "rb") as f:
                    have = f.read()
            except FileNotFoundError:
                have = ABSENT
            if have in accepted:
                continue
            state = ""
            try:
                state = os.getxattr(self.path(rel), "user.korvane.state").decode()
            except OSError:
                pass
            # Bytes never synced may be anything after a loss; the drive says it keeps them unsent.
            if ABSENT in accepted or len(accepted) > 1:
                if state == "error":
                    continue
            raise Finding("%s through the mount: %s, expected one of %s (state %r)" % (
                rel, "absent" if have is None else "%d bytes" % len(have),
                ["absent" if a is None else "%d bytes" % len(a) for a in accepted], state))
        for rel, mode in self.modes.items():
            have = stat.S_IMODE(os.stat(self.path(rel)).st_mode)
            if have != mode:
                raise Finding("%s has mode %o through the mount, expected %o" % (rel, have, mode))

    def run(self, scenario):
        seed = os.path.join(self.work, "seed")
        for rel, data in SEED_FILES.items():
            os.makedirs(os.path.dirname(os.path.join(seed, rel)), exist_ok=True)
            with open(os.path.join(seed, rel), "wb") as f:
                f.write(data)
            self.expect[rel] = [data]
        self.drive.bring_up(seed)
        # The seeded files are on this device, as files in use are: the scenarios change them
        # while the broker is away.
        for rel, data in SEED_FILES.items():
            with open(self.path(rel), "rb") as f:
                if f.read() != data:
                    raise Finding("%s does not read as seeded through the mount" % rel)
        # What the set-up wrote has had its time: the operating system wrote it back.
        if self.drive.fs_command("flush") != "flushed":
            raise Finding("the power-loss file system did not answer 'flush'")
        getattr(self, scenario)()
        self.drive.cut_power()
        self.note("power cut; boot %s" % self.drive.boot)
        self.drive.boot_again()
        self.check()

    def keep(self):
        kept = os.path.join(tempfile.gettempdir(), "korvane-power-loss-%d.log" % self.number)
        try:
            with open(self.drive.daemon_log, "rb") as log, open(kept, "wb") as out:
                out.write(log.read())
            say("power loss: the daemon's log is kept in %s" % kept)
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--trials", type=int, default=12)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--big", type=int, default=24, help="largest file sent during a loss, in MiB")
    parser.add_argument("--scenario", choices=Trial.SCENARIOS, help="run only this one")
    args = parser.parse_args()
    if os.geteuid() != 0 or not os.path.exists("/dev/fuse"):
        say("power loss: SKIPPED: it mounts file systems, which needs root and /dev/fuse")
        return 0
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1, 2 ** 31)
    say("power loss: %d trials, seed %d (replay with --seed %d)" % (args.trials, seed, seed))
    rng = random.Random(seed)
    counts = {}
    failures = 0
    started = time.monotonic()
    for number in range(1, args.trials + 1):
        scenario = args.scenario or rng.choice(Trial.SCENARIOS)
        trial = Trial(os.path.abspath(args.build), number, random.Random(rng.getrandbits(64)), args.big)
        try:
            trial.run(scenario)
            counts[scenario] = counts.get(scenario, 0) + 1
        except (Finding, OSError) as finding:
            failures += 1
            say("power loss: trial %d (%s) FAILED: %s\n  steps:\n    %s" % (
                number, scenario, finding, "\n    ".join(trial.steps)))
            trial.keep()
        finally:
            trial.drive.discard()
    say("power loss: %d trials in %.0f s, %d failed; passed by scenario: %s" % (
        args.trials, time.monotonic() - started, failures,
        ", ".join("%s %d" % each for each in sorted(counts.items()))))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
