#!/usr/bin/env python3
"""Full-disk test of the mounted drive.

The daemon's data and state folders (replica, cache, registry) live on a small disk of their own
(a tmpfs, or a loop-mounted ext4 image);
the broker keeps its store elsewhere. A file is closed through the mount and, while it is being
sent, a filler file takes every free byte of that disk, so that the broker's answer cannot be
recorded. The test checks that the daemon then waits instead of sending again and again (its log
lines and CPU time while the disk is full are printed and bounded), that writes through the mount
fail with ENOSPC as on a local disk and never with EIO, and that once the filler is gone the
drive goes on by itself: the file reaches the broker once, and a deletion made afterwards stays
done.

Usage: full_disk.py <build-dir> [--seconds N] [--fs tmpfs|ext4]     (exit status 0 only when every check held)
"""

import argparse
import errno
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from drill import Drive, Finding, mounts_at, say, sha256  # noqa: E402

MiB = 1024 * 1024
DISK_MIB = 48
# While the disk is full: at most this many log lines a second, and this share of one processor.
MOST_LINES_PER_SECOND = 2.0
MOST_CPU = 0.25


class FullDiskDrive(Drive):
    label = "full disk"

    def __init__(self, build, work, kind):
        super().__init__(build, work)
        self.disk = os.path.join(work, "disk")
        os.makedirs(self.disk, exist_ok=True)
        if kind == "tmpfs":
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dm,mode=0700" % DISK_MIB, "korvane-full-disk",
                            self.disk], check=True)
        else:
            image = os.path.join(work, "disk.img")
            subprocess.run(["truncate", "-s", "%dM" % DISK_MIB, image], check=True)
            subprocess.run(["mkfs.ext4", "-q", "-F", image], check=True)
            subprocess.run(["mount", "-o", "loop", image, self.disk], check=True)
        for name, sub in (("XDG_DATA_HOME", "data"), ("XDG_STATE_HOME", "state")):
            self.env[name] = os.path.join(self.disk, sub)
            os.makedirs(self.env[name], exist_ok=True)

    def stop(self):
        if self.broker is not None and self.broker.poll() is None:
            self.broker.send_signal(signal.SIGCONT)  # it may be held
        super().stop()
        if mounts_at(self.disk):
            subprocess.run(["umount", "-l", self.disk], stderr=subprocess.DEVNULL)

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.daemon.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def wait_settled(self):
        """Waits until the daemon has nothing pending, lost creations included, and no error state."""
        deadline = time.monotonic() + 120
        last_resume = 0.0
        while True:
            answer = subprocess.run([os.path.join(self.build, "platform", "korvane-domains"), "status", self.key,
                                     "--json"], capture_output=True, env=self.env, timeout=60)
            try:
                status = json.loads(answer.stdout)["domains"][0]
                if status.get("pending") == 0 and status.get("errorCode") is None and not status.get("transfers"):
                    return
            except (ValueError, KeyError, IndexError):
                pass
            if time.monotonic() > deadline:
                raise Finding("the drive did not settle within 120 s: %s" % answer.stdout.decode().strip())
            if time.monotonic() - last_resume > 3:
                self.host("resume", self.key)
                last_resume = time.monotonic()
            time.sleep(0.2)

    def status(self):
        answer = subprocess.run([os.path.join(self.build, "platform", "korvane-domains"), "status", self.key,
                                 "--json"], capture_output=True, env=self.env, timeout=60)
        try:
            return json.loads(answer.stdout)["domains"][0]
        except (ValueError, KeyError, IndexError):
            return {"unreadable": answer.stdout.decode().strip()}

    def wait_status(self, holds, what):
        """Waits until the daemon's status shows `what`; the status then."""
        deadline = time.monotonic() + 60
        while True:
            status = self.status()
            if holds(status):
                return status
            if time.monotonic() > deadline:
                raise Finding("the status did not show %s within 60 s: %s" % (what, status))
            time.sleep(0.1)

    def log_lines(self):
        with open(self.daemon_log, "rb") as f:
            return f.read().count(b"\n")


