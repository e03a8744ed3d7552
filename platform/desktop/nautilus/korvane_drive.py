"""The drive in GNOME Files: every drive item's state as an emblem and in a column of its own, and
"Auf diesem Gerät behalten", "Nicht mehr behalten" and "Speicherplatz freigeben" in the context
menu of drive items.

The extension only reads and asks: the state is the item's `user.korvane.state` attribute (read
through GIO off the main thread, given up after a few seconds, so that a slow or absent daemon
shows no emblem instead of a frozen window; a read answered after that has the item looked at
afresh), and the actions run `korvane-domains` in the background. The daemon says on the session bus which items changed state (signal StatesChanged
of org.korvane.Drive1, a list of paths, coalesced); the extension then asks GNOME Files to look at
those items again. Without a session bus, states show as the files are looked at.
"""

import os

import gi

gi.require_version("Nautilus", "4.0")
from gi.repository import GLib, GObject, Gio, Nautilus  # noqa: E402

STATE_QUERY = "xattr::korvane.state"  # user.korvane.state, as GIO names it
COLUMN_ATTRIBUTE = "korvane_state"
READ_TIMEOUT_MS = 5000
MOUNT_TYPE = "fuse.korvane"
BUS_INTERFACE = "org.korvane.Drive1"
BUS_PATH = "/org/korvane/Drive1"
BUS_SIGNAL = "StatesChanged"

# What each state looks like: its emblem (shipped with the extension) and its words.
STATES = {
    "cloud": ("korvane-cloud", "Nur in der Cloud"),
    "local": ("korvane-local", "Auf diesem Gerät"),
    "pinned": ("korvane-pinned", "Auf diesem Gerät behalten"),
    # Links, scratch files and folders kept local: never sent, so nothing to keep or free.
    "local-only": ("korvane-local-only", "Nur auf diesem Gerät"),
    "sending": ("korvane-transfer", "Wird hochgeladen"),
    "downloading": ("korvane-transfer", "Wird heruntergeladen"),
    "pending": ("korvane-pending", "Wartet auf das Senden"),
    "conflict": ("korvane-conflict", "Konflikt"),
    "error": ("korvane-error", "Fehler"),
}

ACTIONS = (
    ("pin", "Auf diesem Gerät behalten", "Die Dateien bleiben auf diesem Gerät, auch ohne Verbindung"),
    ("unpin", "Nicht mehr behalten", "Die Dateien dürfen wieder Platz freigeben"),
    ("free", "Speicherplatz freigeben", "Die Inhalte nur in der Cloud behalten"),
)


def unescape_mount_field(field):
    """A mountinfo field with its octal escapes (\\040 for a space, ...) undone."""
    out, i = bytearray(), 0
    raw = field.encode("utf-8", "surrogateescape")
    while i < len(raw):
        if raw[i] == 0x5C and i + 4 <= len(raw) and all(0x30 <= c <= 0x37 for c in raw[i + 1:i + 4]):
            out.append(int(raw[i + 1:i + 4], 8))
            i += 4
        else:
            out.append(raw[i])
            i += 1
    return out.decode("utf-8", "surrogateescape")


def drive_roots(mountinfo_text):
    """The mount points of the drive's domains in a mountinfo text."""
    roots = []
    for line in mountinfo_text.splitlines():
        fields = line.split(" ")
        if "-" not in fields:
            continue
        separator = fields.index("-")
        if len(fields) > separator + 1 and fields[separator + 1] == MOUNT_TYPE and len(fields) > 4:
            roots.append(unescape_mount_field(fields[4]))
    return roots


def actions_for(states):
    """The actions offered for items in these states (None: not known yet, offer everything)."""
    if any(state is None for state in states):
        return [action for action, _, _ in ACTIONS]
    offered = []
    if any(state not in ("pinned", "local-only") for state in states):
        offered.append("pin")
    if any(state == "pinned" for state in states):
        offered.append("unpin")
    if any(state in ("local", "pinned") for state in states):
        offered.append("free")
    return offered


class DriveRoots:
    """The drive's mount points, read again at most every two seconds."""

    def __init__(self):
        self.roots, self.read_at = [], None

    def containing(self, path):
        now = GLib.get_monotonic_time()
        if self.read_at is None or now - self.read_at > 2_000_000:
            try:
                with open("/proc/self/mountinfo", encoding="utf-8", errors="surrogateescape") as f:
                    self.roots = drive_roots(f.read())
            except OSError:
                self.roots = []
            self.read_at = now
        for root in self.roots:
            if path == root or path.startswith(root.rstrip("/") + "/"):
                return root
        return None


def korvane_domains():
    found = GLib.find_program_in_path("korvane-domains")
    if found:
        return found
    installed = os.path.join(GLib.get_home_dir(), ".local", "bin", "korvane-domains")
    return installed if os.access(installed, os.X_OK) else None


