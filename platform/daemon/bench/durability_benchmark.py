#!/usr/bin/env python3
"""What the durability of the mount costs, printed as figures.

For the build given (another build can be measured the same way, to compare): `tar xf` of an
archive of /usr/share/doc (links followed: the drive holds none) into the mount, and N small files of 4 KiB written through it, each
timed until the program is done (written) and until the broker holds everything (saved); and a
loop of 4 KiB appends each followed by fsync, in the mount beside the same loop on local disk.
Every row is run `--rounds` times on a fresh drive; the best is printed. Needs root and /dev/fuse.

Usage: durability_benchmark.py <build-dir> [--files N] [--fsyncs N] [--rounds N]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts"))
from drill import Drive  # noqa: E402


def fsync_loop(folder, count):
    path = os.path.join(folder, "fsync-loop.bin")
    block = os.urandom(4096)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    started = time.monotonic()
    for _ in range(count):
        os.write(fd, block)
        os.fsync(fd)
    elapsed = time.monotonic() - started
    os.close(fd)
    return elapsed


def timed(drive, action):
    started = time.monotonic()
    action()
    written = time.monotonic() - started
    drive.wait_saved()
    return written, time.monotonic() - started


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--fsyncs", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    base = tempfile.mkdtemp(prefix="korvane-durability-bench.")
    archive = os.path.join(base, "doc.tar")
    subprocess.run(["tar", "-c", "-h", "--hard-dereference", "-f", archive, "-C", "/usr/share", "doc"], check=True, stderr=subprocess.DEVNULL)
    members = int(subprocess.run(["sh", "-c", "tar tf %s | wc -l" % archive], capture_output=True,
                                 check=True).stdout)
    best = {}

    def keep(name, value):
        best[name] = min(best.get(name, value), value)

    block = b"x" * 4096
    for round_number in range(args.rounds):
        work = tempfile.mkdtemp(prefix="round.", dir=base)
        seed = os.path.join(work, "seed")
        os.makedirs(seed)
        drive = Drive(build, os.path.join(work, "drive"))
        try:
            drive.bring_up(seed)
            written, saved = timed(drive, lambda: subprocess.run(
                ["tar", "xf", archive, "-C", drive.root], check=True))
            keep("tar written", written)
            keep("tar saved", saved)
            small = os.path.join(drive.root, "small")
            os.mkdir(small)

            def write_small():
                for i in range(args.files):
                    with open(os.path.join(small, "note%d.txt" % i), "wb") as f:
                        f.write(block)
            written, saved = timed(drive, write_small)
            keep("small written", written)
            keep("small saved", saved)
            keep("fsync mount", fsync_loop(drive.root, args.fsyncs))
            local = os.path.join(work, "local")
            os.makedirs(local)
            keep("fsync local", fsync_loop(local, args.fsyncs))
        finally:
            drive.discard()
        print("round %d done" % (round_number + 1), file=sys.stderr, flush=True)

    print("durability_benchmark: %s, best of %d" % (build, args.rounds))
    print("%-52s %10s %10s" % ("", "written s", "saved s"))
    print("%-52s %10.3f %10.3f" % ("tar xf of /usr/share/doc (%d members)" % members, best["tar written"],
                                   best["tar saved"]))
    print("%-52s %10.3f %10.3f" % ("%d small files of 4 KiB" % args.files, best["small written"],
                                   best["small saved"]))
    print("%-52s %10s %10s" % ("%d appends of 4 KiB, each with fsync" % args.fsyncs, "seconds", "ms each"))
    print("%-52s %10.3f %10.3f" % ("  in the mount", best["fsync mount"], 1000 * best["fsync mount"] / args.fsyncs))
    print("%-52s %10.3f %10.3f" % ("  on local disk", best["fsync local"], 1000 * best["fsync local"] / args.fsyncs))
    print("mount / local disk: %.2f" % (best["fsync mount"] / best["fsync local"]))
    subprocess.run(["rm", "-rf", "--one-file-system", base])
    return 0


if __name__ == "__main__":
    sys.exit(main())