def fill(path):
    """Writes `path` until the disk is full; the bytes written."""
    written = 0
    block = b"\0" * MiB
    with open(path, "wb", buffering=0) as f:
        while True:
            try:
                n = f.write(block)
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
                break
            written += n
            if n < len(block):
                break
    for size in (65536, 4096, 512):
        with open(path, "ab", buffering=0) as f:
            try:
                while f.write(b"\0" * size) == size:
                    written += size
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
    return written


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--seconds", type=float, default=5, help="how long the disk stays full")
    parser.add_argument("--fs", choices=("tmpfs", "ext4"), default="tmpfs",
                        help="the daemon's disk: a tmpfs, or a loop-mounted ext4 image")
    args = parser.parse_args()
    if os.geteuid() != 0 or not os.path.exists("/dev/fuse"):
        say("full disk: SKIPPED: it mounts file systems, which needs root and /dev/fuse")
        return 0
    if args.fs == "ext4" and subprocess.run(["losetup", "-f"], capture_output=True).returncode != 0:
        say("full disk: ext4 SKIPPED: no free loop device to mount an image")
        return 0
    work = tempfile.mkdtemp(prefix="korvane-full-disk.")
    seed = os.path.join(work, "seed")
    os.makedirs(seed)
    seeded = {"a.txt": os.urandom(300 * 1024), "b.txt": os.urandom(200 * 1024), "c.txt": os.urandom(100 * 1024),
              "cloud.bin": os.urandom(30 * MiB)}
    for name, data in seeded.items():
        with open(os.path.join(seed, name), "wb") as f:
            f.write(data)
    drive = FullDiskDrive(os.path.abspath(args.build), work, args.fs)
    ok = False
    try:
        drive.bring_up(seed)
        for name in ("a.txt", "b.txt", "c.txt"):  # on this device
            with open(os.path.join(drive.root, name), "rb") as f:
                if f.read() != seeded[name]:
                    raise Finding("%s does not read as seeded" % name)
        # The broker is held while big.bin's send is under way, the disk fills, and then the broker
        # answers: an answer that arrives while the daemon cannot record it.
        payload = os.urandom(4 * MiB)
        drive.broker.send_signal(signal.SIGSTOP)
        with open(os.path.join(drive.root, "big.bin"), "wb") as f:
            f.write(payload)
        drive.wait_status(lambda s: any(t.get("path", "").endswith("big.bin") for t in s.get("transfers", [])),
                          "a transfer of big.bin")
        filler = os.path.join(drive.disk, "filler")
        filled = fill(filler)
        say("full disk: %.1f MiB of filler took the rest of the %d MiB disk" % (filled / MiB, DISK_MIB))
        # The replica keeps a reserve for small commits, such as the record of the broker's answer;
        # many of them use it up (each new file is one), and then a new file fails as on a local
        # disk that is out of room.
        created = 0
        while created < 20000:
            try:
                open(os.path.join(drive.root, "e%d" % created), "wb").close()
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise Finding("creating a file on a full disk failed with %s, not ENOSPC" % errno.errorcode.get(e.errno))
                break
            created += 1
        say("full disk: %d empty files were created before the replica's reserve ran out" % created)
        if os.path.lexists(os.path.join(drive.root, "e%d" % created)):
            raise Finding("a file whose creation failed with ENOSPC is there all the same")

        drive.broker.send_signal(signal.SIGCONT)
        drive.wait_status(lambda s: s.get("diskFull") and s.get("pending", 0) >= 1,
                          "the disk said full with big.bin still pending")

        # Writes through the mount fail as on a local disk: appends to a file that is here, and new
        # files whose first write fails (removed again once space is back).
        errors = set()
        for i in range(3):
            try:
                with open(os.path.join(drive.root, "c.txt"), "ab") as f:
                    f.write(os.urandom(2 * MiB))
            except OSError as e:
                errors.add(e.errno)
        for i in range(3):
            try:
                with open(os.path.join(drive.root, "new%d.bin" % i), "wb") as f:
                    f.write(os.urandom(2 * MiB))
            except OSError as e:
                errors.add(e.errno)
        if errno.EIO in errors:
            raise Finding("a write through the mount on a full disk failed with EIO, not ENOSPC")
        if errors - {errno.ENOSPC}:
            raise Finding("writes on a full disk failed with %s" % sorted(errno.errorcode[e] for e in errors))
        if not errors:
            raise Finding("no write through the mount failed although the disk is full")

        # What needs no space goes on: a rename, a removal, reads of what is on this device.
        steps = (("rename", lambda: os.rename(os.path.join(drive.root, "a.txt"), os.path.join(drive.root, "a-renamed.txt"))),
                 ("removal", lambda: os.remove(os.path.join(drive.root, "b.txt"))),
                 ("listing", lambda: os.listdir(drive.root)),
                 ("state attribute", lambda: os.getxattr(os.path.join(drive.root, "c.txt"), "user.korvane.state")),
                 ("read", lambda: open(os.path.join(drive.root, "a-renamed.txt"), "rb").read() == seeded["a.txt"] or
                  (_ for _ in ()).throw(Finding("a file on this device reads wrong on a full disk"))))
        for name, step in steps:
            try:
                step()
            except OSError as e:
                raise Finding("on a full disk, a %s failed: %s" % (name, e))
        # A download that cannot be stored fails the open; it never reads short.
        try:
            with open(os.path.join(drive.root, "cloud.bin"), "rb") as f:
                if f.read() != seeded["cloud.bin"]:
                    raise Finding("cloud.bin read with wrong bytes on a full disk")
        except OSError as e:
            if e.errno != errno.ENOSPC:
                raise Finding("a download onto a full disk failed with %s, not ENOSPC" % errno.errorcode.get(e.errno))

        lines, cpu, started = drive.log_lines(), drive.cpu_seconds(), time.monotonic()
        time.sleep(args.seconds)  # the span measured: how the daemon behaves while nothing changes
        elapsed = time.monotonic() - started
        rate = (drive.log_lines() - lines) / elapsed
        share = (drive.cpu_seconds() - cpu) / elapsed
        say("full disk: while full, %.1f log lines/s and %.0f %% of a processor in the daemon" % (rate, 100 * share))
        if rate > MOST_LINES_PER_SECOND or share > MOST_CPU:
            raise Finding("the daemon is busy while the disk is full (%.1f lines/s, %.0f %% CPU)" % (rate, 100 * share))

        status = subprocess.run([os.path.join(drive.build, "platform", "korvane-domains"), "status", drive.key],
                                capture_output=True, env=drive.env, timeout=60).stdout.decode()
        if "disk of this device is full" not in status:
            raise Finding("korvane-domains status does not say that the disk is full: %s" % status.strip())

        # A restart on the full disk: the drive comes up and serves what it has.
        drive.daemon.terminate()
        drive.daemon.wait(60)
        drive.start_daemon()
        drive.wait_mounted()
        with open(os.path.join(drive.root, "a-renamed.txt"), "rb") as f:
            if f.read() != seeded["a.txt"]:
                raise Finding("after a restart on the full disk, a file on this device reads wrong")

        os.remove(filler)
        for i in range(3):
            try:
                os.remove(os.path.join(drive.root, "new%d.bin" % i))
            except FileNotFoundError:
                pass
        for i in range(created):
            try:
                os.remove(os.path.join(drive.root, "e%d" % i))
            except FileNotFoundError:
                pass
        drive.wait_settled()
        files, _, duplicates = drive.broker_tree()
        # c.txt holds what the appends put in before the disk refused them, as the mount shows it.
        with open(os.path.join(drive.root, "c.txt"), "rb") as f:
            appended = f.read()
        if not appended.startswith(seeded["c.txt"]):
            raise Finding("c.txt lost its bytes on the full disk")
        expected = {"big.bin": payload, "a-renamed.txt": seeded["a.txt"], "cloud.bin": seeded["cloud.bin"],
                    "c.txt": appended}
        if duplicates or files != {name: (len(data), sha256(data)) for name, data in expected.items()}:
            raise Finding("after space came back the broker holds %s (duplicates %s)" % (
                {name: size for name, (size, _) in files.items()}, duplicates))

        os.remove(os.path.join(drive.root, "big.bin"))
        drive.wait_settled()
        drive.host("signal", drive.key)
        drive.wait_settled()
        if "big.bin" in drive.broker_tree()[0] or os.path.exists(os.path.join(drive.root, "big.bin")):
            raise Finding("big.bin came back after its deletion")
        ok = True
        say("full disk (%s): every check held" % args.fs)
    except Finding as finding:
        say("full disk: FAILURE: %s" % finding)
        try:
            with open(drive.daemon_log) as log:
                say("full disk: the daemon's log ends:\n" + "".join(log.readlines()[-30:]))
        except OSError:
            pass
    finally:
        drive.discard()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