class KorvaneDriveExtension(GObject.GObject, Nautilus.InfoProvider, Nautilus.ColumnProvider, Nautilus.MenuProvider):
    def __init__(self):
        super().__init__()
        self.roots = DriveRoots()
        self.reads = {}     # operation handle -> (cancellable, state) of the attribute read
        self.shown = {}     # path -> the file info GNOME Files has of it
        self.states = {}    # path -> the state last read
        Gio.bus_get(Gio.BusType.SESSION, None, self._bus_ready)

    # --- the state of each item ---

    def get_columns(self):
        return [Nautilus.Column(name="KorvaneDrive::state", attribute=COLUMN_ATTRIBUTE, label="Status",
                                description="Ob das Objekt des Laufwerks auf diesem Gerät ist")]

    def drive_path(self, info):
        if info.get_uri_scheme() != "file":
            return None
        location = info.get_location()
        path = location.get_path() if location is not None else None
        return path if path and self.roots.containing(path) else None

    def update_file_info_full(self, provider, handle, closure, info):
        path = self.drive_path(info)
        if path is None:
            return Nautilus.OperationResult.COMPLETE
        if len(self.shown) > 20000:
            self.shown.clear()
        self.shown[path] = info
        cancellable = Gio.Cancellable()
        pending = {"timer": 0, "open": True}
        self.reads[handle] = (cancellable, pending)

        def finish(state, outcome):
            # Once only: by the answer, or by giving up on a daemon that does not answer (its
            # read may come back much later, or never).
            if not pending["open"]:
                return
            pending["open"] = False
            if pending["timer"]:
                GLib.source_remove(pending["timer"])
                pending["timer"] = 0
            self.reads.pop(handle, None)
            self.states[path] = state
            emblem, words = STATES.get(state, (None, ""))
            if emblem:
                info.add_emblem(emblem)
            info.add_string_attribute(COLUMN_ATTRIBUTE, words)
            Nautilus.info_provider_update_complete_invoke(closure, provider, handle, outcome)

        def give_up():
            # The read goes on (it cannot be taken back from the kernel); GNOME Files stops waiting.
            pending["timer"] = 0
            finish(None, Nautilus.OperationResult.FAILED)
            return GLib.SOURCE_REMOVE

        def done(location, result):
            try:
                answer = location.query_info_finish(result)
            except GLib.Error:
                return finish(None, Nautilus.OperationResult.FAILED)
            if not pending["open"]:
                # Answered after it was given up: the daemon is back, so the item is looked at
                # afresh (at once now) instead of staying without its state.
                if not info.is_gone():
                    info.invalidate_extension_info()
                return
            finish(answer.get_attribute_string(STATE_QUERY), Nautilus.OperationResult.COMPLETE)

        pending["timer"] = GLib.timeout_add(READ_TIMEOUT_MS, give_up)
        info.get_location().query_info_async(STATE_QUERY, Gio.FileQueryInfoFlags.NOFOLLOW_SYMLINKS,
                                             GLib.PRIORITY_DEFAULT, cancellable, done)
        return Nautilus.OperationResult.IN_PROGRESS

    def cancel_update(self, provider, handle):
        read = self.reads.pop(handle, None)
        if read is None:
            return
        cancellable, pending = read
        pending["open"] = False  # GNOME Files no longer waits for it
        if pending["timer"]:
            GLib.source_remove(pending["timer"])
            pending["timer"] = 0
        cancellable.cancel()

    def invalidate(self, paths):
        for path in paths:
            info = self.shown.get(path)
            if info is not None and not info.is_gone():
                info.invalidate_extension_info()

    # --- the daemon's announcements ---

    def _bus_ready(self, _source, result):
        try:
            bus = Gio.bus_get_finish(result)
        except GLib.Error:
            return  # no session bus: states show as files are looked at
        bus.signal_subscribe(None, BUS_INTERFACE, BUS_SIGNAL, BUS_PATH, None, Gio.DBusSignalFlags.NONE,
                             self._states_changed)

    def _states_changed(self, _bus, _sender, _path, _interface, _signal, parameters):
        try:
            (paths,) = parameters.unpack()
        except (TypeError, ValueError):
            return
        self.invalidate(paths)

    # --- the context menu ---

    def get_file_items(self, files):
        paths = [self.drive_path(info) for info in files]
        if not paths or any(path is None for path in paths):
            return []
        program = korvane_domains()
        if program is None:
            return []
        offered = actions_for([self.states.get(path) for path in paths])
        items = []
        for action, label, tip in ACTIONS:
            if action not in offered:
                continue
            item = Nautilus.MenuItem(name="KorvaneDrive::" + action, label=label, tip=tip, icon="")
            item.connect("activate", self._run, program, action, paths)
            items.append(item)
        return items

    def _run(self, _item, program, action, paths):
        try:
            process = Gio.Subprocess.new([program, action, *paths],
                                         Gio.SubprocessFlags.STDOUT_SILENCE | Gio.SubprocessFlags.STDERR_SILENCE)
        except GLib.Error:
            return
        process.wait_async(None, lambda _p, _r: self.invalidate(paths))
