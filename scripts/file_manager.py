#!/usr/bin/python3
"""The drive in a real GNOME Files, read the way a user sees it.

Brings up the broker and the daemon in a temporary environment, installs the drive for the user
with the install step (scripts/install-user.sh), and runs GNOME Files on a private
X display (Xvfb) with a private session bus. What the window shows is read through the
accessibility tree (AT-SPI), as a screen reader reads it:

1. the state column of a cloud-only file says "Nur in der Cloud", of a pinned one "Auf diesem
   Gerät behalten";
2. the context menu of the cloud-only file offers "Auf diesem Gerät behalten"; clicked, the file
   is pinned (`user.korvane.pinned` is 1) and fetched, and the window's state column follows by
   itself (the daemon's StatesChanged signal, no reload);
3. with the daemon stopped (SIGSTOP), the window still answers and shows no state for a file it
   is asked to show afresh;
4. a file outside the drive has neither the state nor the menu items;
5. a drive file moved to the trash with `gio trash` is listed in the Trash of GNOME Files
   (trash:///, which reads the drive's `.Trash-$uid`).

Screenshots of the window go to the folder given with --shots (default: none kept).

Usage: file_manager.py <build-dir> [--shots DIR]     (exit status 0 only when every check held)
Needs root and /dev/fuse (the mount), Xvfb, GNOME Files with python3-nautilus and python3-pyatspi;
without them it says SKIPPED and why.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from drill import Drive, Finding, say  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WAIT = 60  # seconds for anything the window is to show


def missing_tools():
    missing = [tool for tool in ("Xvfb", "nautilus", "dbus-daemon", "getfattr") if shutil.which(tool) is None]
    if not os.path.exists("/usr/libexec/at-spi-bus-launcher"):
        missing.append("at-spi-bus-launcher")
    for module in ("pyatspi", "gi"):
        try:
            __import__(module)
        except ImportError:
            missing.append("python module " + module)
    return missing


def install_for_user(build, env):
    """The install step, as the user runs it: the programs, the extension and its emblems."""
    answer = subprocess.run(["bash", os.path.join(ROOT, "scripts", "install-user.sh"), build], env=env,
                            capture_output=True)
    if answer.returncode != 0:
        raise Finding("the install step failed: %s" % answer.stderr.decode().strip())


class Desktop:
    """A private X display, session bus and accessibility bus, and GNOME Files on them."""

    def __init__(self, work, env):
        self.work, self.env, self.procs = work, env, []
        self.display = None

    def start(self):
        for number in range(90, 140):
            if not os.path.exists("/tmp/.X11-unix/X%d" % number) and not os.path.exists("/tmp/.X%d-lock" % number):
                break
        self.display = ":%d" % number
        self.spawn(["Xvfb", self.display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"], "xvfb.log")
        wait_for(lambda: os.path.exists("/tmp/.X11-unix/X%d" % number), "the X display")
        self.env["DISPLAY"] = self.display
        bus = self.spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1"], "bus.log", stdout=True)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
        self.spawn(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], "atspi.log")
        os.environ.update({name: self.env[name] for name in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "HOME",
                                                             "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME")})
        # The list view, with the drive's column beside the usual ones.
        for key, value in (("org.gnome.nautilus.preferences default-folder-viewer", "list-view"),
                           ("org.gnome.nautilus.list-view default-visible-columns",
                            "['name', 'size', 'KorvaneDrive::state']")):
            schema, name = key.split(" ")
            subprocess.run(["gsettings", "set", schema, name, value], env=self.env, check=True)

    def spawn(self, args, log, stdout=False):
        with open(os.path.join(self.work, log), "ab") as out:
            proc = subprocess.Popen(args, env=self.env, stdout=subprocess.PIPE if stdout else out, stderr=out)
        self.procs.append(proc)
        return proc

    def open_folder(self, folder):
        self.spawn(["nautilus", "--new-window", folder], "nautilus.log")

    def screenshot(self, path):
        subprocess.run(["import", "-display", self.display, "-window", "root", path], env=self.env,
                       stderr=subprocess.DEVNULL)

    def stop(self):
        subprocess.run(["nautilus", "-q"], env=self.env, stderr=subprocess.DEVNULL, timeout=30)
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()


def wait_for(condition, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Finding("%s did not show within %d s" % (what, timeout))
        time.sleep(0.2)


# --- what the window shows, through AT-SPI ----------------------------------------------------

def nodes(node, depth=0):
    if depth > 40:
        return
    yield node
    try:
        children = list(node)
    except Exception:  # a node that went away while it was read
        return
    for child in children:
        if child is not None:
            yield from nodes(child, depth + 1)


def file_manager():
    import pyatspi
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == "org.gnome.Nautilus":
            return app
    return None


def labels(node):
    # An empty label is named after its class.
    return [n.name for n in nodes(node) if n.getRoleName() == "label" and n.name and n.name != "GtkLabel"]


def row_texts():
    """{file name: {column title: text}} of the file list in the window."""
    app = file_manager()
    if app is None:
        return {}
    rows = {}
    for table in nodes(app):
        try:
            if table.getRoleName() != "tree table":
                continue
            titles = [labels(n)[0] for n in nodes(table)
                      if n.getRoleName() == "filler" and n.name == "GtkColumnViewTitle" and labels(n)]
            for row in nodes(table):
                if row.getRoleName() != "table row" or row.name != "NautilusNameCell":
                    continue
                cells = [(labels(cell) or [""])[0] for cell in row if cell.getRoleName() == "table cell"]
                if cells and cells[0]:
                    rows[cells[0]] = dict(zip(titles, cells))
        except Exception:  # the window changed while it was read: the next look sees it whole
            continue
    return rows


def state_shown(name):
    return row_texts().get(name, {}).get("Status") or None


def open_context_menu(name):
    import pyatspi
    app = file_manager()
    for node in nodes(app):
        try:
            if node.getRoleName() == "label" and node.name == name:
                x, y, w, h = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                break
        except Exception:
            continue
    else:
        raise Finding("%s is not in the window" % name)
    subprocess.run(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1"], check=True)
    subprocess.run(["xdotool", "click", "3"], check=True)


def menu_items():
    """{label: node} of the menu items open in the window."""
    app = file_manager()
    found = {}
    if app is None:
        return found
    for node in nodes(app):
        try:
            if node.getRoleName() == "menu item" and node.name:
                found[node.name] = node
        except Exception:
            continue
    return found


def click(node):
    import pyatspi
    try:
        action = node.queryAction()
        if action.nActions > 0:
            action.doAction(0)
            return
    except NotImplementedError:
        pass
    x, y, w, h = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    subprocess.run(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1"], check=True)


def getfattr(path, name):
    answer = subprocess.run(["getfattr", "--only-values", "-n", name, path], capture_output=True)
    return answer.stdout.decode().strip() if answer.returncode == 0 else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--shots", help="keep screenshots of the window in this folder")
    args = parser.parse_args()
    if os.geteuid() != 0 or not os.path.exists("/dev/fuse"):
        say("file manager: SKIPPED: it mounts the drive, which needs root and /dev/fuse")
        return 0
    missing = missing_tools()
    if missing:
        say("file manager: SKIPPED: missing %s (scripts/bootstrap.sh installs them)" % ", ".join(missing))
        return 0
    work = tempfile.mkdtemp(prefix="korvane-file-manager.")
    seed = os.path.join(work, "seed")
    os.makedirs(seed)
    for name, text in (("Wolke.txt", "nur in der Cloud\n"), ("Behalten.txt", "auf diesem Gerät\n"),
                       ("Papierkorb.txt", "in den Papierkorb\n")):
        with open(os.path.join(seed, name), "w") as f:
            f.write(text)
    outside = os.path.join(work, "outside")
    os.makedirs(outside)
    with open(os.path.join(outside, "Lokal.txt"), "w") as f:
        f.write("not on the drive\n")
    shots = os.path.abspath(args.shots) if args.shots else None
    if shots:
        os.makedirs(shots, exist_ok=True)
    drive = Drive(os.path.abspath(args.build), work)
    drive.label = "file manager"
    desktop = Desktop(work, drive.env)
    ok = False
    try:
        install_for_user(drive.build, drive.env)
        desktop.start()
        drive.bring_up(seed)  # the daemon on the desktop's session bus
        subprocess.run([os.path.join(drive.build, "platform", "korvane-domains"), "pin",
                        os.path.join(drive.root, "Behalten.txt")], env=drive.env, check=True, capture_output=True)
        wait_for(lambda: getfattr(os.path.join(drive.root, "Behalten.txt"), "user.korvane.state") == "pinned",
                 "Behalten.txt pinned and fetched")

        desktop.open_folder(drive.root)
        shown = wait_for(lambda: (lambda rows: rows if rows.get("Wolke.txt", {}).get("Status") == "Nur in der Cloud" and
                                  rows.get("Behalten.txt", {}).get("Status") == "Auf diesem Gerät behalten"
                                  else None)(row_texts()), "the state column of the drive's files")
        say("file manager: the window shows %s" % shown)
        if shots:
            desktop.screenshot(os.path.join(shots, "1-states.png"))

        open_context_menu("Wolke.txt")
        items = wait_for(lambda: (lambda found: found if "Auf diesem Gerät behalten" in found else None)(menu_items()),
                         "the drive's items in the context menu")
        if shots:
            desktop.screenshot(os.path.join(shots, "2-menu.png"))
        if "Nicht mehr behalten" in items:
            raise Finding("the menu of a cloud-only file offers to stop keeping it")
        click(items["Auf diesem Gerät behalten"])
        cloud = os.path.join(drive.root, "Wolke.txt")
        wait_for(lambda: getfattr(cloud, "user.korvane.pinned") == "1", "Wolke.txt pinned after the click")
        wait_for(lambda: getfattr(cloud, "user.korvane.state") == "pinned", "Wolke.txt fetched")
        wait_for(lambda: state_shown("Wolke.txt") == "Auf diesem Gerät behalten",
                 "the window's state of Wolke.txt following the pin by itself")
        if shots:
            desktop.screenshot(os.path.join(shots, "3-pinned.png"))

        # A daemon that does not answer: the window goes on answering, and the state read is given
        # up (no state shown) instead of waited for.
        drive.daemon.send_signal(signal.SIGSTOP)
        try:
            subprocess.run(["gdbus", "emit", "--session", "--object-path", "/org/korvane/Drive1", "--signal",
                            "org.korvane.Drive1.StatesChanged", "['%s']" % cloud], env=drive.env, check=True,
                           capture_output=True)
            wait_for(lambda: "Wolke.txt" in row_texts() and state_shown("Wolke.txt") is None,
                     "a window that answers, with no state for a file the stopped daemon cannot tell", timeout=30)
            if shots:
                desktop.screenshot(os.path.join(shots, "4-daemon-stopped.png"))
        finally:
            drive.daemon.send_signal(signal.SIGCONT)

        # A folder outside the drive: no state, no drive items in its menu.
        desktop.open_folder(outside)
        wait_for(lambda: "Lokal.txt" in row_texts(), "the folder outside the drive")
        if state_shown("Lokal.txt"):
            raise Finding("a file outside the drive shows a drive state: %s" % state_shown("Lokal.txt"))
        subprocess.run(["xdotool", "key", "Escape"], check=False)
        open_context_menu("Lokal.txt")
        wait_for(lambda: "Öffnen" in menu_items() or "Open" in menu_items() or len(menu_items()) > 3,
                 "the context menu of the file outside the drive")
        if any(label in menu_items() for label in ("Auf diesem Gerät behalten", "Speicherplatz freigeben")):
            raise Finding("the context menu of a file outside the drive has the drive's items")
        subprocess.run(["xdotool", "key", "Escape"], check=False)

        # The drive's trash is in the Trash of GNOME Files: a file moved there with gio, which
        # the daemon moves into the broker's trash without fetching it.
        trashed = os.path.join(drive.root, "Papierkorb.txt")
        subprocess.run(["gio", "trash", trashed], env=drive.env, check=True, capture_output=True)
        if os.path.exists(trashed):
            raise Finding("Papierkorb.txt is still in the drive after gio trash")
        desktop.open_folder("trash:///")
        wait_for(lambda: "Papierkorb.txt" in row_texts(), "the drive's trashed file in the Trash of GNOME Files")
        if shots:
            desktop.screenshot(os.path.join(shots, "5-trash.png"))
        ok = True
        say("file manager: every check held")
    except Finding as finding:
        say("file manager: FAILURE: %s" % finding)
        if shots:
            desktop.screenshot(os.path.join(shots, "failure.png"))
        for log in ("nautilus.log", "daemon.log"):
            try:
                with open(os.path.join(work, log), errors="replace") as f:
                    say("file manager: %s ends:\n%s" % (log, "".join(f.readlines()[-15:])))
            except OSError:
                pass
    finally:
        desktop.stop()
        drive.discard()
    return 0 if ok else 1


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
